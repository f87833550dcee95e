// The delay trend of the bandwidth estimator (webrtc/bwe.h): how the delay between packet groups
// grows or falls over the last groups, and the over-use detector with its adaptive threshold
// that reads the path from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace quillmar_webrtc::bwe {

// What the delay trend says about the path.
enum class Usage : std::uint8_t { Normal, Overusing, Underusing };

// The delay-variation trend and the over-use detector with its adaptive threshold. Deltas are in
// milliseconds: `send_delta` between two packet groups' departures, `arrival_delta` between their
// arrivals, `arrival_ms` the later group's arrival on the receiver's clock.
class TrendlineDetector {
public:
    Usage update(double send_delta, double arrival_delta, double arrival_ms);
    Usage usage() const { return usage_; }
    double trend() const { return modified_trend_; }
    double threshold() const { return threshold_; }

private:
    static constexpr std::size_t WINDOW = 20;
    std::deque<std::pair<double, double>> window_; // (arrival ms, smoothed accumulated delay)
    std::optional<double> first_arrival_;
    double accumulated_ = 0;
    double smoothed_ = 0;
    std::size_t deltas_ = 0;
    double modified_trend_ = 0;
    double previous_trend_ = 0;
    double threshold_ = 12.5;
    std::optional<double> last_threshold_update_;
    double time_over_ = -1;
    int overuse_count_ = 0;
    Usage usage_ = Usage::Normal;
};

} // namespace quillmar_webrtc::bwe
