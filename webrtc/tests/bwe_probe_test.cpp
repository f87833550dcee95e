// The probe past the capacity (webrtc/bwe_probe.h): the stand that raises the capacity or lets
// it go, and the search for a link that grew, with either kind of feedback.
#include "webrtc/bwe.h"

#include <gtest/gtest.h>

#include "webrtc/tests/bwe_sim.h"

namespace {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using bwe::Instant;
using bwe::sim::MBIT;
using bwe::sim::Reports;
using bwe::sim::Sim;

TEST(Bwe, WithoutTransportFeedbackTheClimbPastTheCapacityGrowsAgain) {
    // After a cut, quiet reports (no loss, the round trip at its least) climb a packet per
    // response time (9600 bit / (0.01 s + 0.1 s) a second) up to the capacity and past it, to a
    // tenth above it, where the estimate stands. Past the capacity the sender pads up to the
    // estimate, and the climb goes on only while it does, which it does not for 10 s after the
    // loss that made the cut. A padded probe that the path carries quietly for 2 s (from the
    // report that took the estimate there) says the link grew, and the search multiplies again
    // (8 % a second). A queue at the probe (a round trip 30 ms above its least, in two reports
    // in a row) keeps the capacity. (The sender puts all of the estimate on the wire: what got
    // through does not bound the probe.)
    constexpr double STEP = 9600 / 0.11;
    for (const bool queue : {false, true}) {
        SCOPED_TRACE(queue ? "a queue forms at the probe" : "quiet");
        Reports r(4 * MBIT);
        const Instant t0 = r.start;
        r.send_until(t0 + 1s, 1.0);
        r.report(t0 + 1s, t0 + 990ms, 0);
        r.send_until(t0 + 2s, 1.0);
        double capacity = std::floor(r.bits_sent(t0 + 990ms, t0 + 1900ms) * (1 - 64 / 256.0));
        const auto cut = r.report(t0 + 2s, t0 + 1900ms, 64, 200ms);
        ASSERT_NEAR(double(cut), 0.85 * capacity, 1);

        double last = double(cut);
        std::optional<int> stand; // the report from which the estimate stood at the probe
        int padded_for = 0;       // seconds of the stand with padding
        int carried = 0, carried_padded = 0;
        bool multiplied = false, expect_padding = false;
        // (Within the 10 s the least round trip is remembered, so the queue stays a queue.)
        for (int s = 3; s <= (queue ? 17 : 40) && !multiplied; ++s) {
            SCOPED_TRACE(s);
            const Instant at = t0 + std::chrono::seconds(s);
            const bool padding = r.est.padding_wanted(); // over the second to this report
            EXPECT_EQ(padding, expect_padding);
            r.send_until(at, 1.0);
            const bool at_probe = last >= 1.1 * capacity - 2;
            if (at_probe && !stand) {
                stand = s;
                padded_for = padding ? 1 : 0;
            } else if (stand && padding) {
                ++padded_for;
            }
            const double now = double(r.report(at, at - 10ms, 0, queue && at_probe ? 40ms : 10ms));
            const bool stood = at_probe && !queue && (padded_for >= 2 || s - *stand >= 5);
            if (stood) {
                stand.reset();
                ++carried;
            }
            if (stood && padded_for >= 2) {
                EXPECT_NEAR(now, last * 1.08, 2);
                multiplied = true;
                ++carried_padded;
            } else if (stood) {
                capacity = std::floor(capacity * 1.1);
                EXPECT_NEAR(now, std::min(last + STEP, 1.1 * capacity), 2);
            } else if (at_probe) {
                EXPECT_EQ(now, last);
            } else if (padding || last < capacity) {
                // Up to the capacity, then past it while padded.
                EXPECT_NEAR(now, std::min(last + STEP, (last < capacity ? 1 : 1.1) * capacity), 2);
            } else {
                EXPECT_EQ(now, last);
            }
            expect_padding = !(queue && at_probe) && s >= 12 && now >= capacity - 1;
            last = now;
        }
        EXPECT_EQ(multiplied, !queue);
        EXPECT_EQ(carried, queue ? 0 : 1);
        EXPECT_EQ(carried_padded, carried);
    }
}

TEST(Bwe, WithoutTransportFeedbackAReportThatCannotBePlacedLeavesTheProbeWhereItStands) {
    // After a cut, quiet reports climb back and past the capacity to the probe, where the
    // estimate stands. A report that names no packet after the last report's (nothing arrived
    // in between) cannot be placed: it carries no probe and raises no capacity, and the estimate
    // stands where it stood.
    Reports r(4 * MBIT);
    const Instant t0 = r.start;
    r.send_until(t0 + 1s);
    r.report(t0 + 1s, t0 + 990ms, 0);
    r.send_until(t0 + 2s);
    r.report(t0 + 2s, t0 + 1900ms, 64, 200ms);
    std::uint64_t last = 0;
    int s = 3;
    // (Out as soon as it stands: a padded probe stands for 2 s.)
    for (int same = 0; same < 1 && s < 30; ++s) {
        const Instant at = t0 + std::chrono::seconds(s);
        r.send_until(at);
        const auto now = r.report(at, at - 10ms, 0);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    ASSERT_LT(s, 30) << "the estimate never stood at the probe";
    Instant at = t0 + std::chrono::seconds(s);
    r.send_until(at);
    const Instant sent_by = at - std::chrono::seconds(1) - 10ms; // as the report before
    EXPECT_EQ(r.report(at, sent_by, 0), last);
    EXPECT_EQ(r.est.delivered_bps(), std::nullopt);
    at += 500ms;
    r.send_until(at);
    EXPECT_EQ(r.report(at, at - 10ms, 0), last);
}

TEST(Bwe, WithoutTransportFeedbackALinkThatRoseIsFoundAfterThePeerHeldItsRemb) {
    // A peer whose own rate control holds its REMB near the old link for 12 s after the link
    // rose from 1000 to 4000 kbit/s (as aiortc's does after an over-use of its own) leaves the
    // search 18 s of the 30 after the rise: there it reaches 60 % of the new link, without
    // passing the link by more than a tenth or dropping 0.5 % of the packets. (The padding runs
    // ahead of the estimate in the search; held to the estimate, with 16 KB of excess a report
    // at most, the search grew 5 % a report and reached 2190 kbit/s.)
    Sim sim({.capacity_bps = 1e6,
             .queue_bytes = 64000,
             .send_share = 0.93,
             .transport_feedback = false,
             .initial = 2'000'000,
             .max = 8'000'000});
    sim.run(15s);
    sim.set_capacity(4e6);
    sim.reset_drops();
    sim.est.on_remb(1'050'000, sim.now());
    double peak = 0;
    const auto judge = [&](Sim& s) { peak = std::max(peak, double(s.est.estimate())); };
    sim.run(12s, judge);
    sim.est.on_remb(100 * MBIT, sim.now());
    sim.run(18s, judge);
    EXPECT_GE(double(sim.est.estimate()), 0.6 * 4e6);
    EXPECT_LE(peak, 1.1 * 4e6);
    EXPECT_LT(sim.drop_rate(), 0.005);
}

TEST(Bwe, WithTransportFeedbackALinkThatGrewIsSearchedForPadded) {
    // Once a stand past the capacity gets more through than it, the climb pads the frames up to
    // the estimate (so that what got through, which bounds the climb, keeps up with it) and
    // multiplies faster than near a known capacity. From a 1000 kbit/s link that rose to 4000,
    // a sender that fills 0.93 of the estimate climbing at 8 % a second reaches 60 % of the
    // new link 14 s after the rise; the search, in 10 s or less, without overrunning the link's
    // queue, and it stops padding where it meets the link.
    Sim sim({.capacity_bps = 1e6,
             .queue_bytes = 64000,
             .send_share = 0.93,
             .initial = 4'000'000,
             .max = 8'000'000});
    sim.run(15s);
    sim.reset_drops();
    sim.set_capacity(4e6);
    double reach = -1;
    bool padded = false;
    sim.run(10s, [&](Sim& s) {
        padded = padded || s.est.padding_wanted();
        if (reach < 0 && double(s.est.estimate()) >= 0.6 * 4e6) reach = s.seconds() - 15;
    });
    EXPECT_TRUE(padded);
    EXPECT_GE(reach, 0);
    EXPECT_LT(sim.drop_rate(), 0.005);
    int padded_at_link = 0;
    sim.run(20s, [&](Sim& s) {
        if (double(s.est.estimate()) >= 0.95 * 4e6 && s.est.padding_wanted()) ++padded_at_link;
    });
    EXPECT_LE(padded_at_link, 2);
    EXPECT_LT(sim.drop_rate(), 0.005);
}

} // namespace
