#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/log.h"
#include "input/controller.h"
#include "input/momentum.h"
#include "input/scroll.h"
#include "input/tests/support.h"
#include "input/tests/threaded_support.h"

using namespace quillmar_input;
using namespace quillmar_input::test_support;
using namespace std::chrono_literals;
using momentum::VelocityTracker;
using quillmar_proto::messages::common::ScrollPhase;
using quillmar_proto::messages::common::ScrollUnit;
using scroll::Scroller;
using Unit = sink::RawEvent::Scroll::Unit;

namespace {

RawEvent px(std::int32_t dx, std::int32_t dy, std::uint32_t phase, std::uint32_t momentum = 0) {
    return RawEvent::Scroll{Unit::Pixel, dx, dy, phase, momentum};
}
const RawEvent BEGIN = px(0, 0, 0, 1);
const RawEvent END = px(0, 0, 0, 3);
RawEvent cont(std::int32_t dx, std::int32_t dy) {
    return px(dx, dy, 0, 2);
}

types::ScrollArgs pixels(ScrollPhase phase, double dx, double dy) {
    return {dx, dy, phase, ScrollUnit::Pixel};
}

std::size_t count_of(const std::vector<RawEvent>& events, const RawEvent& e) {
    return std::count(events.begin(), events.end(), e);
}

// A scroller over a sink that several threads may post to, with its clock, sleep and threads in
// the test's hands.
class ScrollerTest : public ::testing::Test {
protected:
    ~ScrollerTest() override {
        sleep.open();
        threads.join();
    }

    Scroller make(threads::Sleep s) {
        return Scroller(sink, {clock.fn(), std::move(s), threads.fn()});
    }

    std::shared_ptr<LockedSink> sink = std::make_shared<LockedSink>();
    SharedClock clock;
    GatedSleep sleep;
    Threads threads;
};

// Ends a gesture at 2000 px/s in y: samples at 0, 10 and 20 ms, each with dy 20; the first only
// marks the start, so 40 px over 0.02 s.
void gesture_2000(Scroller& s, SharedClock& clock) {
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Began, 0, 20)));
    clock.advance(10ms);
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Changed, 0, 20)));
    clock.advance(10ms);
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Changed, 0, 20)));
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Ended, 0, 0)));
}

} // namespace

TEST(VelocityTrackerTest, UsesTheRecentSamplesAfterTheFirst) {
    struct Case {
        const char* name;
        std::vector<std::tuple<int, double, double>> samples; // ms, dx, dy
        int now_ms;
        momentum::Velocity want;
    } cases[] = {
        {"none", {}, 0, {0, 0}},
        {"a single sample", {{0, 50, 50}}, 0, {0, 0}},
        {"the first only marks the start",
         {{0, 20, 20}, {10, 20, 20}, {20, 20, 20}},
         20,
         {2000, 2000}},
        {"a span up to one frame counts as one frame", {{0, 0, 0}, {1, 0, 8.333}}, 1, {0, 1000}},
        {"older than 100 ms does not count",
         {{0, 500, 0}, {50, 10, 0}, {105, 10, 0}},
         105,
         {10 / 0.055, 0}},
        {"exactly 100 ms old still counts",
         {{0, 500, 0}, {50, 10, 0}, {100, 10, 0}},
         100,
         {200, 0}},
        {"every sample too old", {{0, 5, 5}, {10, 5, 5}}, 200, {0, 0}},
        {"a sample ahead of now has age 0", {{0, 0, 0}, {30, 0, 3}}, 20, {0, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelocityTracker t;
        for (auto [ms, dx, dy] : c.samples)
            t.push(std::chrono::milliseconds(ms), dx, dy);
        auto v = t.velocity(std::chrono::milliseconds(c.now_ms));
        EXPECT_NEAR(v.vx, c.want.vx, 1e-6);
        EXPECT_NEAR(v.vy, c.want.vy, 1e-6);
    }
}

TEST(VelocityTrackerTest, PushDropsSamplesThatLeftTheWindow) {
    VelocityTracker t;
    t.push(0ms, 1, 1);
    t.push(100ms, 1, 1); // the first is exactly 100 ms old: kept
    EXPECT_EQ(t.size(), 2u);
    t.push(150ms, 1, 1); // now it is 150 ms old
    EXPECT_EQ(t.size(), 2u);
    t.push(300ms, 1, 1);
    EXPECT_EQ(t.size(), 1u);
}

TEST_F(ScrollerTest, DeltasAreClampedAndRoundedHalvesAwayFromZero) {
    auto s = make(no_sleep());
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        types::ScrollArgs args;
        RawEvent want;
    } cases[] = {
        {{0, 250, ScrollPhase::Changed, ScrollUnit::Line}, RawEvent::Scroll{Unit::Line, 0, 100}},
        {{-1e9, 2.5, ScrollPhase::Began, ScrollUnit::Line}, RawEvent::Scroll{Unit::Line, -100, 3}},
        {pixels(ScrollPhase::Changed, 2.5, -2.5), px(3, -3, 0)},
        {pixels(ScrollPhase::Changed, 9000, -9000), px(5000, -5000, 0)},
        {pixels(ScrollPhase::Changed, NaN, 0.49), px(0, 0, 0)},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(s.scroll(c.args));
        EXPECT_EQ(sink->take(), std::vector<RawEvent>{c.want});
    }
}

TEST_F(ScrollerTest, ASlowGestureHasPhasesAndNoMomentum) {
    auto s = make(no_sleep());
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Began, 0, 1)));
    clock.advance(50ms);
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Changed, 0, 1)));
    clock.advance(50ms);
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Changed, 1, 0)));
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Ended, 0, 2)));
    EXPECT_EQ(sink->take(),
              (std::vector<RawEvent>{px(0, 1, 1), px(0, 1, 2), px(1, 0, 2), px(0, 2, 4)}));
    EXPECT_TRUE(threads.names().empty());
    EXPECT_FALSE(s.momentum_running());
}

