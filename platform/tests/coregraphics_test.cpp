/*
 * Tests the virtual desktop behind the CoreGraphics-style calls: displays, cursor movement and
 * clamping, held keys and buttons, the bounded log of posted events, event field storage, grant
 * checks and the ScriptedCoreGraphics double. Free functions such as post, create_mouse_event and
 * main_display_id go through the installed service. That service is the shared virtual desktop
 * unless a ScriptedCoreGraphics is alive; the double then answers or forwards to the desktop. The
 * fixture resets the desktop before and after each test because it is a single object for the
 * whole process.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "platform/coregraphics.h"
#include "platform/testing/coregraphics.h"
#include "platform/virtual_desktop.h"

using namespace quillmar_platform::coregraphics;
using quillmar_platform::testing::ScriptedCoreGraphics;

namespace {

// post_mouse and post_key create and post in one step. A failed ASSERT_TRUE there returns only
// from the helper, so the calling test goes on.
class VirtualDesktopTest : public ::testing::Test {
protected:
    VirtualDesktop& desktop = virtual_desktop();
    void SetUp() override { desktop.reset(); }
    void TearDown() override { desktop.reset(); }

    void post_mouse(EventType type, Point at, MouseButton b = MouseButton::Left) {
        auto e = create_mouse_event(type, at, b);
        ASSERT_TRUE(e);
        post(EventTap::Hid, *e);
    }
    void post_key(KeyCode k, bool down) {
        auto e = create_keyboard_event(k, down);
        ASSERT_TRUE(e);
        post(EventTap::Hid, *e);
    }
};

} // namespace

TEST_F(VirtualDesktopTest, StartsWithOneDisplayAndTheCursorAtItsCentre) {
    // With no double installed, the free functions use the desktop itself.
    EXPECT_EQ(&service(), &desktop);
    EXPECT_EQ(main_display_id(), 1u);
    EXPECT_EQ(display_bounds(1), (Rect{{0, 0}, {1920, 1080}}));
    // An unknown display id gives an empty rect rather than failing.
    EXPECT_EQ(display_bounds(2), Rect{});
    // The cursor starts at the centre of the single 1920x1080 display: (960,540).
    EXPECT_EQ(desktop.cursor(), (Point{960, 540}));
    // With no arguments, create_event makes a Null event at the current cursor.
    auto e = create_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->location(), (Point{960, 540}));
    EXPECT_EQ(e->type(), EventType::Null);
}

TEST_F(VirtualDesktopTest, PostedMouseEventsMoveTheCursorWithinTheDisplays) {
    // Display 5 spans x 0..1440 and y 0..900; display 9 spans x 1440..3360 and y -100..980.
    // Display 5 becomes the main display.
    desktop.set_displays({{5, {{0, 0}, {1440, 900}}}, {9, {{1440, -100}, {1920, 1080}}}});
    EXPECT_EQ(main_display_id(), 5u);
    EXPECT_EQ(display_bounds(9), (Rect{{1440, -100}, {1920, 1080}}));
    EXPECT_EQ(display_bounds(1), Rect{});
    // Each case gives where a mouse event is posted and where the cursor must end. A point off
    // every display is pulled to the nearest point on one: (5000,5000) goes to (3359,979), the
    // last pixel of display 9. (-10,450) goes to x 0 on display 5, and (1000,-300) goes to
    // (1000,0) at the edge of display 5.
    struct Case {
        EventType type;
        Point to;
        Point cursor;
    } cases[] = {
        {EventType::MouseMoved, {100, 200}, {100, 200}},
        {EventType::LeftMouseDragged, {2000, -50}, {2000, -50}}, // on the second display
        {EventType::MouseMoved, {5000, 5000}, {3359, 979}},      // its far corner
        {EventType::OtherMouseDown, {-10, 450}, {0, 450}},
        {EventType::MouseMoved, {1000, -300}, {1000, 0}},
    };
    for (const auto& c : cases) {
        post_mouse(c.type, c.to);
        // The streamed point names the case that failed.
        EXPECT_EQ(desktop.cursor(), c.cursor) << c.to.x << "," << c.to.y;
    }
    auto log = desktop.posted();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1].location, (Point{2000, -50})); // the event keeps where it was posted
    post_key(0, true);
    EXPECT_EQ(desktop.cursor(), (Point{1000, 0})); // keys do not move it
    desktop.warp_cursor({-500, -500});
    // Warping is clamped the same way, to (0,0), the nearest point on display 5.
    EXPECT_EQ(desktop.cursor(), (Point{0, 0}));
}

// Every code held is listed once and in order, whatever order the presses came in: codes at the
// ends of the range and on both sides of a 64-code boundary, some pressed twice, and releases of
// keys and buttons that were never pressed.
TEST_F(VirtualDesktopTest, HeldKeysAndButtonsAreListedOnceInOrder) {
    // The expected list is sorted ascending, and each code pressed twice appears once.
    for (KeyCode k : {65535, 64, 0, 63, 127, 128, 64, 65535})
        post_key(k, true);
    EXPECT_EQ(desktop.keys_down(), (std::vector<KeyCode>{0, 63, 64, 127, 128, 65535}));
    // Key 7 was never pressed, so its release changes nothing; 64 and 65535 drop out although each
    // was pressed twice.
    for (KeyCode k : {64, 65535, 7})
        post_key(k, false);
    EXPECT_EQ(desktop.keys_down(), (std::vector<KeyCode>{0, 63, 127, 128}));

    // Creates a Center-button event and then overwrites its button number, so any number can be
    // posted, not only the named buttons.
    auto post_button = [&](EventType type, std::int64_t number) {
        auto e = create_mouse_event(type, {1, 1}, MouseButton::Center);
        ASSERT_TRUE(e);
        e->set_integer_field(EventField::MouseButtonNumber, number);
        post(EventTap::Hid, *e);
    };
    for (std::int64_t b : {5, 2, 31, 2})
        post_button(EventType::OtherMouseDown, b);
    // Button numbers are also listed sorted and unique: 5, 2, 31, 2 gives 2, 5, 31.
    EXPECT_EQ(desktop.buttons_down(),
              (std::vector<MouseButton>{MouseButton(2), MouseButton(5), MouseButton(31)}));
    for (std::int64_t b : {2, 9})
        post_button(EventType::OtherMouseUp, b);
    EXPECT_EQ(desktop.buttons_down(), (std::vector<MouseButton>{MouseButton(5), MouseButton(31)}));

    // reset clears both held sets.
    desktop.reset();
    EXPECT_TRUE(desktop.keys_down().empty());
    EXPECT_TRUE(desktop.buttons_down().empty());
}

TEST_F(VirtualDesktopTest, TracksWhatIsHeldAndCountsEachType) {
    post_mouse(EventType::LeftMouseDown, {1, 1});
    post_mouse(EventType::OtherMouseDown, {1, 1}, MouseButton::Center);
    post_key(56, true);
    post_key(0, true);
    EXPECT_EQ(desktop.buttons_down(),
              (std::vector<MouseButton>{MouseButton::Left, MouseButton::Center}));
    EXPECT_EQ(desktop.keys_down(), (std::vector<KeyCode>{0, 56}));
    post_mouse(EventType::LeftMouseUp, {1, 1});
    post_key(0, false);
    // A second release of key 0 is still posted and counted as a KeyUp, though nothing is held.
    post_key(0, false);
    EXPECT_EQ(desktop.buttons_down(), std::vector<MouseButton>{MouseButton::Center});
    EXPECT_EQ(desktop.keys_down(), std::vector<KeyCode>{56});
    EXPECT_EQ(desktop.count(EventType::LeftMouseDown), 1u);
    EXPECT_EQ(desktop.count(EventType::KeyUp), 2u);
    EXPECT_EQ(desktop.count(EventType::ScrollWheel), 0u);
    // Seven posts in all: three mouse events and four key events.
    EXPECT_EQ(desktop.posted_total(), 7u);
}

TEST_F(VirtualDesktopTest, TheLogKeepsTheLatestEvents) {
    // Ten more events than the log holds, alternating down and up over 100 key codes.
    const std::size_t n = VirtualDesktop::LOG_CAPACITY + 10;
    for (std::size_t i = 0; i < n; ++i)
        post_key(KeyCode(i % 100), i % 2 == 0);
    auto log = desktop.posted();
    ASSERT_EQ(log.size(), VirtualDesktop::LOG_CAPACITY);
    // Sequence numbers start at 1 and the oldest ten are dropped, so the log runs from 11 to n
    // without gaps.
    EXPECT_EQ(log.front().seq, 11u);
    EXPECT_EQ(log.back().seq, n);
    for (std::size_t i = 1; i < log.size(); ++i)
        EXPECT_EQ(log[i].seq, log[i - 1].seq + 1);
    // Per-type counts are not bounded by the log: together they cover all n posts.
    EXPECT_EQ(desktop.count(EventType::KeyDown) + desktop.count(EventType::KeyUp), n);
}

TEST_F(VirtualDesktopTest, CreationRefusesWhatTheSystemWouldNot) {
    // A mouse event cannot be made with a keyboard type.
    EXPECT_FALSE(create_mouse_event(EventType::KeyDown, {0, 0}, MouseButton::Left));
    // Wheel counts of 0 and 4 are refused; a count of 2 is accepted below.
    EXPECT_FALSE(create_scroll_wheel_event(ScrollUnit::Pixel, 0, 1, 2, 3));
    EXPECT_FALSE(create_scroll_wheel_event(ScrollUnit::Pixel, 4, 1, 2, 3));
    auto s = create_scroll_wheel_event(ScrollUnit::Line, 2, -3, 4, 5);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->integer_field(EventField::ScrollDeltaAxis1), -3);
    EXPECT_EQ(s->integer_field(EventField::ScrollDeltaAxis2), 4);
    EXPECT_EQ(s->integer_field(EventField::ScrollDeltaAxis3), 0); // only two wheels
}

// The process id that events carry is read once; a child made by fork() must still name itself,
// not its parent, on the events it makes and posts.
TEST_F(VirtualDesktopTest, AForkedChildStampsItsOwnProcessId) {
    // Made before the fork, so the parent has already read its process id.
    auto before = create_keyboard_event(0, true);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->integer_field(EventField::EventSourceUnixProcessId), ::getpid());
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // Inside the child, made checks the id stamped at creation and the observer checks the id
    // stamped at post; both must be the child's.
    if (child == 0) {
        // The exit code is the verdict: assertions made here would not reach the parent.
        std::int64_t seen = -1;
        const auto id = desktop.add_post_observer([&](EventTap, const Event& e) {
            seen = e.integer_field(EventField::EventSourceUnixProcessId);
        });
        auto made = create_keyboard_event(0, true);
        const bool ok_made =
            made && made->integer_field(EventField::EventSourceUnixProcessId) == ::getpid();
        if (made) post(EventTap::Hid, *made);
        desktop.remove_post_observer(id);
        ::_exit(ok_made && seen == ::getpid() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit status 0 means both the created event and the posted event carried the child's own id.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's events named another process";
    // The parent keeps its own.
    auto after = create_keyboard_event(0, false);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->integer_field(EventField::EventSourceUnixProcessId), ::getpid());
}

// Every kept field holds its own value; a field number the event does not keep (between kept
// ones, at the end of the table or past it) reads 0 and a write to it changes nothing.
TEST(CoreGraphicsEvent, EachFieldHasASlotOfItsOwn) {
    // Eleven fields the event stores. Each gets a distinct value from 1000 up, so any two fields
    // sharing a slot would show as a wrong read.
    const EventField kept[] = {
        EventField::MouseClickState,     EventField::MouseButtonNumber,
        EventField::KeyboardKeycode,     EventField::ScrollDeltaAxis1,
        EventField::ScrollDeltaAxis2,    EventField::ScrollDeltaAxis3,
        EventField::ScrollIsContinuous,  EventField::ScrollPhase,
        EventField::ScrollMomentumPhase, EventField::EventSourceUnixProcessId,
        EventField::EventSourceStateId,
    };
    Event e(EventType::Null);
    std::int64_t value = 1000;
    for (auto f : kept)
        e.set_integer_field(f, value++);
    // Numbers outside the kept set, including ones past the end. Writing -7 must leave them
    // reading 0 and must not disturb the kept fields, which are checked afterwards.
    for (std::uint32_t other : {0u, 2u, 10u, 100u, 127u, 128u, 4000u}) {
        e.set_integer_field(static_cast<EventField>(other), -7);
        EXPECT_EQ(e.integer_field(static_cast<EventField>(other)), 0) << other;
    }
    value = 1000;
    for (auto f : kept)
        EXPECT_EQ(e.integer_field(f), value++) << static_cast<std::uint32_t>(f);
}

TEST(CoreGraphicsEvent, FieldsFlagsAndText) {
    Event e(EventType::KeyDown, {1, 2});
    // An unset field reads 0.
    EXPECT_EQ(e.integer_field(EventField::ScrollPhase), 0);
    e.set_integer_field(EventField::ScrollPhase, 4);
    e.set_integer_field(EventField::MouseClickState, -1);
    e.set_flags(0x100000);
    EXPECT_EQ(e.integer_field(EventField::ScrollPhase), 4);
    EXPECT_EQ(e.integer_field(EventField::MouseClickState), -1);
    EXPECT_EQ(e.flags(), 0x100000u);
    std::u16string long_text(25, u'q');
    e.set_unicode_string(long_text);
    // The 25 units are cut to MAX_UNICODE_UNITS, which the check on the copy shows to be 20.
    EXPECT_EQ(e.unicode_string().size(), MAX_UNICODE_UNITS);
    // The copy keeps the truncated text.
    Event copy = e;
    EXPECT_EQ(std::u16string(copy.unicode_string().begin(), copy.unicode_string().end()),
              std::u16string(20, u'q'));
    // Shorter text replaces the old text, so the size drops to 2.
    e.set_unicode_string(std::u16string_view(u"ab"));
    EXPECT_EQ(e.unicode_string().size(), 2u);
}

TEST_F(VirtualDesktopTest, PostsAreLoggedAtDebugWithoutTheirText) {
    // Captures log records while in scope, so only this test's post is searched.
    quillmar_base::log::CaptureSink logs;
    auto e = create_keyboard_event(0, true);
    e->set_unicode_string(std::u16string_view(u"secret"));
    post(EventTap::Hid, *e);
    auto found = logs.find("key event posted", "quillmar_platform::coregraphics");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, quillmar_base::log::Level::Debug);
    // The record gives the text's length, 6 units, but no field may contain the text itself.
    EXPECT_EQ(*found[0].field("unicode_units"), "6");
    for (const auto& [k, v] : found[0].fields)
        EXPECT_EQ(v.find("secret"), std::string::npos);
    // The desktop's log keeps the unit count as well.
    EXPECT_EQ(desktop.posted().back().unicode_units, 6u);
}

TEST_F(VirtualDesktopTest, AccessibilityTrust) {
    // Trust is granted by default after reset.
    EXPECT_TRUE(is_process_trusted({.prompt = false}));
    desktop.set_trusted(false);
    EXPECT_FALSE(is_process_trusted({.prompt = false}));
    // A check with prompt=false counts no prompt; prompt=true counts one, even though trust stays
    // refused.
    EXPECT_EQ(desktop.trust_prompts(), 0u);
    EXPECT_FALSE(is_process_trusted({.prompt = true}));
    EXPECT_EQ(desktop.trust_prompts(), 1u);
}

TEST_F(VirtualDesktopTest, ScreenCaptureAndPostEventGrants) {
    EXPECT_TRUE(preflight_screen_capture_access());
    EXPECT_TRUE(preflight_post_event_access());
    desktop.set_screen_capture_access(false);
    EXPECT_FALSE(preflight_screen_capture_access());
    // The two grants are independent: refusing capture leaves post access granted.
    EXPECT_TRUE(preflight_post_event_access());
    EXPECT_EQ(desktop.screen_capture_requests(), 0u);
    // A request prompts but grants nothing by itself.
    EXPECT_FALSE(request_screen_capture_access());
    EXPECT_FALSE(preflight_screen_capture_access());
    EXPECT_EQ(desktop.screen_capture_requests(), 1u);
    desktop.set_post_event_access(false);
    EXPECT_FALSE(request_post_event_access());
    EXPECT_EQ(desktop.post_event_requests(), 1u);
    desktop.set_screen_capture_access(true);
    // Once granted, a request succeeds and is still counted.
    EXPECT_TRUE(request_screen_capture_access());
    EXPECT_EQ(desktop.screen_capture_requests(), 2u);
    // reset restores both grants and zeroes the request counts.
    desktop.reset();
    EXPECT_TRUE(preflight_screen_capture_access());
    EXPECT_TRUE(preflight_post_event_access());
    EXPECT_EQ(desktop.screen_capture_requests(), 0u);
}

TEST_F(VirtualDesktopTest, TheScriptedDoubleAnswersGrantChecks) {
    // Constructing the double installs it in place of the desktop; until a grant is scripted, it
    // forwards the check.
    ScriptedCoreGraphics cg;
    EXPECT_TRUE(preflight_screen_capture_access()); // forwarded
    cg.set_screen_capture_access(false);
    cg.set_post_event_access(false);
    EXPECT_FALSE(preflight_screen_capture_access());
    EXPECT_FALSE(request_screen_capture_access());
    EXPECT_FALSE(preflight_post_event_access());
    EXPECT_FALSE(request_post_event_access());
    EXPECT_FALSE(request_post_event_access());
    EXPECT_EQ(cg.screen_capture_requests(), 1u);
    EXPECT_EQ(cg.post_event_requests(), 2u);
    // Requests the double answered never reach the desktop, whose grants are untouched.
    EXPECT_EQ(desktop.screen_capture_requests(), 0u);
    EXPECT_TRUE(desktop.preflight_screen_capture_access());
}

TEST_F(VirtualDesktopTest, TheScriptedDoubleFailsChosenCreations) {
    {
        // The double is scoped to this block; once it is destroyed the desktop is the service
        // again, as checked after the block.
        ScriptedCoreGraphics cg;
        EXPECT_EQ(&service(), &cg);
        // Fails only the second creation, and every creation from the fifth on. The count covers
        // every kind of creation.
        cg.fail_creation(2);
        cg.fail_creations_from(5);
        std::vector<bool> created;
        for (int i = 0; i < 6; ++i)
            created.push_back(bool(create_keyboard_event(7, true)));
        // Of creations 1 to 6, the second, fifth and sixth fail.
        EXPECT_EQ(created, (std::vector<bool>{true, false, true, true, false, false}));
        // Creations 7 and 8 are of other kinds but also fall under the fifth-on rule.
        EXPECT_FALSE(create_event());
        EXPECT_FALSE(create_mouse_event(EventType::MouseMoved, {0, 0}, MouseButton::Left));
        // 0 lifts the fifth-on rule, so the ninth creation succeeds.
        cg.fail_creations_from(0);
        auto e = create_keyboard_event(0, false);
        ASSERT_TRUE(e);
        e->set_unicode_string(std::u16string_view(u"hi"));
        // The double records the posted event and its tap, then forwards the post to the desktop.
        post(EventTap::Hid, *e);
        ASSERT_EQ(cg.posted().size(), 1u);
        EXPECT_EQ(cg.posted()[0].unicode_string().size(), 2u);
        EXPECT_EQ(cg.posted_taps(), std::vector<EventTap>{EventTap::Hid});
        EXPECT_EQ(desktop.posted_total(), 1u); // forwarded to the desktop
        // Failed creations count too: nine attempts in all.
        EXPECT_EQ(cg.creations(), 9u);
        cg.set_trusted(false);
        EXPECT_FALSE(is_process_trusted({.prompt = true}));
        ASSERT_EQ(cg.trust_checks().size(), 1u);
        EXPECT_TRUE(cg.trust_checks()[0].prompt);
        // The prompt went to the double, not to the desktop.
        EXPECT_EQ(desktop.trust_prompts(), 0u);
    }
    EXPECT_EQ(&service(), &desktop);
}
