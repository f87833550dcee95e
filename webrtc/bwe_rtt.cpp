#include "webrtc/bwe_rtt.h"

#include <algorithm>
#include <cmath>

namespace quillmar_webrtc::bwe {

namespace {

using namespace std::chrono_literals;

// Without transport-wide feedback, a round trip this much above its recent minimum means a queue
// is building on the path; the estimate backs off as it would for loss.
constexpr auto QUEUEING_RTT = 100ms;
constexpr auto RTT_WINDOW = 10s;
constexpr std::size_t MAX_RTTS = 256;
// A busy peer answers sender reports late by a varying amount, a radio link varies the round
// trip of its own, and a sender report may wait behind a frame: where the round trip alone
// tells of a queue (two high in a row, which back the padding off for seconds and set the
// capacity; one that falls, or one high, which stop the padding), its margin stands on top of
// this many times the round trip's usual change from one report to the next (smoothed with this
// weight). Without it, on a busy machine every other late answer read as a queue, and with the
// padding off half the time the search for the link crept. A single high round trip keeps the
// bare margin where it holds the climb for that report: the relay's queue of 64 ms at
// 8000 kbit/s has no room for more. Round trips already high are a queue's, and their changes
// are not counted.
constexpr double RTT_NOISE_MARGINS = 2.0;
constexpr double RTT_NOISE_WEIGHT = 1.0 / 8;

} // namespace

void RoundTrip::on_rtt(std::chrono::microseconds rtt, Instant now) {
    if (!rtts_.empty()) {
        // (Against the least with this one: a queue that drains falls below the least before it.)
        const auto previous = rtts_.back().second;
        const auto low = std::min(least(), rtt) + QUIET_RTT + noise();
        if (previous <= low && rtt <= low)
            change_us_ +=
                RTT_NOISE_WEIGHT * (std::abs(double((rtt - previous).count())) - change_us_);
    }
    rtt_ = rtt;
    rtts_.emplace_back(now, rtt);
    // Reports come as often as the peer likes: the window is cut by count as well as by age.
    while (rtts_.size() > 1 && (now - rtts_.front().first > RTT_WINDOW || rtts_.size() > MAX_RTTS))
        rtts_.pop_front();
}

Duration RoundTrip::noise() const {
    return std::chrono::duration_cast<Duration>(
        std::chrono::duration<double, std::micro>(RTT_NOISE_MARGINS * change_us_));
}

std::chrono::microseconds RoundTrip::least() const {
    auto least = rtt_;
    for (const auto& [at, r] : rtts_)
        least = std::min(least, r);
    return least;
}

Queue RoundTrip::queue() const {
    if (rtts_.empty()) return Queue::None;
    const auto least = this->least();
    if (rtt_ <= least + QUEUEING_RTT) return Queue::None;
    // A queue on the path keeps the round trip up from one report to the next. A single late
    // report is more often the peer's own stall (a busy CPU answers the sender report late) and
    // is only held on, not cut for: cutting for it left the estimate falling on a clean link.
    if (rtts_.size() < 2) return Queue::Suspected;
    const auto previous = rtts_[rtts_.size() - 2].second;
    if (previous <= least + QUEUEING_RTT) return Queue::Suspected;
    // Falling after a cut, or standing: a queue that does not fall from one report to the next
    // is the link's, full, and answered as a building one. (Two reports between the same two
    // sender reports carry the same round trip: only a clear fall tells of a drain.)
    return rtt_ + QUIET_RTT < previous ? Queue::Draining : Queue::Building;
}

std::optional<std::chrono::microseconds> RoundTrip::previous() const {
    if (rtts_.size() < 2) return std::nullopt;
    return rtts_[rtts_.size() - 2].second;
}

bool RoundTrip::queued() const {
    const auto high = [&](std::chrono::microseconds rtt) {
        return rtt > least() + QUIET_RTT + noise();
    };
    return rtts_.size() >= 2 && high(rtts_.back().second) && high(rtts_[rtts_.size() - 2].second);
}

} // namespace quillmar_webrtc::bwe
