#include <gtest/gtest.h>

#include <chrono>

#include "rtc/video_queue.h"

using namespace quillmar_rtc::video_queue;
using namespace std::chrono_literals;

namespace {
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
        {"worked example",
         1.5e6,
         {{0ms, 10000, false, true, 80000},
          {10ms, 10000, false, false, 65000},
          {10ms, 30000, true, true, 120000}}},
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
