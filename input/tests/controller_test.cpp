#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/log.h"
#include "input/controller.h"
#include "input/shortcuts.h"
#include "input/tests/support.h"

using namespace quillmar_input;
using namespace quillmar_input::test_support;
using namespace std::chrono_literals;
using controller::Controller;
using controller::State;
using quillmar_proto::messages::common::Shortcut;

namespace quillmar_input::controller {
// Reaches the state of a controller the way the app switcher does.
struct ControllerProbe {
    static State state(Controller& c) {
        std::lock_guard lock(c.state_->mu);
        return c.state_->state;
    }
    static void open_switch(Controller& c, SwitchSession s) {
        std::lock_guard lock(c.state_->mu);
        c.state_->state.switch_session = s;
        if (s.host_pressed_cmd) c.state_->state.held_keys.insert(keycode::COMMAND);
    }
};
} // namespace quillmar_input::controller

using controller::ControllerProbe;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t KB = 0x70000; // the keyboard usage page

class ControllerTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    FakeClock clock;
    std::unique_ptr<Controller> c =
        std::make_unique<Controller>(sink, Controller::Options{clock.fn(), 10s});

    State state() { return ControllerProbe::state(*c); }
};

} // namespace

TEST_F(ControllerTest, MoveAbsMapsAndClampsOntoTheDisplay) {
    sink->displays[2] = {-1280, 200, 1280, 720};
    sink->displays[3] = {4000, 0, 1, 1};
    struct Case {
        std::uint32_t display;
        double x, y;
        double px, py;
    } cases[] = {
        {1, 1.0, 1.0, 1919, 1079}, // exactly 1 lands on the last point inside
        {1, 0.5, NaN, 960, 540},   {1, Inf, -Inf, 960, 540}, {1, -0.5, 2.0, 0, 1079},
        {1, 0, 0, 0, 0},           {2, 1.0, 0.0, -1, 200},   {2, 0.25, 0.5, -960, 560},
        {3, 1.0, 1.0, 4000, 0}, // a one-point display
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(::testing::Message() << t.display << " " << t.x << " " << t.y);
        ASSERT_TRUE(c->move_abs(t.display, t.x, t.y));
        EXPECT_EQ(sink->take(),
                  std::vector<RawEvent>{mouse(MouseKind::Moved, Button::Left, t.px, t.py, 0)});
        EXPECT_EQ(state().last_display, t.display);
    }
}

TEST_F(ControllerTest, MoveAbsOnAnUnknownDisplayChangesNothing) {
    ASSERT_TRUE(c->move_abs(1, 0.5, 0.5));
    auto r = c->move_abs(9, 0.5, 0.5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InputError::unknown_display(9));
    EXPECT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(state().last_display, 1u);
}

TEST_F(ControllerTest, MoveRelClampsOntoTheDisplayOfTheLastMove) {
    sink->displays[2] = {1920, 0, 1280, 1024};
    sink->main = 2;
    struct Case {
        const char* name;
        std::optional<std::uint32_t> move_abs_first;
        types::Point cursor;
        double dx, dy;
        double px, py;
    } cases[] = {
        {"before any move_abs: the main display", {}, {2000, 500}, 5000, -50, 3199, 450},
        {"deltas are clamped to 2000", {}, {2000, 500}, -2500, 0, 1920, 500},
        {"a delta that is not finite is 0", {}, {2000, 500}, NaN, Inf, 2000, 500},
        {"after move_abs on display 1", 1u, {0, 0}, -3000, 3000, 0, 1079},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        c = std::make_unique<Controller>(sink, Controller::Options{clock.fn(), 10s});
        if (t.move_abs_first) {
            ASSERT_TRUE(c->move_abs(*t.move_abs_first, 0, 0));
        }
        sink->cursor = t.cursor;
        sink->events.clear();
        ASSERT_TRUE(c->move_rel(t.dx, t.dy));
        EXPECT_EQ(sink->take(),
                  std::vector<RawEvent>{mouse(MouseKind::Moved, Button::Left, t.px, t.py, 0)});
    }
    sink->main = 7; // a main display the sink does not know
    c = std::make_unique<Controller>(sink, Controller::Options{clock.fn(), 10s});
    EXPECT_EQ(c->move_rel(1, 1).error(), InputError::unknown_display(7));
    sink->main = 2;
    sink->cursor_fails = true;
    EXPECT_EQ(c->move_rel(1, 1).error(), InputError::event_post());
    EXPECT_TRUE(sink->events.empty());
}

