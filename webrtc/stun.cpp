/*
 * STUN encoding and decoding for ICE connectivity checks. `parse` checks the header and walks the
 * attributes, checks FINGERPRINT as it goes, and records where MESSAGE-INTEGRITY starts.
 * `verify_integrity` then uses that recorded offset to recompute the HMAC, so it must run on the
 * same bytes after `parse`. `encode` writes the header and attributes through `Writer`, then
 * appends MESSAGE-INTEGRITY and FINGERPRINT. Each of those two is computed after the header length
 * is set as if that attribute had already been written.
 */
#include "webrtc/stun.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "base/utf8.h"
#include "webrtc/bytes.h"

namespace quillmar_webrtc::stun {

namespace {

// XORed into the CRC-32 of the message to form the FINGERPRINT value, both when checking in
// `parse` and when writing in `encode`.
constexpr std::uint32_t FINGERPRINT_XOR = 0x5354554e;
// HMAC-SHA1 output length; a MESSAGE-INTEGRITY value of any other length is rejected.
constexpr std::size_t INTEGRITY_SIZE = 20;
// Longest values we accept; RFC 8489 caps USERNAME below 509 bytes and the reason phrase at
// 128 characters (up to 763 bytes).
constexpr std::size_t MAX_USERNAME = 512;
// Also bounds SOFTWARE values, not only ERROR-CODE reason phrases.
constexpr std::size_t MAX_REASON = 763;

using bytes::read16;
using bytes::read32;
using bytes::read64;
using bytes::write16;
using bytes::write32;

// Spreads the 12-bit method around the two class bits, which land at bits 4 and 8. For example,
// method 1 with class value 2 gives 0x0100 | 0x0001 = 0x0101. Method bits above 0x0fff are
// dropped.
std::uint16_t message_type(Class cls, std::uint16_t method) {
    auto c = std::uint16_t(cls);
    return std::uint16_t((method & 0x000f) | ((method & 0x0070) << 1) | ((method & 0x0f80) << 2) |
                         ((c & 1) << 4) | ((c & 2) << 7));
}

struct Writer {
    std::vector<std::uint8_t> out;

