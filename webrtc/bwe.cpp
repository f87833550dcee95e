#include "webrtc/bwe.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillmar_webrtc::bwe {

namespace {

using namespace std::chrono_literals;

// Loss below 2 % lets the estimate grow; 10 % and more cuts it.
constexpr std::uint8_t LOW_LOSS = 6;   // 6/256 = 2.3 %
constexpr std::uint8_t HIGH_LOSS = 25; // 25/256 = 9.8 %
// Near the last known capacity (from this share of it), the loss-based part grows by about one
// packet per response time up to the capacity; past it, by one packet per probe period while the
// path is quiet (no loss, the round trip within this much of its least): a queue shows in the
// round trip only once it has grown for seconds, and by then the estimate must not be far past
// the link.
constexpr double NEAR_CEILING = 0.85;
constexpr auto RESPONSE_MARGIN = 100ms;
constexpr auto PROBE_PERIOD = 1s;
// What a queue that builds leaves of the estimate as the capacity: the link carried less than
// was sent, by a share the round trip does not tell.
constexpr double QUEUE_CAPACITY = 0.95;
// An increase never takes the estimate past this share of what got through (plus a little, so
// that low rates move): a probe overruns the link by less than a quarter. (With transport-wide
// feedback; without it, see REPORT_PROBE_LIMIT.)
constexpr double PROBE_LIMIT = 1.25;
constexpr double PROBE_MARGIN_BPS = 10e3;
// Without transport-wide feedback, receiver reports come about once a second, and a sender that
// puts 0.93 of the estimate on the wire fills a link once the estimate is 1.075 times it: any
// climb past what got through (the start's, and the search once probes show the link grew) stays
// within this share of it, so that it never passes a full link by more than a tenth, with a
// little to spare for what got through measured high (by up to 1 % while a queue builds under
// the climb). Unpadded, it grows by about 1.5 % a report; padded, by what the padding puts on
// the wire. (A search that multiplied unpadded after the link grew would be at 1.075 times the
// link as the wire met it, and a report later at 1.16.)
constexpr double REPORT_PROBE_LIMIT = 1.09;
// A first receiver report on which less than this share of what left got through (the rest
// is queued or lost) says the link is below the start's rate.
constexpr double START_THROUGH = 0.8;
// Such a start filled the link's queue, and every round trip measured through it holds that
// queue: the least round trip then shows no queue where one stands, and a climb or padding on top
// of it overflows it. Its cut leaves the queue room to drain within this long, however far that
// takes the estimate below what got through: the queue holds at most the path's delay (the age
// of the newest packet the report covers, or its round trip) of what got through.
constexpr auto START_DRAIN = 3s;
constexpr double START_DRAIN_FLOOR = 0.5;
// A measured capacity within this share of the last one is the same link, measured again.
constexpr double CEILING_NEAR = 0.2;
} // namespace

Estimator::Estimator(std::uint64_t initial_bps, std::uint64_t min_bps, std::uint64_t max_bps)
    : min_(min_bps), max_(std::max(min_bps, max_bps)), estimate_(clamp(double(initial_bps))),
      delay_(estimate_), loss_based_(estimate_) {}

std::uint64_t Estimator::clamp(double bps) const {
    return bounds().clamp(bps);
}

void Estimator::set_bounds(std::uint64_t min_bps, std::uint64_t max_bps) {
    min_ = min_bps;
    max_ = std::max(min_bps, max_bps);
    delay_.bound(bounds());
    loss_based_ = clamp(double(loss_based_));
    recompute(std::nullopt);
}

std::size_t Estimator::padding(std::size_t frame_bytes, Instant now) {
    return padding_.size(frame_bytes, now,
                         {.feedback = have_feedback_,
                          .through_bps = have_feedback_ ? double(delay_.acked().bps().value_or(0))
                                                        : reports_.through_bps(),
                          .told = have_feedback_ ? delay_.last_update() : last_loss_report_,
                          .ahead = !have_feedback_ && !ceiling_,
                          .estimate = estimate_,
                          .remb = remb_,
                          .max_bps = max_});
}

void Estimator::on_media_sent(std::uint16_t sequence, std::size_t bytes, Instant at) {
    padding_.on_media_sent(bytes, at, estimate_);
    reports_.on_media_sent(sequence, bytes, at);
}

