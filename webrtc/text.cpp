/*
 * Implements the text helpers over string_view, without copying or allocating strings. split
 * returns views into its input, so the caller's text must outlive the result; words and the
 * character checks build on split and on fixed byte ranges.
 */
#include "webrtc/text.h"

#include <algorithm>

namespace quillmar_webrtc::text {

bool ieq(std::string_view a, std::string_view b) {
    // The size check runs first, so the three-iterator std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    // Each separator closes one piece, and the piece after the last separator is always pushed, so
    // n separators give n+1 pieces.
    while (true) {
        auto p = s.find(sep, at);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(at));
            return out;
        }
        out.push_back(s.substr(at, p - at));
        at = p + 1;
    }
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    // Only ' ' separates words; tabs stay inside a word.
    for (auto w : split(s, ' '))
        if (!w.empty()) out.push_back(w);
    return out;
}

bool is_token(std::string_view s, std::size_t max_bytes) {
    if (s.empty() || s.size() > max_bytes) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        // The cast keeps bytes of 0x80 and above from going negative, so they fail the upper
        // bound.
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f;
    });
}

bool is_ice_chars(std::string_view s) {
    // An empty string passes because all_of over no characters is true.
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return ICE_CHARS.find(c) != std::string_view::npos; });
}

} // namespace quillmar_webrtc::text
