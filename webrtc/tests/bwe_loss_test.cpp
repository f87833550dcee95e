// The loss-based part over receiver reports (webrtc/bwe_loss.h): the climb, the hold and the
// cut, the capacity the cuts leave and the climb near and past it, reports on packets that left
// before a cut, and a start that overran the link.
#include "webrtc/bwe_loss.h"

#include <cmath>

#include <gtest/gtest.h>

#include "webrtc/bwe.h"

#include "webrtc/tests/bwe_sim.h"

namespace {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using bwe::Instant;
using bwe::sim::MBIT;
using bwe::sim::Reports;
using bwe::sim::Sim;

TEST(Bwe, LossBacksOffHoldsOrLetsRise) {
    struct Case {
        double loss;
        std::uint64_t at_least, at_most; // the estimate after 10 s, from 2 Mbit/s
    };
    const Case cases[] = {
        {0.0, 3 * MBIT, 5 * MBIT},  // no loss: rises
        {0.05, 2 * MBIT, 2 * MBIT}, // between 2 % and 10 %: holds
        {0.10, 300'000, 1'800'000}, // 10 %: backs off
        {0.25, 300'000, 1'000'000}, // heavy: backs off further
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loss);
        Sim sim({.loss = c.loss, .initial = 2 * MBIT});
        sim.run(10s);
        EXPECT_GE(sim.est.estimate(), c.at_least);
        EXPECT_LE(sim.est.estimate(), c.at_most);
    }
}

TEST(Bwe, WithoutTransportFeedbackAClimbBackAfterCongestion) {
    // The receiver reports of an aiortc peer behind a 2 Mbit/s relay, one a second: the relay
    // drops while the start overshoots, then the link is clean, but the peer's starved CPU
    // answers a sender report late now and then (the 130 ms and 352 ms round trips). Late
    // reports alone are no queue: the estimate never falls after the episode. What got through
    // in the episode is the capacity the estimate holds near: it climbs on each quiet report
    // and holds on a late one, and stays below the link.
    struct Report {
        std::chrono::milliseconds rtt;
        std::uint8_t lost; // in 1/256
    };
    const Report episode[] = {{71ms, 46}, {248ms, 116}, {10ms, 24}};
    const Report clean[] = {{130ms, 0}, {11ms, 0}, {5ms, 0},  {20ms, 0}, {352ms, 0},
                            {15ms, 0},  {10ms, 0}, {12ms, 0}, {9ms, 0},  {11ms, 0}};
    bwe::Estimator est(3500'000, 300'000, 5 * MBIT);
    Instant t{};
    auto report = [&](const Report& r) {
        t += 1s;
        est.on_rtt(r.rtt, t);
        est.on_loss_report(r.lost, t);
        return est.estimate();
    };
    for (const auto& r : episode)
        report(r);
    const auto after_episode = est.estimate();
    EXPECT_LT(after_episode, 3 * MBIT); // the overshoot was cut
    auto last = after_episode;
    for (const auto& r : clean) {
        SCOPED_TRACE(r.rtt.count());
        const auto now = report(r);
        if (r.rtt > 100ms)
            EXPECT_EQ(now, last);
        else
            EXPECT_GT(now, last);
        last = now;
    }
    EXPECT_LT(last, 2200'000u);

    // And the peer's own estimate still caps it, up to when it rises again; meanwhile this part
    // grows from what is sent, so the estimate climbs from there instead of leaping.
    est.on_remb(1'200'000, t);
    EXPECT_EQ(est.estimate(), 1'200'000u);
    report({10ms, 0});
    EXPECT_EQ(est.estimate(), 1'200'000u);
    est.on_remb(3 * MBIT, t);
    EXPECT_GT(est.estimate(), 1'200'000u);
    EXPECT_LE(est.estimate(), 1'200'000 * 1.08); // one second's growth
}

TEST(Bwe, WithoutTransportFeedbackTheClimbStopsAtTheCapacity) {
    // Receiver reports alone, one a second, on a path whose least round trip is 10 ms. A cut
    // leaves a capacity (what got through of what was sent): back near it the estimate climbs by
    // about a packet per round trip and margin (9600 bit / 0.11 s) up to it, past it by a packet
    // a second while the path stays quiet. A queue forming holds it; loss at the capacity says
    // what gets through, and the estimate goes there.
    constexpr double NEAR_STEP = 9600 / 0.11, PROBE_STEP = 9600;
    struct Step {
        std::chrono::milliseconds rtt;
        std::uint8_t lost;
        double change; // of the estimate, bit/s; NAN: to the capacity that loss leaves
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"after a queue, to the capacity and past it",
         {{150ms, 0, 0},                // high once: held
          {200ms, 0, -0.15 * 2 * MBIT}, // still growing: cut to 85 %, capacity 95 %
          {10ms, 0, NEAR_STEP},
          {10ms, 0, NEAR_STEP},
          {10ms, 0, 0.95 * 2 * MBIT - 1.7 * MBIT - 2 * NEAR_STEP}, // up to the capacity
          {10ms, 0, PROBE_STEP},
          {10ms, 0, PROBE_STEP},
          {40ms, 0, 0}, // a queue forming: held
          {10ms, 0, PROBE_STEP}}},
        {"after loss, past the capacity until loss again",
         {{10ms, 30, -30 / 512.0 * 2 * MBIT}, // 11.7 %: cut to 94 %, capacity 88 %
          {10ms, 0, PROBE_STEP},
          {10ms, 0, PROBE_STEP},
          {10ms, 2, NAN}, // 0.8 % past the capacity: what got through
          {10ms, 0, PROBE_STEP}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bwe::Estimator est(2 * MBIT, 300'000, 5 * MBIT);
        Instant t{};
        est.on_rtt(10ms, t);
        est.on_loss_report(0, t);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& s = c.steps[i];
            const double before = double(est.estimate());
            t += 1s;
            est.on_rtt(s.rtt, t);
            est.on_loss_report(s.lost, t);
            const double after = double(est.estimate());
            if (std::isnan(s.change))
                EXPECT_NEAR(after, std::floor(before * (1 - s.lost / 256.0)), 1);
            else
                EXPECT_NEAR(after - before, s.change, 2);
        }
    }
}

TEST(Bwe, WithoutTransportFeedbackHoldsNearTheLink) {
    // The interop relay: 2 Mbit/s with a quarter second of queue; the sender puts 0.9 of the
    // estimate into frames, plus packet overhead, and starts well above the link. Once the
    // start's overshoot is over, the estimate holds near the link: no loss bursts, never far
    // past it.
    Sim sim({.capacity_bps = 2e6,
             .max_queue = 256ms,
             .send_share = 0.93,
             .transport_feedback = false,
             .initial = 3500'000,
             .max = 5 * MBIT});
    sim.run(5s);
    sim.reset_drops();
    std::uint64_t peak = 0;
    sim.run(40s, [&](Sim& s) { peak = std::max(peak, s.est.estimate()); });
    EXPECT_LT(sim.drop_rate(), 0.003);
    EXPECT_LE(peak, 2.2e6);
    EXPECT_GT(sim.mean_since(25), 0.9 * 2e6 / 0.93);
}

TEST(Bwe, WithoutTransportFeedbackTheFirstClimbStopsWhereTheLinkFills) {
    // With no capacity known, a queue forming (a round trip 50 ms above its least) holds the
    // climb. With loss, or with no more getting through than by the report before, the climb
    // has filled the link: the estimate goes back to what got through, which is the capacity.
    struct Case {
        const char* name;
        std::chrono::milliseconds sent_by; // of the third report's packets, after the start
        std::uint8_t lost;
        bool full;
    };
    const Case cases[] = {
        {"more got through", 2990ms, 0, false},
        {"less got through", 2500ms, 0, true},
        {"loss", 2990ms, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reports r(4 * MBIT);
        const Instant t0 = r.start;
        r.send_until(t0 + 1s);
        r.report(t0 + 1s, t0 + 990ms, 0);
        r.send_until(t0 + 2s);
        const auto climbed = r.report(t0 + 2s, t0 + 1990ms, 0);
        ASSERT_GT(climbed, 4 * MBIT);
        const double before = double(r.est.delivered_bps().value_or(0));
        r.send_until(t0 + 3s);
        const auto after = r.report(t0 + 3s, t0 + c.sent_by, c.lost, 60ms);
        const double delivered = double(r.est.delivered_bps().value_or(0));
        if (c.full) {
            if (c.lost == 0) {
                EXPECT_LE(delivered, before);
            }
            EXPECT_EQ(double(after), std::floor(delivered));
        } else {
            EXPECT_GT(delivered, before);
            EXPECT_EQ(after, climbed);
        }
    }
}

TEST(Bwe, WithoutTransportFeedbackALossReportIsReadOnTheRateItsPacketsLeftAt) {
    // A loss burst: the report on it cuts the estimate to below what got through, which is
    // the link's capacity. A report whose packets mostly left before that cut tells of the rate
    // that was cut: it is no second cut and no capacity, however much it lost. One whose packets
    // mostly left after the cut is read on the new rate: the estimate is cut again (by half the
    // loss, and to below what got through).
    struct Case {
        const char* name;
        std::chrono::milliseconds sent_by; // of the third report's packets, after the start
        std::uint8_t lost;
        bool cut;
    };
    const Case cases[] = {
        {"its packets left before the cut", 2100ms, 128, false},
        {"its packets left after the cut", 2900ms, 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reports r(4 * MBIT);
        const Instant t0 = r.start;
        r.send_until(t0 + 1s);
        r.report(t0 + 1s, t0 + 990ms, 0); // the first report names no packets before its own
        r.send_until(t0 + 2s);
        // Half of what left from 0.99 s to 1.6 s got through, over the second between reports.
        const double delivered = r.bits_sent(t0 + 990ms, t0 + 1600ms) * (1 - 128 / 256.0);
        const auto cut = r.report(t0 + 2s, t0 + 1600ms, 128, 200ms);
        EXPECT_NEAR(double(r.est.delivered_bps().value_or(0)), delivered, 1);
        EXPECT_NEAR(double(cut), 0.85 * delivered, 1);

        r.send_until(t0 + 3s);
        const auto after = r.report(t0 + 3s, t0 + c.sent_by, c.lost, 200ms);
        if (!c.cut) {
            EXPECT_EQ(after, cut);
            // Nor did it leave its own, lower, capacity: quiet reports climb past the first
            // one's (padded, once 10 s have passed since the loss), by no more than a tenth of
            // it.
            std::uint64_t last = after;
            for (int s = 4; s < 16; ++s) {
                r.send_until(t0 + std::chrono::seconds(s));
                last =
                    r.report(t0 + std::chrono::seconds(s), t0 + std::chrono::seconds(s) - 10ms, 0);
            }
            EXPECT_GT(double(last), std::floor(delivered));
            EXPECT_LE(double(last), 1.1 * std::floor(delivered));
        } else {
            // What got through is measured over the last reports, a second and a half or more:
            // here the two seconds of these two.
            const double now_delivered =
                (delivered + r.bits_sent(t0 + 1600ms, t0 + c.sent_by) * (1 - c.lost / 256.0)) / 2;
            EXPECT_NEAR(double(after),
                        std::min(double(cut) * (1 - 0.5 * c.lost / 256), 0.85 * now_delivered), 1);
        }
    }
}

TEST(Bwe, WithoutTransportFeedbackAQueueThatDrainsMeasuresALinkThatDropped) {
    // A loss burst cuts the estimate and sets the capacity at what got through, and the peer's
    // REMB holds the estimate at half of that. The next report has the round trip falling from
    // high (a queue draining) with less getting through: the link dropped. Once the REMB lets
    // go, quiet reports climb back to that, not to the capacity of the cut.
    Reports r(4 * MBIT);
    const Instant t0 = r.start;
    r.send_until(t0 + 1s);
    r.report(t0 + 1s, t0 + 990ms, 0);
    r.send_until(t0 + 2s);
    r.report(t0 + 2s, t0 + 1990ms, 64, 200ms);
    const double at_cut = double(*r.est.delivered_bps());
    r.est.on_remb(std::uint64_t(at_cut / 2), t0 + 2s);
    r.send_until(t0 + 3s);
    r.report(t0 + 3s, t0 + 2200ms, 0, 150ms);
    const double draining = double(*r.est.delivered_bps());
    ASSERT_LT(draining, 0.75 * at_cut);
    r.est.on_remb(10 * MBIT, t0 + 3s);
    std::uint64_t last = 0;
    for (int s = 4; s <= 11; ++s) {
        const Instant at = t0 + std::chrono::seconds(s);
        r.send_until(at);
        last = r.report(at, at - 10ms, 0);
    }
    EXPECT_EQ(double(last), std::floor(draining));
}

TEST(Bwe, WithoutTransportFeedbackAProbeIsBoundedByWhatGotThrough) {
    // With no capacity known yet, quiet reports multiply the estimate by 1.08 a second, but
    // never past 1.09 times what got through: a sender that uses a small share of the estimate
    // (the padding fills it after the first report) learns nothing of the path, and the climb
    // that finds the link passes it by a tenth at most.
    for (const double share : {0.3, 0.8, 0.93, 1.0}) {
        SCOPED_TRACE(share);
        Reports r(2 * MBIT);
        const Instant t0 = r.start;
        r.send_until(t0 + 1s, share);
        r.report(t0 + 1s, t0 + 990ms, 0);
        for (int s = 2; s <= 5; ++s) {
            const Instant at = t0 + std::chrono::seconds(s);
            r.send_until(at, share);
            const double before = double(r.est.estimate());
            const double now = double(r.report(at, at - 10ms, 0));
            const double delivered = double(r.est.delivered_bps().value_or(0));
            EXPECT_NEAR(now, std::max(before, std::min(1.08 * before, 1.09 * delivered)), 2);
        }
        // A report that names no packet after the last report's cannot be placed: nothing grows
        // on it.
        const Instant at = t0 + 6s;
        r.send_until(at, share);
        const auto before = r.est.estimate();
        EXPECT_EQ(r.report(at, t0 + 4990ms, 0), before);
    }
}

TEST(Bwe, WithoutTransportFeedbackTheFirstReportFindsALinkBelowTheStart) {
    // The stream starts at 4 Mbit/s into the interop relay's link. Below that rate, the first
    // receiver report (at 1 s) shows the path carrying much less than left, before any loss
    // shows (the queue fills first): the estimate goes at once under what got through, and no
    // packet is dropped after it, neither by the start's queue nor by a second cut's echo. The
    // reports on the start's loss that come later are no second cut: the estimate stays above
    // 60 % of the link. Above the start's rate, the first report changes nothing.
    for (const double link : {800e3, 1500e3, 2500e3, 6000e3}) {
        SCOPED_TRACE(link);
        Sim sim({.capacity_bps = link,
                 .queue_bytes = 64000,
                 .send_share = 0.93,
                 .transport_feedback = false,
                 .initial = 4 * MBIT,
                 .max = 20 * MBIT});
        std::optional<double> first;
        double low = 1e18;
        sim.run(1001ms, [&](Sim& s) { first = double(s.est.estimate()); });
        ASSERT_TRUE(first.has_value());
        sim.reset_drops();
        sim.run(8s, [&](Sim& s) { low = std::min(low, double(s.est.estimate())); });
        if (link < 4e6) {
            EXPECT_LE(*first, 0.85 * link);
            EXPECT_EQ(sim.drop_rate(), 0);
            EXPECT_GE(low, 0.6 * link);
        } else {
            EXPECT_GE(*first, 4e6);
        }
    }
}

TEST(Bwe, WithoutTransportFeedbackAStartThatOverranTheLinkDrainsItsQueue) {
    // The stream starts at 3.5 Mbit/s on a link far below that. The first report comes 1.8 s
    // in, on the packets that left in the first 1.2 s (the rest wait in the link's full queue),
    // three quarters of them lost. Every round trip through that queue is as long as it: the
    // cut leaves it room to drain within three seconds, whether the report's round trip shows
    // it or the newest packet's age alone does. The report on the packets sent after the cut
    // reads what got through lower than the start's report (whose loss fraction, of a rate
    // several times the link's, reads it high where it is a few points low), and the capacity
    // follows it: the quiet climb after it stays within a tenth of it.
    for (const auto rtt : {600ms, 10ms}) {
        SCOPED_TRACE(rtt.count());
        Reports r(3'500'000);
        const Instant t0 = r.start;
        r.send_until(t0 + 1800ms);
        const double first = r.bits_sent(t0, t0 + 1200ms) * (1 - 192 / 256.0) / 1.8;
        const auto cut = r.report(t0 + 1800ms, t0 + 1200ms, 192, rtt);
        EXPECT_NEAR(double(cut), (1 - 0.6 / 3) * first, 0.01 * first);

        r.send_until(t0 + 2800ms); // on packets that left before the cut: no word on the link
        EXPECT_EQ(r.report(t0 + 2800ms, t0 + 2000ms, 160, 400ms), cut);
        r.send_until(t0 + 3800ms);
        r.report(t0 + 3800ms, t0 + 3000ms, 0, 100ms);
        const double after = r.bits_sent(t0 + 2000ms, t0 + 3000ms) / 1.0;
        ASSERT_LT(after, first);
        for (auto t = t0 + 4800ms; t < t0 + 7s; t += 1s) {
            r.send_until(t);
            EXPECT_LE(double(r.report(t, t - 10ms, 0, 10ms)), 1.1 * after);
        }
    }
}

TEST(Bwe, WithTransportFeedbackTheStartUpOverrunIsAnsweredOnce) {
    // The stream starts far above the link, and the encoder keeps to its rate for half a second
    // after the estimate falls: the link drops much of what arrives, and the receiver reports
    // that tell of it come after the delay trend's cut. That cut answered the overrun: the
    // estimate stays near the link and climbs back to it within a few seconds.
    Sim sim({.capacity_bps = 2e6,
             .queue_bytes = 64000,
             .send_share = 0.93,
             .reports_name_packets = true,
             .sender_lag = 500ms,
             .initial = 3'500'000,
             .max = 5 * MBIT});
    const double link = 2e6;
    double low = 1e18;
    sim.run(3s);
    sim.reset_drops();
    sim.run(8s, [&](Sim& s) { low = std::min(low, double(s.est.estimate())); });
    // It never fell under three quarters of the link after the overrun, and then came within a
    // tenth of it, not past it.
    EXPECT_GE(low, 0.75 * link);
    EXPECT_GE(double(sim.est.estimate()), 0.9 * link);
    EXPECT_LE(double(sim.est.estimate()), 1.1 * link);
    EXPECT_LT(sim.drop_rate(), 0.005);
}

TEST(Bwe, LossUnderTwoPerCentClimbsAndFromTenPerCentCuts) {
    // Reports count loss in 1/256: under 6 (2.3 %) the estimate climbs, from 25 (9.8 %, as a peer
    // rounds 10 % down) it is cut, and between them it holds; so it does for a round trip seen
    // high once or a queue that drains, where one that builds or stands is cut. A start that
    // overran the link, or loss with a queue, is cut whatever the fraction.
    using bwe::Queue;
    using bwe::Response;
    struct Case {
        std::uint8_t lost;
        Queue queue;
        bool overran, congested;
        Response response;
    };
    const Case cases[] = {
        {0, Queue::None, false, false, Response::Climb},
        {5, Queue::None, false, false, Response::Climb},
        {6, Queue::None, false, false, Response::Hold},
        {24, Queue::None, false, false, Response::Hold},
        {25, Queue::None, false, false, Response::Cut},
        {255, Queue::None, false, false, Response::Cut},
        {0, Queue::Suspected, false, false, Response::Hold},
        {0, Queue::Draining, false, false, Response::Hold},
        {0, Queue::Building, false, false, Response::Cut},
        {0, Queue::None, true, true, Response::Cut},
        {6, Queue::Suspected, false, true, Response::Cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.lost) << " lost, queue " << int(c.queue));
        EXPECT_EQ(bwe::respond(c.lost, c.queue, c.overran, c.congested), c.response);
    }
}

TEST(Bwe, AReportOnPacketsThatLeftBeforeTheCutCutsOnlyForLossTheyCannotAccountFor) {
    // The share (by bytes) of a report's packets that left before the last cut: media bytes 1000
    // to 3000, and a cut made when so many had been sent.
    bwe::Coverage covered{.total_before = 1000, .total_to = 3000};
    EXPECT_EQ(bwe::left_before_cut(covered, std::nullopt), 0.0) << "no cut";
    EXPECT_EQ(bwe::left_before_cut(covered, 1000), 0.0);
    EXPECT_EQ(bwe::left_before_cut(covered, 2500), 0.75);
    EXPECT_EQ(bwe::left_before_cut(covered, 4000), 1.0);
    EXPECT_EQ(bwe::left_before_cut(std::nullopt, 2500), 0.0) << "packets not known";
    // Most of them left before it, with no more loss than they account for: the report tells of
    // the rate that was cut. After a start that overran the link, any of them do. Transport-wide
    // feedback reads no report so.
    struct Case {
        const char* name;
        double left;
        bool start_capacity;
        double loss;
        bool feedback;
        bool told;
    };
    const Case cases[] = {
        {"most left before, as much lost", 0.6, false, 0.6, false, true},
        {"most left before, more lost", 0.6, false, 0.7, false, false},
        {"half left before", 0.5, false, 0.2, false, false},
        {"after the start's cut, a few left before", 0.1, true, 0.05, false, true},
        {"after the start's cut, none left before", 0.0, true, 0.0, false, false},
        {"with transport-wide feedback", 0.9, false, 0.1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bwe::told_of_the_cut(c.feedback, c.left, c.start_capacity, c.loss), c.told);
    }
}

TEST(Bwe, AStartThatOverranTheLinkIsCutSoThatItsQueueDrainsInThreeSeconds) {
    // The link's queue holds at most the path's delay (the larger of the round trip and the age
    // of the newest packet the report covers) of what got through: the cut leaves it room to
    // drain within 3 s, but goes no lower than half of what got through. A cut already lower
    // stays.
    struct Case {
        std::chrono::milliseconds rtt, newest_age;
        double cut, want; // of what got through
    };
    for (const auto c : {Case{600ms, 100ms, 0.85, 0.8}, Case{10ms, 900ms, 0.85, 0.7},
                         Case{2000ms, 100ms, 0.85, 0.5}, Case{600ms, 100ms, 0.6, 0.6}}) {
        SCOPED_TRACE(testing::Message()
                     << c.rtt.count() << " ms, " << c.newest_age.count() << " ms");
        EXPECT_NEAR(bwe::start_drain_cut(c.cut * MBIT, c.rtt, c.newest_age, MBIT), c.want * MBIT,
                    1);
    }
}

TEST(Bwe, WithTransportFeedbackALossCutDrainsTheQueueThatStands) {
    // A cut for loss goes to a share of what got through: 0.85 where no queue stands (as the
    // delay trend's cut does), less where one does, so that it drains within a second, but no
    // lower than half; never above the estimate.
    struct Case {
        const char* what;
        double estimate;
        std::chrono::milliseconds queue;
        double want; // of what got through
    };
    const Case cases[] = {
        {"no queue", 2.0, 0ms, 0.85},
        {"a short queue", 2.0, 100ms, 0.85},
        {"a quarter of a second", 2.0, 250ms, 0.75},
        {"a second", 2.0, 1000ms, 0.5},
        {"more than a second", 2.0, 3000ms, 0.5},
        {"the estimate below", 0.6, 250ms, 0.6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(bwe::feedback_cut(c.estimate * MBIT, MBIT, c.queue), c.want * MBIT, 1);
    }
}

} // namespace
