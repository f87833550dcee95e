// The acknowledged rate of the bandwidth estimator (webrtc/bwe.h): what got through by
// transport-wide feedback, over the last half second of arrivals and since any point before.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace quillmar_webrtc::bwe {

class AckedRate {
public:
    // A packet of `bytes` acknowledged, arrived at `arrival_us` (µs on the peer's clock).
    void on_acked(std::int64_t arrival_us, std::uint32_t bytes);
    // Measures the rate over the window, once the packets of a feedback are in.
    void measure();
    // The rate last measured, bit/s.
    std::optional<std::uint64_t> bps() const { return bps_; }

    // All bytes acknowledged so far, and the latest arrival.
    struct Mark {
        std::uint64_t bytes = 0;
        std::int64_t arrival_us = 0;
    };
    Mark mark() const { return {total_bytes_, last_arrival_us_}; }
    // What got through since `from`, bit/s, however much longer than the window that is; nothing
    // where the arrivals since span less than the window must to tell.
    std::optional<double> since(const Mark& from) const;

private:
    std::deque<std::pair<std::int64_t, std::uint32_t>> window_; // (arrival µs, bytes)
    std::uint64_t window_bytes_ = 0;
    std::optional<std::uint64_t> bps_;
    std::uint64_t total_bytes_ = 0;
    std::int64_t last_arrival_us_ = 0;
};

} // namespace quillmar_webrtc::bwe
