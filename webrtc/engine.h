// The sans-IO WebRTC engine of one session: ICE, DTLS, SRTP, RTP/RTCP and H.264 behind one
// object that owns no socket, thread or clock. The caller hands it received datagrams with
// their addresses and arrival instants and the expiry of its time-outs, and polls it for
// datagrams to send, the next time-out and events.
//
// The host is the offering side: it adds a send-only video section and the data channels,
// applies the change to get an offer, and accepts the answer. An answering mode exists, kept
// small, so that two engines can talk to each other in tests: it receives the video and
// reassembles its frames.
//
// DTLS runs on OpenSSL, which keeps its own timers: instants handed in must be real
// std::chrono::steady_clock time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "webrtc/bwe.h"
#include "webrtc/ice.h"
#include "webrtc/sdp.h"
#include "webrtc/stun.h"

namespace quillmar_webrtc::send_stream {
struct Link;
} // namespace quillmar_webrtc::send_stream

namespace quillmar_webrtc::engine {

using quillmar_base::Result;
using quillmar_base::SocketAddr;
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

struct Error {
    enum class Kind : std::uint8_t {
        Config,     // the configuration cannot be used
        Candidate,  // a candidate the engine refuses
        Sdp,        // an offer or answer that cannot be accepted
        State,      // the call does not fit the engine's state
        Dtls,       // the DTLS handshake or connection failed (including a fingerprint mismatch)
        Srtp,       // SRTP could not be set up or protect a packet
        Media,      // a frame cannot be written
        Random,     // the random source failed
        BufferFull, // a data channel's send buffer has no room for the message
        TooLarge,   // a data-channel message larger than the peer accepts
    };
    Kind kind;
    std::string text;
};
// The engine error's own text (the driver wraps it).
inline const std::string& to_string(const Error& e) {
    return e.text;
}

// Which RTCP feedback the video payload offers and answers.
struct Feedback {
    bool nack = true;
    bool nack_pli = true;
    bool ccm_fir = true;
    bool goog_remb = true;
    bool transport_cc = true;
};

// One video payload description.
struct Payload {
    std::uint8_t payload_type = 108;
    std::optional<std::uint8_t> rtx_payload_type = 109;
    std::uint32_t clock_rate = 90000;
    std::string profile_level_id = "42e01f";
    std::uint8_t packetization_mode = 1;
    Feedback feedback;
};

struct Config {
    // H.264 is the only codec this engine sends; an empty list offers no video.
    std::vector<Payload> payloads = {Payload{}};
    // Interval of PeerStats events.
    Duration stats_interval = std::chrono::seconds(1);
    // Check the peer's DTLS certificate against the SDP fingerprint. Turning it off exists
    // only for completeness of the configuration; the host never does.
    bool verify_fingerprint = true;
    // Bandwidth estimation: on, with a starting estimate in bit/s. Until set_bwe_bounds, the
    // estimate stays between 100 kbit/s and 50 Mbit/s (widened to take in the start).
    std::optional<std::uint64_t> bwe_initial_bps;
    // Largest data-channel message we accept, written as a=max-message-size. A larger one is
    // reported as ChannelTooLarge and dropped as it arrives.
    std::uint64_t max_message_size = 262144;
    // Largest datagram written.
    std::size_t mtu = 1200;
    ice::Timing ice_timing;
    // Retransmissions of a data-channel chunk before a silent peer is given up (none: the
    // SCTP stack's own); lowered only by tests.
    std::optional<std::uint16_t> sctp_max_retransmits;

