// What the parts of the bandwidth estimator (webrtc/bwe.h) have in common: the instants they are
// handed (no part reads a clock) and the conversions of their spans.
#pragma once

#include <chrono>

namespace quillmar_webrtc::bwe {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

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
