#include <gtest/gtest.h>

#include <chrono>

#include "rtc/video_queue.h"

using namespace quillmar_rtc::video_queue;
using namespace std::chrono_literals;

namespace {
double ms(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
QueuedFrame frame(bool key, std::size_t bytes = 10) {
    return QueuedFrame{std::vector<std::uint8_t>(bytes, key ? 0x65 : 0x41), 0ns, Instant{}, key};
}
} // namespace

TEST(VideoQueue, NewQueueWaitsForAKeyframe) {
    VideoQueue q(2);
    EXPECT_TRUE(q.push(frame(false)));
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_FALSE(q.take_notified()); // a dropped delta does not wake the driver
    EXPECT_FALSE(q.push(frame(true)));
    EXPECT_TRUE(q.take_notified());
    EXPECT_FALSE(q.take_notified()); // wake-ups merge into one
}

TEST(VideoQueue, FullQueueBreaksTheChainAndAKeyframeMendsIt) {
    VideoQueue q(2);
    EXPECT_FALSE(q.push(frame(true)));
    EXPECT_FALSE(q.push(frame(false)));
    EXPECT_TRUE(q.push(frame(false))); // third: over capacity
    EXPECT_EQ(q.len(), 2u);
    EXPECT_TRUE(q.waiting_for_keyframe());
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_TRUE(q.push(frame(false))); // fourth: waiting
    EXPECT_EQ(q.dropped(), 2u);
    EXPECT_FALSE(q.push(frame(true)));
    EXPECT_EQ(q.dropped(), 4u); // the two queued frames
    EXPECT_EQ(q.len(), 1u);
    EXPECT_FALSE(q.take_chain_broken()); // the keyframe cleared it
    auto f = q.pop();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->keyframe);
    EXPECT_FALSE(q.pop());
}

TEST(VideoQueue, ChainBrokenIsReadOnce) {
    VideoQueue q(1);
    q.push(frame(true));
    q.push(frame(false));
    EXPECT_TRUE(q.take_chain_broken());
    EXPECT_FALSE(q.take_chain_broken());
}

TEST(VideoQueue, BreakChainDropsDeltasKeepsKeyframes) {
    VideoQueue q(3);
    q.push(frame(true));
    q.push(frame(false));
    q.push(frame(false));
    EXPECT_TRUE(q.break_chain());
    EXPECT_EQ(q.dropped(), 3u); // the driver's frame and the two deltas
    EXPECT_EQ(q.len(), 1u);
    EXPECT_TRUE(q.keyframe_queued()); // still on its way
    EXPECT_FALSE(q.break_chain());
    ASSERT_TRUE(q.pop());
    EXPECT_FALSE(q.keyframe_queued());
}

TEST(VideoQueue, ResetToKeyframeCountsNothing) {
    VideoQueue q(2);
    q.push(frame(true));
    q.push(frame(false));
    EXPECT_TRUE(q.keyframe_queued());
    q.reset_to_keyframe();
    EXPECT_FALSE(q.keyframe_queued());
    EXPECT_EQ(q.dropped(), 0u);
    EXPECT_EQ(q.len(), 0u);
    EXPECT_TRUE(q.waiting_for_keyframe());
}

TEST(VideoQueue, HeadLooksWithoutTaking) {
    VideoQueue q(2);
    EXPECT_FALSE(q.head());
    auto k = frame(true, 30);
    k.interval = 33ms;
    q.push(k);
    q.push(frame(false, 5));
    const auto h = q.head();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->bytes, 30u);
    EXPECT_TRUE(h->keyframe);
    EXPECT_EQ(h->interval, 33ms);
    EXPECT_EQ(q.len(), 2u);
    q.pop();
    EXPECT_EQ(q.head()->bytes, 5u);
}

TEST(VideoQueue, ZeroCapacityHoldsOne) {
    VideoQueue q(0);
    EXPECT_EQ(q.capacity(), 1u);
}