TEST_F(ControllerTest, MotionWithButtonsHeldIsADrag) {
    ASSERT_TRUE(c->move_abs(1, 0, 0));
    sink->cursor = {10, 10};
    ASSERT_TRUE(c->button(Button::Middle, true));
    ASSERT_TRUE(c->button(Button::Right, true));
    ASSERT_TRUE(c->button(Button::Right, false));
    clock.advance(100ms);
    ASSERT_TRUE(c->button(Button::Right, true)); // Right's count is now 2
    sink->events.clear();
    ASSERT_TRUE(c->move_rel(5, 0));
    ASSERT_TRUE(c->button(Button::Left, true));
    ASSERT_TRUE(c->move_rel(5, 0));
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{
                                mouse(MouseKind::Dragged, Button::Right, 15, 10, 2),
                                mouse(MouseKind::Down, Button::Left, 15, 10, 1),
                                mouse(MouseKind::Dragged, Button::Left, 20, 10, 1),
                            }));
    ASSERT_TRUE(c->release_all());
    sink->events.clear();
    ASSERT_TRUE(c->move_rel(1, 0));
    EXPECT_EQ(sink->take(),
              std::vector<RawEvent>{mouse(MouseKind::Moved, Button::Left, 21, 10, 0)});
}

TEST_F(ControllerTest, HeldModifiersModifyPointerEvents) {
    ASSERT_TRUE(c->key(KB | 225, true, 0)); // Left Shift
    ASSERT_TRUE(c->key(KB | 231, true, 0)); // Right GUI (Command)
    sink->events.clear();
    ASSERT_TRUE(c->move_abs(1, 0, 0));
    ASSERT_TRUE(c->button(Button::Left, true));
    ASSERT_TRUE(c->button(Button::Left, false));
    ASSERT_TRUE(c->click(Button::Right, 1));
    constexpr std::uint64_t F = 0x120000;
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{
                                mouse(MouseKind::Moved, Button::Left, 0, 0, 0, F),
                                mouse(MouseKind::Down, Button::Left, 0, 0, 1, F),
                                mouse(MouseKind::Up, Button::Left, 0, 0, 1, F),
                                mouse(MouseKind::Down, Button::Right, 0, 0, 1, F),
                                mouse(MouseKind::Up, Button::Right, 0, 0, 1, F),
                            }));
}

TEST_F(ControllerTest, RepeatedPressesCountClicks) {
    sink->cursor = {50, 50};
    std::vector<std::int64_t> got;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(c->button(Button::Left, true));
        ASSERT_TRUE(c->button(Button::Left, false));
        clock.advance(500ms);
    }
    for (const auto& e : sink->take())
        got.push_back(e.get<RawEvent::Mouse>()->click_state);
    EXPECT_EQ(got, (std::vector<std::int64_t>{1, 1, 2, 2, 3, 3, 1, 1}));

    clock.advance(1s);
    ASSERT_TRUE(c->button(Button::Left, true));
    ASSERT_TRUE(c->button(Button::Left, false));
    clock.advance(501ms);
    ASSERT_TRUE(c->button(Button::Left, true));
    EXPECT_EQ(sink->take().back().get<RawEvent::Mouse>()->click_state, 1);
}

TEST_F(ControllerTest, ButtonEdgeCases) {
    // A release of a button that is not held posts nothing.
    ASSERT_TRUE(c->button(Button::Right, false));
    EXPECT_TRUE(sink->events.empty());

    // A second down of a held button is posted again with its count.
    ASSERT_TRUE(c->button(Button::Left, true));
    ASSERT_TRUE(c->button(Button::Left, true));
    EXPECT_EQ(sink->take(),
              (std::vector<RawEvent>{mouse(MouseKind::Down, Button::Left, 100, 100, 1),
                                     mouse(MouseKind::Down, Button::Left, 100, 100, 1)}));
    EXPECT_EQ(state().held_buttons, std::vector<Button>{Button::Left});

    // The cursor cannot be read: nothing changes.
    sink->cursor_fails = true;
    EXPECT_EQ(c->button(Button::Right, true).error(), InputError::event_post());
    EXPECT_EQ(c->click(Button::Right, 1).error(), InputError::event_post());
    EXPECT_EQ(state().held_buttons, std::vector<Button>{Button::Left});
    EXPECT_TRUE(sink->events.empty());
    sink->cursor_fails = false;

    // A failed post leaves the press recorded, for release_all to undo.
    sink->fail_posts = {sink->posts + 1};
    EXPECT_FALSE(c->button(Button::Middle, true));
    EXPECT_EQ(state().held_buttons, (std::vector<Button>{Button::Left, Button::Middle}));
}

