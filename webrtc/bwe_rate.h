// What the parts of the bandwidth estimator (webrtc/bwe.h) have in common: the instants they are
// handed (no part reads a clock) and the conversions of their spans, the bounds every rate is
// kept within, and the steps of the rate control that both the delay-based and the loss-based
// part take.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillmar_webrtc::bwe {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The bounds of the estimate and of each part's, bit/s.
struct Bounds {
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    // `bps` within the bounds, in whole bits.
    std::uint64_t clamp(double bps) const {
        if (!(bps >= double(min))) return min; // NaN too
        if (bps >= double(max)) return max;
        return static_cast<std::uint64_t>(bps);
    }
};

// The rate control's steps, as the published one takes them: a cut to 85 % (of what got
// through, where that is known), a climb that multiplies by 8 % a second, and near a known
// capacity one of about a packet of this size per response time.
constexpr double DECREASE_FACTOR = 0.85;
constexpr double INCREASE_PER_SECOND = 1.08;
constexpr double PACKET_BITS = 1200 * 8;

inline double ms(Duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
inline double seconds(Duration d) {
    return std::chrono::duration<double>(d).count();
}
inline Duration from_seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

} // namespace quillmar_webrtc::bwe
