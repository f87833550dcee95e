// The estimator's simulated path, shared by its tests and the scan of its behaviour: a sender
// that follows the estimate, a link with a capacity, a bounded queue and optional loss,
// transport-wide feedback every 50 ms and a receiver report every second (or, for a peer without
// transport-wide feedback, receiver reports alone, every 0.5 to 1.5 s, with the round trip of the
// last sender report through the queue, each on the packets that arrived since the one before,
// as a receiver counts them), and retransmission requests where asked for, all on a simulated
// clock; and a peer without transport-wide feedback driven report by report (Reports).
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "webrtc/bwe.h"

namespace quillmar_webrtc::bwe::sim {

using namespace std::chrono_literals;

constexpr std::uint64_t MBIT = 1'000'000;

struct Trace {
    double capacity_bps = 100e6;
    std::chrono::milliseconds max_queue{300};
    // What the link holds, in bytes, in place of max_queue: its time then follows the rate.
    std::optional<double> queue_bytes;
    double loss = 0;                    // random loss on the link
    std::int64_t receiver_clock_us = 0; // where the receiver's clock stands at the start
    std::optional<double> offered_bps;  // the sender wants this much at most
    double send_share = 1;              // of the estimate, on the wire
    bool transport_feedback = true;
    // With transport-wide feedback, whether the receiver report names the highest sequence
    // number that arrived, as a real peer's does, and whether it carries the round trip of the
    // last sender report (without transport-wide feedback the reports always do both).
    bool reports_name_packets = false;
    bool reports_carry_rtt = false;
    // Whether the receiver asks for a retransmission of a packet lost, as real peers do: the
    // request leaves as the next packet after the loss arrives, and takes 10 ms back.
    bool nack = true;
    // The encoder follows a new estimate only this long after it (it keeps to the rate it was
    // given for the second under way).
    std::chrono::milliseconds sender_lag{0};
    // Every `stall_every` the path holds what arrives for `stall`, then lets it through at once,
    // as a process on it or the receiving thread does when it is not scheduled.
    std::chrono::milliseconds stall{0};
    std::chrono::milliseconds stall_every{1000};
    // From `lag_from` on for `lag_for`, the receiver reads what arrives at no more than `lag_bps`
    // (a busy receiving thread) and stamps it when it reads it; at the end it reads all it holds
    // at once.
    std::chrono::milliseconds lag_from{0}, lag_for{0};
    double lag_bps = 0;
    std::uint64_t initial = MBIT, min = 300'000, max = 5 * MBIT;
    // The seed of the trace's randomness (report times, random loss).
    unsigned seed = 7;
    // Each sender report waits up to this much longer on its way (drawn evenly), as a busy peer
    // answers late by a varying amount: the round trip varies from report to report.
    std::chrono::milliseconds rtt_jitter{0};
    // Every this many frames one is this many times the size of the others, as a keyframe is.
    unsigned keyframe_every = 0;
    double keyframe_scale = 1;
};

struct Sample {
    double t;
    std::uint64_t estimate;
};

class Sim {
public:
    explicit Sim(const Trace& trace)
        : est(trace.initial, trace.min, trace.max), trace_(trace), rng_(trace.seed),
          jitter_rng_(trace.seed) {}

    // The link's capacity from now on: a link that drops or grows mid-stream.
    void set_capacity(double bps) { trace_.capacity_bps = bps; }

    // Runs the trace for `d`; `each_second` runs after each receiver report.
    void run(std::chrono::milliseconds d, const std::function<void(Sim&)>& each_second = {}) {
        const Instant end = now_ + d;
        while (now_ < end) {
            if (now_ >= next_frame_) send_frame();
            if (now_ >= next_feedback_) feedback();
            if (now_ >= next_sender_report_) sender_report();
            while (!nacks_.empty() && nacks_.front() <= now_) {
                nacks_.pop_front();
                est.on_nack(now_);
            }
            if (now_ >= next_report_) {
                report();
                if (each_second) each_second(*this);
                samples.push_back({seconds(), est.estimate()});
            }
            now_ += 1ms;
            for (auto e = est.estimate(); e < est.min_bps() || e > est.max_bps();) {
                ADD_FAILURE() << "estimate " << e << " outside the bounds";
                return;
            }
        }
    }