TEST_F(ScrollerTest, EndedOrChangedOutsideAGesture) {
    auto s = make(no_sleep());
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Ended, 5, 5)));
    EXPECT_TRUE(sink->take().empty());
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Changed, 0, 7)));
    EXPECT_EQ(sink->take(), std::vector<RawEvent>{px(0, 7, 0)});
    // A gesture that ended is over: a second "e" posts nothing.
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Began, 0, 1)));
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Ended, 0, 1)));
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Ended, 0, 1)));
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{px(0, 1, 1), px(0, 1, 4)}));
}

TEST_F(ScrollerTest, FlingAt2000PxPerSecondPostsTheDecayingSequence) {
    auto s = make(no_sleep());
    gesture_2000(s, clock);
    threads.join();

    // What the constants give: 0.008333 s per frame, decay 0.9752742420215135 per frame, fractions
    // carried, the end once the speed is below 30 px/s (168 frames, well before 4 s).
    std::vector<RawEvent> want{px(0, 20, 1), px(0, 20, 2), px(0, 20, 2), px(0, 0, 4), BEGIN};
    double vy = 2000, ay = 0;
    int frames = 0;
    while (vy >= 30) {
        ay += vy * 0.008333;
        vy *= 0.9752742420215135;
        ++frames;
        auto d = static_cast<std::int32_t>(ay);
        ay -= d;
        if (d != 0) want.push_back(cont(0, d));
    }
    want.push_back(END);
    auto got = sink->events();
    EXPECT_EQ(got, want);

    // The same sequence, in figures worked out by hand.
    EXPECT_EQ(frames, 168);
    ASSERT_EQ(want.size(), 5u + 142u + 1u);
    EXPECT_EQ(got[5], cont(0, 16)); // 16.666: the 0.666 carries over
    EXPECT_EQ(got[6], cont(0, 16)); // 0.666 + 16.254
    EXPECT_EQ(got[9], cont(0, 15));
    int total = 0;
    for (std::size_t i = 5; i + 1 < got.size(); ++i)
        total += got[i].get<RawEvent::Scroll>()->dy;
    EXPECT_EQ(total, 663);
    EXPECT_EQ(threads.names(), std::vector<std::string>{"quillmar-momentum"});
    EXPECT_FALSE(s.momentum_running());
}

