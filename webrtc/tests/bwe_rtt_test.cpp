// The round trip without transport-wide feedback (webrtc/bwe_rtt.h), as the estimator answers
// it: a queue it shows, and what it varies by on a path without one.
#include "webrtc/bwe.h"

#include <gtest/gtest.h>

#include "webrtc/tests/bwe_sim.h"

namespace {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using bwe::Instant;
using bwe::sim::MBIT;
using bwe::sim::Reports;

TEST(Bwe, WithoutTransportFeedbackTheRoundTripShowsTheQueue) {
    // A peer that sends only receiver reports: a round trip growing well above its minimum
    // backs off, a falling one holds, a low one lets the estimate grow again.
    bwe::Estimator est(2 * MBIT, 300'000, 5 * MBIT);
    Instant t{};
    auto report = [&](std::chrono::milliseconds rtt) {
        t += 1s;
        est.on_rtt(rtt, t);
        est.on_loss_report(0, t);
        return est.estimate();
    };
    EXPECT_GT(report(20ms), 0u);
    const auto grown = report(20ms);
    EXPECT_GT(grown, 2 * MBIT);
    EXPECT_EQ(report(150ms), grown); // high once: held, a queue stays up from report to report
    const auto cut = report(200ms);
    EXPECT_LT(cut, grown);
    EXPECT_LT(report(300ms), cut); // still growing: cut again
    const auto held = est.estimate();
    EXPECT_EQ(report(250ms), held); // draining: hold
    // Standing: the queue does not fall from one report to the next (two reports may carry the
    // same sender report's round trip), the link is full: cut, as for a growing one.
    const auto standing = report(240ms);
    EXPECT_LT(standing, held);
    EXPECT_GT(report(25ms), standing); // drained: grow

    // With transport-wide feedback the delay-based part is in charge; the round trip is ignored.
    bwe::Estimator twcc(2 * MBIT, 300'000, 5 * MBIT);
    rtcp::TransportFeedback fb;
    twcc.on_transport_feedback(fb, t);
    twcc.on_rtt(20ms, t);
    twcc.on_rtt(400ms, t + 1s);
    twcc.on_loss_report(0, t + 1s);
    EXPECT_EQ(twcc.estimate(), 2 * MBIT);
}

TEST(Bwe, WithoutTransportFeedbackARoundTripThatVariesIsNoQueue) {
    // A busy peer answers the sender reports late, by up to 30 ms and by a different amount each
    // time, twice in a row by more than 25 ms now and then: that is no queue. The padded search
    // goes on (no capacity is set, nor is the padding kept off): the estimate never falls, and
    // once the variation is known a late report no longer stops the padding. One far later
    // stops it, and it starts again only with a report within 10 ms of the least. A queue that
    // the padding builds above that variation still ends the search, and what got through is
    // the capacity.
    Reports r(2 * MBIT);
    const Instant t0 = r.start;
    const int late_ms[] = {0, 20, 4, 30, 12, 28, 3, 25, 30, 6, 29, 27, 2, 30, 26, 0, 60, 25, 5};
    std::uint64_t before = 0;
    for (int i = 0; i < 19; ++i) {
        const Instant at = t0 + std::chrono::seconds(i + 1);
        r.send_until(at);
        const auto estimate =
            r.report(at, at - 10ms, 0, 10ms + std::chrono::milliseconds(late_ms[i]));
        EXPECT_GE(estimate, before) << "report " << i;
        before = estimate;
        if (i >= 8) {
            EXPECT_EQ(r.est.padding_wanted(), i < 16 || i == 18) << "report " << i;
        }
    }
    EXPECT_GT(double(before), 1.35 * 2 * MBIT);
    for (int i = 20; i <= 21; ++i) {
        const Instant at = t0 + std::chrono::seconds(i);
        r.send_until(at);
        r.report(at, at - 10ms, 0, 70ms + 15ms * (i - 20));
        EXPECT_FALSE(r.est.padding_wanted());
    }
    EXPECT_EQ(double(r.est.estimate()), std::floor(double(*r.est.delivered_bps())));
}

} // namespace