    double seconds() const { return std::chrono::duration<double>(now_ - start_).count(); }
    Instant now() const { return now_; }
    double drop_rate() const { return sent_ ? double(dropped_) / double(sent_) : 0; }
    // How long a packet sent now would wait in the link's queue.
    bwe::Duration queue_delay() const {
        return link_free_ > now_ ? link_free_ - now_ : bwe::Duration{};
    }
    void reset_drops() { sent_ = dropped_ = 0; }
    // The mean estimate over the samples from `from` seconds on.
    double mean_since(double from) const {
        double sum = 0;
        int n = 0;
        for (const auto& s : samples)
            if (s.t >= from) sum += double(s.estimate), ++n;
        return n ? sum / n : 0;
    }

    bwe::Estimator est;
    std::vector<Sample> samples;

private:
    void send_frame() {
        lagged_.emplace_back(now_, est.estimate());
        while (lagged_.size() > 1 && lagged_[1].first + trace_.sender_lag <= now_)
            lagged_.pop_front();
        double rate = double(lagged_.front().second) * trace_.send_share;
        if (trace_.offered_bps) rate = std::min(rate, *trace_.offered_bps);
        // The sender pads the frame where the estimator asks it to, as the engine does.
        auto bytes = static_cast<std::size_t>(rate / 30 / 8);
        if (trace_.keyframe_every && frames_++ % trace_.keyframe_every == 0)
            bytes = static_cast<std::size_t>(double(bytes) * trace_.keyframe_scale);
        else
            bytes += est.padding(bytes, now_);
        while (bytes > 0) {
            const std::size_t size = std::min<std::size_t>(bytes, 1200);
            bytes -= size;
            const std::uint32_t ext = ext_seq_++;
            const auto seq = static_cast<std::uint16_t>(ext);
            est.on_packet_sent(seq, size, now_);
            est.on_media_sent(seq, size, now_);
            ++sent_;
            ++expected_;
            // The link: FIFO at its capacity; a full queue or random loss drops the packet.
            const Instant start = std::max(now_, link_free_);
            std::optional<Instant> arrival;
            if (start - now_ > queue_limit() || uniform_(rng_) < trace_.loss) {
                ++dropped_;
                ++lost_;
                nack_due_ = trace_.nack;
            } else {
                link_free_ = start + std::chrono::nanoseconds(
                                         std::int64_t(double(size) * 8e9 / trace_.capacity_bps));
                arrival = link_free_ + 10ms;
                if (trace_.stall > 0ms) {
                    // Within the stall of its second, a packet comes out at its end, in order.
                    const auto into = (*arrival - start_) % trace_.stall_every;
                    if (into < trace_.stall) *arrival += trace_.stall - into + into / 100;
                }
                const Instant lag_from = start_ + trace_.lag_from;
                const Instant lag_to = lag_from + trace_.lag_for;
                if (*arrival >= lag_from && *arrival < lag_to) {
                    reader_ =
                        std::max(*arrival, reader_ + std::chrono::nanoseconds(std::int64_t(
                                                         double(size) * 8e9 / trace_.lag_bps)));
                    *arrival = std::min(reader_, lag_to);
                }
                if (nack_due_) nacks_.push_back(*arrival + 10ms);
                nack_due_ = false;
            }
            in_flight_.push_back({seq, ext, now_, arrival});
        }
        next_frame_ += 33ms;
    }

