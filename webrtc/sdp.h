// SDP (RFC 8866) as WebRTC uses it (RFC 8829): the host's offer with one send-only H.264 video
// section and the data-channel section, bundled on one transport, and a strict reader for what
// the peer sends back. Text from a peer is outside input: the reader bounds every count and
// length and refuses what it does not understand where understanding matters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "webrtc/ice.h"

namespace quillmar_webrtc::sdp {

using quillmar_base::Result;

constexpr std::size_t MAX_SDP_BYTES = 256 * 1024;
constexpr std::size_t MAX_LINES = 4096;
constexpr std::size_t MAX_MEDIA_SECTIONS = 16;
constexpr std::size_t MAX_CANDIDATES_PER_SECTION = 64;

constexpr std::string_view URI_ABS_SEND_TIME =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
constexpr std::string_view URI_TRANSPORT_CC =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// The delay the receiver may hold frames before rendering them; browsers read it.
constexpr std::string_view URI_PLAYOUT_DELAY =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// A parse failure; the text says what and where ("line 7: ...").
struct Error {
    std::string text;
};

enum class Direction : std::uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };
std::string_view to_string(Direction d);

enum class Setup : std::uint8_t { ActPass, Active, Passive, HoldConn };
std::string_view to_string(Setup s);

struct Codec {
    std::uint8_t payload_type = 0;
    std::string name; // as written in rtpmap ("H264", "rtx")
    std::uint32_t clock_rate = 0;
    std::optional<std::uint16_t> channels;
    std::string fmtp;                  // parameters as written, empty when none
    std::vector<std::string> feedback; // "nack", "nack pli", "ccm fir", ...

    // A parameter of the fmtp line ("apt", "profile-level-id"), matched without case.
    std::optional<std::string> fmtp_param(std::string_view name) const;
};

struct Extmap {
    std::uint16_t id = 0;
    std::string uri;
};

struct SsrcLine {
    std::uint32_t ssrc = 0;
    std::string attribute; // "cname", "msid"
    std::string value;
};

struct MediaSection {
    std::string kind; // "video", "audio", "application"
    std::uint16_t port = 9;
    std::string proto; // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
    std::vector<std::string> formats;
    std::string connection = "IN IP4 0.0.0.0";

    std::optional<std::string> mid;
    std::optional<Direction> direction;
    std::optional<std::string> ice_ufrag;
    std::optional<std::string> ice_pwd;
    std::vector<std::string> ice_options;
    std::optional<std::string> fingerprint; // "sha-256 AB:CD:..."
    std::optional<Setup> setup;
    std::vector<ice::Candidate> candidates;
    bool end_of_candidates = false;
    bool rtcp_mux = false;
    bool rtcp_rsize = false;
    std::vector<Codec> codecs;
    std::vector<Extmap> extmaps;
    std::optional<std::string> msid;
    std::vector<SsrcLine> ssrcs;
    std::vector<std::uint32_t> fid_group; // a=ssrc-group:FID
    std::optional<std::uint16_t> sctp_port;
    std::optional<std::uint64_t> max_message_size;

    // The payload types of the m= line, for RTP sections.
    std::vector<std::uint8_t> payload_types() const;
    const Codec* codec(std::uint8_t pt) const;
    std::optional<std::uint16_t> extmap_id(std::string_view uri) const;
};

struct SessionDescription {
    std::uint64_t session_id = 0;
    std::uint64_t session_version = 2;
    std::vector<std::string> bundle; // mids of a=group:BUNDLE
    // Session-level values, which media sections without their own inherit.
    std::optional<std::string> ice_ufrag;
    std::optional<std::string> ice_pwd;
    std::vector<std::string> ice_options;
    std::optional<std::string> fingerprint;
    std::optional<Setup> setup;
    bool ice_lite = false;
    std::vector<MediaSection> media;

    static Result<SessionDescription, Error> parse(std::string_view text);
    // "\r\n" line endings.
    std::string to_string() const;

    // The section's value, else the session's.
    std::optional<std::string> ufrag_of(const MediaSection& m) const;
    std::optional<std::string> pwd_of(const MediaSection& m) const;
    std::optional<std::string> fingerprint_of(const MediaSection& m) const;
    std::optional<Setup> setup_of(const MediaSection& m) const;
};

