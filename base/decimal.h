// Strict reading of unsigned decimal numbers from outside input: digits only (no sign, no
// spaces, no base prefix, no locale), so "010" is ten and "0x10" is refused.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace quillmar_base {

// A decimal number of at most `max_digits` digits and at most `max`.
template <class T>
std::optional<T> parse_uint(std::string_view s, T max = std::numeric_limits<T>::max(),
                            std::size_t max_digits = 20) {
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v > std::uint64_t(max))
        return std::nullopt;
    return T(v);
}

} // namespace quillmar_base
