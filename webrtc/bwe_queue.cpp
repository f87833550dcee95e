#include "webrtc/bwe_queue.h"

#include <algorithm>

namespace quillmar_webrtc::bwe {

namespace {

// The least delay is kept for each 100 ms of arrival time over the last 10 s: long enough that
// the path has been seen without a queue (a sender below the link empties it now and then), and
// short enough that a path which grew longer (a new route) is soon its own base. The slots are
// counted, not aged: arrival times are the peer's word.
constexpr std::int64_t SLOT_US = 100'000;
constexpr std::size_t SLOTS = 100;

} // namespace

void OneWayDelay::on_acked(std::int64_t arrival_us, Instant sent) {
    const std::int64_t delay =
        arrival_us -
        std::chrono::duration_cast<std::chrono::microseconds>(sent.time_since_epoch()).count();
    const std::int64_t slot = arrival_us / SLOT_US;
    if (least_.empty() || least_.back().first < slot)
        least_.emplace_back(slot, delay);
    else
        least_.back().second = std::min(least_.back().second, delay);
    while (least_.size() > SLOTS)
        least_.pop_front();
    newest_ = delay;
}

Duration OneWayDelay::queue() const {
    if (!newest_) return {};
    std::int64_t least = *newest_;
    for (const auto& [slot, delay] : least_)
        least = std::min(least, delay);
    return std::chrono::microseconds(*newest_ - least);
}

} // namespace quillmar_webrtc::bwe
