#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/log.h"
#include "host/tests/eventually.h"
#include "host/tray.h"
#include "host/tray/tests/ui_fixture.h"
#include "platform/person.h"
#include "platform/virtual_desktop.h"
#include "platform/window_server.h"

namespace {

using namespace quillmar_host;
using namespace quillmar_host::tray;
using namespace std::chrono_literals;
namespace pk = quillmar_platform::appkit;
namespace cg = quillmar_platform::coregraphics;
using pairing::Decision;
using pairing::DecisionSource;
using Receiver = quillmar_base::sync::oneshot::Receiver<Decision>;

using quillmar_host::test_support::eventually;

class Loop : public UiFixture {
protected:
    // The menu bar runs on this (the main) thread while `person` acts on another one.
    void run_with(std::function<void()> person) {
        std::atomic<bool> finished{false};
        auto acting = std::async(std::launch::async, [&] {
            person();
            // Whatever happened, the loop ends once the person is done.
            finished = true;
            app.wake();
        });
        tray::run(host, [&] { return finished.load(); });
        acting.get();
    }

    Receiver request(std::string name) {
        auto added = host->approvals.lock()->add("123456", std::move(name), "android",
                                                 *quillmar_base::IpAddr::parse("100.64.0.7"), mono);
        EXPECT_TRUE(added);
        return std::move(added->second);
    }
};

} // namespace

// A fresh install opens into pairing; closing a request's window denies it; quit ends the loop
// and denies what is still shown.
TEST_F(Loop, FirstRunClosedWindowAndQuit) {
    std::optional<Receiver> closed, left_open;
    quillmar_base::log::CaptureSink logs;
    run_with([&] {
        ASSERT_TRUE(person.wait_for_window_showing("Pair a Device", 10s));
        EXPECT_TRUE(eventually([&] {
            auto item = person.status_item();
            return item && item->tooltip == "Quillmar: Pairing code is showing";
        }));

        closed = request("First");
        auto w = person.wait_for_window_showing("\u201CFirst\u201D wants to pair", 10s);
        ASSERT_TRUE(w);
        EXPECT_TRUE(person.close(w->number));
        std::optional<Decision> got;
        ASSERT_TRUE(eventually([&] { return (got = decided(*closed)).has_value(); }));
        EXPECT_EQ(got, (Decision{false, DecisionSource::WindowClosed}));

        left_open = request("Second");
        ASSERT_TRUE(person.wait_for_window_showing("\u201CSecond\u201D wants to pair", 10s));
        ASSERT_TRUE(eventually([&] {
            auto item = person.status_item();
            return item && item->tooltip == "Quillmar: Pairing request waiting";
        }));
        EXPECT_TRUE(person.choose_menu_item({"Quit Quillmar"}));
        // The loop ends by itself, not because the person stopped.
        ASSERT_TRUE(eventually([&] { return host->shutdown.borrow(); }));
    });
    EXPECT_TRUE(host->shutdown.borrow());
    ASSERT_TRUE(closed && left_open);
    EXPECT_EQ(logs.find("pairing decided in the tray").size(), 2u);
    EXPECT_EQ(decided(*left_open), (Decision{false, DecisionSource::Quit}));
    // The request windows and the QR window are gone; the pairing window itself stays.
    for (const auto& w : pk::window_server().windows())
        EXPECT_NE(w.title, "Pairing Request");
    EXPECT_TRUE(host->pairable());
}

