// The estimator as a whole (webrtc/bwe.h) on synthetic traces (webrtc/tests/bwe_sim.h): the
// peer's REMB, the bounds, and the link found at each rate and after it changes, with either kind
// of feedback.
#include "webrtc/bwe.h"

#include <random>

#include <gtest/gtest.h>

#include "webrtc/tests/bwe_sim.h"

namespace {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using bwe::Instant;
using bwe::sim::MBIT;
using bwe::sim::Sim;

TEST(Bwe, RembBelowTheEstimateCapsIt) {
    Sim sim({.initial = 3 * MBIT});
    sim.run(3s);
    const auto before = sim.est.estimate();
    sim.est.on_remb(800'000, sim.now());
    EXPECT_EQ(sim.est.estimate(), 800'000u);
    EXPECT_EQ(sim.est.take_change(), 800'000u);
    sim.run(5s);
    EXPECT_LE(sim.est.estimate(), 800'000u);
    // A REMB above the estimate takes nothing away, and nothing passes the upper bound.
    sim.est.on_remb(100 * MBIT, sim.now());
    sim.run(15s);
    EXPECT_GT(sim.est.estimate(), before);
    EXPECT_LE(sim.est.estimate(), 5 * MBIT);
    // Below the lower bound, the bound wins.
    sim.est.on_remb(1000, sim.now());
    EXPECT_EQ(sim.est.estimate(), 300'000u);
}

TEST(Bwe, BoundsAlwaysHold) {
    bwe::Estimator est(10 * MBIT, 300'000, 4 * MBIT);
    EXPECT_EQ(est.estimate(), 4 * MBIT); // the start is put within the bounds
    EXPECT_EQ(est.take_change(), 4 * MBIT);
    EXPECT_EQ(est.take_change(), std::nullopt);

    // Arbitrary feedback, loss and REMB, bounds moved in between.
    std::mt19937 rng(3);
    Instant t{};
    std::uint16_t seq = 0;
    for (int i = 0; i < 3000; ++i) {
        t += std::chrono::milliseconds(rng() % 40);
        switch (rng() % 6) {
        case 0:
        case 1:
            est.on_packet_sent(seq++, rng() % 1500, t);
            break;
        case 2: {
            rtcp::TransportFeedback fb;
            fb.reference_time_us = std::int64_t(rng() % 1000) * 64000 - 32 * 64000;
            for (int k = 0; k < 20; ++k)
                fb.packets.push_back({std::uint16_t(seq - rng() % 64), rng() % 4 != 0,
                                      std::int64_t(rng() % 2'000'000) - 500'000});
            est.on_transport_feedback(fb, t);
            break;
        }
        case 3:
            est.on_loss_report(std::uint8_t(rng()), t);
            break;
        case 4:
            est.on_remb(rng() % (20 * MBIT), t);
            break;
        case 5:
            if (rng() % 10 == 0) {
                const std::uint64_t lo = rng() % (2 * MBIT), hi = rng() % (8 * MBIT);
                est.set_bounds(lo, hi);
                EXPECT_EQ(est.max_bps(), std::max(lo, hi));
            }
            break;
        }
        ASSERT_GE(est.estimate(), est.min_bps());
        ASSERT_LE(est.estimate(), est.max_bps());
    }
    est.set_bounds(5 * MBIT, 6 * MBIT);
    EXPECT_GE(est.estimate(), 5 * MBIT);
    est.set_bounds(100'000, 200'000);
    EXPECT_LE(est.estimate(), 200'000u);
}

TEST(Bwe, TheEstimateFindsTheLinkAtEachRateAndAfterItChanges) {
    // The interop relay's link: 64000 bytes of queue, a rate that may drop or rise at 15 s;
    // the sender puts 0.93 of the estimate on the wire, asks for twice the fastest rate (at
    // least 3.5 Mbit/s) and starts at that but at most 4 Mbit/s. With either kind of feedback,
    // from second 5 on, leaving out the 10 s after a change of the rate: the link drops under
    // 0.5 % of the packets and the estimate never passes it by more than a tenth (the sender
    // fills the link at 1.075 times it); on a steady link the estimate never stays under 60 % of
    // it for more than 5 s. 30 s after a rise the estimate is at 60 % of the new link or more.
    // Transport-wide feedback tells what got through and when the link fills soon enough that
    // after a rise the estimate is under 60 % of the new link no more than 5 s past the first
    // 10.
    struct Case {
        double before, after; // kbit/s
    };
    const Case cases[] = {{800, 800},   {1500, 1500}, {4000, 4000}, {8000, 8000},
                          {4000, 1000}, {1000, 4000}, {4000, 8000}};
    for (const bool feedback : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(feedback ? "transport-wide feedback" : "receiver reports");
            SCOPED_TRACE(c.after);
            SCOPED_TRACE(c.before);
            const double offer = std::max(3500.0, 2 * std::max(c.before, c.after)) * 1000;
            Sim sim({.capacity_bps = c.before * 1000,
                     .queue_bytes = 64000,
                     .send_share = 0.93,
                     .transport_feedback = feedback,
                     .initial = std::uint64_t(std::min(offer, 4e6)),
                     .max = std::uint64_t(std::max(offer, 5e6))});
            double link = c.before * 1000;
            double peak = 0, low_for = 0, low_since = -1;
            const auto judge = [&](Sim& s) {
                const double t = s.seconds(), e = double(s.est.estimate());
                peak = std::max(peak, e / link);
                if (e >= 0.6 * link)
                    low_since = -1;
                else if (low_since < 0)
                    low_since = t;
                else
                    low_for = std::max(low_for, t - low_since);
            };
            sim.run(5s);
            sim.reset_drops();
            sim.run(10s, judge);
            sim.set_capacity(c.after * 1000);
            if (c.before != c.after) {
                link = c.after * 1000;
                const double drops = sim.drop_rate();
                sim.run(10s);
                sim.reset_drops();
                EXPECT_LT(drops, 0.005);
            }
            sim.run(20s, judge);
            EXPECT_LT(sim.drop_rate(), 0.005);
            EXPECT_LE(peak, 1.1);
            if (c.before == c.after) {
                EXPECT_LE(low_for, 5);
            }
            if (c.after > c.before) {
                EXPECT_GE(double(sim.est.estimate()), 0.6 * link);
            }
            if (feedback) {
                EXPECT_LE(low_for, 5);
            }
        }
    }
}

TEST(Bwe, WithTransportFeedbackTheQueueOfALinkThatFellDrainsSoon) {
    // The link falls from 8000 to 500 kbit/s: its 64 KB queue holds a second of the new rate
    // once the delay trend has cut for the fall, and the loss that the reports then count cuts
    // below what got through by what the queue holds, so that it drains within about two
    // seconds of that (at 0.85 of what got through it drained in five). Then the estimate holds
    // the link without dropping.
    Sim sim({.capacity_bps = 8e6,
             .queue_bytes = 64000,
             .send_share = 0.93,
             .reports_name_packets = true,
             .initial = 4'000'000,
             .max = 16'000'000});
    sim.run(15s);
    sim.set_capacity(500e3);
    // (The trend needs the fall's queue to reach the peer: a second at the new rate.)
    double queued_until = 0;
    bool queue_seen = false;
    for (int i = 0; i < 1000; ++i) {
        sim.run(10ms);
        if (sim.queue_delay() >= 100ms) queued_until = sim.seconds() - 15;
        queue_seen = queue_seen || sim.est.queue_delay() > 800ms;
    }
    EXPECT_TRUE(queue_seen) << "the one-way delay never showed the queue";
    EXPECT_LT(queued_until, 3.5);
    sim.reset_drops();
    double low = 1e18, high = 0;
    sim.run(20s, [&](Sim& s) {
        low = std::min(low, double(s.est.estimate()));
        high = std::max(high, double(s.est.estimate()));
    });
    EXPECT_EQ(sim.drop_rate(), 0);
    EXPECT_GE(low, 0.6 * 500e3);
    EXPECT_LE(high, 1.1 * 500e3);
}

TEST(Bwe, WithoutTransportFeedbackTheSearchMultipliesWhereNoCapacityIsKnown) {
    // Receiver reports only, 0.5 to 1.5 s apart, on a path far faster than the stream: nothing
    // tells of a link, and the padded search grows by about 8 % a report, what the wire may pass
    // what got through by, whatever the frames' size. From 4000 kbit/s the estimate reaches
    // 7200, 0.9 of the stream's 8000, within 14 s. (With the excess held to what a 64 KB queue
    // holds beside the frames, 16 KB a report at these rates, and over a second after each
    // report, it took 22 to 24 s.)
    for (const unsigned seed : {7u, 8u, 9u}) {
        SCOPED_TRACE(seed);
        Sim sim({.send_share = 0.93,
                 .transport_feedback = false,
                 .initial = 4'000'000,
                 .max = 8'000'000,
                 .seed = seed});
        double reached = -1;
        sim.run(30s, [&](Sim& s) {
            if (reached < 0 && s.est.estimate() >= 7'200'000) reached = s.seconds();
        });
        EXPECT_GE(reached, 0);
        EXPECT_LE(reached, 14);
        EXPECT_EQ(sim.drop_rate(), 0);
    }
}

} // namespace
