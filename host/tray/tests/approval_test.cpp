#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "host/tray.h"
#include "host/tray/approval.h"
#include "host/tray/pairing_ui.h"
#include "host/tray/tests/ui_fixture.h"
#include "platform/testing/appkit.h"

namespace {

using namespace quillmar_host;
using namespace quillmar_host::tray;
using namespace std::chrono_literals;
namespace pk = quillmar_platform::appkit;
using pairing::Decision;
using pairing::DecisionSource;
using quillmar_platform::testing::Person;

constexpr const char* CODE = "482913";

// One pending request with its approval window, on the fixture's clock.
class Approval : public UiFixture {
protected:
    // Queues a request made `age` ago and opens its window now, as the event loop does.
    std::uint64_t request(std::chrono::nanoseconds age = 0ns, std::string os = "ios") {
        auto added =
            host->approvals.lock()->add(CODE, "Ana's phone", std::move(os),
                                        *quillmar_base::IpAddr::parse("192.168.1.30"), mono - age);
        EXPECT_TRUE(added);
        auto [id, rx] = std::move(*added);
        decision = std::move(rx);
        auto rows = host->approvals.lock()->list(mono);
        ui.approval_windows.emplace(id, approval::ApprovalWindow::open(
                                            rows.back(), ui.approval_windows.size(), false, mono));
        return id;
    }
    approval::ApprovalWindow& window(std::uint64_t id) { return ui.approval_windows.at(id); }

    // The person clicks into the window (it becomes key) and types.
    void type_code(std::uint64_t id, std::string_view typed) {
        person.click(*window(id).code_field());
        person.type(typed);
    }

    // A session of a device the store does not know: it could control this Mac.
    void live_unknown_session() {
        auto [tx, rx] = state::sessions::bye_queue();
        byes.push_back(std::move(rx));
        host->register_session(state::SessionEntry{"s1", "unknown-device", "Laptop", host->now(),
                                                   nullptr, std::move(tx), 0,
                                                   *quillmar_base::IpAddr::parse("192.168.1.40")});
    }

    std::optional<pairing::Decision> decided() { return tray::decided(*decision); }

    std::optional<quillmar_base::sync::oneshot::Receiver<Decision>> decision;
    std::vector<state::sessions::ByeReceiver> byes;
};

gate::Arrival physical(std::chrono::nanoseconds age = 0ns) {
    return gate::MouseUp{false, true, age};
}

} // namespace

// Every way an Approve click can be refused, each on its own request, and the clicks that pass.
TEST_F(Approval, TheGateApprovesOnlyAFreshPhysicalClickOnAnArmedWindowWithTheCode) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds request_age; // how old the request is when its window opens
        std::chrono::nanoseconds shown;       // how long the window has stood still
        gate::Arrival arrival;
        const char* typed;
        bool control_live;
        const char* reason; // nullptr: approved
    };
    const Case cases[] = {
        {"armed at 3 s", 0ns, 3s, physical(), CODE, false, nullptr},
        {"at 2.999 s not armed yet", 0ns, 2999ms, physical(), CODE, false, "not_armed"},
        {"typed as the window shows it", 0ns, 3s, physical(), "482 913", false, nullptr},
        {"a wrong digit", 0ns, 3s, physical(), "482914", false, "code_not_typed"},
        {"nothing typed", 0ns, 3s, physical(), "", false, "code_not_typed"},
        {"an event exactly 1 s old", 0ns, 3s, physical(1s), CODE, false, nullptr},
        {"an event older than 1 s", 0ns, 3s, physical(1s + 1ns), CODE, false, "stale_event"},
        {"a request 59 s old", 56s, 3s, physical(), CODE, false, nullptr},
        {"a request 60 s old", 57s, 3s, physical(), CODE, false, "expired"},
        {"a click the host posted", 0ns, 3s, gate::MouseUp{true, true, 0ns}, CODE, false,
         "injected_by_quillmar"},
        {"a key press", 0ns, 3s, gate::Key{}, CODE, false, "not_a_pointer_click"},
        {"no current event", 0ns, 3s, gate::Other{}, CODE, false, "not_a_pointer_click"},
        {"not the key window", 0ns, 3s, gate::MouseUp{false, false, 0ns}, CODE, false,
         "window_not_key"},
        {"a session could control this Mac", 0ns, 3s, physical(), CODE, true,
         "control_session_live"},
        // The order of the checks: the first failing one names the refusal.
        {"expired before anything else", 60s, 0ns, gate::Key{}, "", true, "expired"},
        {"injected before a live session", 0ns, 0ns, gate::MouseUp{true, false, 5s}, "", true,
         "injected_by_quillmar"},
        {"a live session before the key window", 0ns, 0ns, gate::MouseUp{false, false, 5s}, "",
         true, "control_session_live"},
        {"stale before not armed", 0ns, 0ns, physical(2s), "", false, "stale_event"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        ui.approval_windows.clear();
        SetUp();
        const auto id = request(c.request_age);
        type_code(id, c.typed);
        if (c.control_live) live_unknown_session();
        mono += c.shown;
        quillmar_base::log::CaptureSink logs;
        ui.on_approve(*host, id, c.arrival);
        if (!c.reason) {
            EXPECT_EQ(decided(), (Decision{true, DecisionSource::Window}));
            EXPECT_FALSE(ui.approval_windows.contains(id));
            EXPECT_TRUE(logs.contains("pairing approved in the approval window",
                                      "quillmar_host::tray::pairing_ui"));
            continue;
        }
        EXPECT_EQ(decided(), std::nullopt);
        EXPECT_TRUE(ui.approval_windows.contains(id));
        auto refused = logs.find("ignored an Approve click", "quillmar_host::tray::pairing_ui");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(*refused[0].field("reason"), c.reason);
        EXPECT_EQ(*refused[0].field("id"), std::to_string(id));
    }
}

