#include <gtest/gtest.h>

#include <atomic>

#include "base/log.h"
#include "input/controller.h"
#include "input/tests/support.h"
#include "input/tests/threaded_support.h"

using namespace quillmar_input;
using namespace quillmar_input::test_support;
using namespace std::chrono_literals;
using controller::Controller;
using Op = quillmar_proto::messages::dc::AppSwitchOp;

namespace {

constexpr std::uint64_t CMD = 0x100000, SHIFT = 0x20000;
constexpr std::uint16_t COMMAND = 55, SHIFT_KEY = 56, TAB = 48, ESCAPE = 53;
constexpr std::uint32_t LEFT_GUI = 0x700E3, LEFT_SHIFT = 0x700E1;

const std::vector<RawEvent> CANCEL = {key(ESCAPE, true, CMD), key(ESCAPE, false, CMD),
                                      key(COMMAND, false, 0)};

std::size_t count_of(const std::vector<RawEvent>& events, const RawEvent& e) {
    return std::count(events.begin(), events.end(), e);
}

// A controller whose clock, watchdog sleeps and threads are in the test's hands. The watchdog
// only runs when the test lets its sleep end.
class AppSwitchTest : public ::testing::Test {
protected:
    ~AppSwitchTest() override {
        c.reset();
        sleep.open();
        threads.join();
    }

    std::shared_ptr<LockedSink> sink = std::make_shared<LockedSink>();
    SharedClock clock;
    GatedSleep sleep;
    Threads threads;
    std::shared_ptr<Controller> c = std::make_shared<Controller>(
        sink, Controller::Options{clock.fn(), 10s, sleep.fn(), threads.fn()});
};

} // namespace

TEST_F(AppSwitchTest, BeginHoldsCommandAndStartsOneWatchdog) {
    ASSERT_TRUE(c->app_switch(Op::Begin));
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{key(COMMAND, true, CMD), key(TAB, true, CMD),
                                                   key(TAB, false, CMD)}));
    EXPECT_EQ(threads.names(), std::vector<std::string>{"quillmar-app-switch"});
    ASSERT_TRUE(sleep.wait_sleeping(1));
    EXPECT_EQ(sleep.slept(), std::vector<types::Duration>{10s});

    ASSERT_TRUE(c->app_switch(Op::Next));
    ASSERT_TRUE(c->app_switch(Op::Begin)); // a Tab step like "next" in an open session
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{key(TAB, true, CMD), key(TAB, false, CMD),
                                                   key(TAB, true, CMD), key(TAB, false, CMD)}));
    ASSERT_TRUE(c->app_switch(Op::Commit));
    EXPECT_EQ(sink->take(), std::vector<RawEvent>{key(COMMAND, false, 0)});
    ASSERT_TRUE(c->app_switch(Op::Next)); // no session any more
    EXPECT_TRUE(sink->take().empty());
    // The first watchdog still exists (asleep): a new session starts no second one.
    ASSERT_TRUE(c->app_switch(Op::Begin));
    EXPECT_EQ(threads.names().size(), 1u);
}

TEST_F(AppSwitchTest, CommandHeldByTheClientStaysHeld) {
    ASSERT_TRUE(c->key(LEFT_GUI, true, 0));
    sink->take();
    ASSERT_TRUE(c->app_switch(Op::Begin));
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{key(TAB, true, CMD), key(TAB, false, CMD)}));
    ASSERT_TRUE(c->app_switch(Op::Commit));
    EXPECT_TRUE(sink->take().empty());
    // Command is still the client's: its own release posts the up.
    ASSERT_TRUE(c->key(LEFT_GUI, false, 0));
    EXPECT_EQ(sink->take(), std::vector<RawEvent>{key(COMMAND, false, 0)});

    // Cancel in such a session posts Escape but leaves Command alone.
    ASSERT_TRUE(c->key(LEFT_GUI, true, 0));
    ASSERT_TRUE(c->app_switch(Op::Begin));
    sink->take();
    ASSERT_TRUE(c->app_switch(Op::Cancel));
    EXPECT_EQ(sink->take(),
              (std::vector<RawEvent>{key(ESCAPE, true, CMD), key(ESCAPE, false, CMD)}));
}

