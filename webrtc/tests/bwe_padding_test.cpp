// The padding (webrtc/bwe_padding.h): where the sender pads, how long a probe that met the link
// keeps it off, and how much a frame carries.
#include "webrtc/bwe_padding.h"

#include <gtest/gtest.h>

#include "webrtc/bwe.h"

#include "webrtc/tests/bwe_sim.h"

namespace {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using bwe::Instant;
using bwe::sim::MBIT;
using bwe::sim::Reports;

TEST(Bwe, WithoutTransportFeedbackTheSenderPadsOnlyWhereTheEstimateProbesThePath) {
    // With no capacity known, or past it, quiet reports ask the sender to pad up to the
    // estimate. Below a known capacity, or at the upper bound, there is nothing to learn. A
    // report of a round trip 10 ms above its least stops the padding until the round trip no
    // longer falls; loss stops it for 10 s; a retransmission request until the next report.
    {
        Reports top(10 * MBIT);
        top.send_until(top.start + 1s);
        top.report(top.start + 1s, top.start + 990ms, 0);
        EXPECT_EQ(top.est.estimate(), 10 * MBIT);
        EXPECT_FALSE(top.est.padding_wanted()) << "at the upper bound";
    }
    Reports r(4 * MBIT);
    const Instant t0 = r.start;
    auto at = [&](std::chrono::milliseconds ms) { return t0 + ms; };
    EXPECT_FALSE(r.est.padding_wanted()) << "before any report";
    r.send_until(at(1000ms));
    r.report(at(1000ms), at(990ms), 0);
    EXPECT_TRUE(r.est.padding_wanted()) << "no capacity known";

    r.send_until(at(2000ms));
    r.report(at(2000ms), at(1900ms), 64, 200ms);
    EXPECT_FALSE(r.est.padding_wanted()) << "loss";
    std::optional<int> padded_at;
    for (int s = 3; s <= 20 && !padded_at; ++s) {
        r.send_until(at(s * 1000ms));
        r.report(at(s * 1000ms), at(s * 1000ms - 10ms), 0);
        if (r.est.padding_wanted()) padded_at = s;
    }
    ASSERT_TRUE(padded_at) << "never padded again";
    EXPECT_GE(*padded_at, 12) << "within 10 s of the loss";
    EXPECT_GT(double(r.est.estimate()), double(*r.est.delivered_bps()) * 0.93)
        << "padding below the capacity";

    Instant t = at(*padded_at * 1000ms);
    // (The round trip's fall from 60 ms is a queue that drained: a report more.)
    for (const auto& [rtt, padded] :
         {std::pair{60ms, false}, std::pair{10ms, false}, std::pair{10ms, true}}) {
        t += 1s;
        r.send_until(t);
        r.report(t, t - 10ms, 0, rtt);
        EXPECT_EQ(r.est.padding_wanted(), padded) << rtt.count() << " ms";
    }
    // A retransmission request stops it at once; a quiet report starts it again.
    r.est.on_nack(t + 100ms);
    EXPECT_FALSE(r.est.padding_wanted()) << "lost on the way";
    t += 1s;
    r.send_until(t);
    r.report(t, t - 10ms, 0);
    EXPECT_TRUE(r.est.padding_wanted());
}

TEST(Bwe, WithoutTransportFeedbackAQueueThatPaddingBuiltIsTheLinks) {
    // A padded climb with no capacity known: a round trip high once stops the padding and the
    // climb; high again in the next report (the queue the padding built), what got through is
    // the capacity, and padding stays off for 10 s.
    Reports r(4 * MBIT);
    const Instant t0 = r.start;
    r.send_until(t0 + 1s);
    r.report(t0 + 1s, t0 + 990ms, 0);
    ASSERT_TRUE(r.est.padding_wanted());
    r.send_until(t0 + 2s);
    const auto climbed = r.report(t0 + 2s, t0 + 1990ms, 0);
    r.send_until(t0 + 3s);
    EXPECT_EQ(r.report(t0 + 3s, t0 + 2990ms, 0, 60ms), climbed);
    EXPECT_FALSE(r.est.padding_wanted());
    r.send_until(t0 + 4s);
    const auto found = r.report(t0 + 4s, t0 + 3990ms, 0, 60ms);
    EXPECT_EQ(double(found), std::floor(double(*r.est.delivered_bps())));
    for (int s = 5; s <= 16; ++s) {
        const Instant at = t0 + std::chrono::seconds(s);
        r.send_until(at);
        r.report(at, at - 10ms, 0);
        if (s < 14) {
            EXPECT_FALSE(r.est.padding_wanted()) << s;
        }
    }
    EXPECT_TRUE(r.est.padding_wanted()) << "after the 10 s, past the capacity";
}

TEST(Bwe, PaddingKeepsTheWireWithinWhatGotThrough) {
    // A second of frames at 0.9 of the estimate (or all of it), a report on them, and frames
    // with the padding after it: the wire carries 8 % more than the estimate (no capacity is
    // known: the search runs ahead of it), but no more than what the report said got through
    // and 8 % of it, at every rate, and that excess only over the first second and a half after
    // the report (see PaddingPassesWhatGotThroughByAShareForAWhile). Nothing is padded before
    // the report asked for it. Frames of a fifth of the estimate are only doubled.
    struct Case {
        double estimate;
        double before; // the frames' share of the estimate before the report
        double after;  // and after it
        int frames;    // sent after the report, 30 a second
    };
    for (const auto c : {Case{3e6, 0.9, 0.9, 30}, Case{3e6, 0.9, 0.2, 30}, Case{4e6, 0.9, 0.9, 30},
                         Case{9e6, 0.9, 0.9, 30}, Case{9e6, 0.9, 0.9, 45}, Case{3e6, 0.9, 0.9, 45},
                         Case{3e6, 0.9, 0.9, 60}, Case{3e6, 1.0, 0.9, 30}}) {
        SCOPED_TRACE(testing::Message()
                     << c.estimate << " " << c.before << " " << c.after << " " << c.frames);
        const double e = c.estimate;
        bwe::Estimator est(std::uint64_t(e), 300'000, 20 * MBIT);
        const Instant t0 = Instant{} + 1000s;
        std::uint16_t seq = 0;
        auto send = [&](Instant at, std::size_t bytes) {
            for (; bytes > 0; bytes -= std::min<std::size_t>(bytes, 1200))
                est.on_media_sent(seq++, std::min<std::size_t>(bytes, 1200), at);
        };
        const auto frame = [&](double share) { return std::size_t(share * e / 8 / 30); };
        for (int i = 0; i < 30; ++i) {
            const Instant at = t0 + i * 33'333us;
            EXPECT_EQ(est.padding(frame(c.before), at), 0u);
            send(at, frame(c.before));
        }
        est.on_loss_report(0, t0 + 1s, seq - 1);
        ASSERT_TRUE(est.padding_wanted());
        ASSERT_EQ(double(est.estimate()), e);
        const double through = double(*est.delivered_bps());
        double bytes = 0;
        for (int i = 0; i < c.frames; ++i) {
            const Instant at = t0 + 1s + i * 33'333us;
            const std::size_t media = frame(c.after);
            const std::size_t pad = est.padding(media, at);
            send(at, media + pad);
            bytes += double(media + pad);
        }
        const double seconds = c.frames / 30.0;
        const double want =
            c.after < 0.5 ? 2 * c.after * e * seconds
                          : std::min(1.08 * e * seconds,
                                     through * seconds + 0.08 * through * std::min(seconds, 1.5));
        EXPECT_NEAR(bytes * 8, want, 0.005 * e);
    }
}

TEST(Bwe, PaddingPassesWhatGotThroughByAShareForAWhile) {
    // How much more than what got through the wire may carry a second: 8 % of it for a second
    // after the path told it; without transport-wide feedback near or past a capacity found, no
    // more than a queue of 64 KB holds beside twice the largest frame, or 16 KB (at 3 Mbit/s the
    // 8 % binds, at 4 Mbit/s the queue, at 9 Mbit/s the 16 KB); in the search with no capacity
    // known, 8 % at every rate, for a second and a half.
    struct Case {
        const char* what;
        bool feedback, search;
        double through, frame; // bit/s, bytes
        std::chrono::milliseconds since;
        double want; // bit/s
    };
    const Case cases[] = {
        {"near a capacity, 3 Mbit/s", false, false, 3e6, 12'500, 0ms, 0.08 * 3e6},
        {"near a capacity, 4 Mbit/s", false, false, 4e6, 16'700, 500ms, (64e3 - 33'400) * 8},
        {"near a capacity, 9 Mbit/s", false, false, 9e6, 37'500, 900ms, 16e3 * 8},
        {"near a capacity, told a second ago", false, false, 3e6, 12'500, 1000ms, 0},
        {"the search, 9 Mbit/s", false, true, 9e6, 37'500, 0ms, 0.08 * 9e6},
        {"the search, told 1.4 s ago", false, true, 9e6, 37'500, 1400ms, 0.08 * 9e6},
        {"the search, told 1.5 s ago", false, true, 9e6, 37'500, 1500ms, 0},
        {"feedback, 9 Mbit/s", true, false, 9e6, 37'500, 900ms, 0.08 * 9e6},
        {"feedback, told a second ago", true, false, 9e6, 37'500, 1000ms, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(bwe::pad_excess(c.feedback, c.search, c.through, c.since, c.frame), c.want, 1);
    }
}

TEST(Bwe, EachPaddedProbeThatMeetsTheLinkKeepsThePaddingOffLonger) {
    // A report that is not calm while the sender padded lately: the padded probe met the link,
    // and the padding stays off for 10 s, then 20 s, then 40 s at most for each one in a row. A
    // padded probe that stood starts the back-off afresh.
    bwe::Padding p;
    Instant t = Instant{} + 1000s;
    p.follow_report(true, true, false, t);
    ASSERT_TRUE(p.on());
    const auto meet_the_link = [&] {
        p.follow_report(true, false, p.padded_lately(t), t);
        EXPECT_FALSE(p.on());
    };
    for (const auto off : {10s, 20s, 40s, 40s}) {
        SCOPED_TRACE(off.count());
        meet_the_link();
        p.follow_report(true, true, p.padded_lately(t + off - 1s), t + off - 1s);
        EXPECT_FALSE(p.on());
        t += off;
        p.follow_report(true, true, p.padded_lately(t), t);
        EXPECT_TRUE(p.on());
    }
    p.reset_backoff();
    meet_the_link();
    p.follow_report(true, true, false, t + 10s);
    EXPECT_TRUE(p.on());
}

} // namespace
