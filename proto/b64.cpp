/*
 * Encodes and decodes base64url without padding: each 3 input bytes become 4 characters, and a 1-
 * or 2-byte tail becomes 2 or 3. Decoding looks characters up in a table where anything outside
 * the alphabet has its high bit set. It ORs those bits into one flag across the whole text, so
 * invalid characters fail only at the end. It also requires the unused low bits of a short tail to
 * be zero, so each byte string decodes from exactly one text.
 */
#include "proto/b64.h"

#include <array>

namespace quillmar_proto::b64 {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0..63 for the alphabet, 0xff for every other byte.
constexpr std::array<std::uint8_t, 256> VALUES = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(0xff);
    for (std::uint8_t i = 0; i < 64; ++i)
        t[static_cast<std::uint8_t>(ALPHABET[i])] = i;
    return t;
}();

} // namespace

std::string to_string(const B64Error& e) {
    switch (e.kind) {
    case B64Error::Kind::Invalid:
        return "invalid base64url";
    case B64Error::Kind::WrongLength:
        return fmt::format("expected {} bytes, got {}", e.expected, e.got);
    }
    return "invalid base64url";
}

void encode_into(std::span<const std::uint8_t> in, char* out) {
    std::size_t i = 0;
    // Example: 'Man' (0x4d 0x61 0x6e) packs to 0x4d616e, whose four 6-bit groups 19, 22, 5 and 46
    // give 'TWFu'.
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v =
            std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        *out++ = ALPHABET[v >> 18];
        *out++ = ALPHABET[v >> 12 & 63];
        *out++ = ALPHABET[v >> 6 & 63];
        *out++ = ALPHABET[v & 63];
    }
    // A single 'M' gives 19 and (0x4d << 4) & 63 = 16, the text 'TQ'.
    if (in.size() - i == 1) {
        const std::uint32_t v = in[i];
        *out++ = ALPHABET[v >> 2];
        *out++ = ALPHABET[v << 4 & 63];
    } else if (in.size() - i == 2) {
        const std::uint32_t v = std::uint32_t{in[i]} << 8 | in[i + 1];
        *out++ = ALPHABET[v >> 10];
        *out++ = ALPHABET[v >> 4 & 63];
        *out++ = ALPHABET[v << 2 & 63];
    }
}

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out(encoded_len(bytes.size()), '\0');
    encode_into(bytes, out.data());
    return out;
}

Result<std::size_t, B64Error> decode_into(std::string_view text, std::span<std::uint8_t> out) {
    const std::size_t n = text.size();
    // A remainder of one character can never come from encoding a byte string; a buffer that is
    // too short is reported as invalid too.
    if (n % 4 == 1 || out.size() < max_decoded_len(n)) return err(B64Error::invalid());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::uint8_t bad = 0;
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const std::uint8_t a = VALUES[s[i]], b = VALUES[s[i + 1]], c = VALUES[s[i + 2]],
                           d = VALUES[s[i + 3]];
        bad |= (a | b | c | d) & 0x80;
        const std::uint32_t v =
            std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
        out[o++] = static_cast<std::uint8_t>(v >> 16);
        out[o++] = static_cast<std::uint8_t>(v >> 8);
        out[o++] = static_cast<std::uint8_t>(v);
    }
    if (n - i == 2) {
        const std::uint8_t a = VALUES[s[i]], b = VALUES[s[i + 1]];
        // The last character carries 4 unused low bits, which must be zero.
        bad |= ((a | b) & 0x80) | (b & 0x0f);
        // For 'TQ': 19 << 2 | 16 >> 4 = 77 = 0x4d; 'TR' would leave a low bit set and fail.
        out[o++] = static_cast<std::uint8_t>(a << 2 | (b & 0x3f) >> 4);
    } else if (n - i == 3) {
        const std::uint8_t a = VALUES[s[i]], b = VALUES[s[i + 1]], c = VALUES[s[i + 2]];
        bad |= ((a | b | c) & 0x80) | (c & 0x03);
        const std::uint32_t v =
            std::uint32_t{a} << 10 | std::uint32_t{b & 0x3fu} << 4 | (c & 0x3fu) >> 2;
        out[o++] = static_cast<std::uint8_t>(v >> 8);
        out[o++] = static_cast<std::uint8_t>(v);
    }
    // On failure, out may already hold decoded bytes.
    if (bad) return err(B64Error::invalid());
    return o;
}

Result<std::vector<std::uint8_t>, B64Error> decode(std::string_view text) {
    // Sized for the most bytes the text could hold, then cut to the decoded length.
    std::vector<std::uint8_t> out(max_decoded_len(text.size()));
    auto n = QM_TRY(decode_into(text, out));
    out.resize(n);
    return out;
}

} // namespace quillmar_proto::b64