TEST_F(ControllerTest, ClickPostsTheMissingClicksOfABurst) {
    auto clicks_of = [](const std::vector<RawEvent>& events) {
        std::vector<std::pair<MouseKind, std::int64_t>> out;
        for (const auto& e : events) {
            auto* m = e.get<RawEvent::Mouse>();
            out.emplace_back(m->kind, m->click_state);
        }
        return out;
    };
    using K = MouseKind;
    using Seq = std::vector<std::pair<MouseKind, std::int64_t>>;

    ASSERT_TRUE(c->click(Button::Left, 2));
    EXPECT_EQ(clicks_of(sink->take()), (Seq{{K::Down, 1}, {K::Up, 1}, {K::Down, 2}, {K::Up, 2}}));

    clock.advance(5s);
    ASSERT_TRUE(c->click(Button::Left, 1));
    clock.advance(300ms);
    ASSERT_TRUE(c->click(Button::Left, 2));
    EXPECT_EQ(clicks_of(sink->take()), (Seq{{K::Down, 1}, {K::Up, 1}, {K::Down, 2}, {K::Up, 2}}));

    clock.advance(5s);
    ASSERT_TRUE(c->click(Button::Left, 1));
    clock.advance(1200ms);
    ASSERT_TRUE(c->click(Button::Left, 2));
    EXPECT_EQ(clicks_of(sink->take()),
              (Seq{{K::Down, 1}, {K::Up, 1}, {K::Down, 1}, {K::Up, 1}, {K::Down, 2}, {K::Up, 2}}));

    // A press right after a click starts a new sequence.
    ASSERT_TRUE(c->button(Button::Left, true));
    EXPECT_EQ(clicks_of(sink->take()), (Seq{{K::Down, 1}}));
    EXPECT_TRUE(state().clicks.counts.size() == 1);
}

TEST(KeyTable, UsagesToKeyCodes) {
    struct Case {
        std::uint32_t usage;
        std::optional<std::uint16_t> code;
    } cases[] = {
        {KB | 4, 0},        {KB | 29, 6},    {KB | 30, 18},    {KB | 39, 29},  {KB | 40, 36},
        {KB | 49, 42},      {KB | 50, 42},   {KB | 57, 57},    {KB | 58, 122}, {KB | 69, 111},
        {KB | 70, 105},     {KB | 82, 126},  {KB | 88, 76},    {KB | 98, 82},  {KB | 99, 65},
        {KB | 100, 10},     {KB | 101, 110}, {KB | 102, {}},   {KB | 103, 81}, {KB | 104, 105},
        {KB | 111, 90},     {KB | 112, {}},  {KB | 117, 114},  {KB | 127, 74}, {KB | 129, 73},
        {KB | 133, 95},     {KB | 145, 102}, {KB | 146, {}},   {KB | 224, 59}, {KB | 227, 55},
        {KB | 231, 54},     {KB | 232, {}},  {KB | 0, {}},     {KB | 3, {}},   {KB | 0x104, {}},
        {0x0C0000 | 4, {}}, {0x000004, {}},  {0xFFFF0004, {}},
    };
    for (const auto& t : cases)
        EXPECT_EQ(controller::keycode_for_usage(t.usage), t.code) << std::hex << t.usage;
    int mapped = 0;
    for (std::uint32_t id = 0; id < 0x10000; ++id)
        mapped += bool(controller::keycode_for_usage(KB | id));
    EXPECT_EQ(mapped, 124);
}