    void feedback() {
        next_feedback_ += 50ms;
        if (!trace_.transport_feedback) return; // the receiver report covers them
        rtcp::TransportFeedback fb;
        std::optional<std::int64_t> reference;
        while (!in_flight_.empty()) {
            const auto& p = in_flight_.front();
            if (p.arrival ? *p.arrival > now_ : p.sent + 20ms > now_) break;
            rtcp::TransportFeedback::Packet out{.sequence = p.seq,
                                                .received = p.arrival.has_value()};
            if (p.arrival) {
                const std::int64_t at = receiver_us(*p.arrival);
                if (!reference) {
                    // The parser's reading of the 24-bit reference time: signed, in 64 ms.
                    std::int64_t units = (at / 64000) & 0xFFFFFF;
                    if (units & 0x800000) units -= 0x1000000;
                    reference = units * 64000;
                    reference_base_ = at - at % 64000;
                }
                out.arrival_us = at - reference_base_;
            }
            fb.packets.push_back(out);
            if (p.arrival) arrived_ = p.ext;
            in_flight_.pop_front();
        }
        if (fb.packets.empty()) return;
        fb.reference_time_us = reference.value_or(last_reference_);
        last_reference_ = fb.reference_time_us;
        est.on_transport_feedback(fb, now_);
    }

    void report() {
        if (trace_.transport_feedback) {
            next_report_ += 1s;
            if (trace_.reports_carry_rtt) round_trip();
            est.on_loss_report(fraction(lost_, expected_), now_,
                               trace_.reports_name_packets ? arrived_ : std::nullopt);
            lost_ = expected_ = 0;
            return;
        }
        // A report goes out after the interval varied over half to one and a half times it;
        // its round trip is that of the last sender report that reached the peer, which waited
        // in the link's queue (two reports between sender reports carry the same one).
        next_report_ += std::chrono::milliseconds(500 + rng_() % 1000);
        round_trip();
        // It covers the packets up to the last that arrived; one missing before that is lost.
        std::size_t covered = 0;
        for (std::size_t i = 0; i < in_flight_.size(); ++i) {
            if (!in_flight_[i].arrival) continue;
            if (*in_flight_[i].arrival > now_) break;
            covered = i + 1;
        }
        std::uint64_t lost = 0;
        for (std::size_t i = 0; i < covered; ++i)
            lost += !in_flight_[i].arrival;
        if (covered) highest_ = in_flight_[covered - 1].ext;
        in_flight_.erase(in_flight_.begin(), in_flight_.begin() + std::ptrdiff_t(covered));
        est.on_loss_report(fraction(lost, covered), now_, highest_);
    }

    // The report's round trip: that of the last sender report that reached the peer.
    void round_trip() {
        while (!sender_reports_.empty() && sender_reports_.front().second <= now_) {
            last_sender_report_ = sender_reports_.front();
            sender_reports_.pop_front();
        }
        if (last_sender_report_)
            est.on_rtt(std::chrono::duration_cast<std::chrono::microseconds>(
                           last_sender_report_->second - last_sender_report_->first + 10ms),
                       now_);
    }

    // A sender report every second waits in the link's queue with the media (or is dropped
    // with it when the queue is full).
    void sender_report() {
        next_sender_report_ += 1s;
        const Instant start = std::max(now_, link_free_);
        if (start - now_ > queue_limit()) return;
        auto late = bwe::Duration{};
        if (trace_.rtt_jitter > 0ms)
            late = std::chrono::microseconds(jitter_rng_() % (trace_.rtt_jitter.count() * 1000));
        sender_reports_.emplace_back(now_, start + 10ms + late);
    }

    bwe::Duration queue_limit() const {
        return trace_.queue_bytes
                   ? std::chrono::duration_cast<bwe::Duration>(std::chrono::duration<double>(
                         *trace_.queue_bytes * 8 / trace_.capacity_bps))
                   : bwe::Duration(trace_.max_queue);
    }