TEST_F(ScrollerTest, MomentumEndsAfterFourSecondsOfFrames) {
    // Only a speed far beyond what fling lets through lasts that long; the loop itself does not
    // clamp, so this drives it directly (and shows the saturating whole-point distance).
    auto run = std::make_shared<scroll::SharedRun>();
    run->value = {1, true};
    std::size_t sleeps = 0;
    scroll::momentum_loop(sink, run, 1, 1e12, 0, [&](types::Duration d) {
        EXPECT_EQ(d, scroll::MOMENTUM_FRAME);
        ++sleeps;
    });
    auto got = sink->events();
    ASSERT_EQ(got.size(), 482u); // 481 frames × 8,333,000 ns ≥ 4 s, then the end
    EXPECT_EQ(sleeps, 482u);
    EXPECT_EQ(got.front(), cont(std::numeric_limits<std::int32_t>::max(), 0));
    EXPECT_EQ(got.back(), END);
    EXPECT_FALSE(run->value.running);
}

TEST_F(ScrollerTest, ANewTouchCancelsMomentumAndNothingFollowsTheEnd) {
    auto s = make(sleep.fn());
    gesture_2000(s, clock);
    // Let three frames post, then touch again while the thread sleeps before its fourth.
    sleep.release(3);
    ASSERT_TRUE(sleep.wait_sleeping(4));
    ASSERT_TRUE(sink->wait_for(8));
    sink->take();
    ASSERT_TRUE(s.momentum_running());

    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Began, 0, 4)));
    sleep.open();
    threads.join();
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{END, px(0, 4, 1)}));
    EXPECT_EQ(sleep.slept().size(), 4u); // the thread woke once more and ended without posting
}

TEST_F(ScrollerTest, OtherCancellersEndMomentumOnce) {
    // A line scroll and a "c" outside a gesture stop the momentum too.
    for (auto stop : {types::ScrollArgs{0, 1, ScrollPhase::Changed, ScrollUnit::Line},
                      pixels(ScrollPhase::Changed, 0, 1)}) {
        GatedSleep gate;
        Scroller s(sink, {clock.fn(), gate.fn(), threads.fn()});
        gesture_2000(s, clock);
        ASSERT_TRUE(gate.wait_sleeping(1));
        sink->take();
        ASSERT_TRUE(s.scroll(stop));
        ASSERT_TRUE(s.cancel_momentum()); // nothing is running any more: no second end
        gate.open();
        threads.join();
        auto got = sink->take();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], END);
        EXPECT_FALSE(s.momentum_running());
    }
}

TEST_F(ScrollerTest, ClientMomentumPassesOnlyWhileTheHostRunsNone) {
    auto s = make(sleep.fn());
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Momentum, 0, 9)));
    EXPECT_EQ(sink->take(), std::vector<RawEvent>{cont(0, 9)});

    gesture_2000(s, clock);
    ASSERT_TRUE(sleep.wait_sleeping(1));
    sink->take();
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Momentum, 0, 9)));
    EXPECT_TRUE(sink->take().empty());

    sleep.open(); // host momentum runs out on its own
    threads.join();
    EXPECT_EQ(sink->take().back(), END);
    ASSERT_TRUE(s.scroll(pixels(ScrollPhase::Momentum, 0, 9)));
    EXPECT_EQ(sink->take(), std::vector<RawEvent>{cont(0, 9)});
}

TEST_F(ScrollerTest, AFlingSupersedesTheOneBefore) {
    auto s = make(sleep.fn());
    ASSERT_TRUE(s.fling(0, 3000));
    ASSERT_TRUE(sleep.wait_sleeping(1));
    ASSERT_TRUE(s.fling(0, -3000));
    ASSERT_TRUE(sleep.wait_sleeping(2));
    sleep.open();
    threads.join();
    auto got = sink->events();
    // Both begins, then only the second thread's frames, all upwards, and one end.
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0], BEGIN);
    EXPECT_EQ(got[1], BEGIN);
    EXPECT_EQ(count_of(got, END), 1u);
    EXPECT_EQ(got.back(), END);
    for (std::size_t i = 2; i + 1 < got.size(); ++i)
        EXPECT_LT(got[i].get<RawEvent::Scroll>()->dy, 0);
}

TEST_F(ScrollerTest, FlingClampsAndIgnoresSlowSpeeds) {
    auto s = make(no_sleep());
    ASSERT_TRUE(s.fling(20, 20)); // 28.3 px/s
    ASSERT_TRUE(s.fling(std::numeric_limits<double>::infinity(), 29));
    EXPECT_TRUE(sink->events().empty());
    EXPECT_TRUE(threads.names().empty());

    ASSERT_TRUE(s.fling(1e9, 0)); // clamped to 8000
    threads.join();
    auto got = sink->events();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[1], cont(66, 0)); // 8000 × 0.008333 = 66.664
}