// The whole way a person takes: type the code, wait until Approve is enabled, click it; the click
// reaches the gate through the action target as a physical click.
TEST_F(Approval, APersonTypesTheCodeWaitsAndClicksApprove) {
    const auto id = request();
    auto& w = window(id);
    EXPECT_EQ(w.hint_label()->string_value(), approval::HINT_TYPE);
    type_code(id, "482 913");
    w.tick(0, false, mono);
    EXPECT_EQ(w.hint_label()->string_value(), approval::HINT_CHECK);
    EXPECT_FALSE(w.approve_button()->enabled());

    // Clicked while disabled: nothing reaches the loop.
    person.click(*w.approve_button());
    EXPECT_TRUE(appkit::CLICKS.take().empty());

    mono += 3s;
    w.tick(3, false, mono);
    EXPECT_EQ(w.hint_label()->string_value(), approval::HINT_MATCH);
    ASSERT_TRUE(w.approve_button()->enabled());
    // Return and Space do not press it.
    person.press_return();
    person.press_space();
    EXPECT_TRUE(appkit::CLICKS.take().empty());

    auto shown = w.window();
    person.click(*w.approve_button());
    auto clicks = appkit::CLICKS.take();
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].first, approval::approve_tag(id));
    ui.on_approve(*host, id, clicks[0].second);
    EXPECT_EQ(decided(), (Decision{true, DecisionSource::Window}));
    EXPECT_FALSE(ui.approval_windows.contains(id));
    EXPECT_FALSE(shown->is_visible());
}

// Moving the window restarts the arming; a click for a request that is gone only logs.
TEST_F(Approval, MovingReArmsAndAGoneRequestIsIgnored) {
    const auto id = request();
    type_code(id, CODE);
    mono += 3s;
    ASSERT_TRUE(window(id).context(3, false, mono).armed);
    ASSERT_TRUE(person.move_window(window(id).window()->window_number(), -40, -30));
    EXPECT_FALSE(window(id).context(3, false, mono).armed);
    mono += 2999ms;
    EXPECT_FALSE(window(id).context(6, false, mono).armed);
    mono += 1ms;
    EXPECT_TRUE(window(id).context(6, false, mono).armed);
    // Covered by another application's window: not visible, so not armed.
    auto cover = person.cover(window(id).window()->window_number());
    EXPECT_FALSE(window(id).context(6, false, mono).armed);
    person.uncover(cover);

    quillmar_base::log::CaptureSink logs;
    ui.on_approve(*host, id + 100, physical());
    EXPECT_TRUE(logs.contains("ignored an Approve click for a request that is gone"));
    ui.decide(*host, id, false, DecisionSource::Window);
    EXPECT_EQ(decided(), (Decision{false, DecisionSource::Window}));
    // Deciding again finds nothing to finish and only logs.
    ui.decide(*host, id, false, DecisionSource::Window);
    EXPECT_EQ(logs.find("pairing decided in the tray").size(), 2u);
}

