#include "webrtc/bwe_delay.h"

#include <algorithm>
#include <cmath>

namespace quillmar_webrtc::bwe {

namespace {

using namespace std::chrono_literals;

// Packets sent within this span form one group: a frame leaves as a burst.
constexpr auto GROUP_SPAN = 5ms;
// A packet that arrives this soon after the group before it, and sooner than it was sent after
// it, joins that group, up to this long a group.
constexpr std::int64_t BURST_GAP_US = 5'000;
constexpr std::int64_t MAX_BURST_US = 100'000;
// Sent packets remembered for their feedback.
constexpr std::size_t SENT_SLOTS = 4096;
// The reference time of transport-wide feedback: 24 bits of 64 ms.
constexpr std::int64_t REFERENCE_RANGE = (std::int64_t(1) << 24) * 64000;
// Groups further apart than this start the trend afresh (the stream paused).
constexpr double MAX_ARRIVAL_GAP_MS = 3000;
// Transport-wide feedback tells what got through within half a second, so its bound can be
// close: the estimate stays within a tenth of a full link, and a sender that puts about 0.93 of
// the estimate on the wire still grows by 1 % with each feedback.
constexpr double FEEDBACK_PROBE_LIMIT = 1.09;
// A link shown to have grown is searched for faster than the climb near a known capacity, with
// the frames padded up to the estimate: the climb is bounded by what got through, which a sender
// that fills 0.93 of the estimate keeps only a little ahead of, and unpadded at 8 % a second a
// link that rose from 1000 to 4000 kbit/s was under 60 % of its rate for 13-18 s. The search is
// bounded closer to what got through, as the padded wire carries the estimate itself: where it
// meets the link, a reading of what got through a few per cent high takes the estimate no more
// than a tenth past it. It ends at the first over-use, queue or loss.
constexpr double SEARCH_PER_SECOND = 1.15;
constexpr double SEARCH_LIMIT = 1.05;
// A delay trend above this for this many packet groups in a row, under the over-use threshold,
// is a link overrun by a little (1 % shows as about 2.5): its queue grows slowly until it
// overflows. The climb ends there, the acknowledged rate is the capacity, and the estimate
// steps back so that the queue drains.
constexpr double FULL_TREND = 1.5;
constexpr int FULL_GROUPS = 15;
constexpr double FULL_BACKOFF = 0.95;
// A queue on the path drains no faster than the link carries, which the over-use that found it
// measured: what got through as it last cut the estimate. Where the path delivers well past that
// within a second after it, the delay that grew was a hold-up (a receiver or a process on the
// path that fell behind and then caught up, as a busy peer's does), not the link's: the
// episode's cut and capacity are taken back. (After a cut at a full link, what got through reads
// at most 6 % past the cut's; after the hold-ups of a busy Chromium, 10-50 %.)
constexpr double HOLDUP_MARGIN = 1.15;
constexpr auto HOLDUP_SPAN = 1s;
// The capacity's variance (kbit/s, normalised by the mean): its bounds, and the weight of each
// sample.
constexpr double MIN_CAPACITY_VARIANCE = 0.4;
constexpr double MAX_CAPACITY_VARIANCE = 2.5;
constexpr double CAPACITY_WEIGHT = 0.05;

} // namespace

DelayBased::DelayBased(std::uint64_t initial_bps) : sent_(SENT_SLOTS), delay_based_(initial_bps) {}

void DelayBased::on_packet_sent(std::uint16_t transport_sequence, std::size_t bytes, Instant at) {
    sent_[transport_sequence % SENT_SLOTS] =
        Sent{true, false, transport_sequence,
             static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX)), at};
}

