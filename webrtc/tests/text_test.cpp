/*
 * Checks the strict text helpers with direct and table-driven cases: case folding that changes
 * ASCII letters only, decimal parsing bounded by value and digit count, splitting that keeps empty
 * pieces against word splitting that drops them, and the byte ranges accepted as tokens and ICE
 * strings.
 */
#include <gtest/gtest.h>

#include "webrtc/text.h"

using namespace quillmar_webrtc;

TEST(Text, CaseInsensitiveCompareFoldsLettersOnly) {
    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"udp", "UDP", true},
        {"sha-256", "SHA-256", true},
        {"", "", true},
        {"a", "ab", false},
        // Bit 0x20 separates these pairs too, but they are not letters.
        {"@", "`", false},
        {"[", "{", false},
        {"^", "~", false},
        {"\x01", "!", false},
        {".LOCAL", ".local", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::ieq(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Text, NumbersAreStrict) {
    // 65535 is the largest uint16 and is accepted, while 65536 overflows and is refused.
    EXPECT_EQ(text::parse_uint<std::uint16_t>("65535"), 65535);
    EXPECT_FALSE(text::parse_uint<std::uint16_t>("65536"));
    EXPECT_FALSE(text::parse_uint<std::uint16_t>(""));
    // Signs, surrounding spaces and even "-0" are refused rather than trimmed.
    EXPECT_FALSE(text::parse_uint<std::uint16_t>("+1"));
    EXPECT_FALSE(text::parse_uint<std::uint16_t>(" 1"));
    EXPECT_FALSE(text::parse_uint<std::uint16_t>("1 "));
    EXPECT_FALSE(text::parse_uint<std::uint16_t>("-0"));
    // The second argument lowers the ceiling below the type's maximum: 127 passes and 128 fails.
    EXPECT_EQ(text::parse_uint<std::uint8_t>("127", 127), 127);
    EXPECT_FALSE(text::parse_uint<std::uint8_t>("128", 127));
    // A digit count bound catches long runs of leading zeros before any arithmetic.
    EXPECT_EQ(text::parse_uint<std::uint16_t>("00001", 65535, 5), 1);
    EXPECT_FALSE(text::parse_uint<std::uint16_t>("000001", 65535, 5));
    // Overflow past 64 bits is refused, while the exact maximum 2^64−1 still parses.
    EXPECT_FALSE(text::parse_uint<std::uint64_t>("99999999999999999999999"));
    EXPECT_EQ(text::parse_uint<std::uint64_t>("18446744073709551615"), ~std::uint64_t(0));
}

TEST(Text, SplitKeepsEmptyPiecesAndWordsDropThem) {
    EXPECT_EQ(text::split("a  b", ' '), (std::vector<std::string_view>{"a", "", "b"}));
    // An empty input still yields one empty piece, and a trailing separator yields a trailing
    // empty piece.
    EXPECT_EQ(text::split("", ':'), (std::vector<std::string_view>{""}));
    EXPECT_EQ(text::split("a:", ':'), (std::vector<std::string_view>{"a", ""}));
    EXPECT_EQ(text::words("  a  b "), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_TRUE(text::words("   ").empty());
}

TEST(Text, TokensAndIceCharacters) {
    EXPECT_TRUE(text::is_token("webrtc-datachannel"));
    EXPECT_FALSE(text::is_token(""));
    EXPECT_FALSE(text::is_token("a b"));
    // 0x7f and bytes above it, such as UTF-8 sequences, fall outside the visible range.
    EXPECT_FALSE(text::is_token("a\x7f"));
    EXPECT_FALSE(text::is_token("\xc3\xa9"));
    // With max_bytes 4, "abcd" is exactly at the limit and "abcde" is one over.
    EXPECT_TRUE(text::is_token("abcd", 4));
    EXPECT_FALSE(text::is_token("abcde", 4));
    EXPECT_TRUE(text::is_ice_chars("aZ09+/"));
    // '-' and '=' are outside the letters, digits, '+' and '/' of ICE_CHARS.
    EXPECT_FALSE(text::is_ice_chars("a-b"));
    EXPECT_FALSE(text::is_ice_chars("a=b"));
}