TEST_F(AppSwitchTest, PrevPressesShiftUnlessTheClientHoldsIt) {
    ASSERT_TRUE(c->app_switch(Op::Begin));
    sink->take();
    ASSERT_TRUE(c->app_switch(Op::Prev));
    EXPECT_EQ(sink->take(),
              (std::vector<RawEvent>{key(SHIFT_KEY, true, CMD | SHIFT), key(TAB, true, CMD | SHIFT),
                                     key(TAB, false, CMD | SHIFT), key(SHIFT_KEY, false, CMD)}));
    ASSERT_TRUE(c->key(LEFT_SHIFT, true, 0));
    sink->take();
    ASSERT_TRUE(c->app_switch(Op::Prev));
    EXPECT_EQ(sink->take(),
              (std::vector<RawEvent>{key(TAB, true, CMD | SHIFT), key(TAB, false, CMD | SHIFT)}));
}

TEST_F(AppSwitchTest, AFailedPrevStepReleasesTheShiftItPressed) {
    ASSERT_TRUE(c->app_switch(Op::Begin));
    sink->take();
    sink->fail_post(5); // Tab down of the "prev" step (Command, Tab, Tab, Shift were 1 to 4)
    auto r = c->app_switch(Op::Prev);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InputError::event_post());
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{key(SHIFT_KEY, true, CMD | SHIFT),
                                                   key(SHIFT_KEY, false, CMD)}));
    // The session stays open.
    ASSERT_TRUE(c->app_switch(Op::Cancel));
    EXPECT_EQ(sink->take(), CANCEL);
}

TEST_F(AppSwitchTest, CancelAndUnknownOpsCloseWithEscape) {
    for (auto op : {Op::Cancel, Op::Unknown}) {
        ASSERT_TRUE(c->app_switch(Op::Begin));
        sink->take();
        ASSERT_TRUE(c->app_switch(op));
        EXPECT_EQ(sink->take(), CANCEL);
        // Without a session every op but "begin" does nothing.
        for (auto other : {Op::Next, Op::Prev, Op::Commit, Op::Cancel, Op::Unknown})
            ASSERT_TRUE(c->app_switch(other));
        EXPECT_TRUE(sink->take().empty());
    }
}

TEST_F(AppSwitchTest, CommandReleasedMeanwhileEndsTheSessionSilently) {
    ASSERT_TRUE(c->app_switch(Op::Begin));
    ASSERT_TRUE(c->key(LEFT_GUI, false, 0)); // the client lets go of Command
    sink->take();
    ASSERT_TRUE(c->app_switch(Op::Next));
    EXPECT_TRUE(sink->take().empty());
    ASSERT_TRUE(c->app_switch(Op::Begin)); // a new session, Command pressed again
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{key(COMMAND, true, CMD), key(TAB, true, CMD),
                                                   key(TAB, false, CMD)}));
}

TEST_F(AppSwitchTest, ExpireClosesOnlyAtTheDeadlineAndOnlyOnce) {
    ASSERT_TRUE(c->app_switch(Op::Begin));
    ASSERT_TRUE(sleep.wait_sleeping(1)); // the watchdog waits: only this test's calls close
    sink->take();
    clock.advance(10s - 1ns);
    EXPECT_EQ(c->app_switch_expire(clock.now()).value(), false);
    clock.advance(1ns);
    EXPECT_EQ(c->app_switch_expire(clock.now()).value(), true);
    EXPECT_EQ(sink->take(), CANCEL);
    EXPECT_EQ(c->app_switch_expire(clock.now()).value(), false);
    EXPECT_TRUE(sink->take().empty());
}

TEST_F(AppSwitchTest, ReleaseAllClosesTheSession) {
    ASSERT_TRUE(c->app_switch(Op::Begin));
    sink->take();
    ASSERT_TRUE(c->release_all());
    EXPECT_EQ(sink->take(), CANCEL);
    ASSERT_TRUE(c->app_switch(Op::Next));
    EXPECT_TRUE(sink->take().empty());
}

TEST_F(AppSwitchTest, AWatchdogThatCannotStartLeavesNoSession) {
    threads.refuse(true);
    auto r = c->app_switch(Op::Begin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "system call failed: spawn app switcher watchdog: Resource temporarily unavailable");
    EXPECT_TRUE(sink->take().empty());
    ASSERT_TRUE(c->app_switch(Op::Cancel));
    EXPECT_TRUE(sink->take().empty());
    threads.refuse(false);
    ASSERT_TRUE(c->app_switch(Op::Begin));
    EXPECT_EQ(sink->take().size(), 3u);
}