TEST_F(ControllerTest, KeysCarryModifierFlags) {
    struct Step {
        std::uint32_t usage;
        bool down;
        std::uint8_t mods;
        std::optional<RawEvent> posted;
    } steps[] = {
        {KB | 4, true, 0b1001, key(0, true, 0x120000)}, // a with Shift and Command bits
        {KB | 4, false, 0, key(0, false, 0)},
        {KB | 57, true, 0, key(57, true, 0x10000)}, // Caps Lock carries its own flag
        {KB | 57, false, 0, key(57, false, 0)},
        {KB | 4, true, 0b111111, key(0, true, 0x9F0000)}, // every bit
        {KB | 4, false, 0b11000000, key(0, false, 0)},    // bits 6 and 7 add nothing
        {KB | 224, true, 0, key(59, true, 0x40000)},      // Control held...
        {KB | 4, true, 0, key(0, true, 0x40000)},         // ...modifies later keys
        {KB | 4, false, 0, key(0, false, 0x40000)},
        {KB | 224, false, 0, key(59, false, 0)}, // its own up no longer carries it
        {KB | 42, true, 0, key(51, true, 0)},    // Backspace twice, released once
        {KB | 42, true, 0, key(51, true, 0)},
        {KB | 42, false, 0, key(51, false, 0)},
        {KB | 42, false, 0, std::nullopt},        // a second release posts nothing
        {0x0C0000 | 0xE9, true, 0, std::nullopt}, // consumer page: ignored
        {KB | 102, true, 0, std::nullopt},        // Power: no entry
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::Message() << std::hex << s.usage << " " << s.down);
        ASSERT_TRUE(c->key(s.usage, s.down, s.mods));
        auto got = sink->take();
        if (s.posted)
            EXPECT_EQ(got, std::vector<RawEvent>{*s.posted});
        else
            EXPECT_TRUE(got.empty());
    }
    EXPECT_TRUE(state().held_keys.empty());
}

TEST_F(ControllerTest, UnmappedUsagesAreLoggedAtDebug) {
    quillmar_base::log::CaptureSink logs;
    ASSERT_TRUE(c->key(0x0C00E9, true, 0));
    auto found = logs.find("ignoring unmapped HID usage", "quillmar_input::controller");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, quillmar_base::log::Level::Debug);
}

TEST_F(ControllerTest, HeldModifierFlags) {
    State s;
    for (std::uint16_t k : {54, 55, 56, 57, 58, 59, 60, 61, 62, 63})
        s.held_keys.insert(k);
    EXPECT_EQ(s.held_modifier_flags(), 0x9F0000u);
    s.held_keys = {0, 53, 64, 55};
    EXPECT_EQ(s.held_modifier_flags(), 0x100000u);
    s.held_keys = {60, 61};
    EXPECT_EQ(s.held_modifier_flags(), 0xA0000u);
}

