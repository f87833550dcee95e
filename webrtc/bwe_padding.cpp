#include "webrtc/bwe_padding.h"

#include <algorithm>
#include <utility>

namespace quillmar_webrtc::bwe {

namespace {

using namespace std::chrono_literals;

// Without transport-wide feedback, at or past the last known capacity (or with none known) the
// path tells only whether it carried what the sender put on the wire, and the encoder fills only
// 0.9 of the estimate, so a climb bounded by what got through would creep: there the sender pads
// its frames up to the estimate (with none known, a little past it; see PAD_LIMIT and
// Padding::size). Padding stops with the first report of loss or of a high round trip; loss or a
// queue keeps it off for a while (longer each time in a row), as every padded probe overruns a link
// that is full at the capacity.
constexpr auto PAD_BACKOFF = 10s;
constexpr auto MAX_PAD_BACKOFF = 40s;
// The padding keeps the wire at the estimate: a frame pays back the bits that a larger one
// before it took (a keyframe's only in part), and no more than this is saved up beyond the time
// since the last frame.
constexpr auto PAD_AHEAD = 40ms;
constexpr auto PAD_DEBT = 250ms;
// Padding fills the wire to at most this share of what got through by the last report, however
// far the estimate is above it (a link overrun by a tenth, as the estimate may be, overflows its
// queue before the next report), and so the padded search grows by as much a report. Reports
// come about once a second: a link full at what got through holds such an overrun until the
// next where its queue holds 80 ms. A link's queue holds bytes, which is that much or more at
// low rates (64 KB is 640 ms at 800 kbit/s); at high rates the bytes below bound the overrun.
constexpr double PAD_LIMIT = 1.08;
// Nor does it put more on the wire past what got through between two reports (all of it within
// this long after the last, so that a report that comes late finds no more) than the link's
// queue holds beside a frame's burst (which leaves at once) and as much again for what got
// through read a few per cent high now and then (a report's interval is timed by its arrival):
// the queue must hold the overrun until the next report shows it. The queue is taken to hold
// 64 KB (the relay's; most links hold more), and at least 16 KB is allowed: a queue of 64 KB
// at 8000 kbit/s holds frames of 35 KB with 29 KB to spare, which a twentieth overran as the
// climb met the link, and 16 KB did not. At 2000-4000 kbit/s the frames leave room for twice
// that, and the fixed 16 KB held a climb to a link that rose to 4000 kbit/s at 5 % a second.
// (Transport-wide feedback tells what got through several times a round trip, and its delay
// trend shows the overrun within a few hundred milliseconds: there the share alone bounds it.)
constexpr double PAD_QUEUE_BYTES = 64e3;
constexpr double MIN_PAD_EXCESS_BYTES = 16e3;
constexpr auto PAD_EXCESS_SPAN = 1s;
// Where no capacity is known, nothing says the link is near: the search multiplies, and the wire
// may pass what got through by the share alone, for as long as the next report may take (they
// come 0.5 to 1.5 s apart). Held to the bytes above, a search for an 8000 kbit/s stream, whose
// frames leave the 16 KB, crept 128 kbit/s a report and took 25 s to get there; with the excess
// over a second after each report, it grew 5 % a report. The first time the search meets the
// link, its queue holds much of the overrun until a report shows it (or a retransmission request
// stops the padding at once); from then on the capacity is known and the bytes bound the climb
// past it.
constexpr auto SEARCH_EXCESS_SPAN = 1500ms;
// A queue that padding built shows in the report after the one that stopped it.
constexpr auto PAD_ECHO = 2s;
// Padding stops for a report that finds this much of a queue standing (see
// ReportCoverage::standing_queue), or whose round trip is this far above its least (and above what
// it varies by; see RTT_NOISE_MARGINS in bwe_rtt.cpp): a queue that a padded probe starts grows by
// tens of milliseconds a second, and at most rates the link's queue holds little more than that.
// Padding that stopped starts again only with a round trip within the bare margin: a report
// within the variation may still be the queue that stopped it, and padding on top of that
// overflowed the relay's 64 ms at 8000 kbit/s within a second.
constexpr auto PAD_QUIET_RTT = 10ms;

} // namespace

bool quiet_for_padding(std::uint8_t fraction_lost, std::chrono::microseconds rtt,
                       std::chrono::microseconds least,
                       std::optional<std::chrono::microseconds> previous, Duration noise,
                       Duration standing, bool padding) {
    // (Nor while the round trip still falls: a queue drains, and its link is full.)
    const bool draining = previous && *previous > rtt + PAD_QUIET_RTT + noise;
    // (Padding under way goes on within the round trip's variation; see PAD_QUIET_RTT.)
    const auto margin = PAD_QUIET_RTT + (padding ? noise : Duration{});
    return fraction_lost == 0 && rtt <= least + margin && !draining && standing <= PAD_QUIET_RTT;
}

bool probes_the_path(bool quiet, std::uint64_t estimate, std::uint64_t max_bps, double through_bps,
                     std::optional<double> ceiling) {
    // (At the upper bound there is nothing more to find.)
    return quiet && estimate < max_bps && through_bps > 0 &&
           (!ceiling || double(estimate) >= *ceiling);
}

double pad_excess(bool feedback, bool search, double through_bps, Duration since,
                  double largest_frame) {
    if (since >= (search ? Duration(SEARCH_EXCESS_SPAN) : Duration(PAD_EXCESS_SPAN))) return 0;
    const double share = (PAD_LIMIT - 1) * through_bps;
    if (feedback || search) return share;
    // (Frames of the last two reports' intervals: a keyframe's burst stays in view a while.)
    const double bytes = std::max(MIN_PAD_EXCESS_BYTES, PAD_QUEUE_BYTES - 2 * largest_frame);
    return std::min(share, bytes * 8 / seconds(PAD_EXCESS_SPAN));
}

bool Padding::padded_lately(Instant now) const {
    return pad_ || (stopped_at_ && now - *stopped_at_ <= PAD_ECHO);
}

std::size_t Padding::size(std::size_t frame_bytes, Instant now, const Sizing& sizing) {
    const Duration since = asked_at_ && now > *asked_at_ ? now - *asked_at_ : Duration{};
    asked_at_ = now;
    if (!pad_) {
        credit_ = 0;
        return 0;
    }
    const double through = sizing.through_bps;
    const double excess =
        sizing.told ? pad_excess(sizing.feedback, sizing.search, through, now - *sizing.told,
                                 double(std::max(largest_frame_, largest_frame_before_)))
                    : 0.0;
    // In the search for a link past any known capacity, the wire runs ahead of the estimate by
    // as much as it may pass what got through: the estimate follows what got through over the
    // last second and a half (see REPORT_PROBE_LIMIT in bwe_loss.cpp), which lags the climb, so
    // that a wire held to it found a link that grew at 5 % a report, where one ahead of it finds
    // it at about the padding's share. The estimate keeps its bound; the wire never passes the
    // peer's REMB or the upper bound.
    const double ahead = sizing.search ? PAD_LIMIT : 1.0;
    const double target =
        std::min({ahead * double(sizing.estimate), double(sizing.remb.value_or(sizing.max_bps)),
                  double(sizing.max_bps)});
    const double rate = std::min(target, through + excess);
    // The time since the last frame pays back debt, and what it leaves can be padded now; so can
    // a little saved from before it, so that frames a little early or late even out.
    credit_ = std::min(credit_ + rate * seconds(since),
                       rate * seconds(std::max<Duration>(since, PAD_AHEAD)));
    // What the frame leaves of the credit (its packets are counted as they go).
    const double left = credit_ / 8 - double(frame_bytes);
    return left > 0 ? std::min(std::size_t(left), frame_bytes) : 0;
}

void Padding::on_media_sent(std::size_t bytes, Instant at, std::uint64_t estimate) {
    if (pad_)
        credit_ = std::max(credit_ - double(bytes) * 8, -double(estimate) * seconds(PAD_DEBT));
    // A frame's packets leave together, at one instant.
    frame_bytes_ = frame_at_ && *frame_at_ == at ? frame_bytes_ + bytes : bytes;
    largest_frame_ = std::max(largest_frame_, frame_bytes_);
    frame_at_ = at;
}

void Padding::on_report() {
    largest_frame_before_ = std::exchange(largest_frame_, 0);
}

void Padding::set(bool on, Instant now) {
    const bool was = pad_;
    pad_ = on;
    if (was && !pad_) stopped_at_ = now;
}

void Padding::follow_report(bool probing, bool calm, bool padded_lately, Instant now) {
    const bool backing_off = off_until_ && now < *off_until_;
    if (padded_lately && !calm && !backing_off) {
        // The padded probe met the link: not again for a while.
        backoff_ = backoff_ == Duration{} ? Duration(PAD_BACKOFF)
                                          : std::min<Duration>(2 * backoff_, MAX_PAD_BACKOFF);
        off_until_ = now + backoff_;
    }
    set(probing && (!off_until_ || now >= *off_until_), now);
}

} // namespace quillmar_webrtc::bwe
