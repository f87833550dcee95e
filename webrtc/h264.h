// H.264 over RTP (RFC 6184, packetization-mode 1): Annex B access units become single-NAL,
// STAP-A and FU-A payloads, and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillmar_webrtc::h264 {

using quillmar_base::Result;

constexpr std::uint32_t CLOCK_RATE = 90000;
constexpr std::uint8_t STAP_A = 24;
constexpr std::uint8_t FU_A = 28;

namespace nal {
constexpr std::uint8_t SLICE = 1;
constexpr std::uint8_t IDR = 5;
constexpr std::uint8_t SEI = 6;
constexpr std::uint8_t SPS = 7;
constexpr std::uint8_t PPS = 8;
constexpr std::uint8_t AUD = 9;
constexpr std::uint8_t FILLER = 12;
} // namespace nal

inline std::uint8_t nal_type(std::uint8_t header) {
    return header & 0x1F;
}

// The NAL units of an Annex B byte stream (3- or 4-byte start codes), without their start
// codes and trailing zero bytes. Bytes before the first start code are ignored; empty NAL
// units are skipped.
std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream);

// Whether an Annex B access unit holds an IDR slice.
bool is_keyframe(std::span<const std::uint8_t> access_unit);

// Appends a filler-data NAL unit that makes the access unit `bytes` longer (nothing below the
// smallest such unit, FILLER_MIN bytes): decoders skip it, and the link carries it like media.
constexpr std::size_t FILLER_MIN = 6;
void append_filler(std::vector<std::uint8_t>& access_unit, std::size_t bytes);

// RTP timestamp (90 kHz) of a presentation time in nanoseconds, wrapping at 2^32.
std::uint32_t rtp_timestamp(std::uint64_t pts_ns);

class Packetizer {
public:
    // `max_payload`: the largest RTP payload (see rtp::Sender::max_payload); at least 3.
    explicit Packetizer(std::size_t max_payload);
    std::size_t max_payload() const { return max_payload_; }

    // Appends the RTP payloads of one access unit to `out`, in order. Each vector starts with
    // `headroom` bytes left for the RTP header, followed by the payload, and has `tailroom`
    // bytes of spare capacity for SRTP. Consecutive NAL units that fit together go into one
    // STAP-A; a NAL unit that fits alone goes as it is; a larger one is cut into FU-A
    // fragments of even size. Returns the number of payloads appended (0 for no NAL unit).
    std::size_t packetize(std::span<const std::uint8_t> access_unit, std::size_t headroom,
                          std::size_t tailroom, std::vector<std::vector<std::uint8_t>>& out) const;

private:
    std::size_t max_payload_;
};

enum class DepacketizeError : std::uint8_t {
    Empty,          // an empty payload
    BadStapA,       // a STAP-A whose sizes run past its end or that holds no unit
    BadFuA,         // a FU-A shorter than its two header bytes, or with both start and end set
    FuWithoutStart, // a FU-A middle or end with no fragment started (lost packet)
    Unsupported,    // STAP-B, MTAP, FU-B or a reserved type
};
std::string_view to_string(DepacketizeError e);

// Rebuilds Annex B access units (4-byte start codes) from payloads in sequence order. Lost
// packets are the caller's to detect; a broken fragment is reported and dropped.
class Depacketizer {
public:
    // One RTP payload; `marker` ends the access unit.
    Result<void, DepacketizeError> push(std::span<const std::uint8_t> payload, bool marker);
    // The completed access unit, when the last push carried the marker.
    bool has_access_unit() const { return complete_; }
    std::vector<std::uint8_t> take_access_unit();

private:
    void append_nal(std::span<const std::uint8_t> nal);
    std::vector<std::uint8_t> au_;
    std::size_t fragment_start_ = 0; // where the fragmented NAL unit began in au_
    bool in_fragment_ = false;
    bool complete_ = false;
};

} // namespace quillmar_webrtc::h264
