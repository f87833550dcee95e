/*
 * Runs one connection's video sending. write_frame pads a frame when the estimator asks for
 * probing, packetises it and passes the payloads to the RTP sender, then protects each packet with
 * the lent SRTP context and queues it with the selected pair's addresses. handle_rtcp reads the
 * peer's reports, NACKs, REMB, transport feedback and keyframe requests: it updates stats_, feeds
 * the estimator and retransmits from the sender within a byte budget. Until start has run,
 * write_frame fails and NACKs and keyframe requests are skipped, and sender_report still returns
 * nothing until a frame has been sent. last_sequence_ and missing_ share one widened numbering, so
 * a keyframe event can set what the peer reported against what was sent.
 */
#include "webrtc/send_stream.h"

#include <algorithm>

#include <fmt/format.h>

namespace quillmar_webrtc::send_stream {

using quillmar_base::err;

namespace {

// Retransmissions may take this share of the estimate, with a bucket of this many seconds of it:
// on a congested path, retransmitting every NACKed packet at once adds to the loss it repairs.
constexpr double RETRANSMIT_SHARE = 0.15;
constexpr double RETRANSMIT_BURST_SECONDS = 0.25;

// Nanoseconds since the Instant epoch, the unit the RTP sender takes for both wall and send times.
std::chrono::nanoseconds ns(Instant t) {
    return t.time_since_epoch();
}

// The NTP time of an instant. The stream reads no clock of its own: the monotonic time stands
// in for the wall clock, which only the receiver's round-trip arithmetic (LSR/DLSR) and
// relative timing depend on.
std::uint64_t ntp_of(Instant t) {
    using namespace std::chrono;
    return rtcp::ntp_from_wall(
        system_clock::time_point(duration_cast<system_clock::duration>(t.time_since_epoch())));
}

// The highest sequence number of `ssrc` that a report in the packet gives.
std::optional<std::uint32_t> reported_highest(const std::vector<rtcp::Packet>& packets,
                                              std::uint32_t ssrc) {
    // Scans every RR and SR in the compound packet in order; the first block naming `ssrc` wins,
    // and nothing comes back when no block names it.
    for (const auto& p : packets) {
        const std::vector<rtcp::ReportBlock>* blocks = nullptr;
        if (auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) blocks = &rr->reports;
        if (auto* sr = std::get_if<rtcp::SenderReport>(&p)) blocks = &sr->reports;
        if (!blocks) continue;
        for (const auto& b : *blocks)
            if (b.ssrc == ssrc) return b.highest_sequence;
    }
    return std::nullopt;
}

Error srtp_error(srtp::Error e) {
    return Error{Error::Kind::Srtp, fmt::format("srtp: {}", srtp::to_string(e))};
}

} // namespace

// Calling it again replaces the sender and packetizer. The payload limit comes from the sender,
// given the MTU and the SRTP overhead, so protected packets still fit in `mtu`.
void SendStream::start(const rtp::SenderConfig& config, engine::Mid mid, std::size_t mtu,
                       std::size_t srtp_overhead) {
    mid_ = std::move(mid);
    sender_.emplace(config);
    packetizer_.emplace(sender_->max_payload(mtu, srtp_overhead));
}

Result<engine::FrameSent, Error> SendStream::write_frame(Instant wallclock, std::uint64_t rtp_time,
                                                         std::span<const std::uint8_t> annex_b,
                                                         Instant now, Link& link) {
    if (!sender_) return err(Error{Error::Kind::State, "no video sender"});
    if (!link.pair) return err(Error{Error::Kind::State, "no ICE pair"});
    // Where the estimator probes the path, the frame carries padding that decoders skip. A
    // keyframe carries none: when a request crossed it is judged from the time it takes to
    // cross the link.
    std::vector<std::uint8_t> padded;
    // Padding is appended only when the estimator asks for at least FILLER_MIN bytes. `padded`
    // lives until the function returns, so `annex_b` may point into it.
    if (link.estimator) {
        const bool keyframe = link.estimator->padding_wanted() && h264::is_keyframe(annex_b);
        if (const auto pad = link.estimator->padding(keyframe ? 0 : annex_b.size(), now);
            pad >= h264::FILLER_MIN) {
            padded.reserve(annex_b.size() + pad);
            padded.assign(annex_b.begin(), annex_b.end());
            h264::append_filler(padded, pad);
            annex_b = padded;
        }
    }
    std::vector<std::vector<std::uint8_t>> payloads;
    // A zero count means the access unit had no NAL unit to send. The same error is returned if
    // the sender produces no packets.
    if (packetizer_->packetize(annex_b, sender_->header_size(), srtp::MAX_RTP_OVERHEAD, payloads) ==
        0)
        return err(Error{Error::Kind::Media, "the frame holds no NAL unit"});
    std::vector<rtp::OutgoingPacket> packets;
    sender_->send_frame(std::move(payloads), std::uint32_t(rtp_time), ns(wallclock), ns(now),
                        packets);
    if (packets.empty()) return err(Error{Error::Kind::Media, "the frame holds no NAL unit"});
    std::optional<std::uint64_t> first;
    for (auto& p : packets) {
        // Widens the 16-bit sequence by its forward distance mod 65536 from the last value. For
        // example, a last value of 65535 and a p.sequence of 0 give a distance of 1, so the
        // widened value becomes 65536.
        last_sequence_ = last_sequence_
                             ? *last_sequence_ + std::uint16_t(p.sequence - *last_sequence_)
                             : p.sequence;
        if (!first) first = last_sequence_;
        // Protection grows p.data by the tag, so the estimator and the queue see the size on the
        // wire. If protection fails, packets queued earlier in this frame stay in link.out.
        auto r = link.srtp.protect_rtp(p.data);
        if (!r) return err(srtp_error(r.error()));
        if (link.estimator) {
            link.estimator->on_media_sent(p.sequence, p.data.size(), now);
            if (p.transport_sequence)
                link.estimator->on_packet_sent(*p.transport_sequence, p.data.size(), now);
        }
        link.out.push_back({link.pair->local, link.pair->remote, std::move(p.data)});
    }
    // The first and last widened sequence numbers of this frame's packets.
    return engine::FrameSent{*first, *last_sequence_};
}

// Worked example: last_sequence_ 70000 (low bits 4464) and highest 4460 give behind 4, so the
// result is 69996. A highest of 4470 gives behind 65530, which is at least 0x8000, so nothing
// comes back. The second test keeps the subtraction from going below zero early in the stream.
std::optional<std::uint64_t> SendStream::extended(std::uint32_t highest) const {
    if (!last_sequence_) return std::nullopt;
    const std::uint16_t behind = std::uint16_t(*last_sequence_) - std::uint16_t(highest);
    if (behind >= 0x8000 || behind > *last_sequence_) return std::nullopt;
    return *last_sequence_ - behind;
}

std::optional<std::vector<std::uint8_t>>
SendStream::sender_report(std::uint32_t ssrc, const std::string& cname, Instant now) const {
    // No report before the sender has stamped a frame. The SR and the SDES CNAME go into one
    // buffer, back to back, as a compound packet.
    if (!sender_ || !sender_->stats().last_timestamp) return std::nullopt;
    const auto& st = sender_->stats();
    rtcp::SenderReport sr;
    sr.ssrc = ssrc;
    sr.ntp = ntp_of(now);
    // The RTP timestamp the sender gives for `now`, paired with the NTP time of the same instant.
    sr.rtp_timestamp = sender_->rtp_timestamp_at(ns(now));
    sr.packet_count = st.packets;
    sr.octet_count = st.octets;
    std::vector<std::uint8_t> out;
    rtcp::write_sender_report(sr, out);
    rtcp::write_sdes_cname(ssrc, cname, out);
    return out;
}

void SendStream::handle_rtcp(const std::vector<rtcp::Packet>& packets, std::uint32_t clock_rate,
                             Instant now, Link& link) {
    auto* bwe = link.estimator;
    // Only blocks about our SSRC count. A block with no usable round trip still updates loss and
    // jitter.
    auto reports = [&](const std::vector<rtcp::ReportBlock>& blocks) {
        for (const auto& b : blocks) {
            if (b.ssrc != link.ssrc) continue;
            if (auto rtt = rtcp::round_trip_time(b, rtcp::compact_ntp(ntp_of(now)))) {
                stats_.rtt = *rtt;
                ++stats_.round_trips;
                if (bwe) bwe->on_rtt(*rtt, now);
            }
            stats_.fraction_lost = b.fraction_lost;
            stats_.cumulative_lost = b.cumulative_lost;
            // Converts jitter from clock ticks to microseconds, so clock_rate must be nonzero. For
            // example, 900 ticks at 90000 Hz give 10000 µs.
            stats_.jitter =
                std::chrono::microseconds(std::uint64_t(b.jitter) * 1'000'000 / clock_rate);
            if (bwe) bwe->on_loss_report(b.fraction_lost, now, b.highest_sequence);
        }
    };
    for (const auto& p : packets) {
        if (auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
            reports(rr->reports);
        } else if (auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
            reports(sr->reports);
        } else if (auto* nack = std::get_if<rtcp::Nack>(&p)) {
            // missing_ keeps the highest widened sequence ever NACKed. It is updated even when no
            // pair is selected and nothing can be resent.
            if (!sender_ || nack->media_ssrc != link.ssrc) continue;
            ++stats_.nacks;
            if (bwe) bwe->on_nack(now);
            for (auto seq : nack->lost)
                if (auto missing = extended(seq))
                    missing_ = std::max(missing_.value_or(0), *missing);
            if (!link.pair) continue;
            for (auto seq : nack->lost) {
                // The budget is checked before each packet, and the first refusal drops the rest
                // of the list. Packets the sender no longer holds, or that fail protection, are
                // skipped without charge.
                if (!retransmission_allowed(now, bwe)) break;
                auto pkt = sender_->retransmit(seq, ns(now));
                if (!pkt || !link.srtp.protect_rtp(pkt->data)) continue;
                if (bwe && pkt->transport_sequence)
                    bwe->on_packet_sent(*pkt->transport_sequence, pkt->data.size(), now);
                rtx_budget_ -= double(pkt->data.size());
                link.out.push_back({link.pair->local, link.pair->remote, std::move(pkt->data)});
            }
        } else if (auto* remb = std::get_if<rtcp::Remb>(&p)) {
            const auto& ssrcs = remb->ssrcs;
            // A REMB with an empty SSRC list applies to us, as does one that lists our SSRC.
            if (bwe &&
                (ssrcs.empty() || std::find(ssrcs.begin(), ssrcs.end(), link.ssrc) != ssrcs.end()))
                bwe->on_remb(remb->bitrate, now);
        } else if (auto* fb = std::get_if<rtcp::TransportFeedback>(&p)) {
            // Transport-wide: it covers every packet on the connection, whatever SSRC it names.
            if (bwe) bwe->on_transport_feedback(*fb, now);
        } else if (sender_) {
            // Anything else is tried as a PLI or FIR for our SSRC. last_fir_seq_ goes to
            // keyframe_request together with the packet.
            if (auto k = rtcp::keyframe_request(p, link.ssrc, last_fir_seq_)) {
                bool pli = *k == rtcp::KeyframeRequest::Pli;
                ++(pli ? stats_.plis : stats_.firs);
                // What the peer had when it asked, from the report in the same packet.
                const auto highest = reported_highest(packets, link.ssrc);
                link.events.push_back(engine::event::KeyframeRequest{
                    mid_, pli ? engine::KeyframeKind::Pli : engine::KeyframeKind::Fir,
                    highest ? extended(*highest) : std::nullopt, missing_});
            }
        }
    }
}

// A token bucket. For example, an estimate of 2,000,000 bit/s gives 37,500 B/s, capped at 0.25 s,
// or 9,375 bytes. The first call counts one second elapsed, so the bucket starts full. It allows
// sending while the balance is above zero, so one packet may overdraw it, and later refills repay
// the debt. With no estimator every retransmission is allowed.
bool SendStream::retransmission_allowed(Instant now, const bwe::Estimator* estimator) {
    if (!estimator) return true;
    const double rate = double(estimator->estimate()) * RETRANSMIT_SHARE / 8; // bytes per second
    const double elapsed =
        rtx_budget_at_ ? std::chrono::duration<double>(now - *rtx_budget_at_).count() : 1.0;
    rtx_budget_at_ = now;
    rtx_budget_ = std::min(rtx_budget_ + rate * elapsed, rate * RETRANSMIT_BURST_SECONDS);
    return rtx_budget_ > 0;
}

// Not const: it copies the sender's packet, octet and retransmission counters into stats_ before
// returning it.
const PeerStats& SendStream::stats() {
    if (sender_) {
        stats_.packets_sent = sender_->stats().packets;
        stats_.bytes_sent = sender_->stats().octets;
        stats_.retransmitted = sender_->stats().retransmitted;
    }
    return stats_;
}

} // namespace quillmar_webrtc::send_stream
