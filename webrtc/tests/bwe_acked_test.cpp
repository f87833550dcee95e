// The acknowledged rate (webrtc/bwe_acked.h), as the estimator reports it.
#include "webrtc/bwe.h"

#include <gtest/gtest.h>

#include "webrtc/tests/bwe_sim.h"

namespace {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using bwe::Instant;
using bwe::sim::MBIT;

TEST(Bwe, PacketsThatArriveTogetherReadAsNoFasterLink) {
    // 1000-byte packets leave every 10 ms (800 kbit/s) and arrive at that pace, except that every
    // half second or so the path holds a few and lets them go at once (a link's burst allowance
    // after it was idle, a receiver that read them in one go). Wherever the window that measures
    // what got through starts, it reads the link's rate: at the start of the window, the packets
    // that came with its first arrived over the time before it.
    for (const int held : {2, 4}) {
        SCOPED_TRACE(held);
        bwe::Estimator est(MBIT, 100'000, 5 * MBIT);
        const Instant start = Instant{} + 1000s;
        const auto at = [&](int i) { return start + i * 10ms; };
        const auto arrival = [&](int i) {
            const int released = i - i % 47 + held; // the held packets come out with this one
            return (i % 47 < held ? at(released) : at(i)) + 10ms;
        };
        double highest = 0;
        int next = 0;
        for (int i = 0; i < 400; ++i) {
            est.on_packet_sent(std::uint16_t(i), 1000, at(i));
            rtcp::TransportFeedback fb;
            for (; next <= i && arrival(next) <= at(i); ++next)
                fb.packets.push_back(
                    {.sequence = std::uint16_t(next),
                     .received = true,
                     .arrival_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                       arrival(next) - start)
                                       .count()});
            if (fb.packets.empty()) continue;
            est.on_transport_feedback(fb, at(i));
            if (auto acked = est.acknowledged_bps()) highest = std::max(highest, double(*acked));
        }
        EXPECT_GT(highest, 0.79 * MBIT);
        EXPECT_LE(highest, 0.81 * MBIT);
    }
}

} // namespace
