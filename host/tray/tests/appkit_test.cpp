/*
 * Tests the host's AppKit layer against a scripted screen, where app and person come from
 * ScreenFixture and person drives clicks, keys, Accessibility presses and window closing. Buttons
 * record (tag, gate::Arrival) pairs in appkit::CLICKS; tests take them and check how each arrival
 * was classed: MouseUp with injected_by_us, key_window and age, Key, or Other. Guarded buttons are
 * shown to refuse keys, focus, Accessibility presses and a click that only activates their window.
 * Further tests cover confirm and its give-up callback, the host's window and label styles,
 * exclusion from screen capture, and open_url's opener.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/log.h"
#include "host/tray/appkit.h"
#include "host/tray/tests/screen_fixture.h"
#include "input/mac/sink.h"
#include "platform/testing/appkit.h"
#include "platform/testing/temp_dir.h"
#include "platform/window_server.h"

namespace {

using namespace quillmar_host::tray;
using namespace std::chrono_literals;
namespace pk = quillmar_platform::appkit;
namespace objc = quillmar_platform::objc;
namespace cg = quillmar_platform::coregraphics;
using quillmar_platform::testing::ClickOptions;
using quillmar_platform::testing::Person;

// The plain tag only needs to differ from the guarded one, so each recorded click can be told
// apart.
constexpr std::int64_t PLAIN_TAG = -1;
constexpr std::int64_t GUARDED_TAG = 15; // Approve of request 7

pk::Point middle(const pk::Rect& r) {
    return {r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2};
}

// A window of the host's style with a plain button, a guarded button and a text field, shown
// as the key window of the active application.
class AppKitLayer : public ScreenFixture {
protected:
    void SetUp() override {
        ScreenFixture::SetUp();
        win = appkit::window("Pairing Request", 380, 404);
        plain = appkit::button("Deny", PLAIN_TAG, {{120, 24}, {112, 32}});
        // Made through GuardedButton::make, not appkit::button, so it is the one of the three
        // controls that refuses keys, focus and Accessibility presses.
        guarded = appkit::GuardedButton::make("Approve", GUARDED_TAG, {{244, 24}, {112, 32}});
        field = pk::TextField::field();
        field->set_frame({{100, 160}, {180, 32}});
        win->content_view()->add_subview(field);
        win->content_view()->add_subview(plain);
        win->content_view()->add_subview(guarded);
        app.activate_ignoring_other_apps(true);
        win->make_key_and_order_front();
        // Tests read key_window from arrivals, so a window that is not key stops the test here.
        ASSERT_TRUE(win->is_key_window());
    }
    void TearDown() override {
        // Foreign windows a test added are removed even when it failed partway, so they never
        // cover the next test's buttons.
        for (auto n : covers)
            person.uncover(n);
        ScreenFixture::TearDown();
    }

    // take empties the record, so each call returns only the clicks since the previous call.
    std::vector<appkit::Click> clicks() { return appkit::CLICKS.take(); }

    // The one click recorded, with the tag it must carry.
    gate::Arrival only_click(std::int64_t tag) {
        // An empty record fails the size check and returns Other, so the caller never reads past
        // the end.
        auto c = clicks();
        EXPECT_EQ(c.size(), 1u);
        if (c.empty()) return gate::Other{};
        EXPECT_EQ(c[0].first, tag);
        return c[0].second;
    }

    std::shared_ptr<pk::Window> win;
    std::shared_ptr<pk::Button> plain;
    std::shared_ptr<pk::Button> guarded;
    std::shared_ptr<pk::TextField> field;
    std::vector<std::int64_t> covers;
};

TEST_F(AppKitLayer, ClassesAreRegisteredOnceWithTheirSuperclasses) {
    auto t = appkit::target();
    // Two calls give the same object, so the class behind it is registered once.
    EXPECT_EQ(t, appkit::target());
    EXPECT_EQ(t->isa()->name(), "QuillmarTrayActionTarget");
    EXPECT_EQ(objc::get_class("QuillmarTrayActionTarget"), appkit::ActionTarget::cls());
    EXPECT_EQ(appkit::ActionTarget::cls()->superclass(), objc::get_class("NSObject"));
    EXPECT_EQ(objc::get_class("QuillmarGuardedButton"), appkit::GuardedButton::cls());
    EXPECT_EQ(appkit::GuardedButton::cls()->superclass(), objc::get_class("NSButton"));
    EXPECT_EQ(guarded->isa(), appkit::GuardedButton::cls());
    // A missing sender does nothing.
    EXPECT_TRUE(objc::send(*t, "perform:", nullptr).has_value());
    EXPECT_TRUE(appkit::CLICKS.empty());
}

TEST(AppKitLayerDeath, AClassNameRegisteredTwiceIsFatal) {
    // The threadsafe style runs the statement in a freshly started copy of the test binary, so the
    // duplicate class exists only in that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            objc::register_class_pair(
                objc::allocate_class_pair(objc::get_class("NSObject"), "QuillmarTrayActionTarget"));
            appkit::target();
        },
        "QuillmarTrayActionTarget exists already");
}

TEST_F(AppKitLayer, AClickOnAPlainButtonIsAMouseUpFromThePointer) {
    person.click(*plain);
    auto a = only_click(PLAIN_TAG);
    ASSERT_TRUE(std::holds_alternative<gate::MouseUp>(a)) << gate::debug_text(a);
    auto up = std::get<gate::MouseUp>(a);
    // The person's pointer is not host input, the window was key, and the age stays under 10
    // seconds.
    EXPECT_FALSE(up.injected_by_us);
    EXPECT_TRUE(up.key_window);
    EXPECT_LT(up.age, 10s);
}

TEST_F(AppKitLayer, AMouseUpInAnotherWindowRecordsOther) {
    // A window of a higher level lies over the right half of the button; the press starts on
    // the visible half and is released over the other window, still inside the button's frame.
    pk::Rect b = plain->frame_on_screen();
    struct Case {
        const char* name;
        bool own_window;
    };
    for (auto c : {Case{"one of ours", true}, Case{"another application's", false}}) {
        SCOPED_TRACE(c.name);
        // The cover starts at the button's middle x and reaches 20 points below it, 200 × 80 in
        // size, so it hides the right half and the whole height.
        pk::Rect over{{b.origin.x + b.size.width / 2, b.origin.y - 20}, {200, 80}};
        std::shared_ptr<pk::Window> other;
        if (c.own_window) {
            other =
                pk::Window::make(over, pk::style_mask::TITLED, pk::BackingStore::Buffered, false);
            // STATUS level keeps our own covering window above the test window.
            other->set_level(pk::level::STATUS);
            other->order_front();
        } else {
            covers.push_back(
                pk::window_server().add_foreign_window("Another", over, pk::level::STATUS));
        }
        // Pressed 10 points in from the left edge, which is visible, and released 10 points in
        // from the right, under the cover.
        person.mouse_down({b.origin.x + 10, b.origin.y + b.size.height / 2});
        person.mouse_up({b.origin.x + b.size.width - 10, b.origin.y + b.size.height / 2});
        // The release lies inside the button's frame yet lands on another window, so the arrival
        // is Other, not MouseUp.
        EXPECT_EQ(only_click(PLAIN_TAG), gate::Arrival(gate::Other{}));
        if (other) other->close();
        for (auto n : covers)
            person.uncover(n);
        covers.clear();
        // The test window is made key again so the next case starts like the first.
        win->make_key_and_order_front();
    }
}

TEST_F(AppKitLayer, AKeyPressRecordsKeyAndNeverPressesAGuardedButton) {
    plain->set_key_equivalent(std::string(pk::key::ESCAPE));
    person.press_escape();
    // A key equivalent on a plain button records Key.
    EXPECT_EQ(only_click(PLAIN_TAG), gate::Arrival(gate::Key{}));

    // Even a guarded button given a key equivalent ignores it; it never takes the keyboard focus,
    // so neither Tab nor Space reaches it.
    guarded->set_key_equivalent(std::string(pk::key::RETURN));
    person.press_return();
    // If Tab ever focused the guarded button, the following Space would press it; four rounds
    // cover the three controls with one to spare.
    for (int i = 0; i < 4; ++i) {
        person.press_tab();
        EXPECT_NE(win->first_responder(), guarded);
        person.press_space();
    }
    // The guarded button refuses focus even when asked directly.
    EXPECT_FALSE(win->make_first_responder(guarded));
    // Clicks from other controls may be recorded here; only the guarded tag is ruled out.
    for (auto& [tag, arrival] : clicks())
        EXPECT_NE(tag, GUARDED_TAG) << gate::debug_text(arrival);
}

TEST_F(AppKitLayer, AnAccessibilityPressIsRefusedAndLogged) {
    quillmar_base::log::CaptureSink logs;
    // The press itself succeeds yet records nothing, and exactly one warning is logged.
    ASSERT_TRUE(person.accessibility_press(win->window_number(), "Approve"));
    EXPECT_TRUE(appkit::CLICKS.empty());
    auto warned = logs.find("ignored an Accessibility press on a guarded button",
                            "quillmar_host::tray::appkit");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, quillmar_base::log::Level::Warn);

    // A plain button does take the press, with no pointer event behind it.
    ASSERT_TRUE(person.accessibility_press(win->window_number(), "Deny"));
    // The plain button's press is recorded; its arrival is not checked here.
    auto c = clicks();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].first, PLAIN_TAG);
}

TEST_F(AppKitLayer, AClickOnAGuardedButtonOfAnInactiveWindowOnlyActivatesIt) {
    struct Case {
        const char* name;
        std::function<void()> make_inactive;
    };
    std::shared_ptr<pk::Window> front;
    Case cases[] = {
        {"another application is active", [&] { person.switch_away(); }},
        {"another window of ours is key",
         [&] {
             front = appkit::window("Other", 200, 100);
             front->set_frame_origin({0, 0});
             front->make_key_and_order_front();
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make_inactive();
        ASSERT_FALSE(win->is_key_window());
        // The click that makes the window key records nothing.
        person.click(*guarded);
        EXPECT_TRUE(clicks().empty());
        EXPECT_TRUE(win->is_key_window());
        // The next click is an ordinary click on an active window.
        person.click(*guarded);
        // The second click lands on a key window and is recorded as a MouseUp.
        auto a = only_click(GUARDED_TAG);
        ASSERT_TRUE(std::holds_alternative<gate::MouseUp>(a)) << gate::debug_text(a);
        EXPECT_TRUE(std::get<gate::MouseUp>(a).key_window);
    }
    // A plain button takes the click that activates its window.
    person.switch_away();
    person.click(*plain);
    // Unlike the guarded button, the plain one records the click that activates its window.
    EXPECT_EQ(clicks().size(), 1u);
}

TEST_F(AppKitLayer, InjectedByUsFollowsTheSourceOfTheEvent) {
    quillmar_base::log::CaptureSink logs;
    // The button's middle converted to the coordinate space the CoreGraphics sink posts in.
    auto at = pk::to_display_space(middle(guarded->frame_on_screen()));
    const auto own = std::to_string(::getpid());

    // Remote input: the host posts the click through CoreGraphics from the input library's sink,
    // on a thread of its own.
    std::thread remote([&] {
        quillmar_input::mac::sink::CgSink sink;
        for (auto kind :
             {quillmar_input::sink::MouseKind::Down, quillmar_input::sink::MouseKind::Up}) {
            quillmar_input::sink::MouseEvent m;
            m.kind = kind;
            m.x = at.x;
            m.y = at.y;
            m.click_state = 1;
            // Down then up, each with click state 1, as one single click.
            ASSERT_TRUE(sink.post(m));
        }
    });
    remote.join();
    // Lets the application handle the posted events before the record is read.
    app.pump();
    auto a = only_click(GUARDED_TAG);
    ASSERT_TRUE(std::holds_alternative<gate::MouseUp>(a)) << gate::debug_text(a);
    EXPECT_TRUE(std::get<gate::MouseUp>(a).injected_by_us);
    auto source = logs.find("approval click source", "quillmar_host::tray::appkit");
    ASSERT_EQ(source.size(), 1u);
    // A source pid equal to this process marks the click as host input.
    EXPECT_EQ(*source[0].field("source_pid"), own);

    // The person's own pointer.
    logs.clear();
    person.click(*guarded);
    a = only_click(GUARDED_TAG);
    ASSERT_TRUE(std::holds_alternative<gate::MouseUp>(a)) << gate::debug_text(a);
    EXPECT_FALSE(std::get<gate::MouseUp>(a).injected_by_us);
    source = logs.find("approval click source");
    ASSERT_EQ(source.size(), 1u);
    // The person's pointer reports pid 0 and state 1, so it is not host input.
    EXPECT_EQ(*source[0].field("source_pid"), "0");
    EXPECT_EQ(*source[0].field("source_state"), "1");

    // An event without a CoreGraphics event proves nothing.
    logs.clear();
    // A click without a CoreGraphics event is counted as injected_by_us and logs no source.
    person.click(*guarded, ClickOptions{.with_cg_event = false});
    a = only_click(GUARDED_TAG);
    ASSERT_TRUE(std::holds_alternative<gate::MouseUp>(a)) << gate::debug_text(a);
    EXPECT_TRUE(std::get<gate::MouseUp>(a).injected_by_us);
    EXPECT_FALSE(logs.contains("approval click source"));
}

TEST_F(AppKitLayer, TheAgeOfAClickIsMeasuredOnTheUptimeClock) {
    // Stamped 1500 ms back, the age is at least that and less than 10 seconds more.
    person.click(*guarded, ClickOptions{.ago = 1500ms});
    auto a = only_click(GUARDED_TAG);
    ASSERT_TRUE(std::holds_alternative<gate::MouseUp>(a)) << gate::debug_text(a);
    auto age = std::get<gate::MouseUp>(a).age;
    EXPECT_GE(age, 1500ms);
    EXPECT_LT(age, 1500ms + 10s);

    // A time stamp in the future counts as no age at all.
    person.click(*guarded, ClickOptions{.ago = -5s});
    a = only_click(GUARDED_TAG);
    ASSERT_TRUE(std::holds_alternative<gate::MouseUp>(a));
    EXPECT_EQ(std::get<gate::MouseUp>(a).age, 0ns);
}

TEST_F(AppKitLayer, TheEventLoopFindsEveryClickOnItsNextPass) {
    // The person clicks while the loop runs; each pass takes what arrived since the last one.
    std::vector<appkit::Click> taken;
    std::thread user;
    app.run([&](pk::LoopEvent e, pk::LoopControl& c) {
        // Each pass waits at most 250 ms, so clicks are taken promptly even when few events
        // arrive.
        c.wait_until(std::chrono::steady_clock::now() + 250ms);
        if (e == pk::LoopEvent::Init) {
            auto deny = middle(plain->frame_on_screen());
            auto approve = middle(guarded->frame_on_screen());
            user = std::thread([this, deny, approve] {
                Person p;
                // The fixture gives the plain button no key equivalent in this test, so Escape
                // records nothing and only two clicks are expected.
                p.click(deny);
                p.press_escape();
                p.click(approve);
            });
        }
        for (auto& click : appkit::CLICKS.take())
            taken.push_back(std::move(click));
        // The loop ends once both clicks have arrived.
        if (taken.size() == 2) c.exit(0);
    });
    user.join();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].first, PLAIN_TAG);
    EXPECT_TRUE(std::holds_alternative<gate::MouseUp>(taken[0].second));
    EXPECT_EQ(taken[1].first, GUARDED_TAG);
    EXPECT_TRUE(std::holds_alternative<gate::MouseUp>(taken[1].second));
}

TEST(ArrivalDebugText, NamesTheVariantAndItsFields) {
    struct Case {
        gate::Arrival arrival;
        const char* text;
    };
    // Ages show in the largest unit in which the value is at least 1, trailing zeros dropped: 1500
    // ms is "1.5s", 12345 µs is "12.345ms", 0 is "0ns".
    Case cases[] = {
        {gate::Key{}, "Key"},
        {gate::Other{}, "Other"},
        {gate::MouseUp{false, true, 1500ms},
         "MouseUp { injected_by_us: false, key_window: true, age: 1.5s }"},
        {gate::MouseUp{true, false, 12345us},
         "MouseUp { injected_by_us: true, key_window: false, age: 12.345ms }"},
        {gate::MouseUp{true, true, 250us},
         "MouseUp { injected_by_us: true, key_window: true, age: 250µs }"},
        {gate::MouseUp{true, true, 0ns},
         "MouseUp { injected_by_us: true, key_window: true, age: 0ns }"},
        {gate::MouseUp{true, true, 2s},
         "MouseUp { injected_by_us: true, key_window: true, age: 2s }"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gate::debug_text(c.arrival), c.text);
}

TEST_F(AppKitLayer, ConfirmAnswersWithTheFirstButtonOnly) {
    struct Case {
        const char* name;
        std::function<void(Person&, const pk::WindowInfo&)> answer;
        bool expected;
    };
    Case cases[] = {
        {"Escape", [](Person& p, const pk::WindowInfo&) { p.press_escape(); }, false},
        {"Cancel clicked", [](Person& p, const pk::WindowInfo& w) { p.click(w.number, "Cancel"); },
         false},
        {"Return", [](Person& p, const pk::WindowInfo&) { p.press_return(); }, true},
        {"Pause Access clicked",
         [](Person& p, const pk::WindowInfo& w) { p.click(w.number, "Pause Access"); }, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<pk::WindowInfo> shown;
        std::thread user([&] {
            Person p;
            shown = p.wait_for_window_showing("Pause Access", 10s);
            if (shown) c.answer(p, *shown);
        });
        // Deactivated first, so the check below shows that the alert itself activated the
        // application.
        app.deactivate();
        bool r = appkit::confirm("Pause all access?", "This denies pairing requests.",
                                 "Pause Access", true);
        user.join();
        EXPECT_EQ(r, c.expected);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->level, pk::level::MODAL_PANEL);
        // No texts left under the alert's window number means it is gone.
        EXPECT_EQ(person.texts(shown->number).size(), 0u); // gone once answered
        auto texts = std::vector<std::string>();
        for (const auto& e : shown->elements)
            texts.push_back(e.text);
        // The alert shows message, detail, the confirming button, then Cancel, in that order.
        EXPECT_EQ(texts,
                  (std::vector<std::string>{"Pause all access?", "This denies pairing requests.",
                                            "Pause Access", "Cancel"}));
        EXPECT_TRUE(app.is_active()); // the alert activated the application
        // Answers to the alert never reach CLICKS.
        EXPECT_TRUE(clicks().empty());
    }
}

// While a confirmation waits, the caller is asked every interval whether to give up: true ends the
// alert as Cancel (the host is stopping), before it is shown or while it is shown; a person's
// answer still counts while the caller keeps it.
TEST_F(AppKitLayer, ConfirmGivesUpWhenItsCallerSays) {
    struct Case {
        const char* name;
        bool stop_at_once;   // the caller gives up before the alert is shown
        bool person_answers; // else the caller gives up once the alert is seen
        bool expected;
    };
    const Case cases[] = {
        {"given up before it is shown", true, false, false},
        {"given up while it is shown", false, false, false},
        {"answered while the caller waits", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // When stop starts true, confirm asks once and gives up before showing anything.
        std::atomic<bool> stop{c.stop_at_once};
        std::atomic<int> asked{0};
        std::atomic<int> asked_while_shown{0};
        std::optional<pk::WindowInfo> shown;
        std::thread user;
        if (!c.stop_at_once)
            user = std::thread([&] {
                Person p;
                shown = p.wait_for_window_showing("Pause Access", 10s);
                if (!shown) return;
                if (c.person_answers) {
                    p.click(shown->number, "Pause Access");
                } else {
                    asked_while_shown = asked.load();
                    stop = true;
                }
            });
        const bool r = appkit::confirm("Pause all access?", "This denies pairing requests.",
                                       "Pause Access", true, {std::chrono::milliseconds(20), [&] {
                                                                  ++asked;
                                                                  return stop.load();
                                                              }});
        if (user.joinable()) user.join();
        EXPECT_EQ(r, c.expected);
        if (c.stop_at_once) {
            EXPECT_EQ(asked, 1);
            EXPECT_FALSE(person.window("Pause all access?"));
            continue;
        }
        ASSERT_TRUE(shown);
        EXPECT_EQ(person.texts(shown->number).size(), 0u); // the alert is gone
        // Asked again after the alert came up, without any event to wake the alert's loop.
        if (!c.person_answers) EXPECT_GT(asked.load(), asked_while_shown.load());
        EXPECT_TRUE(clicks().empty());
    }
}

TEST_F(AppKitLayer, WindowsOfTheHostNeverReachScreenCapture) {
    // The window server records the host window's sharing type as None.
    auto shown = pk::window_server().window(win->window_number());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->sharing, pk::SharingType::None);
    for (const auto& w : pk::window_server().capturable_windows())
        EXPECT_NE(w.number, win->window_number());

    // An ordinary window is captured; the same window once made by the layer is not.
    auto plain_window = pk::Window::make({{10, 10}, {100, 100}}, pk::style_mask::TITLED,
                                         pk::BackingStore::Buffered, false);
    plain_window->order_front();
    auto captured = [&](std::int64_t n) {
        for (const auto& w : pk::window_server().capturable_windows())
            if (w.number == n) return true;
        return false;
    };
    // A window made directly, not through the layer, is capturable, so the layer's windows are
    // excluded by the layer and not by the fixture.
    EXPECT_TRUE(captured(plain_window->window_number()));
    auto about = appkit::window("About", 200, 100);
    about->make_key_and_order_front();
    EXPECT_FALSE(captured(about->window_number()));
    // The About window still exists on the server; only capture leaves it out.
    EXPECT_TRUE(pk::window_server().window(about->window_number()));
}

TEST_F(AppKitLayer, WindowsAreMadeInTheHostsStyle) {
    auto w = appkit::window("Before You Pair", 420, 300);
    // A new window starts hidden until it is ordered front.
    EXPECT_FALSE(w->is_visible());
    EXPECT_EQ(w->style_mask(), 32771u);
    EXPECT_EQ(w->title(), "Before You Pair");
    EXPECT_EQ(w->title_visibility(), pk::TitleVisibility::Hidden);
    EXPECT_TRUE(w->titlebar_appears_transparent());
    EXPECT_EQ(w->appearance(), "NSAppearanceNameDarkAqua");
    EXPECT_EQ(w->background_color(), pk::Color::srgb255(14, 16, 23));
    EXPECT_EQ(w->sharing_type(), pk::SharingType::None);
    EXPECT_EQ(w->level(), 3);
    EXPECT_FALSE(w->released_when_closed());
    EXPECT_EQ(w->backing_type(), pk::BackingStore::Buffered);
    EXPECT_FALSE(w->deferred());
    EXPECT_EQ(w->frame().size, (pk::Size{420, 300}));
    auto screen = pk::main_screen();
    ASSERT_TRUE(screen);
    // Centred across the main screen's visible width.
    EXPECT_EQ(w->frame().origin.x, (screen->visible_frame.size.width - 420) / 2);

    // Closing it with its close box keeps the window for the menu bar to notice.
    w->make_key_and_order_front();
    ASSERT_TRUE(person.close(w->window_number()));
    EXPECT_FALSE(w->is_visible());
    EXPECT_TRUE(clicks().empty());
}

TEST_F(AppKitLayer, LabelsAndButtonsFollowTheirStyle) {
    auto l = appkit::label("Pair a Device", {20, 0.3, pk::TextAlignment::Center, false},
                           appkit::palette::PRIMARY_TEXT, {{24, 506}, {312, 26}});
    EXPECT_EQ(l->string_value(), "Pair a Device");
    EXPECT_FALSE(l->editable());
    EXPECT_EQ(l->font(), pk::Font::system(20, 0.3));
    EXPECT_EQ(l->text_color(), pk::Color::srgb255(246, 241, 232));
    EXPECT_EQ(l->alignment(), pk::TextAlignment::Center);
    // A single-line label truncates in the middle rather than wrapping.
    EXPECT_EQ(l->line_break_mode(), pk::LineBreakMode::TruncatingMiddle);
    EXPECT_TRUE(l->uses_single_line_mode());
    EXPECT_EQ(l->frame(), (pk::Rect{{24, 506}, {312, 26}}));
    auto digits = appkit::label("0:09", {12, 0.23, pk::TextAlignment::Center, true},
                                appkit::palette::SECONDARY_TEXT, {{24, 106}, {332, 16}});
    // The style's last field set to true selects the monospaced-digit system font.
    EXPECT_EQ(digits->font(), pk::Font::monospaced_digit_system(12, 0.23));
    // The secondary text colour has alpha 0.68.
    EXPECT_EQ(digits->text_color().alpha, 0.68);

    EXPECT_EQ(plain->title(), "Deny");
    EXPECT_EQ(plain->isa(), objc::get_class("NSButton"));
    EXPECT_EQ(plain->target(), appkit::target());
    EXPECT_EQ(plain->action(), "perform:");
    EXPECT_EQ(plain->tag(), PLAIN_TAG);
    EXPECT_EQ(plain->control_size(), pk::ControlSize::Large);
    EXPECT_EQ(guarded->target(), appkit::target());
    EXPECT_EQ(guarded->action(), "perform:");

    // What the window shows, read off the screen.
    person.click(*field);
    person.type("123 456");
    EXPECT_EQ(field->string_value(), "123 456");
    // Read off the screen in order: the typed field text, then the two button titles.
    EXPECT_EQ(person.texts(win->window_number()),
              (std::vector<std::string>{"123 456", "Deny", "Approve"}));
}

// A program that writes its arguments, one a line, into a FIFO the test reads.
class OpenUrl : public ::testing::Test {
protected:
    quillmar_platform::testing::TempDir dir;
};

TEST_F(OpenUrl, TheMacOpenerIsAbsentHereAndTheFailureIsLogged) {
    quillmar_base::log::CaptureSink logs;
    const std::string url =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    appkit::open_url(url);
    // In this environment open_url fails; the failure is logged once as a warning naming the URL,
    // with a non-empty error.
    auto warned = logs.find("could not open " + url, "quillmar_host::tray::appkit");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, quillmar_base::log::Level::Warn);
    EXPECT_FALSE(warned[0].field("error")->empty());
}

TEST_F(OpenUrl, TheOpenerGetsTheUrlAsItsOnlyArgument) {
    auto fifo = dir.path() / "args";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto script = dir.path() / "open";
    {
        std::ofstream s(script);
        // The script writes the argument count, then each argument, each followed by "|", so a
        // single argument gives "1|" and then that argument and "|".
        s << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << fifo.string() << "'\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // O_NONBLOCK lets the read end open before any writer exists; the writer appears only once the
    // script runs.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // A space and double quotes check that the URL reaches the opener as one unchanged argument.
    appkit::open_url_with(script.string(), "https://example.com/a b?c=\"d\"");
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Waits at most 10 seconds for data; a timeout fails the test rather than hanging.
        ASSERT_GT(::poll(&p, 1, 10000), 0) << "the opener never wrote";
        char buf[256];
        auto n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, std::size_t(n));
        // A read of 0 after data means the writer closed, so all output has arrived.
        if (n == 0 && !got.empty()) break;
        if (n == 0) {
            // No writer yet: wait for one without spinning.
            pollfd again{fd, POLLIN, 0};
            ::poll(&again, 1, 100);
        }
    }
    ::close(fd);
    // One argument, equal to the URL passed in.
    EXPECT_EQ(got, "1|https://example.com/a b?c=\"d\"|");
}

} // namespace