    void clear_codecs() { payloads.clear(); }
    void add_h264(const Payload& p) { payloads.push_back(p); }
};

using Mid = std::string;
using ChannelId = std::uint16_t;

// A data channel negotiated out of band (pre-negotiated stream id), carried by SCTP over DTLS.
struct ChannelConfig {
    std::string label;
    bool ordered = true;
    std::optional<std::uint16_t> max_retransmits; // partial reliability
    std::uint16_t stream_id = 0;
    std::string protocol;
};

// A change to the session, turned into an offer by Engine::apply.
class Change {
public:
    // A send-only video media; returns its media id.
    Mid add_video_sendonly(std::string stream_id, std::string track_id);
    // A pre-negotiated data channel; returns its channel id (the SCTP stream id).
    ChannelId add_channel(ChannelConfig config);

private:
    friend class Engine;
    struct Video {
        Mid mid;
        std::string stream_id, track_id;
    };
    std::optional<Video> video_;
    std::vector<ChannelConfig> channels_;
};

// The offer waiting for its answer.
class PendingOffer {
private:
    friend class Engine;
    std::uint64_t id_ = 0;
    sdp::SessionDescription offer_;
};

enum class KeyframeKind : std::uint8_t { Pli, Fir };

struct PeerStats {
    std::optional<std::chrono::microseconds> rtt; // from the peer's latest receiver report
    std::uint64_t round_trips = 0;                // reports that gave one
    // Interarrival jitter of our video at the peer, from its last report.
    std::optional<std::chrono::microseconds> jitter;
    std::uint8_t fraction_lost = 0; // of the last report, in 1/256
    std::int32_t cumulative_lost = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t bytes_sent = 0; // payload bytes
    std::uint64_t retransmitted = 0;
    std::uint64_t nacks = 0;
    std::uint64_t plis = 0;
    std::uint64_t firs = 0;
};

namespace event {
struct Connected {}; // ICE connected, DTLS up, the peer's fingerprint verified
struct IceState {
    ice::ConnectionState state;
};
struct ChannelOpen {
    ChannelId id;
    std::string label;
};
struct ChannelData {
    ChannelId id;
    bool binary;
    std::vector<std::uint8_t> data;
};
struct ChannelClosed {
    ChannelId id;
};
// A message over max_message_size arrived and was dropped; `size` is what had arrived when it
// crossed the limit.
struct ChannelTooLarge {
    ChannelId id;
    std::size_t size;
};
struct Stats {
    PeerStats stats;
};
struct BandwidthEstimate {
    std::uint64_t bps;
};
struct KeyframeRequest {
    Mid mid;
    KeyframeKind kind;
    // The highest sequence number of our video the peer had received when it asked, from a
    // receiver report in the same RTCP packet (as a compound packet carries one), in the
    // numbering of FrameSent; nothing when the packet carried no such report.
    std::optional<std::uint64_t> highest_sequence{};
    // The highest sequence number the peer had reported missing (NACK) before it asked, in the
    // same numbering; nothing while it has reported none.
    std::optional<std::uint64_t> missing_sequence{};
};
struct Closed {}; // the peer closed the connection
// The data channels' association failed: the peer stopped acknowledging (it went silent
// without closing) or the association never came up. ChannelClosed follows for each channel.
struct TransportLost {};
// Answering side only: one reassembled access unit (Annex B).
struct FrameReceived {
    Mid mid;
    std::uint32_t rtp_time;
    bool keyframe;
    std::vector<std::uint8_t> data;
};
} // namespace event

using Event = std::variant<event::Connected, event::IceState, event::ChannelOpen,
                           event::ChannelData, event::ChannelClosed, event::Stats,
                           event::BandwidthEstimate, event::KeyframeRequest, event::Closed,
                           event::FrameReceived, event::ChannelTooLarge, event::TransportLost>;

struct Transmit {
    SocketAddr source;
    SocketAddr destination;
    std::vector<std::uint8_t> bytes;
};
struct Timeout {
    Instant at;
};
using Output = std::variant<Transmit, Timeout, Event>;

// How a datagram is classified by its first byte (RFC 7983).
enum class DatagramKind : std::uint8_t { Stun, Dtls, Rtp, Rtcp, Unknown };
DatagramKind classify(std::span<const std::uint8_t> bytes);

class Engine;

// What writing a frame sent: the sequence numbers of its first and final packets, counted on
// past 16 bits from the stream's first packet.
struct FrameSent {
    std::uint64_t first_sequence = 0;
    std::uint64_t last_sequence = 0;
};

// Writes frames of one media.
class Writer {
public:
    // Packetises an Annex B access unit, protects and queues its packets. `wallclock` is when
    // the frame was captured; `rtp_time` is in the payload's clock (90 kHz), cut to 32 bits.
    // `now` is the sending instant (the later of the engine's last instant and `wallclock`
    // when not given).
    Result<FrameSent, Error> write(std::uint8_t payload_type, Instant wallclock,
                                   std::uint64_t rtp_time, std::span<const std::uint8_t> annex_b,
                                   std::optional<Instant> now = std::nullopt);

private:
    friend class Engine;
    explicit Writer(Engine& e) : engine_(&e) {}
    Engine* engine_;
};

class Engine {
public:
    static Result<std::unique_ptr<Engine>, Error> create(Config config, Instant now);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // --- candidates
    // A host candidate on a bound local address, added to the local candidates.
    Result<ice::Candidate, Error> add_host_candidate(const SocketAddr& local);
    // A remote candidate (from SDP or trickled). Candidates the agent cannot use (an mDNS
    // name, another transport) are accepted and ignored: checks from the peer reveal it.
    Result<void, Error> add_remote_candidate(const ice::Candidate& c);

    // --- SDP
    Change begin_change() const { return Change{}; }
    // The offer and its pending state; nothing when the change adds nothing.
    Result<std::optional<std::pair<sdp::SessionDescription, PendingOffer>>, Error>
    apply(Change&& change);
    Result<void, Error> accept_answer(PendingOffer pending, const sdp::SessionDescription& answer);
    // Answering side (tests): takes an offer and returns the answer; `channels` are the
    // pre-negotiated data channels, as the offering side added them.
    Result<sdp::SessionDescription, Error> accept_offer(const sdp::SessionDescription& offer,
                                                        std::vector<ChannelConfig> channels = {});

    // --- input
    Result<void, Error> handle_input(const SocketAddr& source, const SocketAddr& destination,
                                     std::span<const std::uint8_t> bytes, Instant now);
    Result<void, Error> handle_timeout(Instant now);
    bool accepts_stun(const stun::Message& msg, std::span<const std::uint8_t> bytes) const;
    bool is_viable_remote(const SocketAddr& source) const;
    std::optional<ice::PairAddrs> nominated_pair() const;

