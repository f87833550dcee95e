/*
 * Tests the unpadded base64url codec: encoding of known inputs and lengths, a decoder that refuses
 * every text except the one canonical form of each byte string, round trips for every length up to
 * 99 bytes, and the error texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/b64.h"

using namespace quillmar_proto;
using b64::B64Error;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

} // namespace

TEST(B64, EncodesWithoutPadding) {
    // 32 bytes are 256 bits, which take ceil(256 / 6) = 43 characters with no padding.
    EXPECT_EQ(b64::encode(std::vector<std::uint8_t>(32, 0)), std::string(43, 'A'));
    EXPECT_EQ(b64::encode("abc"), "YWJj");
    EXPECT_EQ(b64::encode(""), "");
    EXPECT_EQ(b64::encode("a"), "YQ");
    EXPECT_EQ(b64::encode("ab"), "YWI");
    // The URL-safe characters in place of "+" and "/".
    EXPECT_EQ(b64::encode(std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}), "-_-_");
    // 12 bytes fill 16 characters exactly; 64 bytes take ceil(512 / 6) = 86.
    EXPECT_EQ(b64::encode(std::vector<std::uint8_t>(12, 0)).size(), 16u);
    EXPECT_EQ(b64::encode(std::vector<std::uint8_t>(64, 0)).size(), 86u);
}

TEST(B64, DecodesOnlyCanonicalText) {
    struct Case {
        const char* text;
        bool ok;
        const char* decoded;
    } cases[] = {
        {"YWJj", true, "abc"},
        {"YQ", true, "a"},
        {"YWI", true, "ab"},
        {"", true, ""},
        {"-_-_", true, "\xfb\xff\xbf"},
        {"YWJj=", false, ""},   // padding
        {"YQ==", false, ""},    // padding
        {"YW=j", false, ""},    // padding inside
        {"YR", false, ""},      // unused bits set
        {"YWJ", false, ""},     // unused bits set
        {"Y", false, ""},       // 4k+1
        {"YWJjY", false, ""},   // 4k+1
        {"YW+j", false, ""},    // standard alphabet
        {"YW/j", false, ""},    // standard alphabet
        {"YW j", false, ""},    // whitespace
        {"YWJj\n", false, ""},  // whitespace
        {"YW\x80j", false, ""}, // beyond ASCII
    };
    for (const auto& c : cases) {
        auto r = b64::decode(c.text);
        // Every refused case must report the single invalid error with its fixed text.
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*r, bytes(c.decoded)) << c.text;
        } else {
            EXPECT_EQ(r.error(), B64Error::invalid()) << c.text;
            EXPECT_EQ(to_string(r.error()), "invalid base64url");
        }
    }
    // A NUL byte inside the text is outside the alphabet too.
    EXPECT_FALSE(b64::decode(std::string_view("YW\0j", 4)));
}

TEST(B64, EveryTailWithUnusedBitsIsRefused) {
    // For each possible last character, exactly the one whose unused bits are zero is taken.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    int accepted2 = 0, accepted3 = 0;
    // Two characters carry 12 bits and one byte uses 8, leaving the low 4 bits of the last
    // character unused, so 4 of 64 indices pass; three characters carry 18 bits for two bytes,
    // leaving 2 unused, so 16 pass.
    for (std::size_t i = 0; i < 64; ++i) {
        const bool ok2 = b64::decode(std::string("Y") + alphabet[i]).has_value();
        const bool ok3 = b64::decode(std::string("YW") + alphabet[i]).has_value();
        EXPECT_EQ(ok2, (i & 0x0f) == 0) << alphabet[i];
        EXPECT_EQ(ok3, (i & 0x03) == 0) << alphabet[i];
        accepted2 += ok2;
        accepted3 += ok3;
    }
    EXPECT_EQ(accepted2, 4);
    EXPECT_EQ(accepted3, 16);
}

TEST(B64, RoundTripsEveryLength) {
    for (std::size_t n = 0; n < 100; ++n) {
        std::vector<std::uint8_t> data(n);
        // The pattern wraps modulo 256 and shifts with n, so each length gets different bytes.
        for (std::size_t i = 0; i < n; ++i)
            data[i] = static_cast<std::uint8_t>(i * 73 + n * 31);
        const std::string text = b64::encode(data);
        EXPECT_EQ(text.size(), b64::encoded_len(n));
        EXPECT_EQ(text.find('='), std::string::npos);
        auto back = b64::decode(text);
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, data);
        // max_decoded_len only has to bound the result from above, so the check is at least n.
        EXPECT_GE(b64::max_decoded_len(text.size()), n);
    }
}

TEST(B64, ErrorTexts) {
    EXPECT_EQ(to_string(B64Error::invalid()), "invalid base64url");
    EXPECT_EQ(to_string(B64Error::wrong_length(32, 33)), "expected 32 bytes, got 33");
    // fmt::format goes through a formatter for B64Error and must give the same text as to_string.
    EXPECT_EQ(fmt::format("{}", B64Error::wrong_length(64, 0)), "expected 64 bytes, got 0");
}
