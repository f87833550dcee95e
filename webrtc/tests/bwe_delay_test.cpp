// The delay-based part over transport-wide feedback (webrtc/bwe_delay.h) on the simulated path:
// the climb on a clean link, hold-ups that are no queue, the reference time's wrap, and the cut
// for a queue that builds.
#include "webrtc/bwe.h"

#include <gtest/gtest.h>

#include "webrtc/tests/bwe_sim.h"

namespace {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using bwe::sim::MBIT;
using bwe::sim::Sim;

TEST(Bwe, SteadyLinkRisesToTheUpperBound) {
    Sim sim({});
    sim.run(40s);
    EXPECT_GE(sim.est.estimate(), 4.5 * MBIT);
    EXPECT_LE(sim.est.estimate(), 5 * MBIT);
    EXPECT_EQ(sim.drop_rate(), 0);
    // It rose steadily: never cut on a clean link.
    for (std::size_t i = 1; i < sim.samples.size(); ++i)
        EXPECT_GE(sim.samples[i].estimate, sim.samples[i - 1].estimate)
            << "at " << sim.samples[i].t;
}

TEST(Bwe, HoldUpsOnThePathAreNoQueue) {
    // Now and then the path holds its packets for a while and then delivers them together: the
    // delay grows and falls back at once. That is no queue of ours, and the estimate rises on a
    // clean link as it does without the hold-ups.
    // (How long, how often.)
    const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> stalls[] = {
        {20ms, 1000ms}, {60ms, 500ms}, {100ms, 700ms}};
    for (const auto& [stall, every] : stalls) {
        SCOPED_TRACE(stall.count());
        SCOPED_TRACE(every.count());
        Sim sim({.stall = stall, .stall_every = every});
        sim.run(40s);
        EXPECT_GE(sim.est.estimate(), 4.5 * MBIT);
        for (std::size_t i = 1; i < sim.samples.size(); ++i)
            EXPECT_GE(sim.samples[i].estimate, sim.samples[i - 1].estimate)
                << "at " << sim.samples[i].t;
    }
}

TEST(Bwe, FeedbackAcrossTheReferenceTimeWrapIsOneClock) {
    // The receiver's 24-bit reference time wraps (from +2^23 to -2^23 units) 10 s in.
    Sim sim({.receiver_clock_us = (std::int64_t(1) << 23) * 64000 - 10'000'000});
    sim.run(40s);
    EXPECT_GE(sim.est.estimate(), 4.5 * MBIT);
}

TEST(Bwe, ABuildingQueueBacksOffToTheCapacity) {
    Sim sim({.capacity_bps = 2e6, .initial = 4 * MBIT, .max = 10 * MBIT});
    std::optional<double> backed_off_at;
    sim.run(20s, [&](Sim& s) {
        if (!backed_off_at && s.est.estimate() < 3 * MBIT) backed_off_at = s.seconds();
        if (s.seconds() > 14.5 && s.seconds() < 15.5) s.reset_drops();
    });
    ASSERT_TRUE(backed_off_at);
    EXPECT_LE(*backed_off_at, 3.0);
    const double settled = sim.mean_since(10);
    EXPECT_GT(settled, 1.5e6);
    EXPECT_LT(settled, 2.5e6);
    EXPECT_LT(sim.drop_rate(), 0.03);
}

TEST(Bwe, AReceiverThatFellBehindAndCaughtUpIsNoQueue) {
    // A 2000 kbit/s link and a sender that puts 0.93 of the estimate on the wire. 10 s in, the
    // receiver falls behind for half a second (it reads no more than 1300 kbit/s of the 1900
    // that arrive), then reads all it holds at once. The delay grew as a queue's would and the
    // estimate is cut, but right after it the path delivers far more than the cut measured:
    // within a second and a half the estimate is back where it stood. A link that drops to
    // that rate for good is cut as before and stays under it.
    for (const bool link_dropped : {false, true}) {
        SCOPED_TRACE(link_dropped ? "the link dropped" : "the receiver fell behind");
        const double slow = 1.3e6;
        Sim sim({.capacity_bps = 2e6,
                 .queue_bytes = 64000,
                 .send_share = 0.93,
                 .lag_from = link_dropped ? 0ms : 10s,
                 .lag_for = link_dropped ? 0ms : 500ms,
                 .lag_bps = slow,
                 .initial = 1'800'000,
                 .max = 4 * MBIT});
        sim.run(10s);
        const double before = double(sim.est.estimate());
        if (link_dropped) sim.set_capacity(slow);
        sim.run(2s);
        if (link_dropped)
            EXPECT_LE(double(sim.est.estimate()), slow);
        else
            EXPECT_GE(double(sim.est.estimate()), 0.95 * before);
    }
}

} // namespace
