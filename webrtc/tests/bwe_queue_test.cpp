// The queue standing on the path by transport-wide feedback (webrtc/bwe_queue.h).
#include "webrtc/bwe_queue.h"

#include <gtest/gtest.h>

namespace {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using bwe::Instant;

TEST(Bwe, TheQueueIsTheNewestOneWayDelayPastTheLeastOfTheLastTenSeconds) {
    // The peer's clock stands anywhere against ours: only the differences count.
    bwe::OneWayDelay d;
    EXPECT_EQ(d.queue(), bwe::Duration{});
    const Instant t0 = Instant{} + 1000s;
    const std::int64_t peer_us = 7'000'000'000;
    std::int64_t arrival = peer_us;
    // A packet every 10 ms for 5 s, 20 ms on the way: no queue.
    for (int i = 0; i < 500; ++i)
        d.on_acked(arrival + i * 10'000, t0 + i * 10ms - 20ms);
    EXPECT_EQ(d.queue(), bwe::Duration{});
    // Then a queue builds to 300 ms, and drains.
    arrival += 5'000'000;
    d.on_acked(arrival, t0 + 5s - 320ms);
    EXPECT_EQ(d.queue(), bwe::Duration(300ms));
    d.on_acked(arrival + 10'000, t0 + 5s + 10ms - 60ms);
    EXPECT_EQ(d.queue(), bwe::Duration(40ms));
    // Ten seconds of a path 50 ms longer (a new route) make that its base.
    for (int i = 0; i < 1100; ++i)
        d.on_acked(arrival + 20'000 + i * 10'000, t0 + 5s + 20ms + i * 10ms - 70ms);
    EXPECT_EQ(d.queue(), bwe::Duration{});
}

} // namespace
