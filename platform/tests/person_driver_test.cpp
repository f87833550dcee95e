/*
 * Drives the application's own UI through person_driver::handle, which takes a JSON request naming
 * an op and answers JSON with ok and, on failure, an error string. The fixture builds a titled
 * window with an editable text field and an OK button. It makes the window key with the field as
 * first responder and pumps events before requests arrive. The test lists windows, types, waits
 * for text, then runs a table of requests with their expected ok values. Builds without the driver
 * only check that it reports itself unavailable.
 */
#include <gtest/gtest.h>

#include "platform/appkit.h"
#include "platform/person_driver.h"
#include "platform/virtual_desktop.h"

using namespace quillmar_platform;
using namespace quillmar_platform::appkit;
using nlohmann::json;

#ifdef QUILLMAR_PERSON_DRIVER

namespace {

class PersonDriver : public ::testing::Test {
protected:
    void SetUp() override {
        coregraphics::virtual_desktop().reset();
        // Events other tests of this process posted are still queued for the application: let
        // them land before this test's field can take their text.
        Application::shared().pump();
        window = Window::make({{300, 300}, {200, 120}}, style_mask::TITLED | style_mask::CLOSABLE,
                              BackingStore::Buffered, false);
        window->set_title("Driven");
        field = TextField::field();
        field->set_frame({{20, 60}, {160, 24}});
        field->set_editable(true);
        window->content_view()->add_subview(field);
        auto ok = Button::make();
        ok->set_title("OK");
        ok->set_frame({{20, 16}, {80, 28}});
        window->content_view()->add_subview(ok);
        window->make_key_and_order_front();
        Application::shared().activate_ignoring_other_apps(true);
        window->make_first_responder(field);
        // This pump delivers the ordering, activation and focus changes so the first request sees
        // the window key and the field focused.
        Application::shared().pump();
    }
    // The last case already closes the window, so close also runs here on a closed window.
    void TearDown() override { window->close(); }

    std::shared_ptr<Window> window;
    std::shared_ptr<TextField> field;
};

} // namespace

TEST_F(PersonDriver, ActsAsThePersonAndAnswersEveryRequest) {
    auto listed = person_driver::handle({{"op", "windows"}});
    ASSERT_TRUE(listed["ok"]);
    bool found = false;
    for (const auto& w : listed["windows"])
        if (w["title"] == "Driven") {
            found = true;
            EXPECT_TRUE(w["own"]);
            EXPECT_EQ(w["number"], window->window_number());
        }
    EXPECT_TRUE(found);

    // The typed text goes to the first responder, which SetUp made the field.
    EXPECT_EQ(person_driver::handle({{"op", "type"}, {"text", "12 34"}}), json({{"ok", true}}));
    EXPECT_EQ(field->string_value(), "12 34");
    // wait_window finds the window showing the given text and answers its number.
    auto waited = person_driver::handle({{"op", "wait_window"}, {"text", "12 34"}});
    EXPECT_EQ(waited["window"]["number"], window->window_number());

    struct Case {
        json request;
        bool ok;
    };
    // Failing cases: no button titled Nope, no key named hyper, no menu item Nothing, text never
    // shown within 10 ms, an OK button that stays enabled, a window given as text, an unknown op
    // and a second close.
    const Case cases[] = {
        {{{"op", "click"}, {"window", window->window_number()}, {"text", "OK"}}, true},
        {{{"op", "click"}, {"window", window->window_number()}, {"text", "Nope"}}, false},
        {{{"op", "key"}, {"name", "tab"}}, true},
        {{{"op", "key"}, {"name", "hyper"}}, false},
        {{{"op", "activate"}, {"window", window->window_number()}}, true},
        {{{"op", "menu"}, {"path", json::array({"Nothing"})}}, false},
        {{{"op", "wait_window"}, {"text", "never shown"}, {"timeout_ms", 10}}, false},
        {{{"op", "wait_element"}, {"window", window->window_number()}, {"text", "OK"}}, true},
        {{{"op", "wait_element"},
          {"window", window->window_number()},
          {"text", "OK"},
          {"enabled", false},
          {"timeout_ms", 10}},
         false},
        {{{"op", "click"}, {"window", "one"}}, false},
        {{{"op", "fly"}}, false},
        {{{"op", "close"}, {"window", window->window_number()}}, true},
        {{{"op", "close"}, {"window", window->window_number()}}, false}, // gone now
    };
    for (const auto& c : cases) {
        auto reply = person_driver::handle(c.request);
        EXPECT_EQ(reply["ok"], c.ok) << c.request.dump() << " -> " << reply.dump();
        if (!c.ok) {
            EXPECT_TRUE(reply["error"].is_string());
        }
    }
    EXPECT_FALSE(window->is_visible());
}

#else

TEST(PersonDriver, ActsAsThePersonAndAnswersEveryRequest) {
    EXPECT_FALSE(person_driver::available());
    GTEST_SKIP() << "this build has no person driver (configure with -DQUILLMAR_PERSON_DRIVER=ON)";
}

#endif
