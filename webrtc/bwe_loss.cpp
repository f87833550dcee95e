#include "webrtc/bwe_loss.h"

#include <algorithm>
#include <cmath>

#include "webrtc/bwe_probe.h"

namespace quillmar_webrtc::bwe {

namespace {

using namespace std::chrono_literals;

// Loss below 2 % lets the estimate grow; 10 % and more cuts it.
constexpr std::uint8_t LOW_LOSS = 6;   // 6/256 = 2.3 %
constexpr std::uint8_t HIGH_LOSS = 25; // 25/256 = 9.8 %
// Near the last known capacity (from this share of it), the loss-based part grows by about one
// packet per response time up to the capacity; past it, by one packet per probe period while the
// path is quiet (no loss, the round trip within QUIET_RTT of its least): a queue shows in the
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
// No cut for a queue to drain goes below this share of what got through.
constexpr double DRAIN_FLOOR = 0.5;
// With transport-wide feedback, a cut for loss lets the queue standing on the path drain within
// this long. A link that fell far (from 8000 to 500 kbit/s) holds a second and more of its new
// rate in its queue once the delay trend has cut for the fall, and a sender that keeps 0.85 of
// what got through drains it in five; meanwhile the queue stays nearly full, the
// retransmissions the loss asks for are lost in it too, and the picture stays frozen (for 3 to
// 10 s in a browser).
constexpr auto LOSS_DRAIN = 1s;
// A measured capacity within this share of the last one is the same link, measured again.
constexpr double CEILING_NEAR = 0.2;

} // namespace

bool link_full(Duration standing, Duration was_standing) {
    // The sender puts as much on the wire as the link carries, or more. (Once, it may be the
    // peer's own stall: a busy peer writes its report before it has read all that arrived.)
    return standing > QUIET_RTT && was_standing > QUIET_RTT;
}

bool quiet_report(std::uint8_t fraction_lost, std::chrono::microseconds rtt,
                  std::chrono::microseconds least_rtt, Duration standing) {
    return fraction_lost == 0 && rtt <= least_rtt + QUIET_RTT && standing <= QUIET_RTT;
}

bool calm_report(std::uint8_t fraction_lost, Queue queue, bool queued) {
    // (A frame leaves as a burst, and a report's round trip may meet its queue: only two high
    // round trips in a row tell of a queue here.)
    return fraction_lost == 0 && queue == Queue::None && !queued;
}

double left_before_cut(const std::optional<Coverage>& covered,
                       std::optional<std::uint64_t> total_at_cut) {
    // (Mostly by bytes, as the loss is counted: a cut from far above the link leaves many
    // packets in little time before it.)
    return covered && total_at_cut && *total_at_cut > covered->total_before
               ? std::min(1.0, double(*total_at_cut - covered->total_before) /
                                   double(covered->total_to - covered->total_before))
               : 0.0;
}

bool told_of_the_cut(bool feedback, double left_before_cut, bool start_capacity, double loss) {
    // A report on packets that mostly left before the last cut, with no more loss than they can
    // account for, tells of the rate that was cut, which the cut already answered, and nothing of
    // the new one: a loss burst's report that arrives after its cut is no second cut, and no
    // capacity. (After a start that overran the link, any of its packets make a report such: the
    // start left many more of them, and lost many more, than its cut lets the sender put on the
    // wire.)
    return !feedback && (left_before_cut > 0.5 || (start_capacity && left_before_cut > 0)) &&
           loss <= left_before_cut;
}

bool measures_afresh(bool start_capacity, const std::optional<Coverage>& covered,
                     double left_before_cut) {
    // After a start that overran the link, what got through is measured afresh from the first
    // report on packets that all left after its cut, and the capacity it left is that where
    // lower: the reports on the start reckon what got through from the peer's loss fraction of
    // a rate several times the link's, where a fraction a few points low (rounded down, counted
    // over the peer's own interval) is a tenth of the link, and real peers' read that high.
    // (The start's queue drains meanwhile, so the link is full.)
    return start_capacity && covered && !covered->first && left_before_cut == 0;
}

bool draining_queue_measures(bool feedback, Queue queue, std::optional<double> delivered,
                             std::optional<double> ceiling) {
    // A queue that drains keeps the link busy: what got through meanwhile is its capacity. One
    // below the capacity last found says the link dropped (what got through at the cut mixed
    // the rate before the drop with the one after), and is all the climb below it may count on.
    return !feedback && queue == Queue::Draining && delivered && ceiling && *delivered < *ceiling;
}

std::optional<double> report_probe_limit(std::optional<double> delivered) {
    // A padded interval put the estimate (or what got through and a little more; see PAD_LIMIT
    // in bwe_padding.cpp) on the wire: the close bound lets it grow by as much a report, and a
    // climb that finds the link passes it by less than a tenth.
    return delivered ? std::optional(REPORT_PROBE_LIMIT * *delivered) : std::nullopt;
}

bool overran_at_start(bool feedback, const std::optional<Coverage>& covered) {
    // The start's rate was a guess above the link, and the loss of its queue shows only a
    // queue's length later, when the start has filled it and overflowed it for that long.
    return !feedback && covered && covered->first && covered->through_share < START_THROUGH;
}

bool congested(const LossReport& r, bool overran) {
    // Without transport-wide feedback, loss with a queue on the path is the link's: what got
    // through is its capacity. So is a first report on which the path carried much less than
    // left (see overran_at_start).
    return (!r.feedback && r.covered && r.fraction_lost >= LOW_LOSS &&
            r.rtt > r.least_rtt + QUIET_RTT) ||
           overran;
}

Response respond(std::uint8_t fraction_lost, Queue queue, bool overran, bool congested) {
    if (fraction_lost < LOW_LOSS && queue == Queue::None && !overran) return Response::Climb;
    if (fraction_lost >= HIGH_LOSS || queue == Queue::Building || congested) return Response::Cut;
    // Between 2 % and 10 %, a queue that drains, or a round trip seen high only once.
    return Response::Hold;
}

double loss_cut(double estimate, std::uint8_t fraction_lost, std::optional<double> delivered) {
    // Below what got through too, so that the queue the cut answers drains. (A report whose
    // packets left before the last cut made none: a second cut would compound with it.)
    const bool lossy = fraction_lost >= HIGH_LOSS;
    const double loss = fraction_lost / 256.0;
    const double factor = lossy ? 1 - 0.5 * loss : DECREASE_FACTOR;
    double cut = estimate * factor;
    if (delivered) cut = std::min(cut, DECREASE_FACTOR * *delivered);
    return cut;
}

double drain_share(Duration queue, Duration within) {
    // A sender at this share of the link drains what the link carries in `queue` by `within`.
    return std::max(DRAIN_FLOOR, 1 - seconds(queue) / seconds(within));
}

double start_drain_cut(double cut, std::chrono::microseconds rtt, Duration newest_age,
                       double delivered) {
    // (See START_DRAIN.)
    const auto delay = std::max<Duration>(rtt, newest_age);
    return std::min(cut, drain_share(delay, START_DRAIN) * delivered);
}

double feedback_cut(double estimate, double through, Duration queue) {
    // With transport-wide feedback the delay trend cuts for a queue as soon as it builds, often
    // before the loss it ends in is reported: where the estimate already lies below what got
    // through, its cut answered that loss, and a second one on top would leave the estimate far
    // below the link. Such a cut, as the delay trend's, goes to a share of what got through,
    // which is lower where a queue stands, so that it drains (see LOSS_DRAIN).
    return std::min(estimate, std::min(DECREASE_FACTOR, drain_share(queue, LOSS_DRAIN)) * through);
}

std::optional<std::uint64_t> LossBased::total_at_cut() const {
    if (!last_decrease_) return std::nullopt;
    return total_at_decrease_;
}

void LossBased::integrate(std::uint64_t estimate, Instant now) {
    if (integrated_at_ && now > *integrated_at_)
        interval_bits_ += double(estimate) * seconds(now - *integrated_at_);
    if (!integrated_at_ || now > *integrated_at_) integrated_at_ = now;
}

double LossBased::take_sent(std::uint64_t estimate, Instant now) {
    // The estimate may have moved within the interval (a REMB, an earlier cut), and the loss
    // counted is that of what was sent.
    const double sent = last_report_ && now > *last_report_
                            ? interval_bits_ / seconds(now - *last_report_)
                            : double(estimate);
    interval_bits_ = 0;
    return sent;
}

void LossBased::sample_ceiling(double bps, bool measured) {
    // What got through over one report's interval is only as exact as the frames that fell into
    // it: a measured sample near the last one is averaged with it.
    if (measured && ceiling_ && bps > (1 - CEILING_NEAR) * *ceiling_ &&
        bps < (1 + CEILING_NEAR) * *ceiling_)
        bps = (bps + *ceiling_) / 2;
    ceiling_ = std::floor(bps);
    probes_carried_ = 0;
}

void LossBased::measured_afresh(double through) {
    start_capacity_ = false;
    if (ceiling_) ceiling_ = std::min(*ceiling_, std::floor(through));
}

void LossBased::probe_stood(std::optional<double> limit, bool padded) {
    // The path carried the probe quietly: the capacity was found low, or the link grew. The
    // first time, the capacity rises to the probe and the climb goes on as near it; the second
    // time in a row (no cut in between), it no longer holds and the search multiplies again.
    // A padded probe put itself on the wire, which a link full at the capacity would not have
    // carried: the first says as much. (Its search stays within what got through; see
    // report_probe_limit.)
    if (probes_carried_ == 0 && !padded) {
        // (Whole bits, as the estimate is: the estimate at the probe has reached it.)
        ceiling_ = std::floor(std::min(*ceiling_ * PROBE_CAP, limit.value_or(INFINITY)));
        probes_carried_ = 1;
    } else {
        ceiling_.reset();
        probes_carried_ = 0;
    }
}

void LossBased::climb(const LossReport& r, const Climbing& c, Instant now, const Bounds& bounds) {
    if (!last_report_ || now <= *last_report_) return;
    Climb climb;
    climb.dt = std::min(seconds(now - *last_report_), 2.0);
    // Without transport-wide feedback, grow from what is sent: while the peer's REMB holds the
    // estimate, this part learns nothing of the path and must not run ahead of it. (The
    // delay-based part keeps itself near the acknowledged rate.)
    climb.current = double(r.feedback ? loss_based_ : std::min(loss_based_, c.estimate));
    climb.multiplied = climb.current * std::pow(c.per_second, climb.dt);
    double next = climb.multiplied;
    // Without transport-wide feedback only loss and the round trip tell where the path ends:
    // near the last known capacity, creep up to it instead of leaping past it, and past it,
    // probe only while the path stays quiet.
    const bool rtt_queue = r.rtt > r.least_rtt + QUIET_RTT;
    if (!r.feedback && (!ceiling_ || climb.current < NEAR_CEILING * *ceiling_) &&
        (rtt_queue || r.standing > QUIET_RTT))
        next = climb_far_from_capacity(r, climb, c);
    else if (!r.feedback && ceiling_ && climb.current >= NEAR_CEILING * *ceiling_)
        next = climb_near_capacity(r, climb, c);
    loss_based_ = bounds.clamp(bound_climb(next, r, climb, c.probe_limit));
}

double LossBased::climb_far_from_capacity(const LossReport& r, const Climb& climb,
                                          const Climbing& c) {
    // Far from any known capacity, a queue forming is the first sign of the link: the search
    // stops there. Where none is known, a queue with loss, or with no more getting through than
    // by the last report, says the search filled the link, and holding there keeps its queue
    // growing until it overflows: what got through is the capacity.
    double next = climb.current;
    // (Unless the padding stopped since the last measure began: the sender put less on the
    // wire, and less got through for that alone. Nor where only the report's count shows the
    // queue: a peer's stall shows so, once, and while its REMB holds the estimate no more gets
    // through either. Twice in a row is `link_full`.)
    const bool rtt_queue = r.rtt > r.least_rtt + QUIET_RTT;
    const bool stalled = rtt_queue && r.delivered && r.was_delivered &&
                         *r.delivered <= *r.was_delivered &&
                         !(c.padding_stopped_at && r.was_delivered_since &&
                           *c.padding_stopped_at > *r.was_delivered_since);
    if (!ceiling_ && r.delivered &&
        (r.fraction_lost > 0 || stalled || c.padded_queue || c.link_full)) {
        sample_ceiling(*r.delivered, true);
        next = std::min(climb.current, *ceiling_);
    }
    return next;
}

double LossBased::climb_near_capacity(const LossReport& r, const Climb& climb, const Climbing& c) {
    // The response time is the path's own round trip: a report the peer sent late says nothing
    // about how soon an increase shows.
    const double response = seconds(r.least_rtt + RESPONSE_MARGIN);
    const double step = std::max(1000.0, PACKET_BITS * climb.dt / response);
    const double current = climb.current;
    if (!c.quiet && (r.fraction_lost > 0 || c.link_full) && current >= *ceiling_) {
        // Loss at or past the capacity, or a queue that stands: the queue of the climb
        // overflows, or fills, and stays full while the estimate holds. What got through is the
        // capacity.
        sample_ceiling(r.delivered ? *r.delivered : std::min(current, r.sent) * (1 - r.loss()),
                       r.delivered.has_value());
        return *ceiling_;
    }
    // A queue forming, or loss on the way up: the climb stops here.
    if (!c.quiet) return current;
    if (current < *ceiling_) return std::min({climb.multiplied, *ceiling_, current + step});
    return probe_past_capacity(r, climb, step, c.padding);
}

double LossBased::probe_past_capacity(const LossReport& r, const Climb& climb, double step,
                                      bool padding) {
    const double current = climb.current;
    if (r.covered) {
        // Past the capacity, a packet per response time while the path stays quiet, and not far
        // past it (see ProbeStand); only while padded: the sender alone would overrun a link
        // full at the capacity by so little that its queue overflows before a report shows it.
        return padding ? std::max(current, std::min(current + step, PROBE_CAP * *ceiling_))
                       : current;
    }
    if (!r.names_packets) {
        // What the path carried quietly, it can carry: the capacity follows.
        ceiling_ = current;
        return current + PACKET_BITS * climb.dt / seconds(PROBE_PERIOD);
    }
    // A report that names packets the estimator cannot place (none arrived since the last, or
    // too many to remember) tells nothing of the probe: it neither carries it nor raises the
    // capacity.
    return current;
}

double LossBased::bound_climb(double next, const LossReport& r, const Climb& climb,
                              std::optional<double> probe_limit) const {
    const double current = climb.current;
    // A report that names packets the estimator cannot place tells nothing of what got through,
    // and so lets nothing grow past it.
    if (!r.feedback && r.names_packets && !r.covered) next = std::min(next, current);
    // A probe past what got through is bounded.
    if (!r.feedback && probe_limit)
        next = std::min(next, std::max({current, *probe_limit, ceiling_.value_or(0.0)}));
    else if (r.delivered)
        next = std::min(next, std::max(current, PROBE_LIMIT * *r.delivered + PROBE_MARGIN_BPS));
    return next;
}

void LossBased::cut(const LossReport& r, bool overran, std::uint64_t estimate,
                    std::uint64_t media_total, Instant now, const Bounds& bounds) {
    // At most once per round trip (plus a margin): the next report must first show the effect
    // of the last cut.
    const auto interval = std::chrono::duration_cast<Duration>(r.rtt) + 300ms;
    if (last_decrease_ && now - *last_decrease_ < interval) return;
    const bool lossy = r.fraction_lost >= HIGH_LOSS;
    // Each cut tells the capacity: what got through (of what was sent, when the report does not
    // name its packets). (Whole bits, as the estimate is: one that climbed to it has reached
    // it.) A report that names packets the estimator cannot place (the first, whose interval
    // began before the peer's first packet) tells nothing.
    if (r.delivered || !r.names_packets)
        sample_ceiling(r.delivered ? *r.delivered
                                   : r.sent * (lossy ? 1 - r.loss() : QUEUE_CAPACITY),
                       r.delivered.has_value());
    double cut = loss_cut(double(estimate), r.fraction_lost, r.delivered);
    if (overran) {
        cut = start_drain_cut(cut, r.rtt, r.covered->newest_age, *r.delivered);
        start_capacity_ = true;
    }
    // (What was acknowledged over the last half second: a report's interval mixes the rate
    // before a fall with the one after.)
    if (const auto through = r.acked ? r.acked : r.delivered; r.feedback && through)
        cut = feedback_cut(double(estimate), *through, r.queue_delay);
    loss_based_ = bounds.clamp(cut);
    last_decrease_ = now;
    total_at_decrease_ = media_total;
}

void LossBased::hold(const LossReport& r, std::uint64_t estimate, const Bounds& bounds) {
    // Between 2 % and 10 %, a queue that drains, or a round trip seen high only once: hold
    // where the estimate stands. Loss above the last known capacity is no chance loss but the
    // queue of a climb past it, which stays full while the estimate holds there (the repairs and
    // keyframes that the loss asks for add to it): back to the capacity.
    loss_based_ = std::min(loss_based_, estimate);
    if (r.fraction_lost >= LOW_LOSS && !r.feedback && ceiling_ && double(loss_based_) > *ceiling_)
        loss_based_ = bounds.clamp(*ceiling_);
}

} // namespace quillmar_webrtc::bwe