TEST_F(ControllerTest, TypeTextPostsKeysAndChunksWithoutFlags) {
    ASSERT_TRUE(c->key(KB | 225, true, 0)); // Shift held: typed text still carries no flags
    sink->events.clear();
    ASSERT_TRUE(c->type_text("a\r\nb\tc\x01"));
    auto events = sink->take();
    std::vector<RawEvent> expected = {
        RawEvent::Text{true, std::u16string_view(u"a")},
        RawEvent::Text{false, std::u16string_view(u"a")},
        key(36, true),
        key(36, false),
        RawEvent::Text{true, std::u16string_view(u"b")},
        RawEvent::Text{false, std::u16string_view(u"b")},
        key(48, true),
        key(48, false),
        RawEvent::Text{true, std::u16string_view(u"c")},
        RawEvent::Text{false, std::u16string_view(u"c")},
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(state().held_keys, std::set<std::uint16_t>{56});
}

TEST_F(ControllerTest, TypeTextLengthLimit) {
    std::string max;
    for (int i = 0; i < 4096; ++i)
        max += "\u00e9";
    ASSERT_TRUE(c->type_text(max));
    EXPECT_EQ(sink->take().size(), 2u * 205); // 205 chunks of at most 20 units, down and up

    auto r = c->type_text(max + "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InputError::text_too_long(4097));
    EXPECT_EQ(r.error().to_string(), "text too long: 4097 chars (max 4096)");
    EXPECT_EQ(sink->posts, 410u);
}

TEST_F(ControllerTest, ShortcutSequences) {
    ASSERT_TRUE(c->key(KB | 225, true, 0)); // held Shift does not reach shortcut events
    sink->events.clear();
    struct Case {
        Shortcut s;
        std::vector<RawEvent> events;
    } cases[] = {
        {Shortcut::MissionControl,
         {key(59, true, 0x40000), key(126, true, 0x40000), key(126, false, 0x40000),
          key(59, false)}},
        {Shortcut::AppExpose,
         {key(59, true, 0x40000), key(125, true, 0x40000), key(125, false, 0x40000),
          key(59, false)}},
        {Shortcut::Launchpad, {key(131, true), key(131, false)}},
        {Shortcut::ShowDesktop,
         {key(63, true, 0x800000), key(103, true, 0x800000), key(103, false, 0x800000),
          key(63, false)}},
        {Shortcut::Spotlight,
         {key(55, true, 0x100000), key(49, true, 0x100000), key(49, false, 0x100000),
          key(55, false)}},
        {Shortcut::AppSwitch,
         {key(55, true, 0x100000), key(48, true, 0x100000), key(48, false, 0x100000),
          key(55, false)}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(int(t.s));
        EXPECT_EQ(shortcuts::events(t.s), t.events);
        ASSERT_TRUE(c->shortcut(t.s));
        EXPECT_EQ(sink->take(), t.events);
    }
    EXPECT_EQ(state().held_keys, std::set<std::uint16_t>{56});
}

TEST_F(ControllerTest, ReleaseAllReleasesButtonsThenKeysThenModifiers) {
    // Nothing held: nothing posted.
    ASSERT_TRUE(c->release_all());
    EXPECT_EQ(sink->posts, 0u);

    sink->cursor = {30, 40};
    ASSERT_TRUE(c->button(Button::Left, true));
    ASSERT_TRUE(c->button(Button::Left, false));
    ASSERT_TRUE(c->button(Button::Left, true)); // a double click held
    ASSERT_TRUE(c->button(Button::Right, true));
    for (std::uint32_t usage : {224u, 4u, 225u, 15u})
        ASSERT_TRUE(c->key(KB | usage, true, 0));
    sink->events.clear();
    sink->cursor = {35, 45};

    ASSERT_TRUE(c->release_all());
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{
                                mouse(MouseKind::Up, Button::Left, 35, 45, 2),
                                mouse(MouseKind::Up, Button::Right, 35, 45, 1), key(0, false),
                                key(37, false),                 // keys in ascending order
                                key(56, false), key(59, false), // then the modifiers
                            }));
    auto s = state();
    EXPECT_TRUE(s.held_buttons.empty());
    EXPECT_TRUE(s.held_keys.empty());
    EXPECT_TRUE(s.clicks.counts.empty());
    EXPECT_TRUE(s.clicks.last.has_value()); // the last press stays
    ASSERT_TRUE(c->release_all());
    EXPECT_TRUE(sink->events.empty());
}

TEST_F(ControllerTest, ReleaseAllGoesOnAfterFailuresAndReturnsTheFirst) {
    ASSERT_TRUE(c->button(Button::Left, true));
    ASSERT_TRUE(c->key(KB | 4, true, 0));
    ASSERT_TRUE(c->key(KB | 225, true, 0));
    sink->events.clear();
    sink->cursor_fails = true; // the buttons are released at (0, 0)
    sink->fail_posts = {sink->posts + 2};
    auto r = c->release_all();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InputError::event_post());
    EXPECT_EQ(sink->take(),
              (std::vector<RawEvent>{mouse(MouseKind::Up, Button::Left, 0, 0, 1), key(56, false)}));
    auto s = state();
    EXPECT_TRUE(s.held_buttons.empty());
    EXPECT_TRUE(s.held_keys.empty());
}

TEST_F(ControllerTest, ReleaseAllClosesAnOpenAppSwitcher) {
    ControllerProbe::open_switch(*c, {clock.now + 10s, 10s, true});
    ASSERT_TRUE(c->release_all());
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{key(53, true, 0x100000),
                                                   key(53, false, 0x100000), key(55, false)}));
    EXPECT_FALSE(state().switch_session);
    EXPECT_TRUE(state().held_keys.empty());
}

