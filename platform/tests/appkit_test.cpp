/*
 * Exercises the in-process desktop model through its public calls: a class runtime with selectors
 * and subclasses, event posting, the window server's stacking and occlusion, and the layer of
 * windows, views, focus, run loop, status items and the about panel. Most tests use the
 * AppKitModel fixture. It resets the shared virtual desktop before each test, and after each test
 * it closes every window and drains menu events, so no test sees another's leftovers. A Person
 * from the testing helpers plays the user: it posts clicks, drags and keys and reads back what is
 * on screen, so assertions go through the same paths real input would.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/appkit.h"
#include "platform/coregraphics.h"
#include "platform/objc.h"
#include "platform/testing/appkit.h"
#include "platform/virtual_desktop.h"
#include "platform/window_server.h"

namespace {

using namespace quillmar_platform;
using namespace quillmar_platform::appkit;
using namespace std::chrono_literals;
using quillmar_platform::testing::Person;

// State shared between tests lives in the singletons Application::shared() and the virtual
// desktop, so the fixture must undo whatever a test leaves behind.
class AppKitModel : public ::testing::Test {
protected:
    void SetUp() override {
        // Resets the displays, cursor and grants before the application is pumped, so every test
        // starts on the same single 1920x1080 desktop that the coordinate checks below rely on.
        coregraphics::virtual_desktop().reset();
        app.pump();
    }
    void TearDown() override {
        // Windows the test made are closed through the application. Windows a Person placed are
        // not the application's, so their numbers are kept in foreign and removed from the window
        // server directly.
        for (auto& w : app.windows())
            w->close();
        for (auto n : foreign)
            window_server().remove_window(n);
        // Draining leaves the menu queue empty, so next_menu_event in a later test cannot return
        // an id chosen here.
        app.pump();
        while (app.next_menu_event()) {
        }
    }

    // Makes a titled, closable, buffered window with the given content rect at the given level. It
    // is not put on screen, so callers order it front themselves.
    std::shared_ptr<Window> titled(Rect content, std::int64_t lvl = level::NORMAL) {
        auto w = Window::make(content, style_mask::TITLED | style_mask::CLOSABLE,
                              BackingStore::Buffered, false);
        w->set_level(lvl);
        return w;
    }

    Application& app = Application::shared();
    Person person;
    // Window numbers from person.cover. They are removed in TearDown even when a failed assertion
    // ended the test before uncover.
    std::vector<std::int64_t> foreign;
};

// A name is reserved from allocate until register but can only be found after register. A class
// takes each selector once, and a subclass's method wins over its base's.
TEST(ObjcRuntime, SubclassesOverrideAndNamesAreTakenOnce) {
    auto* base = objc::allocate_class_pair(nullptr, "ModelTestBase");
    ASSERT_TRUE(base);
    EXPECT_EQ(objc::allocate_class_pair(nullptr, "ModelTestBase"), nullptr); // being defined
    EXPECT_EQ(objc::get_class("ModelTestBase"), nullptr);                    // not yet usable
    ASSERT_TRUE(objc::add_method(base, "answer",
                                 [](objc::Object&, objc::Object*) { return std::intptr_t(1); }));
    // A second add of the same selector on the same class is refused; the first implementation,
    // returning 1, stays, as the send below shows.
    EXPECT_FALSE(objc::add_method(base, "answer",
                                  [](objc::Object&, objc::Object*) { return std::intptr_t(9); }));
    objc::register_class_pair(base);
    EXPECT_EQ(objc::get_class("ModelTestBase"), base);
    // Once registered, the name still cannot be allocated again.
    EXPECT_EQ(objc::allocate_class_pair(nullptr, "ModelTestBase"), nullptr);

    auto* sub = objc::allocate_class_pair(base, "ModelTestSub");
    objc::add_method(sub, "answer", [](objc::Object&, objc::Object*) { return std::intptr_t(2); });
    objc::register_class_pair(sub);
    objc::Object a(base), b(sub);
    EXPECT_EQ(objc::send(a, "answer"), 1);
    EXPECT_EQ(objc::send(b, "answer"), 2);
    // A selector that no class in the chain defines gives nullopt rather than a value.
    EXPECT_EQ(objc::send(b, "nothing"), std::nullopt);
    EXPECT_TRUE(sub->is_subclass_of(base));
    EXPECT_FALSE(base->is_subclass_of(sub));
}

TEST_F(AppKitModel, PostedEventsCarryThePostersProcessId) {
    std::vector<coregraphics::Event> seen;
    auto& desktop = coregraphics::virtual_desktop();
    // The observer sees each event as it is posted, so it checks the process id stamped at post
    // time, not only the one set at creation.
    auto id = desktop.add_post_observer(
        [&](coregraphics::EventTap, const coregraphics::Event& e) { seen.push_back(e); });
    auto e = coregraphics::create_mouse_event(coregraphics::EventType::MouseMoved, {10, 20},
                                              coregraphics::MouseButton::Left);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->integer_field(coregraphics::EventField::EventSourceUnixProcessId), ::getpid());
    // Even an event made by hand names its poster once posted.
    coregraphics::Event by_hand(coregraphics::EventType::KeyDown);
    coregraphics::post(coregraphics::EventTap::Hid, *e);
    coregraphics::post(coregraphics::EventTap::Hid, by_hand);
    desktop.remove_post_observer(id);
    // Posted after the observer is removed, so seen keeps only the two earlier events.
    coregraphics::post(coregraphics::EventTap::Hid, *e);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen)
        EXPECT_EQ(s.integer_field(coregraphics::EventField::EventSourceUnixProcessId), ::getpid());

    // hardware_event builds an event as if it came from a device: it reports process id 0 and
    // source state 1, unlike events this process creates.
    auto hw =
        quillmar_platform::testing::hardware_event(coregraphics::EventType::LeftMouseUp, {1, 2});
    EXPECT_EQ(hw.integer_field(coregraphics::EventField::EventSourceUnixProcessId), 0);
    EXPECT_EQ(hw.integer_field(coregraphics::EventField::EventSourceStateId), 1);
}

TEST_F(AppKitModel, ScreenCoordinatesFlipAgainstTheMainDisplay) {
    // The main display is 1080 high and y is flipped: 1080 - 1000 = 80.
    EXPECT_EQ(to_display_space({100, 1000}), (coregraphics::Point{100, 80}));
    EXPECT_EQ(from_display_space({100, 80}), (Point{100, 1000}));
    // A rect flips by its top edge: origin y 900 plus height 100 is 1000, which maps to 80, while
    // the size stays 300 by 100.
    EXPECT_EQ(display_rect(Rect{{100, 900}, {300, 100}}),
              (coregraphics::Rect{{100, 80}, {300, 100}}));
    auto s = main_screen();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->frame, (Rect{{0, 0}, {1920, 1080}}));
    // The visible frame is the full screen less the menu bar's height.
    EXPECT_EQ(s->visible_frame, (Rect{{0, 0}, {1920, 1080 - MENU_BAR_HEIGHT}}));
}

TEST_F(AppKitModel, TheWindowServerOrdersByLevelThenRecency) {
    auto low = titled({{100, 100}, {300, 200}});
    auto high = titled({{150, 150}, {100, 100}}, level::FLOATING);
    // high is ordered front first, so low is the more recent; the order below shows that level
    // ranks above recency.
    high->order_front();
    low->order_front(); // the more recent, but of a lower level
    auto order = window_server().windows();
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0].number, high->window_number());
    EXPECT_EQ(order[1].number, low->window_number());
    // (160,160) lies in both windows and the higher-level one wins; (1,1) lies in neither.
    EXPECT_EQ(window_server().window_at({160, 160})->number, high->window_number());
    EXPECT_EQ(window_server().window_at({110, 110})->number, low->window_number());
    EXPECT_FALSE(window_server().window_at({1, 1}));

    // Covered only in part, a window stays visible; covered whole, it does not.
    EXPECT_EQ(low->occlusion_state() & OCCLUSION_VISIBLE, OCCLUSION_VISIBLE);
    // person.cover places a foreign window over the whole of low. Its number goes into foreign so
    // that TearDown removes it.
    foreign.push_back(person.cover(low->window_number()));
    EXPECT_EQ(low->occlusion_state() & OCCLUSION_VISIBLE, 0u);
    person.uncover(foreign.back());
    EXPECT_EQ(low->occlusion_state() & OCCLUSION_VISIBLE, OCCLUSION_VISIBLE);
    // Ordering out clears every occlusion bit and takes the window off the server's list.
    low->order_out();
    EXPECT_EQ(low->occlusion_state(), 0u);
    EXPECT_FALSE(window_server().window(low->window_number()));
}

TEST_F(AppKitModel, APersonMovesAWindowByItsTitleBar) {
    auto w = titled({{300, 300}, {200, 100}});
    w->make_key_and_order_front();
    // Drags the title bar by -40 in x and +25 in y, so the origin goes from (300,300) to
    // (260,325), in the window's own frame and in the server's record.
    ASSERT_TRUE(person.move_window(w->window_number(), -40, 25));
    EXPECT_EQ(w->frame().origin, (Point{260, 325}));
    EXPECT_EQ(window_server().window(w->window_number())->frame.origin, (Point{260, 325}));
    // A press inside the content does not move it.
    person.mouse_down({350, 340});
    person.mouse_up({390, 380});
    EXPECT_EQ(w->frame().origin, (Point{260, 325}));
}

TEST_F(AppKitModel, SubscribersSeeEveryChangeAndCaptureSkipsPrivateWindows) {
    int changes = 0;
    // Counts each change notification; unsubscribed at the end so that the local counter is not
    // touched after the test returns.
    auto id = window_server().subscribe([&] { ++changes; });
    auto w = titled({{0, 0}, {100, 100}});
    w->order_front();
    EXPECT_GT(changes, 0);
    auto label = TextField::label("hello");
    label->set_frame({{10, 10}, {80, 20}});
    int before = changes;
    // Adding a subview counts as a change too, not only ordering windows.
    w->content_view()->add_subview(label);
    EXPECT_GT(changes, before);
    // person.texts reads the text the window shows, here the label's.
    EXPECT_EQ(person.texts(w->window_number()), std::vector<std::string>{"hello"});

    auto captured = [&] {
        for (const auto& c : window_server().capturable_windows())
            if (c.number == w->window_number()) return true;
        return false;
    };
    EXPECT_TRUE(captured());
    // Sharing type None takes the window out of capturable_windows although it was never ordered
    // out.
    w->set_sharing_type(SharingType::None);
    EXPECT_FALSE(captured());
    window_server().unsubscribe(id);
}

TEST_F(AppKitModel, TypingEditsTheFocusedFieldAndTabMovesTheFocus) {
    auto w = titled({{200, 200}, {300, 200}});
    auto a = TextField::field();
    a->set_frame({{10, 100}, {200, 30}});
    auto b = TextField::field();
    b->set_frame({{10, 50}, {200, 30}});
    auto ok = Button::make();
    ok->set_title("OK");
    ok->set_frame({{220, 10}, {70, 30}});
    for (auto& v : std::vector<std::shared_ptr<View>>{a, b, ok})
        w->content_view()->add_subview(v);
    w->set_initial_first_responder(a);
    // Keys reach the window only when the application is active and the window is key; the
    // deactivate step at the end checks the other case.
    app.activate_ignoring_other_apps(true);
    w->make_key_and_order_front();
    EXPECT_EQ(w->first_responder(), a);

    // Delete removes only the last character typed, the 3, so the non-ASCII é before it survives
    // and the 4 follows it.
    person.type("1é3");
    person.press_key(key::DELETE, key_code::DELETE);
    person.type("4");
    EXPECT_EQ(a->string_value(), "1é4");
    person.press_tab();
    EXPECT_EQ(w->first_responder(), b);
    person.type("x");
    EXPECT_EQ(b->string_value(), "x");
    person.press_tab();
    EXPECT_EQ(w->first_responder(), ok); // an ordinary button takes the focus
    // Tab wraps from the last focusable view back to the first.
    person.press_tab();
    EXPECT_EQ(w->first_responder(), a);
    // Clicking a field focuses it.
    person.click(*b);
    EXPECT_EQ(w->first_responder(), b);
    auto beeps = app.beeps();
    // With the application inactive, the typed key reaches no field here, and the unchanged beep
    // count shows it was not refused with a beep either.
    app.deactivate();
    person.type("z"); // no key window: the keys go to another application
    EXPECT_EQ(b->string_value(), "x");
    EXPECT_EQ(app.beeps(), beeps);
}

TEST_F(AppKitModel, TheRunLoopHandsEveryEventToItsHandler) {
    std::vector<LoopEvent> seen;
    std::vector<std::string> menu_ids;
    std::thread other;
    // The handler is called for each loop event, and run returns the code given to exit.
    int code = app.run([&](LoopEvent e, LoopControl& c) {
        seen.push_back(e);
        switch (e) {
        case LoopEvent::Init:
            // A second thread chooses a menu item and then wakes the loop, and the loop reports
            // Menu before Wake.
            other = std::thread([&] {
                app.menu_item_chosen("about");
                app.wake();
            });
            break;
        case LoopEvent::Menu:
            // Drains the queue until it is empty, so no chosen id is left over for TearDown.
            while (auto id = app.next_menu_event())
                menu_ids.push_back(*id);
            break;
        case LoopEvent::Wake:
            // Setting a deadline makes the loop deliver Timeout, which ends the run with code 7.
            c.wait_until(std::chrono::steady_clock::now() + 10ms);
            break;
        case LoopEvent::Timeout:
            c.exit(7);
            break;
        default:
            break;
        }
    });
    // Joined after run returns: the thread captures locals by reference, and a std::thread that is
    // still joinable when destroyed terminates the program.
    other.join();
    EXPECT_EQ(code, 7);
    EXPECT_EQ(seen, (std::vector<LoopEvent>{LoopEvent::Init, LoopEvent::Menu, LoopEvent::Wake,
                                            LoopEvent::Timeout}));
    EXPECT_EQ(menu_ids, std::vector<std::string>{"about"});
}

TEST_F(AppKitModel, StatusItemsCarryAMenuThatAPersonCanChooseFrom) {
    auto item = app.new_status_item();
    ASSERT_TRUE(item);
    auto menu = std::make_shared<Menu>();
    auto sessions = std::make_shared<Menu>("Sessions");
    sessions->add_item(std::make_shared<MenuItem>("kick:s1", "Disconnect Pixel", true));
    // An item with an empty id that only carries a submenu; choosing it alone selects nothing.
    auto sub = std::make_shared<MenuItem>("", "Sessions", true);
    sub->set_submenu(sessions);
    auto quit = std::make_shared<MenuItem>("quit", "Quit Quillmar", true);
    quit->set_key_equivalent("q", modifier::COMMAND);
    EXPECT_TRUE(menu->add_item(std::make_shared<MenuItem>("", "Ready", false)));
    EXPECT_TRUE(menu->add_item(MenuItem::separator()));
    EXPECT_TRUE(menu->add_item(sub));
    EXPECT_TRUE(menu->add_item(quit));
    // The same item object cannot be added to a menu twice.
    EXPECT_FALSE(menu->add_item(quit));
    (*item)->set_menu(menu);
    (*item)->set_tooltip("Quillmar");

    // Anyone looking at the menu bar, from any thread, sees what was set last.
    auto seen = person.status_item();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->tooltip, "Quillmar");
    ASSERT_EQ(seen->menu.size(), 4u);
    EXPECT_FALSE(seen->menu[0].enabled);
    EXPECT_TRUE(seen->menu[1].separator);
    ASSERT_TRUE(seen->menu[2].has_submenu);
    EXPECT_EQ(seen->menu[2].submenu.at(0).id, "kick:s1");
    EXPECT_EQ(seen->menu[3].key_equivalent, "q");

    EXPECT_FALSE(person.choose_menu_item({"Ready"}));    // disabled
    EXPECT_FALSE(person.choose_menu_item({"Sessions"})); // a submenu opens, nothing is chosen
    // A path names the titles from the top menu down; choosing the enabled leaf queues its id.
    EXPECT_TRUE(person.choose_menu_item({"Sessions", "Disconnect Pixel"}));
    EXPECT_TRUE(person.choose_menu_item({"Quit Quillmar"}));
    // Chosen ids come out in the order they were chosen, then nullopt once the queue is empty.
    EXPECT_EQ(app.next_menu_event(), "kick:s1");
    EXPECT_EQ(app.next_menu_event(), "quit");
    EXPECT_EQ(app.next_menu_event(), std::nullopt);
    app.remove_status_item(*item);
    auto left = window_server().status_items();
    // After removal the window server lists no status item with this number.
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [&](const StatusItemInfo& i) {
        return i.number == (*item)->number();
    }));

    // While the bar is full, new_status_item gives nothing; the flag is cleared again so that
    // later tests can make items.
    app.set_status_bar_full(true);
    EXPECT_FALSE(app.new_status_item());
    app.set_status_bar_full(false);
}

TEST_F(AppKitModel, TheAboutPanelShowsNameAndVersion) {
    // The panel shows the name as given and prefixes the version with "Version ".
    app.order_front_standard_about_panel({{std::string(about::APPLICATION_NAME), "Quillmar"},
                                          {std::string(about::APPLICATION_VERSION), "0.1.0"}});
    // The panel is found by its title, which is built from the application name.
    auto w = person.window("About Quillmar");
    ASSERT_TRUE(w);
    EXPECT_EQ(person.texts(w->number), (std::vector<std::string>{"Quillmar", "Version 0.1.0"}));
    // Closing the panel as a person would removes it, so it can no longer be found.
    EXPECT_TRUE(person.close(w->number));
    EXPECT_FALSE(person.window("About Quillmar"));
}

} // namespace