void DelayBased::on_feedback(const rtcp::TransportFeedback& feedback) {
    // The 24-bit reference time wraps every 12 days; follow it across.
    if (last_reference_us_) {
        const std::int64_t diff = feedback.reference_time_us - *last_reference_us_;
        if (diff > REFERENCE_RANGE / 2) reference_offset_us_ -= REFERENCE_RANGE;
        if (diff < -REFERENCE_RANGE / 2) reference_offset_us_ += REFERENCE_RANGE;
    }
    last_reference_us_ = feedback.reference_time_us;
    const std::int64_t base = feedback.reference_time_us + reference_offset_us_;

    for (const auto& p : feedback.packets) {
        if (!p.received) continue;
        Sent& s = sent_[p.sequence % SENT_SLOTS];
        if (!s.used || s.sequence != p.sequence || s.acked) continue;
        s.acked = true;
        const std::int64_t arrival = base + p.arrival_us;
        acked_.on_acked(arrival, s.bytes);
        one_way_.on_acked(arrival, s.at);
        if (!current_) {
            current_ = Group{s.at, s.at, arrival, arrival, s.bytes};
        } else if (s.at < current_->first_send) {
            continue; // reported after a later group: too late to place
        } else if (s.at - current_->first_send > GROUP_SPAN && !in_burst(s.at, arrival)) {
            on_group(*current_);
            current_ = Group{s.at, s.at, arrival, arrival, s.bytes};
        } else {
            current_->last_send = std::max(current_->last_send, s.at);
            current_->last_arrival_us = std::max(current_->last_arrival_us, arrival);
            current_->bytes += s.bytes;
        }
    }
    acked_.measure();
}

bool DelayBased::in_burst(Instant sent, std::int64_t arrival_us) const {
    // Packets held up on the way (a queue that empties at once, a process on the path or the
    // peer's receiving thread not scheduled) arrive together: closer than they were sent, and
    // right behind the group before them. Taken as groups of their own, the hold-up shows as a
    // delay that grows and the catching-up as one that falls, and the first reads as over-use;
    // as one group they show neither.
    const std::int64_t arrival_delta = arrival_us - current_->last_arrival_us;
    const std::int64_t send_delta =
        std::chrono::duration_cast<std::chrono::microseconds>(sent - current_->last_send).count();
    return arrival_delta - send_delta < 0 && arrival_delta <= BURST_GAP_US &&
           arrival_us - current_->first_arrival_us < MAX_BURST_US;
}

void DelayBased::on_group(const Group& group) {
    if (previous_) {
        const double send_delta = ms(group.last_send - previous_->last_send);
        const double arrival_delta =
            double(group.last_arrival_us - previous_->last_arrival_us) / 1e3;
        if (arrival_delta > MAX_ARRIVAL_GAP_MS || arrival_delta < -MAX_ARRIVAL_GAP_MS) {
            detector_ = TrendlineDetector{};
        } else if (arrival_delta >= 0) {
            detector_.update(send_delta, arrival_delta, double(group.last_arrival_us) / 1e3);
            full_groups_ = detector_.trend() > FULL_TREND ? full_groups_ + 1 : 0;
        }
    }
    previous_ = group;
}

bool DelayBased::update(Instant now, std::chrono::microseconds rtt, const Bounds& bounds) {
    const auto acked = acked_.bps();
    follow_usage();
    if (rate_state_ != RateState::Decrease && last_cut_) take_back_holdup(now, acked);
    if (rate_state_ == RateState::Increase) overuse_episode_ = false;
    const Duration dt = last_rate_update_ ? std::min<Duration>(now - *last_rate_update_, 1s) : 0s;
    last_rate_update_ = now;
    const double current = double(delay_based_);
    double next = current;
    bool full = false;
    if (rate_state_ == RateState::Increase && full_groups_ >= FULL_GROUPS) {
        next = back_off_full_link(current, acked);
        full = true;
    } else if (rate_state_ == RateState::Increase) {
        next = increase(current, dt, rtt, acked);
    } else if (rate_state_ == RateState::Decrease) {
        next = decrease(current, now, acked);
    }
    delay_based_ = bounds.clamp(next);
    return full;
}

void DelayBased::follow_usage() {
    switch (detector_.usage()) {
    case Usage::Overusing:
        rate_state_ = RateState::Decrease;
        break;
    case Usage::Underusing:
        rate_state_ = RateState::Hold; // queues drain; do not add to them
        break;
    case Usage::Normal:
        if (rate_state_ == RateState::Hold) rate_state_ = RateState::Increase;
        break;
    }
}

void DelayBased::take_back_holdup(Instant now, std::optional<std::uint64_t> acked) {
    // (See HOLDUP_MARGIN.)
    if (now - last_cut_->at > HOLDUP_SPAN) {
        last_cut_.reset();
    } else if (acked && double(*acked) > HOLDUP_MARGIN * last_cut_->acked_bps) {
        delay_based_ = std::max(delay_based_, last_cut_->before);
        searching_ = episode_searching_;
        capacity_ = episode_capacity_;
        capacity_variance_ = episode_variance_;
        overuse_episode_ = false;
        full_groups_ = 0;
        last_cut_.reset();
    }
}