void Estimator::probe_stood(std::optional<double> limit, bool padded) {
    // The path carried the probe quietly: the capacity was found low, or the link grew. The
    // first time, the capacity rises to the probe and the climb goes on as near it; the second
    // time in a row (no cut in between), it no longer holds and the search multiplies again.
    // A padded probe put itself on the wire, which a link full at the capacity would not have
    // carried: the first says as much. (Its search stays within what got through; see
    // probe_limit.)
    if (probes_carried_ == 0 && !padded) {
        // (Whole bits, as the estimate is: the estimate at the probe has reached it.)
        ceiling_ = std::floor(std::min(*ceiling_ * PROBE_CAP, limit.value_or(INFINITY)));
        probes_carried_ = 1;
    } else {
        ceiling_.reset();
        probes_carried_ = 0;
    }
}

ProbeStand::Watch Estimator::stand_watch() const {
    return {.feedback = have_feedback_,
            .estimate = estimate_,
            .padding = padding_.on(),
            .last_report = last_loss_report_,
            .estimate_set_at = estimate_set_at_,
            .acked = delay_.acked().mark()};
}

void Estimator::sample_ceiling(double bps, bool measured) {
    // What got through over one report's interval is only as exact as the frames that fell into
    // it: a measured sample near the last one is averaged with it.
    if (measured && ceiling_ && bps > (1 - CEILING_NEAR) * *ceiling_ &&
        bps < (1 + CEILING_NEAR) * *ceiling_)
        bps = (bps + *ceiling_) / 2;
    ceiling_ = std::floor(bps);
    probes_carried_ = 0;
}

void Estimator::on_packet_sent(std::uint16_t transport_sequence, std::size_t bytes, Instant at) {
    delay_.on_packet_sent(transport_sequence, bytes, at);
}

void Estimator::on_transport_feedback(const rtcp::TransportFeedback& feedback, Instant now) {
    integrate(now);
    have_feedback_ = true;
    delay_.on_feedback(feedback);
    if (delay_.update(now, round_trip_.latest(), bounds())) stand_.end();
    recompute(now);
    if (const auto stood =
            stand_.watch(delay_.capacity(), std::nullopt, report_calm_, now, stand_watch()))
        delay_.probe_stood(stood->acked);
    // (With transport-wide feedback only the search pads, while it climbs.)
    padding_.set(delay_.searching() && delay_.increasing() && estimate_ < max_, now);
}

void Estimator::integrate(Instant now) {
    if (integrated_at_ && now > *integrated_at_)
        interval_bits_ += double(estimate_) * seconds(now - *integrated_at_);
    if (!integrated_at_ || now > *integrated_at_) integrated_at_ = now;
}