TEST_F(ControllerTest, AnExpiredAppSwitcherIsClosedOnce) {
    ControllerProbe::open_switch(*c, {clock.now + 10s, 10s, true});
    EXPECT_EQ(*c->app_switch_expire(clock.now + 9999ms), false);
    EXPECT_TRUE(sink->events.empty());
    EXPECT_EQ(*c->app_switch_expire(clock.now + 10s), true);
    EXPECT_EQ(*c->app_switch_expire(clock.now + 11s), false);
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{key(53, true, 0x100000),
                                                   key(53, false, 0x100000), key(55, false)}));
}

TEST_F(ControllerTest, DestructionReleasesEverything) {
    ASSERT_TRUE(c->button(Button::Middle, true));
    ASSERT_TRUE(c->key(KB | 227, true, 0));
    sink->events.clear();
    c.reset();
    EXPECT_EQ(
        sink->take(),
        (std::vector<RawEvent>{mouse(MouseKind::Up, Button::Middle, 100, 100, 1), key(55, false)}));
}

TEST_F(ControllerTest, AFailedReleaseOnDestructionIsLogged) {
    ASSERT_TRUE(c->key(KB | 4, true, 0));
    ASSERT_TRUE(c->key(KB | 5, true, 0));
    sink->events.clear();
    sink->fail_posts = {sink->posts + 1};
    quillmar_base::log::CaptureSink logs;
    c.reset();
    EXPECT_EQ(sink->take(), std::vector<RawEvent>{key(11, false)}); // the release went on
    auto found = logs.find("release_all on drop failed", "quillmar_input::controller");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, quillmar_base::log::Level::Warn);
    ASSERT_NE(found[0].field("error"), nullptr);
    EXPECT_EQ(*found[0].field("error"), "event post failed: CGEvent creation returned null");
}

TEST_F(ControllerTest, AnOperationThatBreaksWhileLockedPoisonsTheState) {
    ASSERT_TRUE(c->key(KB | 4, true, 0));
    sink->throw_post_at = sink->posts + 1;
    EXPECT_EQ(c->move_abs(1, 0.5, 0.5).error(), InputError::poisoned());
    auto posts = sink->posts;
    EXPECT_EQ(c->key(KB | 5, true, 0).error(), InputError::poisoned());
    EXPECT_EQ(c->button(Button::Left, true).error(), InputError::poisoned());
    EXPECT_EQ(c->click(Button::Left, 1).error(), InputError::poisoned());
    EXPECT_EQ(c->type_text("x").error(), InputError::poisoned());
    EXPECT_EQ(c->shortcut(Shortcut::Spotlight).error(), InputError::poisoned());
    EXPECT_EQ(c->app_switch_expire(clock.now).error(), InputError::poisoned());
    EXPECT_EQ(c->release_all().error(), InputError::poisoned());
    EXPECT_EQ(sink->posts, posts); // nothing posted
    // cursor_normalized takes no lock.
    EXPECT_TRUE(c->cursor_normalized(1));
    quillmar_base::log::CaptureSink logs;
    c.reset();
    auto found = logs.find("release_all on drop failed");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(*found[0].field("error"), "internal state poisoned");
}

TEST_F(ControllerTest, CursorNormalized) {
    sink->displays[2] = {1920, 0, 1000, 500};
    struct Case {
        std::uint32_t display;
        types::Point cursor;
        std::optional<types::Point> expected;
    } cases[] = {
        {1, {960, 540}, types::Point{0.5, 0.5}},
        {1, {0, 0}, types::Point{0, 0}},
        {1, {1919, 1079}, types::Point{1919.0 / 1920, 1079.0 / 1080}},
        {1, {1920, 10}, std::nullopt}, // the right edge belongs to the next display
        {1, {10, 1080}, std::nullopt},
        {1, {-1, 10}, std::nullopt},
        {2, {2420, 125}, types::Point{0.5, 0.25}},
        {2, {960, 540}, std::nullopt},
    };
    for (const auto& t : cases) {
        sink->cursor = t.cursor;
        auto r = c->cursor_normalized(t.display);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, t.expected) << t.cursor.x << "," << t.cursor.y;
    }
    EXPECT_EQ(c->cursor_normalized(5).error(), InputError::unknown_display(5));
    sink->cursor_fails = true;
    EXPECT_EQ(c->cursor_normalized(1).error(), InputError::event_post());
    EXPECT_EQ(sink->posts, 0u);
}
