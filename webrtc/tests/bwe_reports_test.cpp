// Receiver reports tied to the packets they cover (webrtc/bwe_reports.h), as the estimator
// answers them: what the first report could cover, and the queue that stands as a report is
// written.
#include "webrtc/bwe_reports.h"

#include <optional>

#include <gtest/gtest.h>

#include "webrtc/bwe.h"

#include "webrtc/tests/bwe_sim.h"

namespace {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using bwe::Instant;
using bwe::sim::MBIT;
using bwe::sim::Reports;

TEST(Bwe, WithoutTransportFeedbackTheFirstReportWeighsWhatCouldHaveArrived) {
    // The first report cannot cover what left within its round trip: on a long path nothing
    // is missing from it. A start queued on its way leaves much more out than that, and its
    // round trip (through the same queue) hides nothing.
    struct Case {
        const char* name;
        std::chrono::milliseconds at, sent_by, rtt;
        bool cut;
    };
    const Case cases[] = {
        {"a long path, nothing queued", 500ms, 350ms, 150ms, false},
        {"the start queued behind the link", 700ms, 150ms, 550ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reports r(4 * MBIT);
        r.send_until(r.start + c.at);
        const auto after = r.report(r.start + c.at, r.start + c.sent_by, 0, c.rtt);
        if (c.cut)
            EXPECT_LT(after, 2 * MBIT);
        else
            EXPECT_GE(after, 4 * MBIT);
    }
}

TEST(Bwe, WithoutTransportFeedbackAQueueThatStandsInTheReportIsTheLinks) {
    // A padded climb with the round trip at its least (its sender report crossed the path up to
    // a second before), and reports that have not yet counted what left within some time before
    // they could have: that much stands in the link's queue. Past 10 ms it stops the padding;
    // past 25 ms it holds the climb, and in two reports in a row the climb has filled the link:
    // what got through is the capacity.
    struct Case {
        std::chrono::milliseconds unnamed; // of what left before the report could count it
        int reports;                       // in a row
        bool padded;
        enum { Climbs, Holds, Capacity } then;
    };
    for (const auto c : {Case{0ms, 2, true, Case::Climbs}, Case{15ms, 2, false, Case::Climbs},
                         Case{30ms, 1, false, Case::Holds}, Case{30ms, 2, false, Case::Capacity}}) {
        SCOPED_TRACE(testing::Message() << c.unnamed.count() << " ms, " << c.reports);
        Reports r(4 * MBIT);
        const Instant t0 = r.start;
        r.send_until(t0 + 1s);
        r.report(t0 + 1s, t0 + 990ms, 0);
        r.send_until(t0 + 2s);
        auto before = r.report(t0 + 2s, t0 + 1990ms, 0);
        ASSERT_TRUE(r.est.padding_wanted());
        std::uint64_t after = 0;
        for (int i = 0; i < c.reports; ++i) {
            const Instant at = t0 + 3s + i * 1s;
            r.send_until(at);
            if (i > 0) before = after;
            after = r.report(at, at - 10ms - c.unnamed, 0);
        }
        EXPECT_EQ(r.est.padding_wanted(), c.padded);
        switch (c.then) {
        case Case::Climbs:
            EXPECT_GT(after, before);
            break;
        case Case::Holds:
            EXPECT_EQ(after, before);
            break;
        case Case::Capacity:
            EXPECT_EQ(double(after), std::floor(double(*r.est.delivered_bps())));
            break;
        }
    }
}

TEST(Bwe, WithoutTransportFeedbackAFrameOnItsWayIsNoStandingQueue) {
    // Frames leave as bursts, and a link at the rate that got through still holds most of the
    // last one a few milliseconds after it left: a report that has counted only its first
    // packet finds no queue standing, and the padding goes on. One that has not counted the
    // frame before it either finds a frame's time of queue standing.
    for (const bool frame_behind : {false, true}) {
        SCOPED_TRACE(frame_behind ? "a frame behind" : "the last frame on its way");
        const double e = 3e6;
        bwe::Estimator est(std::uint64_t(e), 300'000, 10 * MBIT);
        const Instant t0 = Instant{} + 1000s;
        est.on_rtt(10ms, t0);
        std::uint16_t seq = 0;
        std::vector<std::uint16_t> first_of; // each frame's first packet
        auto frame = [&](Instant at) {
            std::size_t bytes = std::size_t(0.9 * e / 8 / 30);
            bytes += est.padding(bytes, at);
            first_of.push_back(seq);
            for (; bytes > 0; bytes -= std::min<std::size_t>(bytes, 1200))
                est.on_media_sent(seq++, std::min<std::size_t>(bytes, 1200), at);
        };
        for (int i = 0; i < 30; ++i)
            frame(t0 + i * 33'333us);
        est.on_rtt(10ms, t0 + 1s);
        est.on_loss_report(0, t0 + 1s, seq - 1);
        ASSERT_TRUE(est.padding_wanted());
        Instant last{};
        for (int i = 30; i < 60; ++i)
            frame(last = t0 + i * 33'333us);
        // Written 5 ms after the last frame left (and the round trip later).
        const Instant at = last + 15ms;
        est.on_rtt(10ms, at);
        const std::uint16_t highest =
            frame_behind ? std::uint16_t(first_of[first_of.size() - 2] - 1) : first_of.back();
        est.on_loss_report(0, at, highest);
        EXPECT_EQ(est.padding_wanted(), !frame_behind);
    }
}

TEST(Bwe, AReportIsPlacedOnlyOnPacketsItCanName) {
    // 200 packets of 1200 bytes, a millisecond apart, their sequence numbers wrapping past 65535;
    // a first report a second after the first of them on the first 101, then one on the packets
    // up to `highest` (extended) a second later. What the peer names is its word: a count that
    // went back, one past the packets remembered, or a packet that never left places nothing.
    struct Case {
        const char* name;
        std::uint32_t highest;
        std::optional<double> delivered_bps; // of the second report
    };
    const Case cases[] = {
        {"the next 50 packets, 1/4 of them lost", 65650, 50 * 9600 * 0.75},
        {"none since the last", 65600, std::nullopt},
        {"a count that went back", 65550, std::nullopt},
        {"a packet not sent", 65750, std::nullopt},
        {"more than are remembered", 65600 + 5000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bwe::ReportCoverage reports;
        const Instant t0 = Instant{} + 1000s;
        for (std::uint32_t i = 0; i < 200; ++i)
            reports.on_media_sent(std::uint16_t(65500 + i), 1200, t0 + i * 1ms);
        const auto first = reports.cover(65600, 0, t0 + 1s, std::nullopt, 10ms);
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->first);
        EXPECT_EQ(first->total_to - first->total_before, 101u * 1200);
        EXPECT_DOUBLE_EQ(first->delivered_bps, 101 * 9600);
        const auto second = reports.cover(c.highest, 64, t0 + 2s, t0 + 1s, 10ms);
        ASSERT_EQ(second.has_value(), c.delivered_bps.has_value());
        if (second) {
            EXPECT_DOUBLE_EQ(second->delivered_bps, *c.delivered_bps);
        }
    }
}

} // namespace
