/*
 * Tests the window shown before pairing that reports the Screen Recording and Accessibility
 * grants. The fixture's person reads the window off the screen by its window number. The tests
 * check the two state lines for each combination of grants, the fixed layout and styles, that tick
 * redraws only when a grant changes, and that clicks report the button tags. The last test checks
 * that the grants come from the permission checks without any prompt.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/tray/perm_window.h"
#include "host/tray/power_ui.h"
#include "host/tray/tests/screen_fixture.h"
#include "platform/testing/appkit.h"
#include "platform/testing/coregraphics.h"

namespace {

using namespace quillmar_host::tray;
namespace pk = quillmar_platform::appkit;
namespace cg = quillmar_platform::coregraphics;
using perm_window::PermWindow;
using quillmar_platform::testing::Person;

// Colour of a state line whose permission is allowed; AMBER marks one that is not allowed yet.
const pk::Color ACCENT = pk::Color::srgb255(34, 211, 238);
const pk::Color AMBER = pk::Color::srgb255(251, 191, 36);

class PermWindowTest : public ScreenFixture {
protected:
    // The two state lines as the screen shows them: text and colour.
    std::vector<std::pair<std::string, pk::Color>> lines(const PermWindow& w) {
        // Labels are collected name by name, so the Screen Recording lines always come before the
        // Accessibility ones, whatever their order on screen.
        std::vector<std::pair<std::string, pk::Color>> out;
        for (auto name : {"Screen Recording", "Accessibility"}) {
            auto info = person.window(w.window()->window_number());
            EXPECT_TRUE(info);
            for (auto& e : info->elements)
                if (e.kind == pk::ElementKind::Label && e.text.starts_with(name))
                    out.push_back({e.text, e.color});
        }
        return out;
    }
};

} // namespace

// Every combination of the two grants: each line turns Allowed and ACCENT on its own grant alone,
// whatever the other one is.
TEST_F(PermWindowTest, RowsForEachGrantState) {
    struct Case {
        bool screen, ax;
        std::vector<std::pair<std::string, pk::Color>> lines;
    } cases[] = {
        {false,
         false,
         {{"Screen Recording: Not allowed yet", AMBER}, {"Accessibility: Not allowed yet", AMBER}}},
        {true,
         false,
         {{"Screen Recording: Allowed", ACCENT}, {"Accessibility: Not allowed yet", AMBER}}},
        {false,
         true,
         {{"Screen Recording: Not allowed yet", AMBER}, {"Accessibility: Allowed", ACCENT}}},
        {true, true, {{"Screen Recording: Allowed", ACCENT}, {"Accessibility: Allowed", ACCENT}}},
    };
    for (const auto& c : cases) {
        // The arguments are the Screen Recording grant and then the Accessibility grant, as the
        // cases show.
        auto w = PermWindow::open(c.screen, c.ax);
        EXPECT_EQ(lines(w), c.lines) << c.screen << c.ax;
        w.window()->close();
    }
}

TEST_F(PermWindowTest, LayoutAndStyle) {
    auto w = PermWindow::open(true, false);
    const auto& win = *w.window();
    EXPECT_TRUE(win.is_visible());
    EXPECT_TRUE(win.is_key_window());
    EXPECT_TRUE(app.is_active());
    EXPECT_EQ(win.title(), "Before You Pair");
    EXPECT_EQ(win.sharing_type(), pk::SharingType::None);
    // Frames use content-view coordinates with y growing upward, so the title at y 230 is the
    // highest view and Skip at y 16 the lowest in the 420 by 300 view.
    EXPECT_EQ(win.content_view()->frame().size.width, 420);
    EXPECT_EQ(win.content_view()->frame().size.height, 300);

    // Subviews in their order, with their frames in the content view.
    struct Row {
        std::string text;
        pk::Rect frame;
    };
    // Each Open Settings button is centred on its state line: 154 + 18/2 = 163 = 147 + 32/2, and
    // 110 + 9 = 119 = 103 + 16.
    std::vector<Row> want = {
        {"Before You Pair", {{24, 230}, {372, 26}}},
        {"Quillmar needs two Mac permissions to show and control this screen.",
         {{24, 190}, {372, 34}}},
        {"Screen Recording: Allowed", {{24, 154}, {220, 18}}},
        {"Accessibility: Not allowed yet", {{24, 110}, {220, 18}}},
        {"After allowing Screen Recording, macOS may ask you to quit and reopen Quillmar Host.",
         {{24, 58}, {372, 32}}},
        {"Open Settings…", {{256, 147}, {140, 32}}},
        {"Open Settings…", {{256, 103}, {140, 32}}},
        {"Skip for Now", {{256, 16}, {140, 32}}},
    };
    auto views = win.views();
    ASSERT_EQ(views.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        auto* field = dynamic_cast<pk::TextField*>(views[i].get());
        auto* button = dynamic_cast<pk::Button*>(views[i].get());
        // Every subview must be a text field or a button; the text compared is the field's string
        // value or the button's title.
        ASSERT_TRUE(field || button) << i;
        EXPECT_EQ(field ? field->string_value() : button->title(), want[i].text) << i;
        EXPECT_EQ(views[i]->frame(), want[i].frame) << i;
    }
    auto* intro = dynamic_cast<pk::TextField*>(views[1].get());
    EXPECT_TRUE(intro->wraps());
    EXPECT_EQ(intro->font(), pk::Font::system(12, pk::weight::REGULAR));
    EXPECT_EQ(intro->text_color(), appkit::palette::SECONDARY_TEXT);
    auto* state = dynamic_cast<pk::TextField*>(views[2].get());
    EXPECT_EQ(state->font(), pk::Font::system(13, pk::weight::MEDIUM));

    auto* screen = dynamic_cast<pk::Button*>(views[5].get());
    auto* ax = dynamic_cast<pk::Button*>(views[6].get());
    auto* skip = dynamic_cast<pk::Button*>(views[7].get());
    EXPECT_EQ(screen->tag(), -3);
    // Both settings buttons share one title, so only the accessibility label tells them apart for
    // assistive tools.
    EXPECT_EQ(screen->accessibility_label(), "Open Screen Recording settings");
    EXPECT_EQ(ax->tag(), -4);
    EXPECT_EQ(ax->accessibility_label(), "Open Accessibility settings");
    EXPECT_EQ(skip->tag(), -5);
}

TEST_F(PermWindowTest, TickRedrawsOnlyOnAChange) {
    auto w = PermWindow::open(false, false);
    // Something else wrote the label: an unchanged grant leaves it alone.
    w.screen_label()->set_string_value("untouched");
    w.tick(false, false);
    EXPECT_EQ(w.screen_label()->string_value(), "untouched");

    // A change in either grant rewrites both lines: the Screen Recording line comes back although
    // its own grant stayed false.
    w.tick(false, true);
    EXPECT_EQ(w.screen_label()->string_value(), "Screen Recording: Not allowed yet");
    EXPECT_EQ(w.ax_label()->string_value(), "Accessibility: Allowed");
    EXPECT_EQ(w.ax_label()->text_color(), ACCENT);
    EXPECT_EQ(w.screen_label()->text_color(), AMBER);
}

TEST_F(PermWindowTest, ButtonsReportTheirTags) {
    auto w = PermWindow::open(false, false);
    const auto number = w.window()->window_number();
    ASSERT_TRUE(person.click(number, "Skip for Now"));
    // take drains the recorded clicks, so each check sees only the click just made.
    auto clicks = appkit::CLICKS.take();
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].first, perm_window::TAG_SKIP);
    // Both settings buttons carry this title, and the click lands on the first one, the Screen
    // Recording button.
    ASSERT_TRUE(person.click(number, "Open Settings…"));
    clicks = appkit::CLICKS.take();
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].first, perm_window::TAG_SCREEN_SETTINGS);
}

TEST_F(PermWindowTest, GrantsComeFromThePermissionChecks) {
    quillmar_platform::testing::ScriptedCoreGraphics cgs;
    cgs.set_screen_capture_access(true);
    cgs.set_trusted(false);
    auto grants = power_ui::read_grants();
    EXPECT_TRUE(grants.screen_recording);
    EXPECT_FALSE(grants.accessibility);
    cgs.set_screen_capture_access(false);
    cgs.set_trusted(true);
    grants = power_ui::read_grants();
    EXPECT_FALSE(grants.screen_recording);
    EXPECT_TRUE(grants.accessibility);
    // Reading never asks the user.
    EXPECT_EQ(cgs.screen_capture_requests(), 0u);
    ASSERT_FALSE(cgs.trust_checks().empty());
    EXPECT_FALSE(cgs.trust_checks().back().prompt);
}
