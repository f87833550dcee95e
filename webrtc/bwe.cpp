#include "webrtc/bwe.h"

#include <algorithm>

namespace quillmar_webrtc::bwe {

Estimator::Estimator(std::uint64_t initial_bps, std::uint64_t min_bps, std::uint64_t max_bps)
    : min_(min_bps), max_(std::max(min_bps, max_bps)), estimate_(clamp(double(initial_bps))),
      delay_(estimate_), loss_(estimate_) {}

std::uint64_t Estimator::clamp(double bps) const {
    return bounds().clamp(bps);
}

void Estimator::set_bounds(std::uint64_t min_bps, std::uint64_t max_bps) {
    min_ = min_bps;
    max_ = std::max(min_bps, max_bps);
    delay_.bound(bounds());
    loss_.bound(bounds());
    recompute(std::nullopt);
}

std::size_t Estimator::padding(std::size_t frame_bytes, Instant now) {
    return padding_.size(frame_bytes, now,
                         {.feedback = have_feedback_,
                          .through_bps = have_feedback_ ? double(delay_.acked().bps().value_or(0))
                                                        : reports_.through_bps(),
                          .told = have_feedback_ ? delay_.last_update() : loss_.last_report(),
                          .search = !have_feedback_ && !loss_.ceiling(),
                          .estimate = estimate_,
                          .remb = remb_,
                          .max_bps = max_});
}

void Estimator::on_media_sent(std::uint16_t sequence, std::size_t bytes, Instant at) {
    padding_.on_media_sent(bytes, at, estimate_);
    reports_.on_media_sent(sequence, bytes, at);
}

ProbeStand::Watch Estimator::stand_watch() const {
    return {.feedback = have_feedback_,
            .estimate = estimate_,
            .padding = padding_.on(),
            .last_report = loss_.last_report(),
            .estimate_set_at = estimate_set_at_,
            .acked = delay_.acked().mark()};
}

void Estimator::on_packet_sent(std::uint16_t transport_sequence, std::size_t bytes, Instant at) {
    delay_.on_packet_sent(transport_sequence, bytes, at);
}

void Estimator::on_transport_feedback(const rtcp::TransportFeedback& feedback, Instant now) {
    loss_.integrate(estimate_, now);
    have_feedback_ = true;
    delay_.on_feedback(feedback);
    if (delay_.update(now, round_trip_.latest(), bounds())) stand_.end();
    recompute(now);
    if (const auto stood =
            stand_.watch(delay_.capacity(), std::nullopt, loss_.calm(), now, stand_watch()))
        delay_.probe_stood(stood->acked);
    // (With transport-wide feedback only the search pads, while it climbs.)
    padding_.set(delay_.searching() && delay_.increasing() && estimate_ < max_, now);
}

void Estimator::on_loss_report(std::uint8_t fraction_lost, Instant now,
                               std::optional<std::uint32_t> highest_sequence) {
    loss_.integrate(estimate_, now);
    // What the report covers, what got through and the queue that stood as it was written, and
    // what the round trip tells; the rules of webrtc/bwe_loss.h follow, in their order.
    LossReport r = read_report(fraction_lost, highest_sequence, now);
    const bool full = link_full(r.standing, r.was_standing);
    const bool quiet = quiet_report(fraction_lost, r.rtt, r.least_rtt, r.standing);
    // A report on the rate the last cut answered changes nothing.
    const double left = left_before_cut(r.covered, loss_.total_at_cut());
    if (told_of_the_cut(have_feedback_, left, loss_.start_capacity(), r.loss())) {
        loss_.reported(now);
        recompute(now);
        return;
    }
    if (measures_afresh(loss_.start_capacity(), r.covered, left)) {
        r.delivered = reports_.measure_afresh(now);
        loss_.measured_afresh(*r.delivered);
    }
    if (draining_queue_measures(have_feedback_, r.queue, r.delivered, loss_.ceiling()))
        loss_.sample_ceiling(*r.delivered, true);
    const bool calm = calm_report(fraction_lost, r.queue, r.queued);
    const auto probe_limit = report_probe_limit(r.delivered);
    // A probe past the capacity of the part in charge that the path carries quietly for a while
    // raises it, or ends it (see ProbeStand). (With transport-wide feedback the stand is judged
    // as each feedback comes, and loss or a queue ends the search.)
    if (have_feedback_) {
        loss_.set_calm(calm);
        if (!calm) delay_.end_search();
    } else if (r.covered) {
        if (const auto stood =
                stand_.watch(loss_.ceiling(), probe_limit, calm, now, stand_watch())) {
            if (stood->padded) padding_.reset_backoff();
            loss_.probe_stood(probe_limit, stood->padded);
        }
    }
    const bool overran = overran_at_start(have_feedback_, r.covered);
    // Padding put the estimate, or all the path was shown to carry and a little more, on the
    // wire: a queue that forms there (in two reports in a row, the second after the padding
    // stopped) is the link's.
    const bool padded_lately = padding_.padded_lately(now);
    switch (respond(fraction_lost, r.queue, overran, congested(r, overran))) {
    case Response::Climb:
        loss_.climb(r,
                    {.estimate = estimate_,
                     .per_second = delay_.climb_per_second(),
                     .padding = padding_.on(),
                     .padding_stopped_at = padding_.stopped_at(),
                     .padded_queue = !have_feedback_ && padded_lately && r.queued,
                     .link_full = full,
                     .quiet = quiet,
                     .probe_limit = probe_limit},
                    now, bounds());
        break;
    case Response::Cut:
        loss_.cut(r, overran, estimate_, reports_.total(), now, bounds());
        break;
    case Response::Hold:
        loss_.hold(r, estimate_, bounds());
        break;
    }
    loss_.reported(now);
    padding_.on_report();
    recompute(now);
    // The padding follows the report. (With transport-wide feedback only the search pads; see
    // on_transport_feedback.)
    if (have_feedback_) return;
    padding_.follow_report(
        probes_the_path(quiet_for_padding(fraction_lost, r.rtt, r.least_rtt, round_trip_.previous(),
                                          round_trip_.noise(), r.standing, padding_.on()),
                        estimate_, max_, reports_.through_bps(), loss_.ceiling()),
        calm, padded_lately, now);
}

LossReport Estimator::read_report(std::uint8_t fraction_lost,
                                  std::optional<std::uint32_t> highest_sequence, Instant now) {
    const double sent = loss_.take_sent(estimate_, now);
    LossReport r{reports_.read(highest_sequence, fraction_lost, now, loss_.last_report(),
                               round_trip_.latest(), round_trip_.least(), !have_feedback_)};
    r.fraction_lost = fraction_lost;
    r.names_packets = highest_sequence.has_value();
    r.rtt = round_trip_.latest();
    r.least_rtt = round_trip_.least();
    r.queue = have_feedback_ ? Queue::None : round_trip_.queue();
    r.queued = round_trip_.queued();
    r.feedback = have_feedback_;
    if (have_feedback_) {
        if (const auto acked = delay_.acked().bps()) r.acked = double(*acked);
        r.queue_delay = delay_.queue();
    }
    r.sent = sent;
    return r;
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
    loss_.integrate(estimate_, now);
    remb_ = bps;
    recompute(now);
}

void Estimator::recompute(std::optional<Instant> now) {
    std::uint64_t e = loss_.estimate();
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
