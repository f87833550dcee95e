// The video send stream of one connection: it packetises and protects frames, keeps their
// packets for retransmission and answers the peer's RTCP about them (round trip, loss and
// jitter, NACK within a retransmission budget, REMB and transport-wide feedback for the
// estimate, PLI and FIR). The engine owns it and lends it, call by call, what belongs to the
// connection: the SRTP context, the selected path, the output queues and the estimator. Like
// the engine, it owns no socket, thread or clock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/bwe.h"
#include "webrtc/engine.h"
#include "webrtc/h264.h"
#include "webrtc/ice.h"
#include "webrtc/rtcp.h"
#include "webrtc/rtp.h"
#include "webrtc/srtp.h"

namespace quillmar_webrtc::send_stream {

using engine::Error;
using engine::Event;
using engine::Instant;
using engine::PeerStats;
using engine::Transmit;
using quillmar_base::Result;

// What the connection lends the stream for one call.
struct Link {
    srtp::Context& srtp;
    std::optional<ice::PairAddrs> pair; // the selected pair, when there is one
    std::deque<Transmit>& out;
    std::deque<Event>& events;
    bwe::Estimator* estimator; // nothing when estimation is off
    std::uint32_t ssrc;        // our SSRC, which the peer's reports and requests name
};

class SendStream {
public:
    // Starts sending media `mid` once SRTP is up: the RTP sender and a packetizer whose
    // packets, protected, fit in `mtu`.
    void start(const rtp::SenderConfig& config, engine::Mid mid, std::size_t mtu,
               std::size_t srtp_overhead);
    bool started() const { return sender_.has_value(); }

    // Packetises an Annex B access unit, protects its packets and queues them on the link.
    Result<engine::FrameSent, Error> write_frame(Instant wallclock, std::uint64_t rtp_time,
                                                 std::span<const std::uint8_t> annex_b, Instant now,
                                                 Link& link);

    // The peer's RTCP, unprotected and parsed; `clock_rate` turns the reported jitter into time.
    void handle_rtcp(const std::vector<rtcp::Packet>& packets, std::uint32_t clock_rate,
                     Instant now, Link& link);

    // The plain sender report with our CNAME; nothing before the first frame.
    std::optional<std::vector<std::uint8_t>>
    sender_report(std::uint32_t ssrc, const std::string& cname, Instant now) const;

    // The statistics so far, with the sender's counters brought up to date.
    const PeerStats& stats();

private:
    bool retransmission_allowed(Instant now, const bwe::Estimator* estimator);
    // The highest sequence number of a peer's report (its low 16 bits count) in the numbering
    // of FrameSent::last_sequence: the packet sent last with those bits. Nothing before the
    // first packet, or when that packet would be half the sequence space behind, which no
    // report about what was sent lately names.
    std::optional<std::uint64_t> extended(std::uint32_t highest) const;

    std::optional<rtp::Sender> sender_;
    std::optional<h264::Packetizer> packetizer_;
    engine::Mid mid_;
    std::optional<std::uint8_t> last_fir_seq_;
    // The sequence number of the last media packet, counted on past 16 bits.
    std::optional<std::uint64_t> last_sequence_;
    // The highest the peer has reported missing, in the same numbering.
    std::optional<std::uint64_t> missing_;
    PeerStats stats_;
    // Bytes that retransmissions may still take (a token bucket filled from the estimate).
    double rtx_budget_ = 0;
    std::optional<Instant> rtx_budget_at_;
};

} // namespace quillmar_webrtc::send_stream
