// The queue standing on the path by transport-wide feedback, for the bandwidth estimator
// (webrtc/bwe.h): each acknowledged packet's one-way delay (its arrival on the peer's clock less
// its departure on ours) past the least of the recent ones, which is the path's own delay
// without a queue. The two clocks' origins differ by any amount, which the difference cancels;
// their rates differ by a few parts in a million, well under a millisecond over the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "webrtc/bwe_rate.h"

namespace quillmar_webrtc::bwe {

class OneWayDelay {
public:
    // A packet sent at `sent` arrived at `arrival_us` (µs on the peer's clock).
    void on_acked(std::int64_t arrival_us, Instant sent);
    // The queue the newest packet acknowledged waited in: zero before any.
    Duration queue() const;

private:
    // The least delay of each slot of arrival time over the window, oldest first.
    std::deque<std::pair<std::int64_t, std::int64_t>> least_; // (slot, least delay µs)
    std::optional<std::int64_t> newest_;
};

} // namespace quillmar_webrtc::bwe
