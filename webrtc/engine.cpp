/*
 * Runs one WebRTC session without sockets: the caller feeds datagrams and time-outs in and takes
 * transmits, events and the next wake-up time out through poll. create checks the configuration
 * and makes the ICE agent, the session id and the DTLS certificate. apply builds the single offer
 * from a Change, and accept_answer reads the answer, configures RTP header extensions and SCTP,
 * and starts DTLS. Each input or time-out ends in advance, which drains ICE and DTLS events; once
 * DTLS connects, its keys set up SRTP, the video sender and the SCTP association. The expected
 * order is create, candidates, apply, accept_answer, then the handle_input, handle_timeout and
 * poll loop.
 */
#include "webrtc/engine.h"

#include <algorithm>

#include "webrtc/engine_impl.h"

namespace quillmar_webrtc::engine {

using namespace detail;
using quillmar_base::err;

namespace {

// The first sender report follows the connection quickly, so the peer can measure the round
// trip early.
constexpr auto FIRST_REPORT = std::chrono::milliseconds(200);
// RTP packets kept for retransmission: a few large keyframes' worth.
constexpr std::size_t HISTORY = 2048;
// DTLS bytes kept from before the answer (a ClientHello, even a post-quantum one, fits).
constexpr std::size_t MAX_EARLY_DTLS = 8192;

// Bounds of the estimate until the caller sets its own.
constexpr std::uint64_t DEFAULT_MIN_BPS = 100'000;
constexpr std::uint64_t DEFAULT_MAX_BPS = 50'000'000;

// An extension id the answer names, as the one-byte header form carries it: ids above 14 do not
// fit it, and the extension is then not sent.
std::uint8_t one_byte_id(std::optional<std::uint16_t> id) {
    // The value 0 stands for "not sent". For example, id 3 gives 3, id 15 gives 0, and no id gives
    // 0.
    return id && *id <= 14 ? std::uint8_t(*id) : 0;
}

// The offer's video section for the configured payload.
sdp::VideoOffer video_offer(const Payload& p) {
    sdp::VideoOffer v;
    v.payload_type = p.payload_type;
    v.rtx_payload_type = p.rtx_payload_type;
    v.clock_rate = p.clock_rate;
    // For example, packetization mode 1 and profile-level-id 42e01f give
    // "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f".
    v.fmtp = fmt::format("level-asymmetry-allowed=1;packetization-mode={};profile-level-id={}",
                         p.packetization_mode, p.profile_level_id);
    // The list is cleared first, so it holds just the configured flags, in the fixed order below.
    v.feedback.clear();
    if (p.feedback.goog_remb) v.feedback.push_back("goog-remb");
    if (p.feedback.transport_cc) v.feedback.push_back("transport-cc");
    if (p.feedback.ccm_fir) v.feedback.push_back("ccm fir");
    if (p.feedback.nack) v.feedback.push_back("nack");
    if (p.feedback.nack_pli) v.feedback.push_back("nack pli");
    return v;
}

} // namespace

// Demultiplexes by first byte in the manner of RFC 7983: 0..3 is STUN, 20..63 is DTLS, and
// 128..191 is RTP or RTCP. All other first bytes are Unknown.
DatagramKind classify(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return DatagramKind::Unknown;
    std::uint8_t b = bytes[0];
    // A datagram shorter than a full STUN header is not taken for STUN.
    if (b <= 3)
        return bytes.size() >= stun::HEADER_SIZE ? DatagramKind::Stun : DatagramKind::Unknown;
    if (b >= 20 && b <= 63) return DatagramKind::Dtls;
    if (b >= 128 && b <= 191) {
        // The payload type byte is needed to tell RTCP from RTP. For example, second byte 0xC8
        // (sender report, 200) masks to 0x40 and gives Rtcp, while 0x60 or 0xE0 (type 96, without
        // or with marker) mask to 0x60 and give Rtp.
        if (bytes.size() < 3) return DatagramKind::Unknown;
        // RFC 5761: payload types 64..95 (with the marker bit, 192..223) are RTCP.
        return (bytes[1] & 0x60) == 0x40 ? DatagramKind::Rtcp : DatagramKind::Rtp;
    }
    return DatagramKind::Unknown;
}

Mid Change::add_video_sendonly(std::string stream_id, std::string track_id) {
    // The mid is fixed at "0", and a second call replaces the earlier video.
    video_ = Video{"0", std::move(stream_id), std::move(track_id)};
    return video_->mid;
}

ChannelId Change::add_channel(ChannelConfig config) {
    // The channel id is its SCTP stream id. If two configs share one id, both are kept here and
    // the later one wins when apply copies them into channels_.
    ChannelId id = config.stream_id;
    channels_.push_back(std::move(config));
    return id;
}

// ---------------------------------------------------------------------------------------------

Engine::Engine(Config config, Instant now, ice::Agent agent, std::uint64_t session_id)
    : config_(std::move(config)), now_(now), ice_(std::move(agent)),
      impl_(std::make_unique<Impl>()), session_id_(session_id) {
    // Without an initial estimate there is no bandwidth estimator at all. The bounds are widened
    // to include the initial value: 2,000,000 gives 100,000..50,000,000, 60,000,000 gives
    // 100,000..60,000,000, and 50,000 gives 50,000..50,000,000.
    if (const auto initial = config_.bwe_initial_bps)
        bwe_.emplace(*initial, std::min(*initial, DEFAULT_MIN_BPS),
                     std::max(*initial, DEFAULT_MAX_BPS));
}

Engine::~Engine() = default;

Result<std::unique_ptr<Engine>, Error> Engine::create(Config config, Instant now) {
    // Each check returns before anything is created, so a rejected config leaves no engine behind.
    if (!config.verify_fingerprint)
        return err(Error{Error::Kind::Config, "the peer's fingerprint must be verified"});
    if (config.mtu < 600 || config.mtu > 1500)
        return err(Error{Error::Kind::Config, "mtu must be between 600 and 1500"});
    if (config.stats_interval <= Duration::zero())
        return err(Error{Error::Kind::Config, "stats interval must be positive"});
    // Only packetization mode 1 is accepted. An RTX payload type equal to the main one (say both
    // 96) is rejected, like any type above 127 or a zero clock rate.
    for (const auto& p : config.payloads)
        if (p.packetization_mode != 1 || p.payload_type > 127 || p.clock_rate == 0 ||
            (p.rtx_payload_type &&
             (*p.rtx_payload_type > 127 || *p.rtx_payload_type == p.payload_type)))
            return err(Error{Error::Kind::Config, "unsupported payload description"});
    // libsrtp runs its self-tests once per process; doing it here keeps that time out of the
    // moment the connection comes up.
    if (auto r = srtp::init(); !r) return err(srtp_error(r.error()));
    auto agent = ice::Agent::create(true, now, config.ice_timing);
    if (!agent) return err(random_error(agent.error()));
    auto session_id = random::value<std::uint64_t>();
    if (!session_id) return err(random_error(session_id.error()));
    // SDP session ids are written as signed 63-bit by some peers.
    std::unique_ptr<Engine> e(
        new Engine(std::move(config), now, std::move(*agent), *session_id >> 1));
    // The certificate is made after the engine exists; if it fails, the engine is dropped with the
    // error.
    auto cert = dtls::Certificate::generate();
    if (!cert) return err(dtls_error(cert.error()));
    e->impl_->certificate = *cert;
    e->fingerprint_ = (*cert)->fingerprint_text();
    return e;
}

Result<ice::Candidate, Error> Engine::add_host_candidate(const SocketAddr& local) {
    // The agent's failure text becomes a Candidate error.
    auto c = ice_.add_local_host(local);
    if (!c) return err(Error{Error::Kind::Candidate, c.error()});
    return *c;
}

Result<void, Error> Engine::add_remote_candidate(const ice::Candidate& c) {
    // Remote candidates are handed to the agent with the engine's own latest time, and this call
    // cannot fail.
    ice_.add_remote_candidate(c, now_);
    return {};
}

Result<std::optional<std::pair<sdp::SessionDescription, PendingOffer>>, Error>
Engine::apply(Change&& change) {
    // An engine negotiates once: after a successful offer, any further apply fails.
    if (offered_ || answerer_)
        return err(Error{Error::Kind::State, "the session was already negotiated"});
    // An empty change succeeds with no offer and leaves offered_ unset, so apply can be called
    // again.
    if (!change.video_ && change.channels_.empty())
        return std::optional<std::pair<sdp::SessionDescription, PendingOffer>>{};
    if (change.video_ && config_.payloads.empty())
        return err(Error{Error::Kind::Config, "no video payload configured"});

    sdp::OfferOptions o;
    o.session_id = session_id_;
    o.ice = ice_.local_credentials();
    o.fingerprint = fingerprint_;
    o.candidates = ice_.local_candidates();
    o.video.reset();
    o.data.reset();
    if (change.video_) {
        // Only the first configured payload is offered.
        const Payload& p = config_.payloads.front();
        sdp::VideoOffer v = video_offer(p);
        v.mid = change.video_->mid;
        v.stream_id = change.video_->stream_id;
        v.track_id = change.video_->track_id;
        ssrc_ = QM_TRY(random_ssrc());
        if (p.rtx_payload_type) {
            // The RTX SSRC is drawn again until it differs from the media SSRC.
            do
                rtx_ssrc_ = QM_TRY(random_ssrc());
            while (rtx_ssrc_ == ssrc_);
        }
        cname_ = QM_TRY(random_cname());
        v.ssrc = ssrc_;
        v.rtx_ssrc = rtx_ssrc_;
        v.cname = *cname_;
        // video_mid_ is what writer and remote_payload_types match against later.
        video_mid_ = v.mid;
        o.video = std::move(v);
    }
    if (!change.channels_.empty()) {
        sdp::DataOffer data;
        data.max_message_size = config_.max_message_size;
        o.data = data;
    }
    auto offer = sdp::build_offer(o);
    // Channels are recorded only after the offer is built. A repeated stream id overwrites the
    // earlier config.
    for (auto& c : change.channels_)
        channels_[c.stream_id] = std::move(c);

    PendingOffer pending;
    // The id ties this PendingOffer to the engine, so accept_answer can refuse a stale or foreign
    // one.
    pending.id_ = next_offer_id_++;
    pending.offer_ = offer;
    pending_offer_id_ = pending.id_;
    offered_ = true;
    return std::optional<std::pair<sdp::SessionDescription, PendingOffer>>{
        std::pair{std::move(offer), std::move(pending)}};
}

Result<void, Error> Engine::accept_answer(PendingOffer pending,
                                          const sdp::SessionDescription& answer) {
    if (!pending_offer_id_ || *pending_offer_id_ != pending.id_)
        return err(Error{Error::Kind::State, "no such pending offer"});
    // The pending offer is used up before the answer is read, so an answer that fails to parse
    // cannot be retried with the same PendingOffer.
    pending_offer_id_.reset();
    auto n = sdp::read_answer(pending.offer_, answer);
    if (!n) return err(Error{Error::Kind::Sdp, n.error().text});
    // An ice-lite peer only answers checks; as the full, controlling side we do the rest.

    if (n->video_accepted) {
        remote_pts_ = n->video_payload_types;
        const Payload& p = config_.payloads.front();
        // video_pt_ is set only if the peer accepted our first payload type. Otherwise write_frame
        // refuses every frame with a Media error.
        if (std::find(remote_pts_.begin(), remote_pts_.end(), p.payload_type) != remote_pts_.end())
            video_pt_ = p.payload_type;
        impl_->extensions.abs_send_time = one_byte_id(n->abs_send_time_id);
        impl_->extensions.transport_sequence = one_byte_id(n->transport_cc_id);
        impl_->extensions.playout_delay = one_byte_id(n->playout_delay_id);
        // Without RTX in the answer the RTX SSRC is zeroed, which makes on_dtls_connected start
        // the sender without RTX.
        if (!n->rtx_payload_type) rtx_ssrc_ = 0;
    }
    if (n->data_accepted && !channels_.empty()) {
        data_negotiated_ = true;
        // Data is negotiated only if channels were added and the peer accepted them. A missing
        // port falls back to 5000.
        remote_sctp_port_ = n->remote_sctp_port.value_or(5000);
        // RFC 8841: no attribute means 64 KiB; 0 means the peer sets no limit of its own.
        remote_max_message_ = n->remote_max_message_size.value_or(65536);
    }
    ice_.set_remote_credentials(n->remote_ice, now_);
    for (const auto& c : n->candidates)
        ice_.add_remote_candidate(c, now_);
    answered_ = true;
    // The answer's setup decides the DTLS roles: "active" makes the peer the client.
    QM_TRY(start_dtls(n->remote_setup == sdp::Setup::Passive, n->remote_fingerprint, now_));
    return advance(now_);
}

Result<void, Error> Engine::start_dtls(bool client, const std::string& remote_fingerprint,
                                       Instant now) {
    // A fingerprint that does not parse is reported as an SDP error, since it came from the
    // answer.
    auto fp = dtls::Fingerprint::parse(remote_fingerprint);
    if (!fp) return err(Error{Error::Kind::Sdp, dtls::to_string(fp.error())});
    dtls::Config c;
    c.role = client ? dtls::Role::Client : dtls::Role::Server;
    c.certificate = impl_->certificate;
    c.remote_fingerprints = {*fp};
    c.mtu = config_.mtu;
    auto conn = dtls::Connection::create(std::move(c));
    if (!conn) return err(dtls_error(conn.error()));
    impl_->dtls = std::move(*conn);
    auto r = impl_->dtls->start(now);
    if (!r) return err(dtls_error(r.error()));
    // Buffered datagrams are moved out and cleared, then replayed in arrival order once the
    // connection has started. A failure on one of them stops the replay, but the connection stays
    // installed.
    auto early = std::move(impl_->early_dtls);
    impl_->early_dtls.clear();
    for (const auto& d : early) {
        auto h = impl_->dtls->handle_datagram(d, now);
        if (!h) return err(dtls_error(h.error()));
    }
    return {};
}

Result<void, Error> Engine::on_dtls_connected(Instant now) {
    auto keys = impl_->dtls->srtp_keys();
    if (!keys) return err(dtls_error(keys.error()));
    // The SRTP context is built from the keys DTLS exported for the agreed profile.
    auto ctx = srtp::Context::create(*keys);
    if (!ctx) return err(srtp_error(ctx.error()));
    impl_->srtp.emplace(std::move(*ctx));
    // The video sender starts only when our payload type was accepted.
    if (!answerer_ && video_pt_) {
        const Payload& p = config_.payloads.front();
        rtp::SenderConfig sc;
        sc.ssrc = ssrc_;
        sc.payload_type = p.payload_type;
        sc.rtx_payload_type = rtx_ssrc_ ? p.rtx_payload_type : std::nullopt;
        sc.rtx_ssrc = rtx_ssrc_;
        sc.extensions = impl_->extensions;
        sc.history_size = HISTORY;
        auto first = random::value<std::uint32_t>();
        if (!first) return err(random_error(first.error()));
        // One random 32-bit value seeds both sequences: 0x12345678 gives 0x5678 for media and
        // 0x1234 for RTX.
        sc.first_sequence = std::uint16_t(*first);
        sc.first_rtx_sequence = std::uint16_t(*first >> 16);
        // The MTU and the SRTP overhead of the agreed profile are passed, so that protected
        // packets still fit one datagram.
        impl_->video.start(sc, *video_mid_, config_.mtu,
                           srtp::rtp_overhead(impl_->srtp->profile()));
    }
    if (data_negotiated_) QM_TRY(start_sctp(now));
    return {};
}

Result<void, Error> Engine::start_sctp(Instant now) {
    sctp::Config c;
    c.remote_port = remote_sctp_port_;
    // One SCTP packet is one DTLS record in one datagram. An AES-GCM record costs 13 bytes of
    // header, 8 of explicit nonce and 16 of tag: 1200 - 37 = 1163 bytes of SCTP, so usrsctp's
    // path MTU (without the 12-byte common header) is 1151. A CBC suite costs more (16-byte
    // IV, 20-byte MAC, up to 16 of padding): OpenSSL's room for the suite agreed on wins.
    constexpr std::size_t GCM_RECORD_OVERHEAD = 13 + 8 + 16;
    // With the default MTU of 1200 this is min(max_app_data, 1163). A CBC suite's smaller
    // max_app_data takes precedence.
    c.max_packet =
        std::min<std::size_t>(impl_->dtls->max_app_data(), config_.mtu - GCM_RECORD_OVERHEAD);
    c.max_receive_message = std::size_t(config_.max_message_size);
    c.max_retransmits = config_.sctp_max_retransmits;
    // A peer maximum of 0, meaning no limit of its own, falls back to our own max_message_size.
    c.max_send_message =
        std::size_t(remote_max_message_ ? remote_max_message_ : config_.max_message_size);
    auto a = sctp::Association::create(c, now);
    if (!a) return err(Error{Error::Kind::State, a.error().text});
    impl_->sctp = std::move(*a);
    for (const auto& [id, cfg] : channels_)
        impl_->channel_states[id] = {};
    // Pumps at once, so that whatever the new association has queued reaches DTLS.
    return pump_sctp();
}

// Moves what the association produced: its packets into DTLS, its events into engine events.
Result<void, Error> Engine::pump_sctp() {
    auto& a = impl_->sctp;
    if (!a) return {};
    // The loop runs again after any event, because handling an event (such as resetting a stream)
    // can queue more packets.
    bool more = true;
    while (more) {
        more = false;
        while (auto p = a->poll_packet()) {
            // Packets produced while DTLS is not connected are polled and discarded, not kept.
            if (!impl_->dtls || impl_->dtls->state() != dtls::State::Connected) continue;
            auto r = impl_->dtls->send(*p);
            if (!r) return err(dtls_error(r.error()));
        }
        while (auto e = a->poll_event()) {
            more = true;
            if (std::holds_alternative<sctp::event::Up>(*e)) {
                for (auto& [id, ch] : impl_->channel_states) {
                    // Channels already opened or closed are skipped, so a repeated Up opens
                    // nothing twice.
                    if (ch.open || ch.closed) continue;
                    ch.open = true;
                    push_event(event::ChannelOpen{id, channels_.at(id).label});
                }
            } else if (auto* down = std::get_if<sctp::event::Down>(&*e)) {
                // Told before the channels close, so that a failed path is not taken for the
                // peer closing them.
                if (down->ending == sctp::Ending::Lost) push_event(event::TransportLost{});
                for (auto& [id, ch] : impl_->channel_states) {
                    // Channels that never opened get no ChannelClosed.
                    if (!ch.open || ch.closed) continue;
                    ch.closed = true;
                    push_event(event::ChannelClosed{id});
                }
            } else if (auto* m = std::get_if<sctp::event::Message>(&*e)) {
                // Messages on ids we do not know are passed on: the driver counts them.
                auto it = impl_->channel_states.find(m->stream);
                // Messages for a closed channel are dropped.
                if (it != impl_->channel_states.end() && it->second.closed) continue;
                push_event(event::ChannelData{m->stream, m->binary, std::move(m->data)});
            } else if (auto* big = std::get_if<sctp::event::TooLarge>(&*e)) {
                push_event(event::ChannelTooLarge{big->stream, big->size});
            } else if (auto* in = std::get_if<sctp::event::IncomingReset>(&*e)) {
                auto it = impl_->channel_states.find(in->stream);
                if (it == impl_->channel_states.end() || it->second.closed) continue;
                // The peer closed its side: close ours too (RFC 8831 section 6.7).
                if (!it->second.local_reset) {
                    it->second.local_reset = true;
                    a->reset_stream(in->stream);
                }
                it->second.closed = true;
                push_event(event::ChannelClosed{in->stream});
            }
        }
    }
    return {};
}

Result<void, Error> Engine::advance(Instant now) {
    while (auto s = ice_.poll_state())
        push_event(event::IceState{*s});
    if (impl_->dtls) {
        while (auto ev = impl_->dtls->poll_event()) {
            if (std::holds_alternative<dtls::Connected>(*ev)) {
                // A failure here returns at once and leaves any later DTLS events unread until the
                // next advance.
                QM_TRY(on_dtls_connected(now));
            } else if (auto* app = std::get_if<dtls::ApplicationData>(&*ev)) {
                // Records arriving before the association exists cannot be handed on and are only
                // counted.
                if (impl_->sctp)
                    impl_->sctp->handle_packet(app->data, now);
                else
                    ++impl_->sctp_dropped;
            } else if (std::holds_alternative<dtls::PeerClosed>(*ev)) {
                // closed_ makes Closed go out once, and not at all after a local close.
                if (!closed_) {
                    closed_ = true;
                    push_event(event::Closed{});
                }
            }
        }
    }
    QM_TRY(pump_sctp());
    // Connected needs both SRTP keys and ICE connectivity, whichever comes last. connected_ makes
    // it fire once.
    if (!connected_ && !closed_ && impl_->srtp && ice_.state() == ice::ConnectionState::Connected) {
        connected_ = true;
        push_event(event::Connected{});
        // Called after connected_ is set, because report_estimate does nothing before that.
        report_estimate();
        // This schedules the first report after 200 ms, then stats at the configured interval.
        next_report_ = now + FIRST_REPORT;
        next_stats_ = now + config_.stats_interval;
    }
    return {};
}

bool Engine::accepts_stun(const stun::Message& msg, std::span<const std::uint8_t> bytes) const {
    return ice_.accepts(msg, bytes);
}

bool Engine::is_viable_remote(const SocketAddr& source) const {
    return ice_.is_viable_remote(source);
}

std::optional<ice::PairAddrs> Engine::nominated_pair() const {
    return ice_.nominated_pair();
}

bool Engine::dtls_connected() const {
    // True only between handshake completion and close or failure.
    return impl_->dtls && impl_->dtls->state() == dtls::State::Connected;
}

Result<void, Error> Engine::handle_input(const SocketAddr& source, const SocketAddr& destination,
                                         std::span<const std::uint8_t> bytes, Instant now) {
    // The engine's clock never moves backwards, even if the caller passes an older instant.
    now_ = std::max(now_, now);
    switch (classify(bytes)) {
    case DatagramKind::Stun: {
        auto m = stun::parse(bytes);
        // STUN that does not parse, or that the agent does not accept, is dropped silently.
        if (m && ice_.accepts(*m, bytes)) ice_.handle_stun(*m, bytes, source, destination, now);
        break;
    }
    case DatagramKind::Dtls:
        if (impl_->dtls) {
            auto r = impl_->dtls->handle_datagram(bytes, now);
            if (!r) return err(dtls_error(r.error()));
        } else if (offered_ && early_dtls_bytes_ + bytes.size() <= MAX_EARLY_DTLS) {
            // The peer's ClientHello can overtake its answer; keeping it saves the peer's
            // retransmission time-out.
            early_dtls_bytes_ += bytes.size();
            impl_->early_dtls.emplace_back(bytes.begin(), bytes.end());
        }
        break;
    case DatagramKind::Rtcp:
        if (impl_->srtp) {
            // The bytes are copied because SRTP decryption works on a mutable buffer in place.
            std::vector<std::uint8_t> buf(bytes.begin(), bytes.end());
            handle_rtcp(buf, now);
        }
        break;
    case DatagramKind::Rtp:
        // RTP is read only when a receiver exists as well as SRTP keys.
        if (impl_->srtp && impl_->receiver) {
            std::vector<std::uint8_t> buf(bytes.begin(), bytes.end());
            handle_rtp(buf, now);
        }
        break;
    case DatagramKind::Unknown:
        break;
    }
    // Every input ends in advance, so state changes it caused become events in this call.
    return advance(now);
}

Result<void, Error> Engine::handle_timeout(Instant now) {
    now_ = std::max(now_, now);
    // Each component fires only if its own deadline has passed, so an early call is harmless.
    ice_.handle_timeout(now);
    if (impl_->sctp) {
        auto t = impl_->sctp->next_timeout();
        if (t && *t <= now) impl_->sctp->handle_timeout(now);
    }
    if (impl_->dtls) {
        auto t = impl_->dtls->next_timeout();
        if (t && *t <= now) {
            auto r = impl_->dtls->handle_timeout(now);
            if (!r) return err(dtls_error(r.error()));
        }
    }
    if (connected_ && !closed_) {
        if (next_report_ && now >= *next_report_) {
            // The next report is scheduled from now, not from the missed deadline, so a late call
            // does not trigger a burst.
            next_report_ = now + REPORT_INTERVAL;
            // The answerer path sends receiver feedback; the sender path sends a sender report.
            if (answerer_)
                send_receiver_feedback(now);
            else if (auto sr = impl_->video.sender_report(ssrc_, *cname_, now))
                send_rtcp(std::move(*sr));
        }
        if (next_stats_ && now >= *next_stats_) {
            next_stats_ = now + config_.stats_interval;
            push_event(event::Stats{impl_->video.stats()});
        }
        if (impl_->receiver) handle_receive_timeout(now);
    }
    // Timers can complete a handshake or change ICE state, so advance turns that into events too.
    return advance(now);
}

Result<Output, Error> Engine::poll() {
    // Another engine's timer tick may have queued packets of ours.
    QM_TRY(pump_sctp());
    // Order of output: ICE transmits first, then DTLS datagrams, then queued media and RTCP, then
    // events, and last the next timer.
    if (auto t = ice_.poll_transmit())
        return Output{Transmit{t->source, t->destination, std::move(t->bytes)}};
    if (impl_->dtls) {
        // DTLS datagrams stay queued inside the connection until ICE has selected a pair to send
        // them on.
        if (auto pair = ice_.selected_pair()) {
            if (auto d = impl_->dtls->poll_datagram())
                return Output{Transmit{pair->local, pair->remote, std::move(*d)}};
        }
    }
    if (!out_.empty()) {
        Transmit t = std::move(out_.front());
        out_.pop_front();
        return Output{std::move(t)};
    }
    if (!events_.empty()) {
        Event e = std::move(events_.front());
        events_.pop_front();
        return Output{std::move(e)};
    }
    std::optional<Instant> t = ice_.poll_timeout();
    // take keeps the earliest of the candidate deadlines.
    auto take = [&](std::optional<Instant> x) {
        if (x && (!t || *x < *t)) t = x;
    };
    if (impl_->dtls) take(impl_->dtls->next_timeout());
    if (impl_->sctp) take(impl_->sctp->next_timeout());
    if (connected_ && !closed_) {
        take(next_report_);
        take(next_stats_);
        if (impl_->receiver) take(impl_->receiver->next_timeout());
    }
    // Nothing scheduled: look again in a while.
    return Output{Timeout{t.value_or(now_ + std::chrono::seconds(1))}};
}

std::optional<Writer> Engine::writer(const Mid& mid) {
    // There is no writer when the engine is closed, the mid is not the offered video, or this side
    // is the answerer.
    if (closed_ || !video_mid_ || *video_mid_ != mid || answerer_) return std::nullopt;
    return Writer(*this);
}

std::vector<std::uint8_t> Engine::remote_payload_types(const Mid& mid) const {
    if (!video_mid_ || *video_mid_ != mid) return {};
    return remote_pts_;
}

Result<FrameSent, Error> Writer::write(std::uint8_t payload_type, Instant wallclock,
                                       std::uint64_t rtp_time,
                                       std::span<const std::uint8_t> annex_b,
                                       std::optional<Instant> now) {
    // Without an explicit now, the later of the engine clock and the frame's wall-clock time is
    // used.
    Instant n = now.value_or(std::max(engine_->now_, wallclock));
    return engine_->write_frame(payload_type, wallclock, rtp_time, annex_b, n);
}

Result<FrameSent, Error> Engine::write_frame(std::uint8_t payload_type, Instant wallclock,
                                             std::uint64_t rtp_time,
                                             std::span<const std::uint8_t> annex_b, Instant now) {
    // The closed check comes first, so a closed engine reports closed rather than not connected.
    if (closed_) return err(Error{Error::Kind::State, "the connection is closed"});
    if (!connected_) return err(Error{Error::Kind::State, "not connected"});
    if (!video_pt_ || payload_type != *video_pt_)
        return err(Error{Error::Kind::Media,
                         fmt::format("payload type {} was not negotiated", payload_type)});
    auto link = video_link();
    return impl_->video.write_frame(wallclock, rtp_time, annex_b, now, link);
}

send_stream::Link Engine::video_link() {
    // The link borrows the engine's SRTP context, queues and estimator. bwe is null when no
    // initial estimate was configured.
    return send_stream::Link{*impl_->srtp, ice_.selected_pair(),    out_,
                             events_,      bwe_ ? &*bwe_ : nullptr, ssrc_};
}

void Engine::send_rtcp(std::vector<std::uint8_t> plain) {
    auto pair = ice_.selected_pair();
    // Without a selected pair or SRTP keys, the report is dropped. A report that fails to protect
    // is dropped too.
    if (!pair || !impl_->srtp) return;
    if (!impl_->srtp->protect_rtcp(plain)) return;
    out_.push_back({pair->local, pair->remote, std::move(plain)});
}

void Engine::handle_rtcp(std::span<std::uint8_t> bytes, Instant now) {
    // Decryption happens in place and returns the plaintext length, and only that prefix is
    // parsed. Failures are dropped silently.
    auto len = impl_->srtp->unprotect_rtcp(bytes);
    if (!len) return;
    auto packets = rtcp::parse(bytes.first(*len));
    if (!packets) return;
    const std::uint32_t clock =
        config_.payloads.empty() ? 90000 : config_.payloads.front().clock_rate;
    auto link = video_link();
    impl_->video.handle_rtcp(*packets, clock, now, link);
    if (impl_->receiver) note_sender_reports(*packets, now);
    // After feedback the estimate may have changed, and any change becomes an event.
    report_estimate();
}

void Engine::report_estimate() {
    if (!bwe_ || !connected_) return;
    // take_change yields a value only when the estimate moved, so unchanged estimates produce no
    // event.
    if (auto bps = bwe_->take_change()) push_event(event::BandwidthEstimate{*bps});
}

std::optional<std::uint64_t> Engine::bwe_estimate() const {
    if (!bwe_) return std::nullopt;
    return bwe_->estimate();
}

const ChannelConfig* Engine::channel(ChannelId id) const {
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : &it->second;
}

bool Engine::channel_open(ChannelId id) const {
    if (closed_ || !impl_->sctp) return false;
    auto it = impl_->channel_states.find(id);
    // A channel counts as closed as soon as we reset it locally, even before the peer answers.
    return it != impl_->channel_states.end() && it->second.open && !it->second.local_reset &&
           !it->second.closed;
}

Result<void, Error> Engine::channel_write(ChannelId id, bool binary,
                                          std::span<const std::uint8_t> data) {
    if (!channel_open(id))
        return err(Error{Error::Kind::State, fmt::format("data channel {} is not open", id)});
    const ChannelConfig& c = channels_.at(id);
    // The channel's ordered and max_retransmits settings go with each message.
    auto r = impl_->sctp->send(id, {c.ordered, c.max_retransmits}, binary, data);
    if (!r) {
        switch (r.error().kind) {
        case sctp::Error::Kind::BufferFull:
            return err(Error{Error::Kind::BufferFull,
                             fmt::format("data channel {} send buffer full", id)});
        case sctp::Error::Kind::TooLarge:
            return err(
                Error{Error::Kind::TooLarge,
                      fmt::format("data channel {} message too large: {}", id, r.error().text)});
        case sctp::Error::Kind::NotOpen:
            return err(Error{Error::Kind::State, fmt::format("data channel {} is not open", id)});
        default:
            return err(
                Error{Error::Kind::State, fmt::format("data channel {}: {}", id, r.error().text)});
        }
    }
    // Pumps right away, so the message's SCTP packets are handed to DTLS within this call.
    return pump_sctp();
}

Result<void, Error> Engine::channel_close(ChannelId id) {
    if (!channel_open(id))
        return err(Error{Error::Kind::State, fmt::format("data channel {} is not open", id)});
    // Marking local_reset makes channel_open false at once. ChannelClosed follows when the peer's
    // reset arrives in pump_sctp.
    impl_->channel_states[id].local_reset = true;
    impl_->sctp->reset_stream(id);
    return pump_sctp();
}

void Engine::set_bwe_bounds(std::uint64_t min_bps, std::uint64_t max_bps) {
    // Without an estimator the bounds are ignored.
    if (!bwe_) return;
    bwe_->set_bounds(min_bps, max_bps);
    report_estimate();
}

void Engine::close() {
    // close_sent_ makes repeated calls do nothing.
    if (close_sent_) return;
    close_sent_ = true;
    // The BYE goes first, while SRTP and the selected pair still exist.
    if (connected_ && impl_->video.started()) {
        std::vector<std::uint8_t> out;
        rtcp::write_bye(rtcp::Bye{{ssrc_}}, out);
        send_rtcp(std::move(out));
    }
    if (impl_->sctp) {
        // SHUTDOWN goes out ahead of DTLS's close_notify.
        impl_->sctp->shutdown();
        (void)pump_sctp();
    }
    if (impl_->dtls) impl_->dtls->close();
    ice_.close();
    // closed_ is set without pushing a Closed event, so a later close_notify from the peer raises
    // none either.
    closed_ = true;
}

} // namespace quillmar_webrtc::engine