    static std::uint8_t fraction(std::uint64_t lost, std::uint64_t expected) {
        return expected
                   ? static_cast<std::uint8_t>(std::min<std::uint64_t>(lost * 256 / expected, 255))
                   : 0;
    }

    std::int64_t receiver_us(Instant t) const {
        return trace_.receiver_clock_us +
               std::chrono::duration_cast<std::chrono::microseconds>(t - start_).count();
    }

    struct InFlight {
        std::uint16_t seq;
        std::uint32_t ext; // the extended sequence number a receiver report names
        Instant sent;
        std::optional<Instant> arrival;
    };

    Trace trace_;
    std::mt19937 rng_;
    std::mt19937 jitter_rng_; // apart, so that a trace without jitter draws as it always did
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    Instant start_ = Instant{} + 1000s;
    Instant now_ = start_;
    Instant next_frame_ = start_, next_feedback_ = start_ + 50ms, next_report_ = start_ + 1s;
    Instant link_free_ = start_;
    Instant reader_ = start_; // where the lagging receiver has read to
    Instant next_sender_report_ = start_ + 500ms;
    std::deque<std::pair<Instant, Instant>> sender_reports_; // (sent, arrival) on their way
    std::optional<std::pair<Instant, Instant>> last_sender_report_;
    std::deque<InFlight> in_flight_;
    std::uint32_t ext_seq_ = 65000; // wraps early in every trace
    std::optional<std::uint32_t> highest_;
    std::optional<std::uint32_t> arrived_; // the highest that arrived, with transport feedback
    std::deque<std::pair<Instant, std::uint64_t>> lagged_; // (when, estimate) the sender saw
    std::int64_t reference_base_ = 0;
    std::int64_t last_reference_ = 0;
    std::uint64_t sent_ = 0, dropped_ = 0, lost_ = 0, expected_ = 0;
    std::uint64_t frames_ = 0;
    bool nack_due_ = false;     // a packet was lost since the last that arrived
    std::deque<Instant> nacks_; // when the retransmission requests reach the sender
};

// A peer without transport-wide feedback, report by report: the sender puts a share of the
// estimate on the wire in 1200-byte packets, each named to the estimator by its RTP sequence
// number, and each receiver report covers the packets that left before a given instant.
class Reports {
public:
    explicit Reports(std::uint64_t initial) : est(initial, 300'000, 10 * MBIT) {
        est.on_rtt(10ms, start);
    }

    // Sends from where the last call stopped until `until` (all of the estimate where the
    // estimator asks for padding).
    void send_until(Instant until, double share = 0.93) {
        while (next_ < until) {
            est.on_media_sent(static_cast<std::uint16_t>(seq_), 1200, next_);
            sent_.emplace_back(seq_++, next_);
            const double rate = (est.padding_wanted() ? 1.0 : share) * double(est.estimate());
            next_ += std::chrono::duration_cast<bwe::Duration>(
                std::chrono::duration<double>(1200 * 8 / rate));
        }
    }
    // A report at `at` on the packets that left before `sent_by`; the estimate after it.
    std::uint64_t report(Instant at, Instant sent_by, std::uint8_t lost,
                         std::chrono::milliseconds rtt = 10ms) {
        std::optional<std::uint32_t> highest;
        for (const auto& [seq, when] : sent_)
            if (when < sent_by) highest = seq;
        est.on_rtt(rtt, at);
        est.on_loss_report(lost, at, highest);
        return est.estimate();
    }
    // The bits that left in [from, to).
    double bits_sent(Instant from, Instant to) const {
        double bits = 0;
        for (const auto& [seq, when] : sent_)
            if (when >= from && when < to) bits += 1200 * 8;
        return bits;
    }

    const Instant start = Instant{} + 1000s;
    bwe::Estimator est;

private:
    std::uint32_t seq_ = 65500; // wraps early
    Instant next_ = start;
    std::vector<std::pair<std::uint32_t, Instant>> sent_;
};

} // namespace quillmar_webrtc::bwe::sim