TEST_F(AppSwitchTest, StepsEveryFiveSecondsKeepTheSessionOpenWithOneWatchdog) {
    ASSERT_TRUE(c->app_switch(Op::Begin));
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(sleep.wait_sleeping(i));
        clock.advance(5s);
        ASSERT_TRUE(c->app_switch(Op::Next));
        sleep.release(); // wakes before the moved deadline and sleeps again
    }
    ASSERT_TRUE(sleep.wait_sleeping(5));
    // Each wake slept until the deadline it saw: 10 s after the step 5 s before.
    EXPECT_EQ(sleep.slept(), std::vector<types::Duration>(5, 10s));
    EXPECT_EQ(count_of(sink->events(), key(ESCAPE, true, CMD)), 0u);
    EXPECT_EQ(threads.names().size(), 1u);

    clock.advance(10s);
    sleep.release();
    threads.join(); // the watchdog closed the session and ended
    auto got = sink->take();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<RawEvent>(got.end() - 3, got.end()), CANCEL);
    EXPECT_EQ(c->app_switch_expire(clock.now()).value(), false);
}

TEST_F(AppSwitchTest, TheWatchdogEndsWhenTheSessionIsGoneAndANewOneStarts) {
    ASSERT_TRUE(c->app_switch(Op::Begin));
    ASSERT_TRUE(c->app_switch(Op::Commit));
    sleep.release();
    threads.join(); // no session on waking: it ended
    ASSERT_TRUE(c->app_switch(Op::Begin));
    EXPECT_EQ(threads.names().size(), 2u);
}

TEST_F(AppSwitchTest, TheWatchdogNeverKeepsTheControllerAlive) {
    ASSERT_TRUE(c->app_switch(Op::Begin));
    ASSERT_TRUE(sleep.wait_sleeping(1));
    sink->take();
    std::weak_ptr<Controller> weak = c;
    c.reset(); // releasing it closes the session
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(sink->take(), CANCEL);
    clock.advance(1h);
    sleep.open();
    threads.join();
    EXPECT_TRUE(sink->take().empty());
}

TEST_F(AppSwitchTest, AFailedWatchdogReleaseIsLogged) {
    quillmar_base::log::CaptureSink logs;
    ASSERT_TRUE(c->app_switch(Op::Begin));
    ASSERT_TRUE(sleep.wait_sleeping(1));
    sink->fail_from(4);
    clock.advance(10s);
    sleep.release();
    threads.join();
    auto warn = logs.find("app switcher watchdog release failed", "quillmar_input::controller");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(*warn[0].field("error"), "event post failed: CGEvent creation returned null");
    // Closed all the same.
    EXPECT_EQ(c->app_switch_expire(clock.now()).value(), false);
}

// The watchdog and a direct expiry race for an expired session: exactly one of them closes it.
TEST(AppSwitchRace, ExpiryClosesExactlyOnce) {
    for (int i = 0; i < 100; ++i) {
        auto sink = std::make_shared<LockedSink>();
        SharedClock clock;
        GatedSleep sleep;
        Threads threads;
        auto c = std::make_shared<Controller>(
            sink, Controller::Options{clock.fn(), 10s, sleep.fn(), threads.fn()});
        ASSERT_TRUE(c->app_switch(Op::Begin));
        ASSERT_TRUE(sleep.wait_sleeping(1));
        clock.advance(10s);

        std::atomic<bool> go{false};
        bool direct = false;
        std::thread expirer([&] {
            while (!go.load())
                std::this_thread::yield();
            direct = c->app_switch_expire(clock.now()).value();
        });
        go = true;
        sleep.release();
        expirer.join();
        threads.join();

        auto got = sink->events();
        ASSERT_EQ(count_of(got, key(ESCAPE, true, CMD)), 1u) << "iteration " << i;
        ASSERT_EQ(count_of(got, key(COMMAND, false, 0)), 1u) << "iteration " << i;
        // Whichever closed it, the other found nothing to close.
        EXPECT_EQ(c->app_switch_expire(clock.now()).value(), false);
        (void)direct;
    }
}

TEST(AppSwitchWatchdog, ClosesAnExpiredSessionWithoutTheTicker) {
    auto sink = std::make_shared<LockedSink>();
    Threads threads;
    {
        // The real clock and sleep; a short time-out keeps the test quick.
        auto c = std::make_shared<Controller>(
            sink,
            Controller::Options{types::monotonic_now, 30ms, threads::sleep_for, threads.fn()});
        ASSERT_TRUE(c->app_switch(Op::Begin));
        threads.join();
        EXPECT_EQ(c->app_switch_expire(types::monotonic_now()).value(), false);
    }
    EXPECT_EQ(sink->events(),
              (std::vector<RawEvent>{key(COMMAND, true, CMD), key(TAB, true, CMD),
                                     key(TAB, false, CMD), key(ESCAPE, true, CMD),
                                     key(ESCAPE, false, CMD), key(COMMAND, false, 0)}));
}
