/*
 * Tests the pairing window, which draws a pairing URI as a QR image with a countdown. Pure helpers
 * are checked first: geometry picks the module and image size, qr_image gives the fill ops, and
 * status_text gives the countdown line. QrWindow is then opened against the screen fixture for its
 * layout, its tick-driven colour and expiry changes, replacement with a new code, and refusal of
 * text too long to encode. The image on screen is read back with zbarimg and through the terminal
 * view, which checks that it encodes the URI module for module.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "host/qr.h"
#include "host/tests/zbar.h"
#include "host/tray/appkit.h"
#include "host/tray/qr_window.h"
#include "host/tray/tests/qr_picture.h"
#include "host/tray/tests/screen_fixture.h"
#include "platform/terminal_view.h"
#include "platform/testing/appkit.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace quillmar_host::tray;
using namespace quillmar_host;
namespace pk = quillmar_platform::appkit;
namespace cg = quillmar_platform::coregraphics;
namespace fs = std::filesystem;
using qr_window::QrWindow;

// Fixed Unix time in seconds; expiries are given as offsets from it, so NOW + 300 shows 5:00.
constexpr std::int64_t NOW = 1'750'000'000;

// A pairing URI as the host writes it, with fixed test values for its secrets.
constexpr std::string_view URI =
    "quillmar://pair?v=1&n=Jane%27s+Mac&id=K7Q2M9X4P1R8T6W3&ts=100.101.102.103&lan=192.168.1.20"
    "&p=47610&s=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&fp=qL6XZ7sGZL-Hc9nE0G8dlV0qW1mXyD1v"
    "cSY0xCT2FVE&cert=Xk3VfyTdrZWkiiFdP2n07oqC7Mqd9-lcuEwVsS8o3ds&exp=1750000300";

// image_on_screen returns the first image view the person sees, or nothing when the window is not
// on screen.
class QrWindowTest : public ScreenFixture {
protected:
    // What the screen shows of a window's image view, as anyone looking at it sees it.
    std::optional<pk::Element> image_on_screen(const QrWindow& w) {
        auto info = person.window(w.window()->window_number());
        if (info)
            for (auto& e : info->elements)
                if (e.kind == pk::ElementKind::ImageView) return e;
        return std::nullopt;
    }
};

} // namespace

TEST(QrGeometry, ModuleAndImageSideFromTheModuleCount) {
    struct Case {
        std::size_t width; // modules a side
        double module, side, x, y;
    } cases[] = {
        {21, 9, 261, 49.5, 203},  // version 1
        {37, 6, 270, 45, 194},    // version 5
        {57, 4, 260, 50, 204},    // version 10
        {33, 6, 246, 57, 218},    // version 4
        {177, 1, 185, 87.5, 279}, // version 40
        {400, 1, 408, -24, 56},   // never below one point a module
    };
    for (const auto& c : cases) {
        auto g = qr_window::geometry(c.width);
        EXPECT_EQ(g.module, c.module) << c.width;
        EXPECT_EQ(g.side, c.side) << c.width;
        EXPECT_EQ((qr_window::WIDTH - g.side) / 2, c.x) << c.width;
        EXPECT_EQ(464 - g.side, c.y) << c.width;
    }
}

TEST(QrGeometry, ImageDrawsAWhiteRoundedSquareThenTheDarkModules) {
    // 21 modules: the first row dark at 0 and 20, the rest light.
    std::vector<bool> dark(21 * 21, false);
    dark[0] = dark[20] = dark[21 * 20 + 3] = true;
    auto image = qr_window::qr_image(21, dark);
    EXPECT_EQ(image->size().width, 261);
    EXPECT_TRUE(image->flipped());
    auto ops = image->draw();
    ASSERT_EQ(ops.size(), 4u);
    // First a white rounded square of radius 14 over the whole image, then one black 9-point
    // square per dark module, with no ops for light ones.
    EXPECT_EQ(ops[0], (pk::FillOp{{{0, 0}, {261, 261}}, 14, {1, 1, 1, 1}}));
    // The quiet zone shifts every module by 4 × 9 = 36. Module 20 of row 0 lands at 36 + 180, and
    // row 20, column 3 at (36 + 27, 36 + 180).
    EXPECT_EQ(ops[1], (pk::FillOp{{{36, 36}, {9, 9}}, 0, {0, 0, 0, 1}}));
    EXPECT_EQ(ops[2], (pk::FillOp{{{36 + 180, 36}, {9, 9}}, 0, {0, 0, 0, 1}}));
    EXPECT_EQ(ops[3], (pk::FillOp{{{36 + 27, 36 + 180}, {9, 9}}, 0, {0, 0, 0, 1}}));
}

TEST(QrStatusText, Table) {
    struct Case {
        std::uint64_t secs;
        const char* text;
    } cases[] = {
        {0, "This code expired. Make a new one to pair."},
        {1, "Works once, for one device  \u00B7  expires in 0:01"},
        {60, "Works once, for one device  \u00B7  expires in 1:00"},
        {245, "Works once, for one device  \u00B7  expires in 4:05"},
        {300, "Works once, for one device  \u00B7  expires in 5:00"},
        {3671, "Works once, for one device  \u00B7  expires in 61:11"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qr_window::status_text(c.secs), c.text);
}

TEST_F(QrWindowTest, LayoutForTheCodeOfAPairingUri) {
    auto m = qr::modules(URI);
    ASSERT_TRUE(m);
    auto w = QrWindow::open(URI, NOW + 300, 1, "Jane's Mac", true, NOW);
    ASSERT_TRUE(w);
    const auto& win = *w->window();
    EXPECT_TRUE(win.is_key_window());
    EXPECT_EQ(win.title(), "Pair a Device");
    EXPECT_EQ(win.sharing_type(), pk::SharingType::None);
    // The content view is 360 by 576. The name, status and hint lines move down with the image
    // side s, so they stay just under the image.
    EXPECT_EQ(win.content_view()->frame().size, (pk::Size{360, 576}));

    const double s = qr_window::geometry(m->width).side;
    struct Row {
        std::string text;
        pk::Rect frame;
    };
    std::vector<Row> want = {
        {"Pair a Device", {{24, 506}, {312, 26}}},
        {"Open Quillmar on your phone and scan this code.", {{24, 482}, {312, 18}}},
        {"Jane's Mac", {{24, 422 - s}, {312, 20}}},
        {"Works once, for one device  \u00B7  expires in 5:00", {{24, 400 - s}, {312, 16}}},
        {"Works on this Wi-Fi and, with Tailscale on the phone too, from anywhere.",
         {{24, 360 - s}, {312, 32}}},
        {"", {{(360 - s) / 2, 464 - s}, {s, s}}},
        {"New Code", {{76, 24}, {124, 32}}},
        {"Done", {{212, 24}, {124, 32}}},
    };
    auto views = win.views();
    ASSERT_EQ(views.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        auto* field = dynamic_cast<pk::TextField*>(views[i].get());
        auto* button = dynamic_cast<pk::Button*>(views[i].get());
        std::string text = field ? field->string_value() : button ? button->title() : "";
        EXPECT_EQ(text, want[i].text) << i;
        EXPECT_EQ(views[i]->frame(), want[i].frame) << i;
    }
    EXPECT_EQ(views[5], w->image_view());
    EXPECT_EQ(w->image_view()->image_scaling(), pk::ImageScaling::None);
    EXPECT_EQ(w->image_view()->accessibility_label(), qr_window::IMAGE_LABEL);
    EXPECT_EQ(w->status_label()->font(), pk::Font::monospaced_digit_system(12, pk::weight::MEDIUM));
    auto* done = dynamic_cast<pk::Button*>(views[7].get());
    EXPECT_EQ(done->tag(), qr_window::TAG_DONE);
    EXPECT_EQ(done->key_equivalent(), pk::key::ESCAPE);
    EXPECT_EQ(w->new_code_button()->tag(), qr_window::TAG_NEW_CODE);

    // The fifth argument picks the hint line; without it the hint asks for setup on both devices.
    auto without = QrWindow::open(URI, NOW + 300, 1, "Jane's Mac", false, NOW);
    ASSERT_TRUE(without);
    auto hint = dynamic_cast<pk::TextField*>(without->window()->views()[4].get());
    EXPECT_EQ(hint->string_value(),
              "Works on this Wi-Fi now. For outside the house, install Tailscale on both devices.");
}

TEST_F(QrWindowTest, CountdownTurnsAmberThenExpires) {
    auto w = QrWindow::open(URI, NOW + 61, 1, "Mac", false, NOW);
    ASSERT_TRUE(w);
    auto& status = *w->status_label();
    // 61 seconds left shows in secondary text; one second later, at 60, the line turns amber.
    EXPECT_EQ(status.string_value(), "Works once, for one device  \u00B7  expires in 1:01");
    EXPECT_EQ(status.text_color(), appkit::palette::SECONDARY_TEXT);
    EXPECT_EQ(w->image_view()->alpha_value(), 1);
    EXPECT_EQ(w->new_code_button()->key_equivalent(), "");

    w->tick(NOW + 1);
    EXPECT_EQ(status.string_value(), "Works once, for one device  \u00B7  expires in 1:00");
    EXPECT_EQ(status.text_color(), pk::Color::srgb255(251, 191, 36));

    // The same second: nothing is redrawn.
    status.set_string_value("untouched");
    w->tick(NOW + 1);
    EXPECT_EQ(status.string_value(), "untouched");

    w->tick(NOW + 61);
    EXPECT_EQ(status.string_value(), "This code expired. Make a new one to pair.");
    EXPECT_EQ(status.text_color(), appkit::palette::PRIMARY_TEXT);
    // At expiry the image dims to 0.12 and Return becomes New Code's key, and later ticks keep the
    // expired text.
    EXPECT_DOUBLE_EQ(w->image_view()->alpha_value(), 0.12);
    EXPECT_EQ(w->new_code_button()->key_equivalent(), pk::key::RETURN);
    w->tick(NOW + 5000);
    EXPECT_EQ(status.string_value(), "This code expired. Make a new one to pair.");

    // Return now presses "New Code".
    appkit::CLICKS.take();
    person.press_return();
    auto clicks = appkit::CLICKS.take();
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].first, qr_window::TAG_NEW_CODE);

    // A new code in place: fresh countdown, full image, no Return.
    auto old_image = w->image_view()->image();
    // replace returns true for a code that encodes. It swaps the image, expiry and generation, and
    // resets the countdown, alpha and key equivalent.
    EXPECT_TRUE(w->replace(URI, NOW + 5300, 2, NOW + 5000));
    EXPECT_NE(w->image_view()->image(), old_image);
    EXPECT_EQ(w->expires_unix(), NOW + 5300);
    EXPECT_EQ(w->generation(), 2u);
    EXPECT_EQ(status.string_value(), "Works once, for one device  \u00B7  expires in 5:00");
    EXPECT_EQ(w->image_view()->alpha_value(), 1);
    EXPECT_EQ(w->new_code_button()->key_equivalent(), "");

    // A clock before the epoch counts as the epoch.
    auto early = QrWindow::open(URI, 30, 1, "Mac", false, -100);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->status_label()->string_value(),
              "Works once, for one device  \u00B7  expires in 0:30");
}

TEST_F(QrWindowTest, TooLongATextMakesNoWindowAndKeepsTheOldCode) {
    quillmar_base::log::CaptureSink logs;
    // 8000 characters are more than a QR code holds, so encoding fails.
    const std::string huge(8000, 'x');
    EXPECT_FALSE(QrWindow::open(huge, NOW + 300, 1, "Mac", false, NOW));
    EXPECT_TRUE(logs.contains("qr", "quillmar_host::tray::qr_window"));
    auto w = QrWindow::open(URI, NOW + 300, 1, "Mac", false, NOW);
    ASSERT_TRUE(w);
    auto image = w->image_view()->image();
    // A failed replace leaves the image, expiry and generation untouched.
    EXPECT_FALSE(w->replace(huge, NOW + 900, 2, NOW));
    EXPECT_EQ(w->image_view()->image(), image);
    EXPECT_EQ(w->expires_unix(), NOW + 300);
    EXPECT_EQ(w->generation(), 1u);
}

TEST_F(QrWindowTest, TheImageOnScreenDecodesToThePairingUri) {
    auto w = QrWindow::open(URI, NOW + 300, 1, "Jane's Mac", true, NOW);
    ASSERT_TRUE(w);
    auto shown = image_on_screen(*w);
    ASSERT_TRUE(shown);
    ASSERT_FALSE(shown->image.empty());
    quillmar_platform::testing::TempDir dir;
    // The check comes after the image is confirmed on screen, so only the decoding is skipped
    // without zbarimg.
    if (::access("/usr/bin/zbarimg", X_OK) != 0)
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    auto decoded = qr_picture::read_drawing(shown->frame.size, shown->image, dir.path() / "qr.png");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, URI);
}

// A terminal shows the image cell by cell: every module of the code with its quiet zone of 4,
// light ones drawn, so a phone scans it off a dark terminal as it scans the window.
TEST_F(QrWindowTest, TheTerminalShowsEveryModuleOfTheCode) {
    auto w = QrWindow::open(URI, NOW + 300, 1, "Jane's Mac", true, NOW);
    ASSERT_TRUE(w);
    auto shown = image_on_screen(*w);
    ASSERT_TRUE(shown);
    auto lines = quillmar_platform::terminal_view::image_lines(*shown);
    auto m = qr::modules(URI);
    ASSERT_TRUE(m);
    // The terminal grid is the module count plus 4 quiet cells on each side, and each line packs
    // two cell rows.
    const std::size_t side = m->width + 8;
    const double cell = shown->frame.size.width / double(side);
    ASSERT_EQ(lines.size(), (side + 1) / 2);
    // Back from the characters to the cells, two rows a line.
    std::vector<std::vector<bool>> cells;
    for (const auto& l : lines) {
        std::vector<bool> upper, lower;
        for (std::size_t i = 0; i < l.size();) {
            // A space is one byte and each block character three bytes in UTF-8. A full block
            // lights both rows, an upper half the top row, and a lower half the bottom row.
            const std::string_view c(l.data() + i, l[i] == ' ' ? 1 : 3);
            upper.push_back(c == "\u2588" || c == "\u2580");
            lower.push_back(c == "\u2588" || c == "\u2584");
            i += c.size();
        }
        cells.push_back(upper);
        cells.push_back(lower);
    }
    for (std::size_t y = 0; y < side; ++y) {
        ASSERT_EQ(cells[y].size(), side) << y;
        for (std::size_t x = 0; x < side; ++x) {
            const bool zone = x < 4 || y < 4 || x >= side - 4 || y >= side - 4;
            // The white square's corners are rounded (radius 14 points): the quiet zone there
            // may be left unlit.
            auto near_edge = [&](std::size_t i) {
                const double at = (double(i) + 0.5) * cell;
                return at < 14 || at > double(side) * cell - 14;
            };
            if (zone && near_edge(x) && near_edge(y)) continue;
            // A cell is lit for the quiet zone and for light modules, so the code shows inverted,
            // light on a dark terminal.
            EXPECT_EQ(cells[y][x], zone || !m->at(x - 4, y - 4)) << x << "," << y;
        }
    }
    // Below the image's last row, when the count is odd, nothing is lit.
    if (side % 2) {
        // With an odd side the last line's lower row lies outside the image.
        for (bool lit : cells[side]) {
            EXPECT_FALSE(lit);
        }
    }

    // An expired code is dimmed: nothing in it stands out any more.
    w->tick(NOW + 300);
    shown = image_on_screen(*w);
    ASSERT_TRUE(shown);
    for (auto& l : quillmar_platform::terminal_view::image_lines(*shown)) {
        EXPECT_EQ(l.find_first_not_of(' '), std::string::npos) << l;
    }
}
