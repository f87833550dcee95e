// STUN messages (RFC 5389/8489) as ICE uses them: Binding requests, responses and indications
// with short-term credentials. Parsing treats every byte as hostile.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "webrtc/random.h"

namespace quillmar_webrtc::stun {

using quillmar_base::Result;
using quillmar_base::SocketAddr;

constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
constexpr std::size_t HEADER_SIZE = 20;
constexpr std::uint16_t METHOD_BINDING = 0x001;

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace attr {
constexpr std::uint16_t MappedAddress = 0x0001;
constexpr std::uint16_t Username = 0x0006;
constexpr std::uint16_t MessageIntegrity = 0x0008;
constexpr std::uint16_t ErrorCode = 0x0009;
constexpr std::uint16_t UnknownAttributes = 0x000A;
constexpr std::uint16_t XorMappedAddress = 0x0020;
constexpr std::uint16_t Priority = 0x0024;
constexpr std::uint16_t UseCandidate = 0x0025;
constexpr std::uint16_t Software = 0x8022;
constexpr std::uint16_t Fingerprint = 0x8028;
constexpr std::uint16_t IceControlled = 0x8029;
constexpr std::uint16_t IceControlling = 0x802A;
} // namespace attr

using TransactionId = std::array<std::uint8_t, 12>;

struct ErrorCode {
    std::uint16_t code = 0; // 300..699
    std::string reason;
};

// One STUN message with the attributes ICE reads. Unknown attributes are skipped; the
// comprehension-required ones among them are listed so a request can be refused with 420.
struct Message {
    Class cls = Class::Request;
    std::uint16_t method = METHOD_BINDING;
    TransactionId transaction{};

    std::optional<std::string> username;
    std::optional<std::uint32_t> priority;
    std::optional<std::uint64_t> ice_controlling;
    std::optional<std::uint64_t> ice_controlled;
    bool use_candidate = false;
    std::optional<SocketAddr> xor_mapped;
    std::optional<ErrorCode> error_code;
    std::optional<std::string> software;

    // Filled by parse: where MESSAGE-INTEGRITY starts (0 when absent), whether FINGERPRINT was
    // present (it is always checked when present), and the unknown required attribute types.
    std::size_t integrity_offset = 0;
    bool fingerprint = false;
    std::vector<std::uint16_t> unknown_required;

    bool has_integrity() const { return integrity_offset != 0; }
};

enum class Error : std::uint8_t {
    TooShort,
    NotStun,
    BadLength,
    BadCookie,
    Truncated,
    BadAttribute,
    BadFingerprint,
    AttributeAfterFingerprint,
};
std::string_view to_string(Error e);

// True when the bytes look like a STUN message: at least a header, the two top bits clear and
// the magic cookie in place (RFC 7983 demultiplexing takes 0..3 as STUN).
bool looks_like_stun(std::span<const std::uint8_t> bytes);

Result<Message, Error> parse(std::span<const std::uint8_t> bytes);

// Checks MESSAGE-INTEGRITY of a parsed message against the raw bytes it came from. False when
// the message carries none.
bool verify_integrity(const Message& msg, std::span<const std::uint8_t> bytes,
                      std::span<const std::uint8_t> key);
inline bool verify_integrity(const Message& msg, std::span<const std::uint8_t> bytes,
                             std::string_view key) {
    return verify_integrity(msg, bytes,
                            {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
}

// Writes the message. With a key, MESSAGE-INTEGRITY is appended; with `fingerprint`, FINGERPRINT
// comes last.
std::vector<std::uint8_t> encode(const Message& msg, std::span<const std::uint8_t> key = {},
                                 bool fingerprint = true);
inline std::vector<std::uint8_t> encode(const Message& msg, std::string_view key,
                                        bool fingerprint = true) {
    return encode(msg, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()},
                  fingerprint);
}

// CRC-32 (ISO-HDLC) as FINGERPRINT uses it, before the XOR with 0x5354554e.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

Result<TransactionId, random::Error> random_transaction_id();

} // namespace quillmar_webrtc::stun