// Menu ids the loop does not know, or whose argument is not a request or a session, are only
// logged; "review:" brings an open request's window forward.
TEST_F(Loop, MenuIds) {
    quillmar_base::log::set_filter(quillmar_base::log::Filter::parse("debug"));
    quillmar_base::log::CaptureSink logs;
    std::optional<Receiver> waiting;
    std::uint64_t id = 0;
    run_with([&] {
        ASSERT_TRUE(person.wait_for_window_showing("Pair a Device", 10s));
        waiting = request("Tablet");
        auto w = person.wait_for_window_showing("\u201CTablet\u201D wants to pair", 10s);
        ASSERT_TRUE(w);
        id = host->approvals.lock()->list(mono).at(0).id;
        for (const char* unknown : {"kick:", "revoke:", "review:abc",
                                    "review:", "review:18446744073709551616", "fly", "review:99"})
            app.menu_item_chosen(unknown);
        // Another window in front, then review brings the request's window back to the front.
        app.menu_item_chosen("about");
        ASSERT_TRUE(person.wait_for_window_showing("Quillmar", 10s));
        app.menu_item_chosen("review:+" + std::to_string(id));
        ASSERT_TRUE(eventually([&] {
            auto front = pk::window_server().windows();
            return !front.empty() && front.front().number == w->number && front.front().key;
        }));
    });
    quillmar_base::log::set_filter(quillmar_base::log::Filter::parse("info"));
    auto unknown = logs.find("unknown menu id", "quillmar_host::tray");
    std::vector<std::string> ids;
    for (const auto& r : unknown)
        ids.push_back(*r.field("id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"kick:", "revoke:", "review:abc",
                                             "review:", "review:18446744073709551616", "fly"}));
    // Not decided by anything above; the loop's end denies it.
    EXPECT_EQ(decided(*waiting), (Decision{false, DecisionSource::Quit}));
}

TEST_F(Loop, NotOnTheMainThreadItReturnsAtOnce) {
    quillmar_base::log::CaptureSink logs;
    std::thread([&] { tray::run(host, [] { return false; }); }).join();
    EXPECT_TRUE(logs.contains("the menu bar must run on the main thread; continuing without it"));
}

// "Pause All Access…" and "Revoke …" ask first; the message counts the live sessions and the title
// names the device. Cancel changes nothing.
TEST_F(Loop, PauseAndRevokeAskFirst) {
    std::vector<state::sessions::ByeReceiver> byes;
    auto add_session = [&](std::string id) {
        auto [tx, rx] = state::sessions::bye_queue();
        byes.push_back(std::move(rx));
        host->register_session(state::SessionEntry{id, "d-" + id, "Phone", host->now(), nullptr,
                                                   std::move(tx), 0,
                                                   *quillmar_base::IpAddr::parse("127.0.0.1")});
    };
    const std::string rest =
        "denies pairing requests and refuses new connections until you choose Resume Access.";
    devices::Device dev;
    dev.id = "0b7e2f1a-93c4-4d2e-8f55-1a2b3c4d5e6f";
    dev.name = "Ana's phone";
    dev.os = "ios";
    dev.public_key = "key";
    ASSERT_TRUE(host->devices.lock()->add(dev));
    run_with([&] {
        struct Case {
            std::size_t sessions;
            std::string message;
        };
        const Case cases[] = {{0, "This " + rest},
                              {1, "This ends the live session, " + rest},
                              {3, "This ends all 3 live sessions, " + rest}};
        for (const auto& c : cases) {
            while (host->session_count() < c.sessions)
                add_session("s" + std::to_string(host->session_count()));
            ASSERT_TRUE(eventually([&] { return person.choose_menu_item({"Pause All Access…"}); }));
            auto alert = person.wait_for_window_showing(c.message, 10s);
            ASSERT_TRUE(alert) << c.message;
            EXPECT_TRUE(person.element(alert->number, "Pause all access?"));
            ASSERT_TRUE(person.click(alert->number, "Cancel"));
            ASSERT_TRUE(eventually([&] { return !person.window(alert->number); }));
            EXPECT_FALSE(host->paused.load());
        }
        ASSERT_TRUE(person.choose_menu_item({"Pause All Access…"}));
        auto alert = person.wait_for_window_showing("Pause Access", 10s);
        ASSERT_TRUE(alert);
        ASSERT_TRUE(person.click(alert->number, "Pause Access"));
        ASSERT_TRUE(eventually([&] { return host->paused.load(); }));
        ASSERT_TRUE(eventually([&] { return person.choose_menu_item({"Resume Access"}); }));
        ASSERT_TRUE(eventually([&] { return !host->paused.load(); }));

        ASSERT_TRUE(eventually([&] {
            return person.choose_menu_item({"Paired Devices", "Revoke Ana's phone…"});
        }));
        alert = person.wait_for_window_showing("Revoke \u201CAna's phone\u201D?", 10s);
        ASSERT_TRUE(alert);
        ASSERT_TRUE(person.click(alert->number, "Revoke"));
        ASSERT_TRUE(eventually([&] { return host->device_list().empty(); }));
    });
}

