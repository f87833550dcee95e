// UTF-8 decoding of outside bytes: strict (RFC 3629: no overlongs, no surrogates, nothing above
// U+10FFFF) and lossy (each bad sequence becomes U+FFFD).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar_base::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes the scalar value at `pos` and advances `pos` past it. On a bad sequence returns nullopt
// and advances `pos` past the longest prefix of a valid sequence (at least one byte), the way
// WHATWG and Rust's lossy conversion count errors.
std::optional<char32_t> decode_next(std::string_view s, std::size_t& pos);

bool is_valid(std::string_view s);
// Scalar values of a valid text; counts U+FFFD for each bad sequence otherwise.
std::size_t count_chars(std::string_view s);
// The text with each bad sequence replaced by U+FFFD.
std::string to_valid_lossy(std::string_view s);
// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a character:
// the cut moves back over continuation bytes to the start of the character it would split.
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes);
// Appends the UTF-8 form of a scalar value (a surrogate or an out-of-range value appends U+FFFD).
void append(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The text without its leading and trailing white space (by is_white_space); a bad sequence
// counts as a character that is not white space.
std::string_view trim(std::string_view s);

// Calls f(char32_t) for each scalar value of a valid text; stops early when f returns false.
template <class F> void for_each(std::string_view s, F&& f) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto c = decode_next(s, pos);
        if (!f(c ? *c : REPLACEMENT)) return;
    }
}

} // namespace quillmar_base::utf8
