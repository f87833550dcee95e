// RTCP (RFC 3550, RFC 4585, RFC 5104): compound packet parsing and building, with the feedback
// a video sender acts on (NACK, PLI, FIR, REMB, transport-wide feedback). The parser treats
// every byte as hostile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quillmar_webrtc::rtcp {

using quillmar_base::Result;

namespace type {
constexpr std::uint8_t SR = 200;
constexpr std::uint8_t RR = 201;
constexpr std::uint8_t SDES = 202;
constexpr std::uint8_t BYE = 203;
constexpr std::uint8_t APP = 204;
constexpr std::uint8_t RTPFB = 205;
constexpr std::uint8_t PSFB = 206;
constexpr std::uint8_t XR = 207;
} // namespace type

// 64-bit NTP time (seconds since 1900 in the high word, fraction in the low word).
std::uint64_t ntp_from_wall(std::chrono::system_clock::time_point wall);
// Its middle 32 bits, as LSR and DLSR use it (16.16 fixed-point seconds).
inline std::uint32_t compact_ntp(std::uint64_t ntp) {
    return static_cast<std::uint32_t>(ntp >> 16);
}

struct ReportBlock {
    std::uint32_t ssrc = 0; // the source reported on
    std::uint8_t fraction_lost = 0;
    std::int32_t cumulative_lost = 0; // signed 24 bits
    std::uint32_t highest_sequence = 0;
    std::uint32_t jitter = 0;
    std::uint32_t last_sr = 0;        // LSR: compact NTP of the last SR received, 0 when none
    std::uint32_t delay_since_sr = 0; // DLSR: in 1/65536 s
};

// The round-trip time from a report block on our SR (RFC 3550 section 6.4.1), at the compact
// NTP time `now` of its arrival; nothing when the block carries no LSR or the result would be
// negative.
std::optional<std::chrono::microseconds> round_trip_time(const ReportBlock& block,
                                                         std::uint32_t now);

struct SenderReport {
    std::uint32_t ssrc = 0;
    std::uint64_t ntp = 0;
    std::uint32_t rtp_timestamp = 0;
    std::uint32_t packet_count = 0;
    std::uint32_t octet_count = 0;
    std::vector<ReportBlock> reports;
};

struct ReceiverReport {
    std::uint32_t ssrc = 0;
    std::vector<ReportBlock> reports;
};

struct Sdes {
    struct Chunk {
        std::uint32_t ssrc = 0;
        std::string cname; // empty when the chunk has none
    };
    std::vector<Chunk> chunks;
};

struct Bye {
    std::vector<std::uint32_t> ssrcs;
};

// Generic NACK (RTPFB FMT 1): the lost sequence numbers, expanded from PID and BLP.
struct Nack {
    std::uint32_t sender_ssrc = 0;
    std::uint32_t media_ssrc = 0;
    std::vector<std::uint16_t> lost;
};

// Picture loss indication (PSFB FMT 1).
struct Pli {
    std::uint32_t sender_ssrc = 0;
    std::uint32_t media_ssrc = 0;
};

// Full intra request (PSFB FMT 4).
struct Fir {
    struct Entry {
        std::uint32_t ssrc = 0;
        std::uint8_t sequence = 0; // command sequence number: a repeat carries the same value
    };
    std::uint32_t sender_ssrc = 0;
    std::vector<Entry> entries;
};

// Receiver estimated maximum bitrate (PSFB FMT 15, "REMB").
struct Remb {
    std::uint32_t sender_ssrc = 0;
    std::uint64_t bitrate = 0; // bit/s, mantissa × 2^exp
    std::vector<std::uint32_t> ssrcs;
};

// Transport-wide congestion control feedback (RTPFB FMT 15).
struct TransportFeedback {
    struct Packet {
        std::uint16_t sequence = 0;
        bool received = false;
        // Arrival time relative to the reference time, in microseconds (received only).
        std::int64_t arrival_us = 0;
    };
    std::uint32_t sender_ssrc = 0;
    std::uint32_t media_ssrc = 0;
    std::uint16_t base_sequence = 0;
    std::int64_t reference_time_us = 0; // the reference time (multiples of 64 ms), in µs
    std::uint8_t feedback_count = 0;
    std::vector<Packet> packets; // one per status, in sequence order
};

// A packet of a type or format we do not act on (APP, XR, other feedback), skipped.
struct Unknown {
    std::uint8_t packet_type = 0;
    std::uint8_t format = 0; // the count/FMT field
};

using Packet = std::variant<SenderReport, ReceiverReport, Sdes, Bye, Nack, Pli, Fir, Remb,
                            TransportFeedback, Unknown>;

enum class ParseError : std::uint8_t {
    TooShort,   // shorter than a header, or than what its counts need
    BadVersion, // version is not 2
    BadLength,  // a length field that runs past the datagram
    BadPadding, // padding not on the last packet, 0, or longer than the packet
    BadPacket,  // a packet whose contents contradict its length or counts
};
std::string_view to_string(ParseError e);

// Parses a compound (or reduced-size) RTCP datagram. Any malformed packet fails the whole
// datagram; unknown types are kept as Unknown.
Result<std::vector<Packet>, ParseError> parse(std::span<const std::uint8_t> datagram);

// What a keyframe request asks for.
enum class KeyframeRequest : std::uint8_t { Pli, Fir };

// The keyframe request a packet makes of the stream `media_ssrc`: a PLI addressed to it, or a
// FIR entry for it with a new command sequence number (a FIR sent again with the number of
// the last one is the same request and is not reported twice). `last_fir_sequence` holds the
// number of the last FIR seen for the stream and is updated.
std::optional<KeyframeRequest> keyframe_request(const Packet& packet, std::uint32_t media_ssrc,
                                                std::optional<std::uint8_t>& last_fir_sequence);

// Building. Each function appends one packet to `out`.
void write_sender_report(const SenderReport& sr, std::vector<std::uint8_t>& out);
void write_receiver_report(const ReceiverReport& rr, std::vector<std::uint8_t>& out);
void write_sdes_cname(std::uint32_t ssrc, std::string_view cname, std::vector<std::uint8_t>& out);
void write_bye(const Bye& bye, std::vector<std::uint8_t>& out);
// `lost` in any order; packed into PID/BLP pairs.
void write_nack(const Nack& nack, std::vector<std::uint8_t>& out);
void write_pli(const Pli& pli, std::vector<std::uint8_t>& out);
void write_fir(const Fir& fir, std::vector<std::uint8_t>& out);
void write_remb(const Remb& remb, std::vector<std::uint8_t>& out);

} // namespace quillmar_webrtc::rtcp
