#include "webrtc/bwe_reports.h"

#include <algorithm>
#include <iterator>

namespace quillmar_webrtc::bwe {

namespace {

using namespace std::chrono_literals;

// Media packets remembered for the receiver reports that cover them: over a second and a half
// of packets at 25 Mbit/s.
constexpr std::size_t MEDIA_SLOTS = 4096;
// What got through is measured over the last reports that span this long, at most this many.
constexpr auto DELIVERED_SPAN = 1500ms;
constexpr std::size_t DELIVERED_REPORTS = 4;
// The frames' bursts that a link at the rate that got through would still hold as a report was
// written are reckoned over this span before it (see standing_queue): three frames at 30 a
// second.
constexpr auto STANDING_SPAN = 100ms;
// The first report cannot cover what left within the path's round trip before it; a round trip
// measured through the start's queue is that queue itself, so no more than this is left out.
constexpr auto START_GRACE = 100ms;

} // namespace

ReportCoverage::ReportCoverage() : media_(MEDIA_SLOTS) {}

void ReportCoverage::on_media_sent(std::uint16_t sequence, std::size_t bytes, Instant at) {
    if (!before_first_)
        before_first_ = Media{true, static_cast<std::uint16_t>(sequence - 1), total_, at};
    total_ += bytes;
    media_[sequence % MEDIA_SLOTS] = Media{true, sequence, total_, at};
    last_sequence_ = sequence;
}

Reading ReportCoverage::read(std::optional<std::uint32_t> highest_sequence,
                             std::uint8_t fraction_lost, Instant now,
                             std::optional<Instant> last_report, std::chrono::microseconds rtt,
                             std::chrono::microseconds least_rtt, bool standing) {
    Reading r;
    r.covered = highest_sequence ? cover(*highest_sequence, fraction_lost, now, last_report, rtt)
                                 : std::nullopt;
    const auto& covered = r.covered;
    r.was_delivered = delivered_bps_;
    r.was_delivered_since = delivered_since_;
    if (!covered) window_.clear();
    // (By this report alone: the padding follows what the path carries now.)
    last_through_bps_ = !covered         ? 0.0
                        : covered->first ? covered->delivered_bps
                                         : window_.back().first / window_.back().second;
    delivered_bps_ = covered ? std::optional(std::uint64_t(covered->delivered_bps)) : std::nullopt;
    r.was_standing = standing_;
    // (Transport-wide feedback shows a queue in its delay trend.)
    standing_ =
        covered && standing ? standing_queue(covered->total_to, now, least_rtt) : Duration{};
    r.standing = standing_;
    delivered_since_ = covered ? std::optional(now - from_seconds(covered->seconds)) : std::nullopt;
    r.delivered = covered ? std::optional(covered->delivered_bps) : std::nullopt;
    return r;
}

double ReportCoverage::measure_afresh(Instant now) {
    window_.erase(window_.begin(), std::prev(window_.end()));
    delivered_bps_ = std::uint64_t(last_through_bps_);
    delivered_since_ = now - from_seconds(window_.back().second);
    return last_through_bps_;
}

std::optional<std::uint16_t> ReportCoverage::last_sent_by(Instant at) const {
    std::uint16_t sequence = last_sequence_;
    for (std::size_t i = 0; i < MEDIA_SLOTS; ++i, --sequence) {
        const Media& m = media_[sequence % MEDIA_SLOTS];
        if (!m.used || m.sequence != sequence) break;
        if (m.at <= at) return sequence;
    }
    return std::nullopt;
}

Duration ReportCoverage::standing_queue(std::uint64_t total_to, Instant now,
                                        std::chrono::microseconds least_rtt) const {
    // The media that left by the time the report could have counted it (over the path's least
    // round trip) and that it had not: the queue on the path as the peer wrote the report, where
    // the round trip is that of a sender report up to a second older. Part of it is the last
    // frames' bursts, which a link of the rate that got through still held then: that part is
    // the sender's own and no sign of a full link.
    const double rate = last_through_bps_ / 8;
    const Instant cutoff = now - least_rtt;
    const auto last = last_sent_by(cutoff);
    if (rate <= 0 || !last) return {};
    const std::uint64_t left = media_[*last % MEDIA_SLOTS].total;
    if (left <= total_to) return {};
    double bursts = 0;
    std::uint16_t sequence = *last;
    for (std::size_t i = 0; i < MEDIA_SLOTS; ++i, --sequence) {
        const Media& m = media_[sequence % MEDIA_SLOTS];
        const Media& before = media_[std::uint16_t(sequence - 1) % MEDIA_SLOTS];
        if (!m.used || m.sequence != sequence || cutoff - m.at > STANDING_SPAN || !before.used ||
            before.sequence != std::uint16_t(sequence - 1))
            break;
        // What a link at that rate would hold of the packets from this one on.
        bursts = std::max(bursts, double(left - before.total) - rate * seconds(cutoff - m.at));
    }
    const double queued = double(left - total_to) - bursts;
    return queued > 0 ? from_seconds(queued / rate) : Duration{};
}

std::optional<Coverage> ReportCoverage::cover(std::uint32_t highest, std::uint8_t fraction_lost,
                                              Instant now, std::optional<Instant> last_report,
                                              std::chrono::microseconds rtt) {
    // A report covers the packets after the previous report's highest sequence number; the
    // first one, those from the stream's first packet, over the time since it left (the peer
    // counts from the first packet it got, so a first packet lost on the way makes it count a
    // little less lost than the sender does).
    const auto previous = last_highest_;
    last_highest_ = highest;
    const bool first = !previous && !last_report;
    if (first ? !before_first_ : !previous || !last_report) return std::nullopt;
    const Media from = first ? *before_first_ : media_[*previous % MEDIA_SLOTS];
    const Instant since = first ? before_first_->at : *last_report;
    if (now <= since) return std::nullopt;
    // The peer's word: a count that went back, or further than the packets remembered, or
    // slots that now hold other packets, tell nothing.
    const std::uint32_t count =
        first ? std::uint16_t(std::uint16_t(highest) - from.sequence) : highest - *previous;
    if (count == 0 || count >= MEDIA_SLOTS) return std::nullopt;
    const Media& to = media_[highest % MEDIA_SLOTS];
    if (!from.used || !to.used || (!first && from.sequence != std::uint16_t(*previous)) ||
        to.sequence != std::uint16_t(highest) || to.total <= from.total || to.at < from.at)
        return std::nullopt;
    const double bits = double(to.total - from.total) * 8 * (1 - fraction_lost / 256.0);
    // The first report's rate is that of the start, which need not be the path's: it tells only
    // whether the start's rate got through. What left within the path's round trip could not
    // be in it (that round trip, measured through the start's queue, is capped: a long one is
    // the queue itself).
    if (first) {
        const auto reachable = last_sent_by(now - std::min<Duration>(rtt, START_GRACE));
        const std::uint64_t left = reachable ? media_[*reachable % MEDIA_SLOTS].total : 0;
        const double share = left > from.total ? bits / (double(left - from.total) * 8) : 1.0;
        return Coverage{from.total,           to.total, bits / seconds(now - since),
                        seconds(now - since), true,     share,
                        now - to.at};
    }
    // A report's own interval is only as exact as the peer's timing of it (a busy peer reports
    // what it has read so far): the rate is taken over the last few reports together, whose
    // inner boundaries cancel.
    window_.emplace_back(bits, seconds(now - since));
    if (window_.size() > DELIVERED_REPORTS) window_.pop_front();
    double window_bits = 0, window_seconds = 0;
    for (auto it = window_.rbegin();
         it != window_.rend() && window_seconds < seconds(DELIVERED_SPAN); ++it) {
        window_bits += it->first;
        window_seconds += it->second;
    }
    return Coverage{from.total, to.total, window_bits / window_seconds, window_seconds};
}

} // namespace quillmar_webrtc::bwe