TEST_F(ScrollerTest, AFailedMomentumPostStopsTheMomentumWithAWarning) {
    quillmar_base::log::CaptureSink logs;
    auto s = make(no_sleep());
    sink->fail_post(4); // begin, two frames, then the third frame fails
    ASSERT_TRUE(s.fling(0, 2000));
    threads.join();
    auto got = sink->take();
    EXPECT_EQ(got, (std::vector<RawEvent>{BEGIN, cont(0, 16), cont(0, 16)}));
    auto warn = logs.find("momentum scroll post failed; stopping", "quillmar_input::scroll");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(*warn[0].field("error"), "event post failed: CGEvent creation returned null");
    EXPECT_FALSE(s.momentum_running());
    ASSERT_TRUE(s.cancel_momentum());
    EXPECT_TRUE(sink->take().empty());
}

TEST_F(ScrollerTest, AFailedBeginIsReturnedAndTheNextCancelEndsTheMomentum) {
    auto s = make(sleep.fn());
    sink->fail_post(1);
    auto r = s.fling(0, 2000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InputError::event_post());
    EXPECT_TRUE(threads.names().empty());
    EXPECT_TRUE(s.momentum_running());
    ASSERT_TRUE(s.cancel_momentum());
    EXPECT_EQ(sink->take(), std::vector<RawEvent>{END});
}

TEST_F(ScrollerTest, AMomentumThreadThatCannotStartEndsWhatItBegan) {
    auto s = make(no_sleep());
    threads.refuse(true);
    auto r = s.fling(0, 2000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "system call failed: spawn momentum thread: Resource temporarily unavailable");
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{BEGIN, END}));
    EXPECT_FALSE(s.momentum_running());
}

// A cancel waits for a frame in progress: whatever the timing, the momentum end is the last event
// and there is exactly one.
TEST_F(ScrollerTest, CancelRacingTheMomentumThreadLeavesOneEndLast) {
    for (int i = 0; i < 200; ++i) {
        auto s = make(no_sleep());
        ASSERT_TRUE(s.fling(0, 8000));
        for (int spin = 0; spin < i * 5; ++spin)
            std::this_thread::yield();
        ASSERT_TRUE(s.cancel_momentum());
        threads.join();
        auto got = sink->take();
        ASSERT_EQ(count_of(got, END), 1u) << "iteration " << i;
        ASSERT_EQ(got.back(), END) << "iteration " << i;
        ASSERT_EQ(got.front(), BEGIN);
    }
}

TEST(ControllerScrollTest, ReleaseAllAndTheLastHandleStopMomentum) {
    auto sink = std::make_shared<LockedSink>();
    SharedClock clock;
    GatedSleep gate;
    Threads threads;
    {
        auto c = std::make_shared<controller::Controller>(
            sink, controller::Controller::Options{clock.fn(), 10s, gate.fn(), threads.fn()});
        ASSERT_TRUE(c->scroll(pixels(ScrollPhase::Began, 0, 20)));
        clock.advance(10ms);
        ASSERT_TRUE(c->scroll(pixels(ScrollPhase::Changed, 0, 20)));
        ASSERT_TRUE(c->scroll(pixels(ScrollPhase::Ended, 0, 0)));
        ASSERT_TRUE(gate.wait_sleeping(1));
        sink->take();
        ASSERT_TRUE(c->release_all());
        EXPECT_EQ(sink->take(), std::vector<RawEvent>{END});

        ASSERT_TRUE(c->scroll(pixels(ScrollPhase::Began, 0, 20)));
        clock.advance(10ms);
        ASSERT_TRUE(c->scroll(pixels(ScrollPhase::Changed, 0, 20)));
        ASSERT_TRUE(c->scroll(pixels(ScrollPhase::Ended, 0, 0)));
        ASSERT_TRUE(gate.wait_sleeping(2));
        sink->take();
    } // the last handle goes
    EXPECT_EQ(sink->take(), std::vector<RawEvent>{END});
    gate.open();
    threads.join();
    EXPECT_TRUE(sink->take().empty());
}