double DelayBased::back_off_full_link(double current, std::optional<std::uint64_t> acked) {
    // (See FULL_TREND.)
    full_groups_ = 0;
    if (acked) sample_capacity(double(*acked));
    rate_state_ = RateState::Hold;
    return FULL_BACKOFF * current;
}

double DelayBased::increase(double current, Duration dt, std::chrono::microseconds rtt,
                            std::optional<std::uint64_t> acked) const {
    double next = current;
    if (capacity_) {
        // Near the last known capacity: about one packet more per response time, and not far
        // past it.
        const double response = seconds(rtt) + 0.1;
        next = std::min(current + std::max(1000.0, PACKET_BITS * seconds(dt) / response),
                        std::max(current, PROBE_CAP * *capacity_));
        // Below it, as after the cut that found it, the link is known to carry more: the climb
        // multiplies back to near it.
        const double near = *capacity_ - 3 * capacity_deviation_bps();
        if (current < near)
            next = std::max(next,
                            std::min(current * std::pow(INCREASE_PER_SECOND, seconds(dt)), near));
    } else {
        next = current * std::pow(climb_per_second(), seconds(dt));
    }
    // Never far above what actually got through: an idle sender learns nothing. (No margin
    // here: the bound moves with each feedback, at low rates too.)
    if (acked)
        next = std::min(next, std::max(current, (searching_ ? SEARCH_LIMIT : FEEDBACK_PROBE_LIMIT) *
                                                    double(*acked)));
    return next;
}

double DelayBased::decrease(double current, Instant now, std::optional<std::uint64_t> acked) {
    const double next =
        acked ? std::min(current, DECREASE_FACTOR * double(*acked)) : DECREASE_FACTOR * current;
    if (acked) {
        // An over-use lasts several updates, and the acknowledged rate measured over its first
        // ones still holds arrivals from before the queue: the last one of the episode is its
        // sample.
        if (overuse_episode_) {
            capacity_ = episode_capacity_;
            capacity_variance_ = episode_variance_;
        } else {
            episode_capacity_ = capacity_;
            episode_variance_ = capacity_variance_;
            episode_before_ = delay_based_;
            episode_searching_ = searching_;
            overuse_episode_ = true;
        }
        sample_capacity(double(*acked));
        if (next < current) last_cut_ = Cut{now, double(*acked), episode_before_};
    }
    rate_state_ = RateState::Hold;
    return next;
}

double DelayBased::climb_per_second() const {
    return searching_ ? SEARCH_PER_SECOND : INCREASE_PER_SECOND;
}

void DelayBased::probe_stood(const AckedRate::Mark& stand_acked) {
    // What got through over the stand: no more than the sender put on the wire. A probe it did
    // not fill tells nothing.
    const auto through = acked_.since(stand_acked);
    if (through && *through > *capacity_) {
        capacity_.reset();
        searching_ = true;
    }
}

double DelayBased::capacity_deviation_bps() const {
    return capacity_ ? 1000 * std::sqrt(capacity_variance_ * *capacity_ / 1000) : 0;
}

void DelayBased::sample_capacity(double bps) {
    searching_ = false;
    // A sample far below the capacity says the link shrank: start from it.
    if (capacity_ && bps < *capacity_ - 3 * capacity_deviation_bps()) capacity_.reset();
    if (!capacity_) {
        capacity_ = bps;
        return;
    }
    capacity_ = (1 - CAPACITY_WEIGHT) * *capacity_ + CAPACITY_WEIGHT * bps;
    const double error_kbps = (*capacity_ - bps) / 1000;
    capacity_variance_ =
        std::clamp((1 - CAPACITY_WEIGHT) * capacity_variance_ +
                       CAPACITY_WEIGHT * error_kbps * error_kbps / std::max(*capacity_ / 1000, 1.0),
                   MIN_CAPACITY_VARIANCE, MAX_CAPACITY_VARIANCE);
}

} // namespace quillmar_webrtc::bwe