TEST_F(Approval, TheWindowShowsWhoAsksAndCountsDown) {
    const auto id = request(45s, "");
    auto& w = window(id);
    Person p;
    auto texts = p.texts(w.window()->window_number());
    ASSERT_GE(texts.size(), 7u);
    EXPECT_EQ(texts[0], "PAIRING REQUEST");
    EXPECT_EQ(texts[1], "\u201CAna's phone\u201D wants to pair");
    EXPECT_EQ(texts[2], "Unknown device  \u00B7  192.168.1.30  \u00B7  local network");
    EXPECT_EQ(texts[4], "482 913");
    EXPECT_EQ(w.countdown_label()->string_value(), "Denied automatically in 0:15");
    EXPECT_EQ(w.countdown_label()->text_color(),
              quillmar_platform::appkit::Color::srgb255(251, 191, 36));
    w.tick(44, false, mono);
    EXPECT_EQ(w.countdown_label()->text_color(), appkit::palette::SECONDARY_TEXT);
    w.tick(61, false, mono);
    EXPECT_EQ(w.countdown_label()->string_value(), "Denied automatically in 0:00");
    w.tick(0, true, mono);
    EXPECT_EQ(w.hint_label()->string_value(), approval::HINT_CONTROL);
    EXPECT_EQ(w.countdown_label()->string_value(), "Denied automatically in 1:00");

    // A second window cascades 28 points down and left.
    const auto second = request();
    auto a = w.window()->frame(), b = window(second).window()->frame();
    EXPECT_EQ(b.origin.x, a.origin.x - 28);
    EXPECT_EQ(pk::max_y(b), pk::max_y(a) - 28);
    auto screen = pk::main_screen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(pk::max_y(a), pk::max_y(screen->visible_frame) - 16);
    EXPECT_EQ(a.origin.x + a.size.width, screen->visible_frame.size.width - 16);
}

// Every tag an approval window's buttons carry reads back as its request and button, up to the
// largest id that still fits; the tags that do not fit, and the other windows' fixed tags, read
// as nothing.
TEST(ApprovalTag, DecodeReadsBackWhatTheButtonsCarry) {
    constexpr auto MAX_TAG = std::numeric_limits<std::int64_t>::max();
    // The largest ids each tag still holds: approve 2 id + 1 and deny 2 id + 2 up to MAX_TAG.
    constexpr std::uint64_t LAST_APPROVE = (MAX_TAG - 1) / 2, LAST_DENY = (MAX_TAG - 2) / 2;
    for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7},
                             std::uint64_t{1} << 40, LAST_DENY, LAST_APPROVE}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(approval::decode_tag(approval::approve_tag(id)), (approval::TagClick{id, true}));
        if (id <= LAST_DENY) {
            EXPECT_EQ(approval::decode_tag(approval::deny_tag(id)),
                      (approval::TagClick{id, false}));
        }
    }
    EXPECT_EQ(approval::approve_tag(LAST_APPROVE), MAX_TAG);
    EXPECT_EQ(approval::deny_tag(LAST_APPROVE), 0); // one past what the deny tag holds
    EXPECT_EQ(approval::approve_tag(LAST_APPROVE + 1), 0);
    struct Case {
        std::int64_t tag;
        const char* why;
    } nothing[] = {
        {0, "an overflowed tag"},
        {qr_window::TAG_NEW_CODE, "New Code"},
        {qr_window::TAG_DONE, "Done"},
        {perm_window::TAG_SCREEN_SETTINGS, "Screen Recording's Open Settings…"},
        {perm_window::TAG_AX_SETTINGS, "Accessibility's Open Settings…"},
        {perm_window::TAG_SKIP, "Skip for Now"},
        {std::numeric_limits<std::int64_t>::min(), "the lowest tag"},
    };
    for (const auto& c : nothing)
        EXPECT_EQ(approval::decode_tag(c.tag), std::nullopt) << c.why;
}

TEST(ApprovalText, TagsPlatformsNetworksAndCodes) {
    EXPECT_EQ(approval::approve_tag(7), 15);
    EXPECT_EQ(approval::deny_tag(7), 16);
    EXPECT_EQ(approval::approve_tag(UINT64_MAX / 2), 0);
    EXPECT_EQ(approval::platform_text("android"), "Android");
    EXPECT_EQ(approval::platform_text("ios"), "iPhone or iPad");
    EXPECT_EQ(approval::platform_text("linux"), "linux");
    EXPECT_EQ(approval::network_text(*quillmar_base::IpAddr::parse("100.100.1.2")), "tailnet");
    EXPECT_EQ(approval::network_text(*quillmar_base::IpAddr::parse("fd7a:115c:a1e0::9")),
              "tailnet");
    EXPECT_EQ(approval::network_text(*quillmar_base::IpAddr::parse("10.1.1.1")), "local network");
    EXPECT_EQ(approval::countdown_text(60), "Denied automatically in 1:00");
    EXPECT_EQ(approval::countdown_text(9), "Denied automatically in 0:09");
    EXPECT_TRUE(approval::code_matches("12-34 56", "123456"));
    EXPECT_FALSE(approval::code_matches("1234567", "123456"));
    EXPECT_FALSE(approval::code_matches("", ""));
}
