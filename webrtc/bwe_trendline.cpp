#include "webrtc/bwe_trendline.h"

#include <algorithm>
#include <cmath>

namespace quillmar_webrtc::bwe {

namespace {

// As the published trendline estimator has them: the smoothing of the accumulated delay, the gain
// that scales the trend (over up to 60 deltas) against the threshold, how long the trend stays
// over the threshold before it is over-use, and how fast the threshold follows the trend up and
// down.
constexpr double SMOOTHING = 0.9;
constexpr double THRESHOLD_GAIN = 4.0;
constexpr double MAX_DELTAS = 60;
constexpr double OVERUSE_TIME_MS = 10;
constexpr double UP_GAIN = 0.0087;
constexpr double DOWN_GAIN = 0.039;

} // namespace

Usage TrendlineDetector::update(double send_delta, double arrival_delta, double arrival_ms) {
    const double delta = arrival_delta - send_delta;
    deltas_ = std::min<std::size_t>(deltas_ + 1, 1000);
    if (!first_arrival_) first_arrival_ = arrival_ms;
    accumulated_ += delta;
    smoothed_ = SMOOTHING * smoothed_ + (1 - SMOOTHING) * accumulated_;
    window_.emplace_back(arrival_ms - *first_arrival_, smoothed_);
    if (window_.size() > WINDOW) window_.pop_front();

    // The slope of the smoothed delay over arrival time, by least squares.
    double trend = previous_trend_;
    if (window_.size() == WINDOW) {
        double mx = 0, my = 0;
        for (const auto& [x, y] : window_) {
            mx += x;
            my += y;
        }
        mx /= double(WINDOW);
        my /= double(WINDOW);
        double num = 0, den = 0;
        for (const auto& [x, y] : window_) {
            num += (x - mx) * (y - my);
            den += (x - mx) * (x - mx);
        }
        if (den > 0) trend = num / den;
    }
    modified_trend_ = std::min(double(deltas_), MAX_DELTAS) * trend * THRESHOLD_GAIN;

    if (deltas_ < 2) {
        usage_ = Usage::Normal;
    } else if (modified_trend_ > threshold_) {
        time_over_ = time_over_ < 0 ? send_delta / 2 : time_over_ + send_delta;
        ++overuse_count_;
        if (time_over_ > OVERUSE_TIME_MS && overuse_count_ > 1 && trend >= previous_trend_) {
            time_over_ = 0;
            overuse_count_ = 0;
            usage_ = Usage::Overusing;
        }
    } else if (modified_trend_ < -threshold_) {
        time_over_ = -1;
        overuse_count_ = 0;
        usage_ = Usage::Underusing;
    } else {
        time_over_ = -1;
        overuse_count_ = 0;
        usage_ = Usage::Normal;
    }
    previous_trend_ = trend;

    // The threshold follows the trend: slowly up, quickly down, so that competing traffic does
    // not starve us and a short spike does not count as over-use.
    const double magnitude = std::abs(modified_trend_);
    if (!last_threshold_update_) last_threshold_update_ = arrival_ms;
    if (magnitude <= threshold_ + 15) {
        const double k = magnitude < threshold_ ? DOWN_GAIN : UP_GAIN;
        const double dt = std::clamp(arrival_ms - *last_threshold_update_, 0.0, 100.0);
        threshold_ = std::clamp(threshold_ + k * (magnitude - threshold_) * dt, 6.0, 600.0);
    }
    last_threshold_update_ = arrival_ms;
    return usage_;
}

} // namespace quillmar_webrtc::bwe