    // --- output
    Result<Output, Error> poll();

    // --- media
    std::optional<Writer> writer(const Mid& mid);
    // The payload types the peer listed for a media (empty before the answer).
    std::vector<std::uint8_t> remote_payload_types(const Mid& mid) const;

    // --- data channels
    // The channel's configuration, when it was added.
    const ChannelConfig* channel(ChannelId id) const;
    // Open: the association is up and neither side has closed the channel.
    bool channel_open(ChannelId id) const;
    // Sends one message (text or binary; empty ones too). A full send buffer is BufferFull,
    // a message over the peer's a=max-message-size TooLarge, a channel not open State.
    Result<void, Error> channel_write(ChannelId id, bool binary,
                                      std::span<const std::uint8_t> data);
    // Closes a channel by resetting its stream; ChannelClosed follows when the peer has reset
    // its side too.
    Result<void, Error> channel_close(ChannelId id);

    // --- bandwidth: a BandwidthEstimate event follows every change of the estimate, the first
    // (the starting estimate) when the connection is up.
    void set_bwe_bounds(std::uint64_t min_bps, std::uint64_t max_bps);
    std::optional<std::uint64_t> bwe_estimate() const;
    // The estimator itself, for logs and tests; nothing when estimation is off.
    const bwe::Estimator* estimator() const { return bwe_ ? &*bwe_ : nullptr; }
    bool bwe_enabled() const { return config_.bwe_initial_bps.has_value(); }

    // --- closing
    // Sends close_notify and stops ICE; queued datagrams can still be polled.
    void close();
    bool is_closed() const { return closed_; }

    // --- for tests and logs
    ice::ConnectionState ice_state() const { return ice_.state(); }
    bool dtls_connected() const;
    bool connected() const { return connected_; }
    const std::string& local_fingerprint() const { return fingerprint_; }
    const ice::Credentials& local_ice_credentials() const { return ice_.local_credentials(); }
    // Answering side: asks the sender for a keyframe with a PLI or a FIR.
    Result<void, Error> request_keyframe(const Mid& mid, KeyframeKind kind = KeyframeKind::Pli);

    struct Impl;

private:
    friend class Writer;
    Engine(Config config, Instant now, ice::Agent agent, std::uint64_t session_id);
    Result<FrameSent, Error> write_frame(std::uint8_t payload_type, Instant wallclock,
                                         std::uint64_t rtp_time,
                                         std::span<const std::uint8_t> annex_b, Instant now);
    Result<void, Error> advance(Instant now);
    Result<void, Error> start_dtls(bool client, const std::string& remote_fingerprint, Instant now);
    Result<void, Error> on_dtls_connected(Instant now);
    // What the connection lends the video send stream for one call.
    send_stream::Link video_link();
    void handle_rtcp(std::span<std::uint8_t> bytes, Instant now);
    void handle_rtp(std::span<std::uint8_t> bytes, Instant now);
    void send_rtcp(std::vector<std::uint8_t> plain);
    void send_receiver_feedback(Instant now);
    // The receiver report and SDES of the answering side, appended to `out`.
    void write_receiver_report(Instant now, std::vector<std::uint8_t>& out);
    void send_nacks(Instant now);
    // The receiving role's own time-outs and bookkeeping (answering side).
    void handle_receive_timeout(Instant now);
    void give_up_on_gap(Instant now);
    void deliver_held();
    void note_sender_reports(const std::vector<rtcp::Packet>& packets, Instant now);
    void push_event(Event e) { events_.push_back(std::move(e)); }
    Result<void, Error> start_sctp(Instant now);
    Result<void, Error> pump_sctp();
    void report_estimate();

    Config config_;
    Instant now_;
    ice::Agent ice_;
    std::string fingerprint_;
    std::unique_ptr<Impl> impl_;

    // Session
    std::uint64_t session_id_;
    std::uint64_t next_offer_id_ = 1;
    std::optional<std::uint64_t> pending_offer_id_;
    bool offered_ = false;
    bool answered_ = false;
    bool answerer_ = false;
    std::size_t early_dtls_bytes_ = 0;
    std::optional<Mid> video_mid_;
    std::optional<std::string> cname_;
    std::uint32_t ssrc_ = 0;
    std::uint32_t rtx_ssrc_ = 0;
    std::vector<std::uint8_t> remote_pts_;
    std::optional<std::uint8_t> video_pt_;
    std::map<ChannelId, ChannelConfig> channels_;
    bool data_negotiated_ = false;
    std::uint16_t remote_sctp_port_ = 5000;
    std::uint64_t remote_max_message_ = 65536;

    // Connection
    bool connected_ = false;
    bool closed_ = false;
    bool close_sent_ = false;
    std::deque<Transmit> out_;
    std::deque<Event> events_;
    std::optional<Instant> next_report_;
    std::optional<Instant> next_stats_;
    std::optional<bwe::Estimator> bwe_;
};

} // namespace quillmar_webrtc::engine