TEST(PacingBudget, Table) {
    const Instant t0{std::chrono::seconds(100)};
    struct Step {
        std::chrono::milliseconds at;
        std::size_t bytes;
        bool key;
        bool sent;
        double debt_after;
        std::chrono::milliseconds interval{0}; // the stream's frame interval
    };
    struct Case {
        const char* name;
        double rate;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // A keyframe is sent and leaves the debt as it found it.
        {"worked example",
         1.5e6,
         {{0ms, 10000, false, true, 80000},
          {10ms, 10000, false, false, 65000},
          {10ms, 30000, true, true, 65000}}},
        // 700 kbit/s estimated on a congested link: a 45 KB keyframe is 4 times the cap. Charged
        // to the debt, it left the debt at the cap and the delta 31 ms behind it was refused,
        // whose broken chain asked for the next keyframe.
        {"the deltas after a keyframe larger than the cap",
         1.05e6,
         {{0ms, 45000, true, true, 0, 33ms},
          {31ms, 5000, false, true, 40000, 33ms},
          {64ms, 5000, false, true, 45350, 33ms},
          {97ms, 5000, false, true, 50700, 33ms}}},
        {"a keyframe after deltas keeps their debt",
         1.05e6,
         {{0ms, 8000, false, true, 64000, 33ms},
          {33ms, 45000, true, true, 29350, 33ms},
          {40ms, 8000, false, false, 22000, 33ms},
          {73ms, 8000, false, true, 64000, 33ms}}},
        {"estimate of 0: cap 120 bits",
         1500,
         {{0ms, 15, false, true, 120}, {0ms, 16, true, true, 120}, {0ms, 1, false, false, 120}}},
        // Refusing a frame with no debt smooths nothing: it would only break the chain. (Once,
        // a delta over the cap was refused even then.)
        {"big delta on empty budget", 1500, {{0ms, 16, false, true, 120}}},
        {"a delta over the cap with no debt, then one behind it",
         1.5e6,
         {{0ms, 20000, false, true, 120000},
          {10ms, 1875, false, true, 120000},
          {20ms, 1876, false, false, 105000}}},
        // 2000 kbit/s estimated, the encoder at 0.9 of it: a steady frame at 1 fps is 1.8 Mbit,
        // far over 80 ms of the pacing rate (240 kbit). The cap is two frame intervals' worth:
        // a frame the encoder finished late passes with the next one just behind it.
        {"1 fps: steady frames pass, and a late frame with the next one",
         3e6,
         {{0ms, 225000, false, true, 1.8e6, 1000ms},
          {1000ms, 225000, false, true, 1.8e6, 1000ms},
          {2900ms, 225000, false, true, 1.8e6, 1000ms}, // due at 2 s
          {3000ms, 225000, false, true, 3.3e6, 1000ms},
          // Faster than the stream's pace: paced.
          {3100ms, 225000, false, true, 4.8e6, 1000ms},
          {3200ms, 225000, false, false, 4.5e6, 1000ms}}},
        // A large delta (twice the average) costs neither the steady frame after it nor a late
        // one and the frame on time behind it.
        {"5 fps: the cap is 400 ms of the rate",
         3e6,
         {{0ms, 100000, false, true, 800000, 200ms},
          {200ms, 50000, false, true, 600000, 200ms},
          {560ms, 100000, false, true, 800000, 200ms}, // due at 400 ms
          {600ms, 50000, false, true, 1080000, 200ms},
          {610ms, 50000, false, false, 1050000, 200ms}}},
        {"30 fps: the window is the larger",
         1.5e6,
         {{0ms, 10000, false, true, 80000, 33ms}, {10ms, 10000, false, false, 65000, 33ms}}},
        {"paid off",
         1.5e6,
         {{0ms, 15000, false, true, 120000}, {80ms, 15000, false, true, 120000}}},
    };
    for (const auto& c : cases) {
        PacingBudget b{0, c.rate, t0, 80ms};
        for (const auto& s : c.steps) {
            EXPECT_EQ(b.admit(s.bytes, s.key, t0 + s.at, s.interval), s.sent) << c.name;
            EXPECT_NEAR(b.debt, s.debt_after, 1e-6) << c.name;
        }
    }
}

TEST(PacingBudget, ADeltaThatDoesNotFitWaitsUntilItDoes) {
    const Instant t0{std::chrono::seconds(100)};
    PacingBudget b{0, 1.5e6, t0, 80ms};
    // No debt: nothing waits, however large.
    EXPECT_EQ(b.wait(100000, false, t0), 0ns);
    ASSERT_TRUE(b.admit(10000, false, t0));
    // 80000 bits owed, the cap 120000: another 80000 fits once 40000 are paid.
    const auto w = b.wait(10000, false, t0);
    EXPECT_NEAR(ms(w), 26.667, 0.001);
    EXPECT_FALSE(b.admit(10000, false, t0 + w - 1us));
    EXPECT_TRUE(b.admit(10000, false, t0 + w));
    // Larger than the cap: it waits for the debt to be paid off, no longer.
    PacingBudget c{0, 1.5e6, t0, 80ms};
    ASSERT_TRUE(c.admit(10000, false, t0));
    EXPECT_NEAR(ms(c.wait(100000, false, t0)), 53.333, 0.001);
    // A keyframe never waits, nor a frame a slow stream's interval holds.
    EXPECT_EQ(c.wait(100000, true, t0), 0ns);
    EXPECT_EQ(c.wait(100000, false, t0, 1s), 0ns);
}

TEST(PacingBudget, ARateChangePaysWhatWasOwedAtTheOldRate) {
    const Instant t0{std::chrono::seconds(100)};
    PacingBudget b{0, 1e6, t0, 80ms};
    ASSERT_TRUE(b.admit(10000, false, t0));
    b.set_rate(2e6, t0 + 40ms);
    EXPECT_DOUBLE_EQ(b.debt, 40000);
    EXPECT_EQ(b.delay(t0 + 40ms), 20ms);
}

TEST(PacingBudget, ClockGoingBackPaysNothing) {
    const Instant t0{std::chrono::seconds(100)};
    PacingBudget b{8000, 1000, t0, 80ms};
    EXPECT_EQ(b.delay(t0 - 1s), 8s);
    EXPECT_EQ(b.last, t0 - 1s);
    EXPECT_EQ(b.delay(t0 + 1s), 6s);
}

TEST(PacingBudget, Rate) {
    EXPECT_EQ(pacing_rate(0), 1500.0);
    EXPECT_EQ(pacing_rate(1), 1500.0);
    EXPECT_EQ(pacing_rate(4000), 6e6);
}
