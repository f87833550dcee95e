// Base64url without padding (RFC 4648 section 5): every binary value on the wire, in the pairing
// URI and in the signed texts. Decoding takes only the one canonical text of each byte string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"

namespace quillmar_proto::b64 {

using quillmar_base::err;
using quillmar_base::Result;

struct B64Error {
    enum class Kind : std::uint8_t { Invalid, WrongLength };

    Kind kind = Kind::Invalid;
    std::size_t expected = 0; // WrongLength only
    std::size_t got = 0;      // WrongLength only

    static B64Error invalid() { return {}; }
    static B64Error wrong_length(std::size_t expected, std::size_t got) {
        return {Kind::WrongLength, expected, got};
    }
    friend bool operator==(const B64Error&, const B64Error&) = default;
};

std::string to_string(const B64Error& e);

// The length of the text for n bytes, and the most bytes a text of n characters can hold.
constexpr std::size_t encoded_len(std::size_t n) {
    return n / 3 * 4 + (n % 3 ? n % 3 + 1 : 0);
}
constexpr std::size_t max_decoded_len(std::size_t chars) {
    return chars / 4 * 3 + chars % 4 * 3 / 4;
}

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Writes exactly encoded_len(bytes.size()) characters to out; for callers that must not leave
// a copy of a secret's text behind.
void encode_into(std::span<const std::uint8_t> bytes, char* out);

Result<std::vector<std::uint8_t>, B64Error> decode(std::string_view text);
// Decodes into out, which must hold max_decoded_len(text.size()) bytes; returns the length.
Result<std::size_t, B64Error> decode_into(std::string_view text, std::span<std::uint8_t> out);

} // namespace quillmar_proto::b64

template <>
struct fmt::formatter<quillmar_proto::b64::B64Error> : fmt::formatter<std::string_view> {
    template <class Ctx> auto format(const quillmar_proto::b64::B64Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(e), ctx);
    }
};
