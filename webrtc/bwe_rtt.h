// The round trip as the bandwidth estimator (webrtc/bwe.h) reads it from receiver reports: its
// least over the recent window (the path without queues or stalls), what it varies by on a path
// without a queue, and what it says of a queue on the path, which without transport-wide
// feedback is all the delay tells.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "webrtc/bwe_rate.h"

namespace quillmar_webrtc::bwe {

// A round trip within this much of its least is quiet: no queue stands on the path. (Close: a
// queue shows in the round trip only once it has grown for seconds; see NEAR_CEILING in
// bwe_loss.cpp.)
constexpr std::chrono::milliseconds QUIET_RTT{25};

// A queue on the path as the round trip tells it: none, one high round trip (suspected, which
// may be the peer's own stall), a queue that keeps the round trip up (building, or standing), and
// one that falls from one report to the next (draining).
enum class Queue : std::uint8_t { None, Suspected, Building, Draining };

class RoundTrip {
public:
    // A round trip measured at `now` (from a receiver report).
    void on_rtt(std::chrono::microseconds rtt, Instant now);

    // The last round trip measured (100 ms until one is), and the one before it.
    std::chrono::microseconds latest() const { return rtt_; }
    std::optional<std::chrono::microseconds> previous() const;
    // The least round trip of the recent window, the path without queues or stalls.
    std::chrono::microseconds least() const;
    // What the round trip varies by on a path without a queue.
    Duration noise() const;
    // What the round trip says of a queue on the path (without transport-wide feedback, whose
    // delay trend tells it sooner).
    Queue queue() const;
    // Two round trips in a row above the quiet margin over the least, and above what the round
    // trip varies by: a queue. (A frame leaves as a burst, and a report's round trip may meet its
    // queue: one high round trip alone tells of no queue.)
    bool queued() const;

private:
    std::chrono::microseconds rtt_{100'000};
    std::deque<std::pair<Instant, std::chrono::microseconds>> rtts_; // recent, for their minimum
    double change_us_ = 0; // the round trip's usual change from one report to the next
};

} // namespace quillmar_webrtc::bwe
