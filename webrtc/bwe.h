// Send-side bandwidth estimation in the manner of Google Congestion Control: a delay-based part
// over transport-wide feedback (inter-group delay variation, a trendline filter, an adaptive
// over-use detector and AIMD rate control bounded by the acknowledged rate), a loss-based part
// over receiver reports, and the peer's REMB as an upper limit. The estimate always lies within
// the bounds. Everything is a function of the feedback and the instants handed in: no clock is
// read, so recorded or synthetic traces replay exactly.
//
// Both parts keep the link's capacity where they last found it full: near it they climb a packet
// per response time, and not past a tenth above it, until the path has carried it quietly for a
// while (then they search multiplicatively again). Without transport-wide feedback, receiver
// reports are tied to the packets they cover, so that a report tells what got through, how much
// stood in the link's queue as the peer wrote it, and whether its packets left before or after
// the last cut.
//
// Each part has a file of its own: the delay trend (webrtc/bwe_trendline.h), the acknowledged
// rate (bwe_acked.h), the queue standing on the path (bwe_queue.h), the delay-based part
// (bwe_delay.h), receiver reports tied to their packets
// (bwe_reports.h), the round trip (bwe_rtt.h), the loss-based part with the rules of a report
// (bwe_loss.h), the probe past the capacity (bwe_probe.h) and the padding (bwe_padding.h); what
// they share is in bwe_rate.h. The Estimator holds them, hands each report and feedback to them
// in turn, and puts the estimate together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "webrtc/bwe_delay.h"
#include "webrtc/bwe_loss.h"
#include "webrtc/bwe_padding.h"
#include "webrtc/bwe_probe.h"
#include "webrtc/bwe_rate.h"
#include "webrtc/bwe_reports.h"
#include "webrtc/bwe_rtt.h"
#include "webrtc/bwe_trendline.h"
#include "webrtc/rtcp.h"

namespace quillmar_webrtc::bwe {

class Estimator {
public:
    // Bounds are in bit/s; the initial estimate is put within them.
    Estimator(std::uint64_t initial_bps, std::uint64_t min_bps, std::uint64_t max_bps);

    // New bounds (a maximum below the minimum is raised to it); the estimate moves into them.
    void set_bounds(std::uint64_t min_bps, std::uint64_t max_bps);
    std::uint64_t min_bps() const { return min_; }
    std::uint64_t max_bps() const { return max_; }

    // A packet that carries a transport-wide sequence number left at `at`; `bytes` is its size
    // on the wire.
    void on_packet_sent(std::uint16_t transport_sequence, std::size_t bytes, Instant at);
    void on_transport_feedback(const rtcp::TransportFeedback& feedback, Instant now);
    // A media packet (not a retransmission) with RTP sequence number `sequence` left at `at`;
    // `bytes` is its size on the wire. Retransmissions are left out of what a receiver report
    // says got through: the peer counts their loss apart (on their own SSRC), and they go into a
    // full queue in bursts and are lost more than the media around them, so that reckoning them
    // at the media's loss put what got through above the link.
    void on_media_sent(std::uint16_t sequence, std::size_t bytes, Instant at);
    // A receiver report block on our stream: its loss fraction (in 1/256) and, when the caller
    // has it, its extended highest sequence number received, which ties the report to the media
    // packets it covers (those after the previous report's highest).
    void on_loss_report(std::uint8_t fraction_lost, Instant now,
                        std::optional<std::uint32_t> highest_sequence = std::nullopt);
    void on_remb(std::uint64_t bps, Instant now);
    // The peer asked for a retransmission: the path lost a packet.
    void on_nack(Instant now);
    // A round-trip time measured at `now` (from a receiver report).
    void on_rtt(std::chrono::microseconds rtt, Instant now);

    std::uint64_t estimate() const { return estimate_; }
    // The estimate when it changed since the last call, else nothing.
    std::optional<std::uint64_t> take_change();

    // Bytes of padding for the frame of `frame_bytes` about to be sent (0 for none). The sender
    // adds them to the frame, and its packets reach on_media_sent as the rest of it do. Where the
    // estimate probes the path (without transport-wide feedback, past the capacity; with it, in
    // the search for a link that grew) the padding keeps the wire at the estimate (without
    // transport-wide feedback and no capacity known, a little past it), but never more than
    // doubles a frame: a picture that changes little needs no better estimate, and a phone
    // pays for what it receives.
    std::size_t padding(std::size_t frame_bytes, Instant now);
    bool padding_wanted() const { return padding_.on(); }

    // The parts, for logs and tests.
    std::uint64_t delay_based() const { return delay_.estimate(); }
    std::optional<std::uint64_t> acknowledged_bps() const { return delay_.acked().bps(); }
    // What got through over the last receiver reports' intervals (a second and a half or more),
    // when their packets were known.
    std::optional<std::uint64_t> delivered_bps() const { return reports_.delivered_bps(); }
    std::optional<std::uint64_t> remb() const { return remb_; }
    std::uint64_t loss_based() const { return loss_.estimate(); }
    Usage usage() const { return delay_.usage(); }
    // With transport-wide feedback, the queue standing on the path by the newest packet
    // acknowledged (webrtc/bwe_queue.h).
    Duration queue_delay() const { return delay_.queue(); }

private:
    Bounds bounds() const { return {min_, max_}; }
    std::uint64_t clamp(double bps) const;
    // A receiver report read by the parts that tie it to its packets and its round trip.
    LossReport read_report(std::uint8_t fraction_lost,
                           std::optional<std::uint32_t> highest_sequence, Instant now);
    // What the probe's stand is judged on.
    ProbeStand::Watch stand_watch() const;
    // The estimate from its parts; `now` is when it moved, if it did (unknown for new bounds).
    void recompute(std::optional<Instant> now);

    std::uint64_t min_;
    std::uint64_t max_;
    std::uint64_t estimate_;
    std::optional<std::uint64_t> reported_;
    // When the estimate last moved (unknown once new bounds moved it).
    std::optional<Instant> estimate_set_at_;
    std::optional<std::uint64_t> remb_;
    // Transport-wide feedback came: the delay-based part is in charge beside the loss-based one.
    bool have_feedback_ = false;

    DelayBased delay_;
    LossBased loss_;
    RoundTrip round_trip_;
    ReportCoverage reports_;
    ProbeStand stand_;
    Padding padding_;
};

} // namespace quillmar_webrtc::bwe
