// The answering side of the engine, used by tests so that two engines of ours can talk: it
// takes an offer, receives the video, puts packets back in order, asks for gaps with NACK and
// reassembles frames.
#include <algorithm>

#include "webrtc/bytes.h"
#include "webrtc/engine_impl.h"

namespace quillmar_webrtc::engine {

using namespace detail;
using quillmar_base::err;

Result<sdp::SessionDescription, Error> Engine::accept_offer(const sdp::SessionDescription& offer,
                                                            std::vector<ChannelConfig> channels) {
    if (offered_ || answerer_)
        return err(Error{Error::Kind::State, "the session was already negotiated"});
    auto info = sdp::read_offer(offer);
    if (!info) return err(Error{Error::Kind::Sdp, info.error().text});
    ssrc_ = QM_TRY(random_ssrc());
    cname_ = QM_TRY(random_cname());
    answerer_ = true;
    answered_ = true;
    ice_.set_controlling(false);
    ice_.set_remote_credentials(info->remote_ice, now_);
    for (const auto& c : info->candidates)
        ice_.add_remote_candidate(c, now_);
    for (const auto& m : offer.media) {
        if (m.kind != "video" || !info->video_payload_type) continue;
        video_mid_ = m.mid.value_or("0");
        remote_pts_ = m.payload_types();
        Impl::Receiver r;
        r.ssrc = info->video_ssrc.value_or(0);
        r.rtx_ssrc = info->rtx_ssrc.value_or(0);
        r.payload_type = *info->video_payload_type;
        for (const auto& c : m.codecs)
            if (c.name == "rtx" && c.fmtp_param("apt") == std::to_string(r.payload_type))
                r.rtx_payload_type = c.payload_type;
        impl_->receiver = std::move(r);
        impl_->extensions.abs_send_time =
            std::uint8_t(m.extmap_id(sdp::URI_ABS_SEND_TIME).value_or(0));
        impl_->extensions.transport_sequence =
            std::uint8_t(m.extmap_id(sdp::URI_TRANSPORT_CC).value_or(0));
    }
    sdp::AnswerOptions ao;
    ao.session_id = session_id_;
    ao.ice = ice_.local_credentials();
    ao.fingerprint = fingerprint_;
    ao.candidates = ice_.local_candidates();
    ao.setup = sdp::Setup::Active;
    ao.max_message_size = config_.max_message_size;
    if (info->data && !channels.empty()) {
        data_negotiated_ = true;
        remote_sctp_port_ = info->sctp_port.value_or(5000);
        remote_max_message_ = info->max_message_size.value_or(65536);
        for (auto& c : channels)
            channels_[c.stream_id] = std::move(c);
    }
    auto answer = sdp::build_answer(offer, ao);
    QM_TRY(start_dtls(true, info->remote_fingerprint, now_));
    QM_TRY(advance(now_));
    return answer;
}

// Packets are put back in order, gaps are asked for with NACK (and given up on after a while:
// handle_receive_timeout), frames are reassembled.
void Engine::handle_rtp(std::span<std::uint8_t> bytes, Instant now) {
    auto& r = *impl_->receiver;
    auto len = impl_->srtp->unprotect_rtp(bytes);
    if (!len) return;
    auto pkt = rtp::parse(bytes.first(*len), impl_->extensions);
    if (!pkt) return;
    std::uint16_t seq = pkt->header.sequence;
    std::span<const std::uint8_t> payload = pkt->payload;
    if (r.rtx_payload_type && pkt->header.payload_type == *r.rtx_payload_type) {
        if (payload.size() < 2) return;
        seq = bytes::read16(payload.data());
        payload = payload.subspan(2);
    } else if (pkt->header.payload_type != r.payload_type) {
        return;
    }
    if (!r.started) {
        r.started = true;
        r.expected = seq;
    }
    auto distance = std::int16_t(seq - r.expected);
    if (distance < 0 || r.held.count(seq)) return; // late or repeated
    if (r.held.size() >= MAX_HELD_PACKETS) return;
    r.held[seq] =
        Impl::Held{{payload.begin(), payload.end()}, pkt->header.marker, pkt->header.timestamp};
    if (distance > 0) {
        if (!r.gap_since) r.gap_since = now;
        send_nacks(now);
    }
    deliver_held();
}

// Hands the packets held from the expected one on to the depacketizer, in order, until the
// next gap; with none held, the gap is closed.
void Engine::deliver_held() {
    auto& r = *impl_->receiver;
    auto deliver = [&](const Impl::Held& h) {
        if (r.frame_timestamp && *r.frame_timestamp != h.timestamp) {
            // A new timestamp without the previous frame's marker: that frame is incomplete.
            r.depacketizer = h264::Depacketizer{};
        }
        r.frame_timestamp = h.timestamp;
        if (!r.depacketizer.push(h.payload, h.marker)) return;
        if (r.depacketizer.has_access_unit()) {
            auto au = r.depacketizer.take_access_unit();
            ++r.frames;
            r.frame_timestamp.reset();
            push_event(event::FrameReceived{*video_mid_, h.timestamp, h264::is_keyframe(au),
                                            std::move(au)});
        }
    };
    while (true) {
        auto it = r.held.find(r.expected);
        if (it == r.held.end()) break;
        Impl::Held h = std::move(it->second);
        r.held.erase(it);
        deliver(h);
        if (++r.expected == 0) ++r.cycles;
    }
    if (r.held.empty()) {
        r.gap_since.reset();
        r.next_nack.reset();
        r.nacked.clear();
    }
}

// An open gap is given up on after GIVE_UP_ON_GAP and asked for again at the NACK pace until
// then.
void Engine::handle_receive_timeout(Instant now) {
    auto& r = *impl_->receiver;
    if (!r.gap_since) return;
    if (now >= *r.gap_since + GIVE_UP_ON_GAP) {
        give_up_on_gap(now);
    } else if (r.next_nack && now >= *r.next_nack) {
        r.nacked.clear();
        send_nacks(now);
    }
}

// Skips to the oldest packet held and starts a fresh frame.
void Engine::give_up_on_gap(Instant now) {
    auto& r = *impl_->receiver;
    if (r.held.empty()) return;
    std::uint16_t best = r.held.begin()->first;
    for (const auto& [seq, h] : r.held)
        if (std::int16_t(seq - r.expected) < std::int16_t(best - r.expected)) best = seq;
    r.expected = best;
    r.depacketizer = h264::Depacketizer{};
    r.frame_timestamp.reset();
    r.gap_since.reset();
    deliver_held();
    if (!r.held.empty()) r.gap_since = now;
}

// The sender's reports give the receiver report its LSR and DLSR.
void Engine::note_sender_reports(const std::vector<rtcp::Packet>& packets, Instant now) {
    auto& r = *impl_->receiver;
    for (const auto& p : packets) {
        if (auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
            if (sr->ssrc == r.ssrc) {
                r.last_sr = rtcp::compact_ntp(sr->ntp);
                r.last_sr_at = now;
            }
        }
    }
}

void Engine::send_nacks(Instant now) {
    auto& r = *impl_->receiver;
    if (r.held.empty()) return;
    // The newest packet held bounds the gap.
    std::uint16_t newest = r.expected;
    for (const auto& [seq, h] : r.held)
        if (std::int16_t(seq - newest) > 0) newest = seq;
    std::vector<std::uint16_t> lost;
    for (std::uint16_t s = r.expected; s != newest && lost.size() < 256; ++s)
        if (!r.held.count(s) && std::find(r.nacked.begin(), r.nacked.end(), s) == r.nacked.end())
            lost.push_back(s);
    r.next_nack = now + NACK_REPEAT;
    if (lost.empty()) return;
    r.nacked.insert(r.nacked.end(), lost.begin(), lost.end());
    std::vector<std::uint8_t> out;
    rtcp::write_nack(rtcp::Nack{ssrc_, r.ssrc, lost}, out);
    send_rtcp(std::move(out));
}

void Engine::send_receiver_feedback(Instant now) {
    if (!impl_->receiver || !impl_->receiver->started) return;
    std::vector<std::uint8_t> out;
    write_receiver_report(now, out);
    send_rtcp(std::move(out));
}

void Engine::write_receiver_report(Instant now, std::vector<std::uint8_t>& out) {
    auto& r = *impl_->receiver;
    rtcp::ReceiverReport rr;
    rr.ssrc = ssrc_;
    rtcp::ReportBlock b;
    b.ssrc = r.ssrc;
    b.highest_sequence = (r.cycles << 16) | std::uint16_t(r.expected - 1);
    if (r.last_sr && r.last_sr_at) {
        b.last_sr = *r.last_sr;
        auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - *r.last_sr_at);
        b.delay_since_sr = std::uint32_t(since.count() * 65536 / 1000000);
    }
    rr.reports.push_back(b);
    rtcp::write_receiver_report(rr, out);
    rtcp::write_sdes_cname(ssrc_, *cname_, out);
}

Result<void, Error> Engine::request_keyframe(const Mid& mid, KeyframeKind kind) {
    if (!impl_->receiver || !video_mid_ || *video_mid_ != mid || !connected_)
        return err(Error{Error::Kind::State, "no video is received"});
    // A compound packet, as RFC 4585 has feedback sent: the report first, with the highest
    // sequence number received when asking.
    std::vector<std::uint8_t> out;
    if (impl_->receiver->started) write_receiver_report(now_, out);
    if (kind == KeyframeKind::Pli) {
        rtcp::write_pli(rtcp::Pli{ssrc_, impl_->receiver->ssrc}, out);
    } else {
        rtcp::write_fir(
            rtcp::Fir{ssrc_, {{impl_->receiver->ssrc, impl_->receiver->fir_sequence++}}}, out);
    }
    send_rtcp(std::move(out));
    return {};
}

} // namespace quillmar_webrtc::engine
