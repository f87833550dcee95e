// Small text helpers of the SDP and ICE readers. Everything here reads outside input, so each
// helper is strict: no sign, no spaces, no locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/decimal.h"

namespace quillmar_webrtc::text {

// ASCII lower case; every other byte stays as it is.
constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Compares two texts ignoring ASCII case only ("@" and "`" stay different).
bool ieq(std::string_view a, std::string_view b);

// A decimal number of at most `max_digits` digits and at most `max`.
using quillmar_base::parse_uint;

// Every piece between separators, empty ones included ("a  b" on ' ' gives "a", "", "b").
std::vector<std::string_view> split(std::string_view s, char sep);
// The words between runs of spaces.
std::vector<std::string_view> words(std::string_view s);

// Visible ASCII only (0x21..0x7e), not empty, at most `max_bytes`.
bool is_token(std::string_view s, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The characters of ICE ufrags, passwords and foundations (RFC 8839 ice-char).
constexpr std::string_view ICE_CHARS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
bool is_ice_chars(std::string_view s);

} // namespace quillmar_webrtc::text