// The video section of an offer: one H.264 payload, its retransmission payload when there is
// one, and the sender's SSRCs.
struct VideoOffer {
    std::string mid = "0";
    std::string stream_id = "quillmar";
    std::string track_id = "screen";
    std::uint8_t payload_type = 108;
    std::optional<std::uint8_t> rtx_payload_type = 109;
    std::uint32_t clock_rate = 90000;
    std::string fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
    std::vector<std::string> feedback = {"goog-remb", "transport-cc", "ccm fir", "nack",
                                         "nack pli"};
    std::uint32_t ssrc = 0;
    std::uint32_t rtx_ssrc = 0;
    std::string cname;
    std::uint16_t abs_send_time_id = 2;
    std::uint16_t transport_cc_id = 3;
    std::uint16_t playout_delay_id = 4;
};

// The data-channel section of an offer.
struct DataOffer {
    std::string mid = "1";
    std::uint16_t sctp_port = 5000;
    std::uint64_t max_message_size = 262144;
};

// What the host offers: the sections present, bundled in this order (video, data).
struct OfferOptions {
    std::uint64_t session_id = 0;
    ice::Credentials ice;
    std::string fingerprint; // "sha-256 AB:CD:..."
    std::vector<ice::Candidate> candidates;
    std::optional<VideoOffer> video = VideoOffer{};
    std::optional<DataOffer> data = DataOffer{};
};

SessionDescription build_offer(const OfferOptions& o);

// What the peer's answer settled, read against our offer.
struct Negotiated {
    ice::Credentials remote_ice;
    std::string remote_fingerprint;
    Setup remote_setup = Setup::Active; // active or passive
    std::vector<ice::Candidate> candidates;
    bool remote_ice_lite = false;
    // Video: present when the peer accepted the video section (port not 0).
    bool video_accepted = false;
    std::vector<std::uint8_t> video_payload_types; // as the peer listed them
    std::optional<std::uint8_t> rtx_payload_type;  // an rtx codec pointing at our H.264
    std::optional<std::uint16_t> abs_send_time_id;
    std::optional<std::uint16_t> transport_cc_id;
    std::optional<std::uint16_t> playout_delay_id;
    std::vector<std::string> video_feedback; // the peer's rtcp-fb for our H.264 payload type
    bool rtcp_rsize = false;
    std::optional<std::uint32_t> peer_video_ssrc; // what the peer sends from, when it says so
    // Data channels: present when the peer accepted the application section.
    bool data_accepted = false;
    std::optional<std::uint16_t> remote_sctp_port;
    std::optional<std::uint64_t> remote_max_message_size;
};

// Checks an answer against the offer it answers (sections in the same order and with the same
// mids, bundled, one transport) and reads what it settled.
Result<Negotiated, Error> read_answer(const SessionDescription& offer,
                                      const SessionDescription& answer);

// The answering side, small on purpose: it exists so that two engines of ours can talk to each
// other in tests. It accepts H.264 on the offered payload type and the data section.
struct AnswerOptions {
    std::uint64_t session_id = 0;
    ice::Credentials ice;
    std::string fingerprint;
    std::vector<ice::Candidate> candidates;
    Setup setup = Setup::Active;
    std::uint64_t max_message_size = 262144; // what the answering side receives whole
};
SessionDescription build_answer(const SessionDescription& offer, const AnswerOptions& o);

// What an offer asks of the answering side.
struct OfferInfo {
    ice::Credentials remote_ice;
    std::string remote_fingerprint;
    std::vector<ice::Candidate> candidates;
    std::optional<std::uint8_t> video_payload_type; // H.264 with packetization-mode 1
    std::optional<std::uint32_t> video_ssrc;
    std::optional<std::uint32_t> rtx_ssrc;
    // Data channels: present when the offer has an SCTP application section.
    bool data = false;
    std::optional<std::uint16_t> sctp_port;
    std::optional<std::uint64_t> max_message_size;
};
Result<OfferInfo, Error> read_offer(const SessionDescription& offer);

} // namespace quillmar_webrtc::sdp