// The QR window's buttons and the approval window's Deny, clicked by the person.
TEST_F(Loop, NewCodeDoneAndDeny) {
    std::optional<Receiver> denied;
    std::optional<Decision> got;
    run_with([&] {
        auto qr = person.wait_for_window_showing("Pair a Device", 10s);
        ASSERT_TRUE(qr);
        // A new secret gives another image in the same window.
        auto drawn = [&] {
            auto w = person.window(qr->number);
            if (w)
                for (const auto& e : w->elements)
                    if (!e.image.empty()) return e.image;
            return std::vector<pk::FillOp>{};
        };
        auto before = drawn();
        ASSERT_TRUE(person.click(qr->number, "New Code"));
        ASSERT_TRUE(eventually([&] { return drawn() != before; }));
        EXPECT_TRUE(host->pairable());
        ASSERT_TRUE(person.click(qr->number, "Done"));
        ASSERT_TRUE(eventually([&] { return !person.window(qr->number); }));
        // The window goes first, then the pairing window it showed.
        EXPECT_TRUE(eventually([&] { return !host->pairable(); }));

        denied = request("Tablet");
        auto w = person.wait_for_window_showing("Deny", 10s);
        ASSERT_TRUE(w);
        ASSERT_TRUE(person.click(w->number, "Deny"));
        ASSERT_TRUE(eventually([&] { return (got = decided(*denied)).has_value(); }));
    });
    EXPECT_EQ(got, (Decision{false, DecisionSource::Window}));
}

// The keep-awake items change the stored policy and the assertion follows it.
TEST_F(Loop, KeepAwakeItemsFlipThePolicy) {
    run_with([&] {
        ASSERT_TRUE(eventually([&] { return person.status_item().has_value(); }));
        EXPECT_EQ(host->keep_awake_policy(), std::pair(true, false));
        ASSERT_TRUE(eventually([&] { return person.choose_menu_item({"Also on Battery"}); }));
        ASSERT_TRUE(eventually([&] { return host->keep_awake_policy() == std::pair(true, true); }));
        auto title_now = [&] {
            auto item = person.status_item();
            if (item)
                for (const auto& e : item->menu)
                    if (e.id == "keepawake") return e.checked;
            return true;
        };
        // The policy above is stored before the menu that shows it is rebuilt: the title read
        // here may change between the two looks, so they are repeated until one finds the item.
        ASSERT_TRUE(eventually([&] {
            return person.choose_menu_item({"Keep Mac Awake"}) ||
                   person.choose_menu_item({"Keep Mac Awake (paused on battery)"});
        }));
        ASSERT_TRUE(
            eventually([&] { return host->keep_awake_policy() == std::pair(false, true); }));
        EXPECT_TRUE(eventually([&] { return !title_now(); }));
    });
}

// With a grant missing, pairing starts in the permissions window; "Skip for Now" goes on to the
// code, and so does granting what was missing (seen at the next read of the system, within 2 s).
TEST_F(Loop, PermissionsWindowFirst) {
    for (bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skip" : "grant");
        TearDown();
        SetUp();
        cg::virtual_desktop().set_screen_capture_access(false);
        run_with([&] {
            auto w = person.wait_for_window_showing("Before You Pair", 10s);
            ASSERT_TRUE(w);
            EXPECT_FALSE(host->pairable());
            // The window is on screen a moment before its two rows are drawn.
            EXPECT_TRUE(eventually(
                [&] { return person.element(w->number, "Screen Recording: Not allowed yet"); }));
            if (skip)
                ASSERT_TRUE(person.click(w->number, "Skip for Now"));
            else
                cg::virtual_desktop().set_screen_capture_access(true);
            ASSERT_TRUE(person.wait_for_window_showing("Pair a Device", 10s));
            EXPECT_TRUE(eventually([&] { return !person.window(w->number); }));
            EXPECT_TRUE(host->pairable());
        });
    }
}