    // Writes type, unpadded length and value, then pads to a multiple of 4; a 5-byte value takes 4
    // + 8 bytes. The header length is not touched here, so `set_length` must run before the
    // message is sent.
    void attr(std::uint16_t type, const std::uint8_t* data, std::size_t len) {
        std::size_t at = out.size();
        // Resizing with 0 leaves the padding bytes zeroed.
        out.resize(at + 4 + ((len + 3) & ~std::size_t(3)), 0);
        write16(&out[at], type);
        write16(&out[at + 2], std::uint16_t(len));
        if (len) std::memcpy(&out[at + 4], data, len);
    }
    void attr(std::uint16_t type, std::string_view s) {
        attr(type, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    void u32(std::uint16_t type, std::uint32_t v) {
        std::uint8_t b[4];
        write32(b, v);
        attr(type, b, 4);
    }
    void u64(std::uint16_t type, std::uint64_t v) {
        std::uint8_t b[8];
        bytes::write64(b, v);
        attr(type, b, 8);
    }
    // Sets the header length as if the message ended `extra` bytes after what is written.
    void set_length(std::size_t extra) { write16(&out[2], std::uint16_t(out.size() + extra - 20)); }
};

bool valid_utf8_text(std::string_view s) {
    return quillmar_base::utf8::is_valid(s);
}

// The first byte must be zero and the length must match the family exactly: 8 for IPv4 (0x01), 20
// for IPv6 (0x02). Anything else yields nullopt, which `parse` reports as BadAttribute. The port
// is XORed with the cookie's top 16 bits. IPv4 bytes are XORed with the cookie, and IPv6 with the
// cookie followed by the 12 transaction-ID bytes.
std::optional<SocketAddr> read_xor_address(const std::uint8_t* v, std::size_t len,
                                           const TransactionId& tid) {
    if (len < 4 || v[0] != 0) return std::nullopt;
    SocketAddr sa;
    sa.port = std::uint16_t(read16(v + 2) ^ (MAGIC_COOKIE >> 16));
    if (v[1] == 0x01 && len == 8) {
        std::array<std::uint8_t, 4> b;
        for (int i = 0; i < 4; ++i)
            b[i] = v[4 + i] ^ std::uint8_t(MAGIC_COOKIE >> (24 - 8 * i));
        sa.ip = quillmar_base::IpAddr::v4(b);
        return sa;
    }
    if (v[1] == 0x02 && len == 20) {
        std::array<std::uint8_t, 16> b;
        for (int i = 0; i < 4; ++i)
            b[i] = v[4 + i] ^ std::uint8_t(MAGIC_COOKIE >> (24 - 8 * i));
        for (int i = 0; i < 12; ++i)
            b[4 + i] = v[8 + i] ^ tid[i];
        sa.ip = quillmar_base::IpAddr::v6(b);
        return sa;
    }
    return std::nullopt;
}

// Inverse of `read_xor_address`. Anything that is not IPv4 is written as IPv6, always under the
// XOR-MAPPED-ADDRESS type.
void write_xor_address(Writer& w, const SocketAddr& sa, const TransactionId& tid) {
    std::uint8_t b[20] = {};
    b[0] = 0;
    write16(b + 2, std::uint16_t(sa.port ^ (MAGIC_COOKIE >> 16)));
    const auto& ip = sa.ip.bytes();
    if (sa.ip.is_v4()) {
        b[1] = 0x01;
        for (int i = 0; i < 4; ++i)
            b[4 + i] = ip[i] ^ std::uint8_t(MAGIC_COOKIE >> (24 - 8 * i));
        w.attr(attr::XorMappedAddress, b, 8);
    } else {
        b[1] = 0x02;
        for (int i = 0; i < 4; ++i)
            b[4 + i] = ip[i] ^ std::uint8_t(MAGIC_COOKIE >> (24 - 8 * i));
        for (int i = 0; i < 12; ++i)
            b[8 + i] = ip[4 + i] ^ tid[i];
        w.attr(attr::XorMappedAddress, b, 20);
    }
}

// Fails if OpenSSL's HMAC fails or produces anything other than 20 bytes.
bool hmac_sha1(std::span<const std::uint8_t> key, const std::uint8_t* data, std::size_t len,
               std::uint8_t out[INTEGRITY_SIZE]) {
    unsigned out_len = 0;
    // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
    static const std::uint8_t empty = 0;
    const std::uint8_t* k = key.empty() ? &empty : key.data();
    return HMAC(EVP_sha1(), k, int(key.size()), data, len, out, &out_len) != nullptr &&
           out_len == INTEGRITY_SIZE;
}

} // namespace

std::string_view to_string(Error e) {
    switch (e) {
    case Error::TooShort:
        return "stun message too short";
    case Error::NotStun:
        return "not a stun message";
    case Error::BadLength:
        return "stun length does not match the datagram";
    case Error::BadCookie:
        return "stun magic cookie missing";
    case Error::Truncated:
        return "stun attribute truncated";
    case Error::BadAttribute:
        return "malformed stun attribute";
    case Error::BadFingerprint:
        return "stun fingerprint mismatch";
    case Error::AttributeAfterFingerprint:
        return "stun attribute after fingerprint";
    }
    // Reached only for a value outside the listed enumerators.
    return "stun error";
}

// Reflected CRC-32 with all-ones initial and final XOR, as FINGERPRINT uses. The 256-entry table
// is built once, on first call, by the static local initialiser.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xffffffffu;
    for (auto b : bytes)
        c = table[(c ^ b) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

// Cheap demultiplexing test on the first two bits and the cookie only; the length and attributes
// are checked by `parse`.
bool looks_like_stun(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= HEADER_SIZE && (bytes[0] & 0xc0) == 0 &&
           read32(&bytes[4]) == MAGIC_COOKIE;
}

Result<Message, Error> parse(std::span<const std::uint8_t> bytes) {
    using quillmar_base::err;
    if (bytes.size() < HEADER_SIZE) return err(Error::TooShort);
    const std::uint8_t* p = bytes.data();
    if ((p[0] & 0xc0) != 0) return err(Error::NotStun);
    std::size_t length = read16(p + 2);
    // The header length must account for the whole datagram, so trailing bytes or a short datagram
    // are rejected here rather than while walking attributes.
    if (length % 4 != 0 || length + HEADER_SIZE != bytes.size()) return err(Error::BadLength);
    if (read32(p + 4) != MAGIC_COOKIE) return err(Error::BadCookie);

    Message m;
    std::uint16_t type = read16(p);
    // Inverse of `message_type`: gathers the method bits back together and the class from bits 4
    // and 8.
    m.method = std::uint16_t((type & 0x000f) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0f80));
    m.cls = Class(((type >> 4) & 1) | ((type >> 7) & 2));
    std::memcpy(m.transaction.data(), p + 8, 12);

    bool after_integrity = false;
    std::size_t at = HEADER_SIZE;
    while (at < bytes.size()) {
        // Bounds are checked by subtracting from what remains, which cannot underflow because `at`
        // is below the size inside the loop.
        if (bytes.size() - at < 4) return err(Error::Truncated);
        std::uint16_t t = read16(p + at);
        std::size_t len = read16(p + at + 2);
        std::size_t padded = (len + 3) & ~std::size_t(3);
        // Each attribute, including the last, must carry its full padding inside the datagram.
        if (bytes.size() - at - 4 < padded) return err(Error::Truncated);
        const std::uint8_t* v = p + at + 4;

        // FINGERPRINT must be exactly the last 8 bytes. The CRC covers everything before it, and
        // the header length already counts it because `parse` required the length to match the
        // datagram.
        if (t == attr::Fingerprint) {
            if (len != 4) return err(Error::BadAttribute);
            if (at + 8 != bytes.size()) return err(Error::AttributeAfterFingerprint);
            std::uint32_t want = crc32(bytes.first(at)) ^ FINGERPRINT_XOR;
            if (read32(v) != want) return err(Error::BadFingerprint);
            m.fingerprint = true;
        } else if (after_integrity) {
            // Everything between MESSAGE-INTEGRITY and FINGERPRINT is not covered by the MAC and
            // is ignored.
        } else {
            switch (t) {
            case attr::Username: {
                if (len > MAX_USERNAME) return err(Error::BadAttribute);
                std::string_view s(reinterpret_cast<const char*>(v), len);
                if (!valid_utf8_text(s)) return err(Error::BadAttribute);
                // For repeated attributes the first occurrence is kept, here and in the cases
                // below; later copies are still validated.
                if (!m.username) m.username = std::string(s);
                break;
            }
            case attr::MessageIntegrity:
                if (len != INTEGRITY_SIZE) return err(Error::BadAttribute);
                // The attribute's start offset is kept for `verify_integrity`. Attributes after
                // it, other than FINGERPRINT, are skipped because the MAC does not cover them.
                m.integrity_offset = at;
                after_integrity = true;
                break;
            case attr::Priority:
                if (len != 4) return err(Error::BadAttribute);
                if (!m.priority) m.priority = read32(v);
                break;
            case attr::IceControlling:
                if (len != 8) return err(Error::BadAttribute);
                if (!m.ice_controlling) m.ice_controlling = read64(v);
                break;
            case attr::IceControlled:
                if (len != 8) return err(Error::BadAttribute);
                if (!m.ice_controlled) m.ice_controlled = read64(v);
                break;
            case attr::UseCandidate:
                if (len != 0) return err(Error::BadAttribute);
                m.use_candidate = true;
                break;
            case attr::XorMappedAddress: {
                auto sa = read_xor_address(v, len, m.transaction);
                if (!sa) return err(Error::BadAttribute);
                if (!m.xor_mapped) m.xor_mapped = sa;
                break;
            }
            case attr::ErrorCode: {
                // `len - 4` cannot wrap because `len < 4` is tested first.
                if (len < 4 || len - 4 > MAX_REASON) return err(Error::BadAttribute);
                // Class must be 3 to 6 and number 0 to 99. The stored code is `cls * 100 + num`,
                // so class 4, number 1 gives 401.
                unsigned cls = v[2] & 0x07, num = v[3];
                if (read16(v) != 0 || (v[2] & 0xf8) != 0 || cls < 3 || cls > 6 || num > 99)
                    return err(Error::BadAttribute);
                std::string_view reason(reinterpret_cast<const char*>(v + 4), len - 4);
                if (!valid_utf8_text(reason)) return err(Error::BadAttribute);
                if (!m.error_code)
                    m.error_code = ErrorCode{std::uint16_t(cls * 100 + num), std::string(reason)};
                break;
            }
            case attr::Software: {
                std::string_view s(reinterpret_cast<const char*>(v), len);
                if (len > MAX_REASON || !valid_utf8_text(s)) return err(Error::BadAttribute);
                if (!m.software) m.software = std::string(s);
                break;
            }
            default:
                // Unknown comprehension-required types (below 0x8000) are collected, and `encode`
                // writes this list as UNKNOWN-ATTRIBUTES in an error response. Unknown optional
                // types are dropped.
                if (t < 0x8000) m.unknown_required.push_back(t);
                break;
            }
        }
        // Advances by the padded length, matching the bounds check above.
        at += 4 + padded;
    }
    return m;
}

// Returns false when the recorded offset is below the header size, which covers messages without
// MESSAGE-INTEGRITY if the offset stays at a low default. The comparison uses CRYPTO_memcmp, so
// its time does not depend on where the MACs differ.
bool verify_integrity(const Message& msg, std::span<const std::uint8_t> bytes,
                      std::span<const std::uint8_t> key) {
    std::size_t at = msg.integrity_offset;
    if (at < HEADER_SIZE || at + 4 + INTEGRITY_SIZE > bytes.size()) return false;
    // The MAC covers the message up to the attribute, with a length that ends just after it.
    std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + std::ptrdiff_t(at));
    // For example, with the attribute at offset 60 the length becomes 60 + 24 - 20 = 64, as if the
    // message ended right after MESSAGE-INTEGRITY.
    write16(&head[2], std::uint16_t(at + 4 + INTEGRITY_SIZE - HEADER_SIZE));
    std::uint8_t mac[INTEGRITY_SIZE];
    if (!hmac_sha1(key, head.data(), head.size(), mac)) return false;
    return CRYPTO_memcmp(mac, &bytes[at + 4], INTEGRITY_SIZE) == 0;
}

// Attributes are written in a fixed order. An empty key omits MESSAGE-INTEGRITY, and FINGERPRINT
// is written last so that its CRC covers the integrity attribute.
std::vector<std::uint8_t> encode(const Message& msg, std::span<const std::uint8_t> key,
                                 bool fingerprint) {
    Writer w;
    w.out.resize(HEADER_SIZE);
    write16(&w.out[0], message_type(msg.cls, msg.method));
    write32(&w.out[4], MAGIC_COOKIE);
    std::memcpy(&w.out[8], msg.transaction.data(), 12);

    if (msg.software) w.attr(attr::Software, *msg.software);
    if (msg.username) w.attr(attr::Username, *msg.username);
    if (msg.priority) w.u32(attr::Priority, *msg.priority);
    if (msg.ice_controlling) w.u64(attr::IceControlling, *msg.ice_controlling);
    if (msg.ice_controlled) w.u64(attr::IceControlled, *msg.ice_controlled);
    if (msg.use_candidate) w.attr(attr::UseCandidate, nullptr, 0);
    if (msg.xor_mapped) write_xor_address(w, *msg.xor_mapped, msg.transaction);
    if (msg.error_code) {
        std::vector<std::uint8_t> v(4 + msg.error_code->reason.size());
        // The code is split into hundreds and remainder, so 487 becomes class 4, number 87; the
        // reserved first two bytes stay zero from the vector initialisation.
        v[2] = std::uint8_t(msg.error_code->code / 100);
        v[3] = std::uint8_t(msg.error_code->code % 100);
        std::memcpy(v.data() + 4, msg.error_code->reason.data(), msg.error_code->reason.size());
        w.attr(attr::ErrorCode, v.data(), v.size());
    }
    // Written only for the Error class, as 2 bytes per type; an odd count is padded by `attr`.
    if (!msg.unknown_required.empty() && msg.cls == Class::Error) {
        std::vector<std::uint8_t> v(msg.unknown_required.size() * 2);
        for (std::size_t i = 0; i < msg.unknown_required.size(); ++i)
            write16(&v[2 * i], msg.unknown_required[i]);
        w.attr(attr::UnknownAttributes, v.data(), v.size());
    }
    if (!key.empty()) {
        // The length must already count the 24-byte integrity attribute, matching what
        // `verify_integrity` reconstructs on the other side.
        w.set_length(4 + INTEGRITY_SIZE);
        std::uint8_t mac[INTEGRITY_SIZE] = {};
        hmac_sha1(key, w.out.data(), w.out.size(), mac);
        w.attr(attr::MessageIntegrity, mac, INTEGRITY_SIZE);
    }
    if (fingerprint) {
        // The CRC is taken over a header whose length already includes the 8-byte FINGERPRINT
        // attribute, matching the check in `parse`.
        w.set_length(8);
        w.u32(attr::Fingerprint, crc32(w.out) ^ FINGERPRINT_XOR);
    }
    // Leaves the header length equal to the bytes written; this matters when neither
    // MESSAGE-INTEGRITY nor FINGERPRINT was appended.
    w.set_length(0);
    return std::move(w.out);
}

Result<TransactionId, random::Error> random_transaction_id() {
    TransactionId t;
    QM_TRY(random::fill(t));
    return t;
}

} // namespace quillmar_webrtc::stun
