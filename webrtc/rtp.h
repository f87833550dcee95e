// RTP (RFC 3550): header parsing and writing with one-byte header extensions (RFC 8285), the
// sending side of one video stream with its packet history and RTX retransmission (RFC 4588).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillmar_webrtc::rtp {

using quillmar_base::Result;

constexpr std::size_t FIXED_HEADER_SIZE = 12;

// Header extension ids as the SDP negotiated them ("a=extmap"); 0 means not used. Valid ids
// for one-byte extensions are 1..14.
struct ExtensionIds {
    std::uint8_t abs_send_time = 0; // http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
    std::uint8_t transport_sequence =
        0; // http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01
    std::uint8_t playout_delay = 0; // http://www.webrtc.org/experiments/rtp-hdrext/playout-delay
};

// The playout-delay extension's value: the least and the most time a receiver should hold a frame
// before rendering it, in steps of 10 ms, 12 bits each. Zero and zero asks it to render each frame
// as soon as it is decoded, which suits a remote screen: a smooth but late picture is worse than
// an occasional stutter.
struct PlayoutDelay {
    std::uint16_t min = 0;
    std::uint16_t max = 0;
    bool operator==(const PlayoutDelay&) const = default;
};

// The 24-bit abs-send-time value (6.18 fixed-point seconds, wrapping every 64 s) of an instant
// given as time since any fixed epoch.
std::uint32_t abs_send_time(std::chrono::nanoseconds since_epoch);

enum class ParseError : std::uint8_t {
    TooShort,     // shorter than the fixed header, its CSRCs or its extension block
    BadVersion,   // version is not 2
    BadPadding,   // padding count 0 or longer than the payload
    BadExtension, // an extension element runs past its block
};
std::string_view to_string(ParseError e);

// The header fields we read and write.
struct Header {
    bool marker = false;
    std::uint8_t payload_type = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::optional<std::uint32_t> abs_send_time; // 24 bits
    std::optional<std::uint16_t> transport_sequence;
    std::optional<PlayoutDelay> playout_delay;
};

// A parsed packet; the spans point into the parsed bytes.
struct PacketView {
    Header header;
    std::uint8_t csrc_count = 0;
    std::size_t header_size = 0;           // fixed header, CSRCs and extension block
    std::span<const std::uint8_t> payload; // without padding
    std::uint8_t padding = 0;
};

// Parses untrusted bytes. Extensions are read by id (one-byte or two-byte form); unknown ids
// are skipped.
Result<PacketView, ParseError> parse(std::span<const std::uint8_t> packet,
                                     const ExtensionIds& ids = {});

// Size of the header write_header() produces for this header and these ids: 12, plus a
// one-byte extension block when any extension present in `header` has a non-zero id.
std::size_t header_size(const Header& header, const ExtensionIds& ids);
// Writes the header at the start of `out` (which must hold header_size() bytes); returns its size.
std::size_t write_header(const Header& header, const ExtensionIds& ids,
                         std::span<std::uint8_t> out);

struct SenderConfig {
    std::uint32_t ssrc = 0;
    std::uint8_t payload_type = 108;
    // RTX (RFC 4588) with its own SSRC and sequence; without it a NACKed packet is sent again
    // as it was.
    std::optional<std::uint8_t> rtx_payload_type = 109;
    std::uint32_t rtx_ssrc = 0;
    ExtensionIds extensions;
    // Packets kept for retransmission; rounded up to a power of two.
    std::size_t history_size = 1024;
    // A packet is not retransmitted again sooner than this after its last sending.
    std::chrono::milliseconds min_retransmit_interval{10};
    std::uint16_t first_sequence = 0;
    std::uint16_t first_rtx_sequence = 0;
    std::uint16_t first_transport_sequence = 1;
    // Carried by every media packet when the extension was negotiated.
    PlayoutDelay playout_delay;
};

// One outgoing packet. `data` holds the plain RTP packet and has at least
// srtp::MAX_RTP_OVERHEAD bytes of spare capacity, so it can be protected in place.
struct OutgoingPacket {
    std::vector<std::uint8_t> data;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::optional<std::uint16_t> transport_sequence;
    bool retransmission = false;
};

struct SenderStats {
    std::uint32_t packets = 0; // media packets sent (retransmissions not counted; RFC 3550 SR)
    std::uint32_t octets = 0;  // their payload octets
    std::uint64_t retransmitted = 0;
    // The RTP timestamp of the last frame and its wall-clock time, for the SR.
    std::optional<std::uint32_t> last_timestamp;
    std::chrono::nanoseconds last_capture{0};
};

// The packet history, indexed by sequence number; bounded, oldest overwritten first.
class PacketHistory {
public:
    explicit PacketHistory(std::size_t capacity);
    void store(std::uint16_t sequence, std::span<const std::uint8_t> packet,
               std::chrono::nanoseconds sent_at);
    // The stored plain packet, or nothing when it was never stored or already overwritten.
    struct Entry {
        std::span<const std::uint8_t> packet;
        std::chrono::nanoseconds last_sent;
    };
    std::optional<Entry> get(std::uint16_t sequence) const;
    void mark_sent(std::uint16_t sequence, std::chrono::nanoseconds at);
    std::size_t capacity() const { return slots_.size(); }

private:
    struct Slot {
        bool used = false;
        std::uint16_t sequence = 0;
        std::chrono::nanoseconds last_sent{0};
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Slot> slots_;
};

// The sending side of one media stream. Times are any monotonic clock's time since its epoch;
// they feed abs-send-time and the retransmission interval.
class Sender {
public:
    explicit Sender(const SenderConfig& config);

    const SenderConfig& config() const { return config_; }
    // The size of every header this sender writes.
    std::size_t header_size() const { return header_size_; }
    // The largest payload that keeps a protected datagram (with `srtp_overhead`, and the 2-byte
    // RTX OSN when RTX is on) within `datagram_limit` bytes.
    std::size_t max_payload(std::size_t datagram_limit, std::size_t srtp_overhead) const;

    // Turns the payloads of one frame into packets: header written at the front of each (the
    // payloads come with header_size() bytes of headroom, as h264::Packetizer leaves them),
    // consecutive sequence numbers, the marker on the last, the frame's RTP timestamp. Each
    // packet is stored in the history. The vectors become the packets' data.
    void send_frame(std::vector<std::vector<std::uint8_t>>&& payloads, std::uint32_t timestamp,
                    std::chrono::nanoseconds capture_time, std::chrono::nanoseconds now,
                    std::vector<OutgoingPacket>& out);

    // A retransmission of a NACKed packet (RTX when configured), or nothing when the packet is
    // no longer in the history or was sent less than min_retransmit_interval ago.
    std::optional<OutgoingPacket> retransmit(std::uint16_t sequence, std::chrono::nanoseconds now);

    const SenderStats& stats() const { return stats_; }
    // The RTP timestamp that corresponds to `now` (same clock as capture_time), extrapolated
    // from the last frame at 90 kHz; for the RTP timestamp of a sender report.
    std::uint32_t rtp_timestamp_at(std::chrono::nanoseconds now) const;

private:
    std::uint16_t next_transport_sequence();

    SenderConfig config_;
    std::size_t header_size_;
    std::uint16_t sequence_;
    std::uint16_t rtx_sequence_;
    std::uint16_t transport_sequence_;
    PacketHistory history_;
    SenderStats stats_;
};

} // namespace quillmar_webrtc::rtp