// The menu's permission rows and the permissions window's button open the panes of System
// Settings. The Mac's opener is absent here, so each try is logged with the URL it was given.
TEST_F(Loop, PermissionRowsAndButtonsOpenTheSettingsPanes) {
    const std::string screen =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    const std::string ax =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    quillmar_base::log::CaptureSink logs;
    auto opened = [&](const std::string& url) {
        return logs.find("could not open " + url, "quillmar_host::tray::appkit").size();
    };
    cg::virtual_desktop().set_screen_capture_access(false);
    run_with([&] {
        auto w = person.wait_for_window_showing("Before You Pair", 10s);
        ASSERT_TRUE(w);
        app.menu_item_chosen("perm-screen");
        ASSERT_TRUE(eventually([&] { return opened(screen) == 1; }));
        app.menu_item_chosen("perm-ax");
        ASSERT_TRUE(eventually([&] { return opened(ax) == 1; }));
        // The window's first "Open Settings…" is Screen Recording's.
        ASSERT_TRUE(person.click(w->number, "Open Settings…"));
        ASSERT_TRUE(eventually([&] { return opened(screen) == 2; }));
    });
    EXPECT_EQ(opened(ax), 1u);
}

TEST_F(Loop, TailnetOnlyFlipsFromTheMenu) {
    const bool before = host->tailnet_only();
    run_with([&] {
        ASSERT_TRUE(eventually([&] { return person.choose_menu_item({"Tailnet Only"}); }));
        ASSERT_TRUE(eventually([&] { return host->tailnet_only() != before; }));
    });
}

// A confirmation holds the loop's pass until it is answered. A request that arrives meanwhile still
// gets its window, and the host's end (the shutdown flag, or the agent's wait having finished)
// answers the alert as Cancel, so the loop ends and denies both requests shown with "quit".
TEST_F(Loop, TheHostsEndAnswersAnOpenConfirmation) {
    for (bool by_flag : {true, false}) {
        SCOPED_TRACE(by_flag ? "the shutdown flag" : "the agent's wait finished");
        TearDown();
        SetUp();
        std::optional<Receiver> before, during;
        std::atomic<bool> agent_done{false}, person_done{false};
        auto acting = std::async(std::launch::async, [&] {
            [&] {
                ASSERT_TRUE(person.wait_for_window_showing("Pair a Device", 10s));
                before = request("Before");
                ASSERT_TRUE(
                    person.wait_for_window_showing("\u201CBefore\u201D wants to pair", 10s));
                ASSERT_TRUE(
                    eventually([&] { return person.choose_menu_item({"Pause All Access…"}); }));
                auto alert = person.wait_for_window_showing("Pause all access?", 10s);
                ASSERT_TRUE(alert);
                during = request("During");
                EXPECT_TRUE(
                    person.wait_for_window_showing("\u201CDuring\u201D wants to pair", 10s));
                EXPECT_TRUE(person.window(alert->number)); // still waiting for its answer
                if (by_flag)
                    host->shutdown.send(true);
                else
                    agent_done = true;
                // The loop ends by itself, not because the person stopped.
                EXPECT_TRUE(eventually([&] { return !person.window(alert->number); }));
            }();
            person_done = true;
            app.wake();
        });
        tray::run(host, [&] { return agent_done.load() || person_done.load(); });
        acting.get();
        ASSERT_TRUE(before && during);
        EXPECT_EQ(decided(*before), (Decision{false, DecisionSource::Quit}));
        EXPECT_EQ(decided(*during), (Decision{false, DecisionSource::Quit}));
        EXPECT_FALSE(host->paused.load()); // answered as Cancel
        for (const auto& w : pk::window_server().windows())
            EXPECT_NE(w.title, "Pairing Request");
    }
}
