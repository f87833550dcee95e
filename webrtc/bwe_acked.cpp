#include "webrtc/bwe_acked.h"

#include <algorithm>

namespace quillmar_webrtc::bwe {

namespace {

// The acknowledged rate is measured over this much arrival time.
constexpr std::int64_t ACKED_WINDOW_US = 500'000;
constexpr std::int64_t MIN_ACKED_SPAN_US = 200'000;
// Packets that arrive this close together came as one: a link's burst allowance after it was
// idle, a queue or a process on the path letting go what it held, a receiver reading them in one
// go. At the start of the window they count for the time before it: a 3 KB burst there reads
// 3 % high at 1500 kbit/s, and a sender that climbs to 1.09 times what got through passes the
// link by more than a tenth.
constexpr std::int64_t TOGETHER_US = 1'000;
// Arrival times are the peer's word: a window they never let age is cut at this many packets.
constexpr std::size_t MAX_ACKED_PACKETS = 4096;

} // namespace

void AckedRate::on_acked(std::int64_t arrival_us, std::uint32_t bytes) {
    total_bytes_ += bytes;
    last_arrival_us_ = std::max(last_arrival_us_, arrival_us);
    window_.emplace_back(arrival_us, bytes);
    window_bytes_ += bytes;
    while (window_.size() > 1 && (window_.front().first < arrival_us - ACKED_WINDOW_US ||
                                  window_.size() > MAX_ACKED_PACKETS)) {
        window_bytes_ -= window_.front().second;
        window_.pop_front();
    }
}

void AckedRate::measure() {
    if (window_.empty()) return;
    // The window starts where its first packet arrived, so that packet's bytes came before it;
    // so did those of the packets that arrived together with it.
    const std::int64_t start_us = window_.front().first;
    std::uint64_t before = 0;
    std::int64_t edge_us = start_us;
    for (const auto& [arrival_us, bytes] : window_) {
        if (arrival_us - start_us > TOGETHER_US) break;
        before += bytes;
        edge_us = std::max(edge_us, arrival_us);
    }
    const std::int64_t span = window_.back().first - edge_us;
    if (span >= MIN_ACKED_SPAN_US)
        bps_ = static_cast<std::uint64_t>(double(window_bytes_ - before) * 8e6 / double(span));
}

std::optional<double> AckedRate::since(const Mark& from) const {
    const std::int64_t span_us = last_arrival_us_ - from.arrival_us;
    if (span_us < MIN_ACKED_SPAN_US) return std::nullopt;
    return double(total_bytes_ - from.bytes) * 8e6 / double(span_us);
}

} // namespace quillmar_webrtc::bwe