void Estimator::on_loss_report(std::uint8_t fraction_lost, Instant now,
                               std::optional<std::uint32_t> highest_sequence) {
    integrate(now);
    // What the estimate let the sender send over the report's interval: it may have moved
    // within it (a REMB, an earlier cut), and the loss counted is that of what was sent.
    const double sent = last_loss_report_ && now > *last_loss_report_
                            ? interval_bits_ / seconds(now - *last_loss_report_)
                            : double(estimate_);
    interval_bits_ = 0;
    const Reading reading =
        reports_.read(highest_sequence, fraction_lost, now, last_loss_report_, round_trip_.latest(),
                      round_trip_.least(), !have_feedback_);
    const auto& covered = reading.covered;
    const auto& was_delivered = reading.was_delivered;
    const auto& was_delivered_since = reading.was_delivered_since;
    const Duration standing = reading.standing;
    const Duration was_standing = reading.was_standing;
    std::optional<double> delivered = reading.delivered;
    // Reports count loss in 1/256, rounded down: 10 % arrives as 25 (9.8 %) and counts as 10 %.
    const double loss = fraction_lost / 256.0;
    const Queue queue = have_feedback_ ? Queue::None : round_trip_.queue();
    // A queue that stands past the frames' bursts in two reports in a row: the sender puts as
    // much on the wire as the link carries, or more. (Once, it may be the peer's own stall: a
    // busy peer writes its report before it has read all that arrived.)
    const bool link_full = standing > QUIET_RTT && was_standing > QUIET_RTT;
    const bool quiet = fraction_lost == 0 &&
                       round_trip_.latest() <= round_trip_.least() + QUIET_RTT &&
                       standing <= QUIET_RTT;

    // A report on packets that mostly left before the last cut, with no more loss than they
    // can account for, tells of the rate that was cut, which the cut already answered, and
    // nothing of the new one: a loss burst's report that arrives after its cut is no second
    // cut, and no capacity. (Mostly by bytes, as the loss is counted: a cut from far above the
    // link leaves many packets in little time before it.)
    const double left_before_cut =
        covered && last_loss_decrease_ && total_at_decrease_ > covered->total_before
            ? std::min(1.0, double(total_at_decrease_ - covered->total_before) /
                                double(covered->total_to - covered->total_before))
            : 0.0;
    // (After a start that overran the link, any of its packets make a report such: the start
    // left many more of them, and lost many more, than its cut lets the sender put on the wire.)
    if (!have_feedback_ && (left_before_cut > 0.5 || (start_capacity_ && left_before_cut > 0)) &&
        loss <= left_before_cut) {
        last_loss_report_ = now;
        recompute(now);
        return;
    }
    // After a start that overran the link, what got through is measured afresh from the first
    // report on packets that all left after its cut, and the capacity it left is that where
    // lower: the reports on the start reckon what got through from the peer's loss fraction of
    // a rate several times the link's, where a fraction a few points low (rounded down, counted
    // over the peer's own interval) is a tenth of the link, and real peers' read that high.
    // (The start's queue drains meanwhile, so the link is full.)
    if (start_capacity_ && covered && !covered->first && left_before_cut == 0) {
        start_capacity_ = false;
        delivered = reports_.measure_afresh(now);
        if (ceiling_) ceiling_ = std::min(*ceiling_, std::floor(*delivered));
    }
    // A queue that drains keeps the link busy: what got through meanwhile is its capacity. One
    // below the capacity last found says the link dropped (what got through at the cut mixed
    // the rate before the drop with the one after), and is all the climb below it may count on.
    if (!have_feedback_ && queue == Queue::Draining && delivered && ceiling_ &&
        *delivered < *ceiling_)
        sample_ceiling(*delivered, true);
    // A probe past the capacity of the part in charge that the path carries quietly for a while
    // raises it, and the second one in a row ends it: the link grew, and the search multiplies
    // again. (A frame leaves as a burst, and a report's round trip may meet its queue: only two
    // high round trips in a row tell of a queue here.)
    const bool queued = round_trip_.queued();
    const bool calm = fraction_lost == 0 && queue == Queue::None && !queued;
    // Without transport-wide feedback, a probe past what got through stays close to it. A
    // padded interval put the estimate (or what got through and a little more; see PAD_LIMIT)
    // on the wire: the close bound lets it grow by as much a report, and a climb that finds
    // the link passes it by less than a tenth.
    const std::optional<double> probe_limit =
        delivered ? std::optional(REPORT_PROBE_LIMIT * *delivered) : std::nullopt;
    // (With transport-wide feedback the stand is judged as each feedback comes, and loss or a
    // queue ends the search.)
    if (have_feedback_) {
        report_calm_ = calm;
        if (!calm) delay_.end_search();
    } else if (covered) {
        if (const auto stood = stand_.watch(ceiling_, probe_limit, calm, now, stand_watch())) {
            if (stood->padded) padding_.reset_backoff();
            probe_stood(probe_limit, stood->padded);
        }
    }
    // Without transport-wide feedback, loss with a queue on the path is the link's: what got
    // through is its capacity. So is a first report on which the path carried much less than
    // left: the start's rate was a guess above the link, and the loss of its queue shows only a
    // queue's length later, when the start has filled it and overflowed it for that long.
    const bool overrun_at_start =
        !have_feedback_ && covered && covered->first && covered->through_share < START_THROUGH;
    const bool congested = (!have_feedback_ && covered && fraction_lost >= LOW_LOSS &&
                            round_trip_.latest() > round_trip_.least() + QUIET_RTT) ||
                           overrun_at_start;

    // Padding put the estimate, or all the path was shown to carry and a little more, on the
    // wire: a queue that forms there (in two reports in a row, the second after the padding
    // stopped) is the link's.
    const bool padded_lately = padding_.padded_lately(now);
    const bool padded_queue = !have_feedback_ && padded_lately && queued;
    if (fraction_lost < LOW_LOSS && queue == Queue::None && !overrun_at_start) {
        if (last_loss_report_ && now > *last_loss_report_) {
            const double dt = std::min(seconds(now - *last_loss_report_), 2.0);
            // Without transport-wide feedback, grow from what is sent: while the peer's REMB
            // holds the estimate, this part learns nothing of the path and must not run ahead
            // of it. (The delay-based part keeps itself near the acknowledged rate.)
            const double current =
                double(have_feedback_ ? loss_based_ : std::min(loss_based_, estimate_));
            const double multiplied = current * std::pow(delay_.climb_per_second(), dt);
            double next = multiplied;
            // Without transport-wide feedback only loss and the round trip tell where the path
            // ends: near the last known capacity, creep up to it instead of leaping past it,
            // and past it, probe only while the path stays quiet.
            const bool rtt_queue = round_trip_.latest() > round_trip_.least() + QUIET_RTT;
            if (!have_feedback_ && (!ceiling_ || current < NEAR_CEILING * *ceiling_) &&
                (rtt_queue || standing > QUIET_RTT)) {
                // Far from any known capacity, a queue forming is the first sign of the link:
                // the search stops there. Where none is known, a queue with loss, or with no
                // more getting through than by the last report, says the search filled the
                // link, and holding there keeps its queue growing until it overflows: what got
                // through is the capacity.
                next = current;
                // (Unless the padding stopped since the last measure began: the sender put less
                // on the wire, and less got through for that alone. Nor where only the report's
                // count shows the queue: a peer's stall shows so, once, and while its REMB holds
                // the estimate no more gets through either. Twice in a row is `link_full`.)
                const bool stalled = rtt_queue && delivered && was_delivered &&
                                     *delivered <= *was_delivered &&
                                     !(padding_.stopped_at() && was_delivered_since &&
                                       *padding_.stopped_at() > *was_delivered_since);
                if (!ceiling_ && delivered &&
                    (fraction_lost > 0 || stalled || padded_queue || link_full)) {
                    sample_ceiling(*delivered, true);
                    next = std::min(current, *ceiling_);
                }
            } else if (!have_feedback_ && ceiling_ && current >= NEAR_CEILING * *ceiling_) {
                // The response time is the path's own round trip: a report the peer sent late
                // says nothing about how soon an increase shows.
                const double response = seconds(round_trip_.least() + RESPONSE_MARGIN);
                const double step = std::max(1000.0, PACKET_BITS * dt / response);
                if (!quiet && (fraction_lost > 0 || link_full) && current >= *ceiling_) {
                    // Loss at or past the capacity, or a queue that stands: the queue of the
                    // climb overflows, or fills, and stays full while the estimate holds. What
                    // got through is the capacity.
                    sample_ceiling(delivered ? *delivered : std::min(current, sent) * (1 - loss),
                                   delivered.has_value());
                    next = *ceiling_;
                } else if (!quiet) {
                    // A queue forming, or loss on the way up: the climb stops here.
                    next = current;
                } else if (current < *ceiling_) {
                    next = std::min({multiplied, *ceiling_, current + step});
                } else if (covered) {
                    // Past the capacity, a packet per response time while the path stays quiet,
                    // and not far past it (see ProbeStand); only while padded: the sender
                    // alone would overrun a link full at the capacity by so little that its queue
                    // overflows before a report shows it.
                    next = padding_.on()
                               ? std::max(current, std::min(current + step, PROBE_CAP * *ceiling_))
                               : current;
                } else if (!highest_sequence) {
                    // What the path carried quietly, it can carry: the capacity follows.
                    ceiling_ = current;
                    next = current + PACKET_BITS * dt / seconds(PROBE_PERIOD);
                } else {
                    // A report that names packets the estimator cannot place (none arrived
                    // since the last, or too many to remember) tells nothing of the probe: it
                    // neither carries it nor raises the capacity.
                    next = current;
                }
            }
            // A report that names packets the estimator cannot place tells nothing of what got
            // through, and so lets nothing grow past it.
            if (!have_feedback_ && highest_sequence && !covered) next = std::min(next, current);
            // A probe past what got through is bounded.
            if (!have_feedback_ && probe_limit)
                next = std::min(next, std::max({current, *probe_limit, ceiling_.value_or(0.0)}));
            else if (delivered)
                next =
                    std::min(next, std::max(current, PROBE_LIMIT * *delivered + PROBE_MARGIN_BPS));
            loss_based_ = clamp(next);
        }
    } else if (fraction_lost >= HIGH_LOSS || queue == Queue::Building || congested) {
        // At most once per round trip (plus a margin): the next report must first show the
        // effect of the last cut.
        const auto interval = std::chrono::duration_cast<Duration>(round_trip_.latest()) + 300ms;
        if (!last_loss_decrease_ || now - *last_loss_decrease_ >= interval) {
            const bool lossy = fraction_lost >= HIGH_LOSS;
            // Each cut tells the capacity: what got through (of what was sent, when the report
            // does not name its packets). (Whole bits, as the estimate is: one that climbed to
            // it has reached it.) A report that names packets the estimator cannot place (the
            // first, whose interval began before the peer's first packet) tells nothing.
            if (delivered || !highest_sequence)
                sample_ceiling(delivered ? *delivered : sent * (lossy ? 1 - loss : QUEUE_CAPACITY),
                               delivered.has_value());
            // Below what got through too, so that the queue the cut answers drains. (A report
            // whose packets left before the last cut made none, above: a second cut would
            // compound with it.)
            const double factor = lossy ? 1 - 0.5 * loss : DECREASE_FACTOR;
            double cut = double(estimate_) * factor;
            if (delivered) cut = std::min(cut, DECREASE_FACTOR * *delivered);
            if (overrun_at_start) {
                const auto delay = std::max<Duration>(round_trip_.latest(), covered->newest_age);
                const double drain = 1 - seconds(delay) / seconds(START_DRAIN);
                cut = std::min(cut, std::max(START_DRAIN_FLOOR, drain) * *delivered);
                start_capacity_ = true;
            }
            // With transport-wide feedback the delay trend cuts for a queue as soon as it
            // builds, often before the loss it ends in is reported: where the estimate already
            // lies below what got through, its cut answered that loss, and a second one on top
            // would leave the estimate far below the link. Such a cut, as the delay trend's,
            // goes to a share of what got through.
            if (have_feedback_ && delivered)
                cut = std::max(cut, std::min(double(estimate_), DECREASE_FACTOR * *delivered));
            loss_based_ = clamp(cut);
            last_loss_decrease_ = now;
            total_at_decrease_ = reports_.total();
        }
    } else {
        // Between 2 % and 10 %, a queue that drains, or a round trip seen high only once: hold
        // where the estimate stands. Loss above the last known capacity is no chance loss but
        // the queue of a climb past it, which stays full while the estimate holds there (the
        // repairs and keyframes that the loss asks for add to it): back to the capacity.
        loss_based_ = std::min(loss_based_, estimate_);
        if (fraction_lost >= LOW_LOSS && !have_feedback_ && ceiling_ &&
            double(loss_based_) > *ceiling_)
            loss_based_ = clamp(*ceiling_);
    }
    last_loss_report_ = now;
    padding_.on_report();
    recompute(now);
    // (With transport-wide feedback only the search pads; see on_transport_feedback.)
    if (have_feedback_) return;
    padding_.follow_report(
        probes_the_path(quiet_for_padding(fraction_lost, round_trip_.latest(), round_trip_.least(),
                                          round_trip_.previous(), round_trip_.noise(), standing,
                                          padding_.on()),
                        estimate_, max_, reports_.through_bps(), ceiling_),
        calm, padded_lately, now);
}

void Estimator::on_nack(Instant now) {
    // Padding only probes: on a path that loses packets it adds to the queue that overflowed,
    // and the report that counts the loss comes up to a second later.
    delay_.end_search();
    padding_.set(false, now);
}

void Estimator::on_rtt(std::chrono::microseconds rtt, Instant now) {
    round_trip_.on_rtt(rtt, now);
}

void Estimator::on_remb(std::uint64_t bps, Instant now) {
    integrate(now);
    remb_ = bps;
    recompute(now);
}

void Estimator::recompute(std::optional<Instant> now) {
    std::uint64_t e = loss_based_;
    if (have_feedback_) e = std::min(e, delay_.estimate());
    if (remb_) e = std::min(e, *remb_);
    const auto was = estimate_;
    estimate_ = clamp(double(e));
    if (estimate_ != was) estimate_set_at_ = now;
}

std::optional<std::uint64_t> Estimator::take_change() {
    if (reported_ && *reported_ == estimate_) return std::nullopt;
    reported_ = estimate_;
    return estimate_;
}

} // namespace quillmar_webrtc::bwe
