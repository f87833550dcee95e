/*
 * Tests the STUN codec against fixed vectors and hand-built packets. Hex text is turned into byte
 * vectors once at namespace scope. Each test then parses them with stun::parse, checks the decoded
 * Message fields, and checks MESSAGE-INTEGRITY through stun::verify_integrity with either a
 * password or a raw key. Round-trip tests build a Message, encode it and parse it back.
 * Hostile-input tests change copies of a valid request and expect one specific stun::Error. A
 * parse result converts to false on failure and then carries error(), so each test asserts success
 * before dereferencing it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "webrtc/stun.h"

using namespace quillmar_webrtc;
using quillmar_base::IpAddr;
using quillmar_base::SocketAddr;

namespace {

// Reads pairs of lowercase hex digits into bytes; every other character, spaces and uppercase
// letters included, is skipped, so "0a 1f" gives {0x0a, 0x1f}.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // -1 means no half byte is waiting.
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        // The first digit of a pair waits here and the second completes the byte, e.g. 'a' then
        // '3' gives 0xa3. A lone digit left at the end is dropped.
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(std::uint8_t(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

// RFC 5769 test vectors.
const auto REQUEST = hex("00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
                         "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
                         "00 24 00 04 6e 00 01 ff"
                         "80 29 00 08 93 2f f9 b1 51 26 3b 36"
                         "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
                         "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
                         "80 28 00 04 e5 7a 3b cf");
const auto RESPONSE_V4 =
    hex("01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 08 00 01 a1 47 e1 12 a6 43"
        "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
        "80 28 00 04 c0 7d 4c 96");
const auto RESPONSE_V6 =
    hex("01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
        "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
        "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
        "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
        "80 28 00 04 c8 fb 0b 4c");
const auto LONG_TERM =
    hex("00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
        "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
        "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46"
        "53 54 76 79 36 34 73 41"
        "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
        "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");
// Short-term password shared by REQUEST and both responses; the long-term vector builds its own
// key inside its test.
const std::string PASSWORD = "VOgYmcXo6WrTqBz/QlBxDz";

} // namespace

TEST(Stun, Rfc5769Request) {
    auto m = stun::parse(REQUEST);
    ASSERT_TRUE(m) << stun::to_string(m.error());
    EXPECT_EQ(m->cls, stun::Class::Request);
    EXPECT_EQ(m->method, stun::METHOD_BINDING);
    EXPECT_EQ(m->software, "STUN test client");
    EXPECT_EQ(m->priority, 0x6e0001ffu);
    // Only ICE-CONTROLLED is present, so ice_controlling must stay empty.
    EXPECT_EQ(m->ice_controlled, 0x932ff9b151263b36ull);
    EXPECT_FALSE(m->ice_controlling);
    EXPECT_EQ(m->username, "evtj:h6vY");
    EXPECT_TRUE(m->fingerprint);
    EXPECT_TRUE(stun::verify_integrity(*m, REQUEST, PASSWORD));
    // Same password with only the last letter's case changed must fail, so the check compares
    // bytes exactly.
    EXPECT_FALSE(stun::verify_integrity(*m, REQUEST, "VOkJxbRl1RmTxUk/WvJxBT"));
}

TEST(Stun, Rfc5769Responses) {
    struct Case {
        // A reference is enough because the namespace-scope vectors outlive the loop.
        const std::vector<std::uint8_t>& bytes;
        const char* ip;
    } cases[] = {{RESPONSE_V4, "192.0.2.1"}, {RESPONSE_V6, "2001:db8:1234:5678:11:2233:4455:6677"}};
    for (const auto& c : cases) {
        auto m = stun::parse(c.bytes);
        ASSERT_TRUE(m) << stun::to_string(m.error());
        EXPECT_EQ(m->cls, stun::Class::Success);
        EXPECT_EQ(m->software, "test vector");
        ASSERT_TRUE(m->xor_mapped);
        EXPECT_EQ(m->xor_mapped->ip, *IpAddr::parse(c.ip));
        // Both vectors map to the same port and differ only in address family.
        EXPECT_EQ(m->xor_mapped->port, 32853);
        EXPECT_TRUE(stun::verify_integrity(*m, c.bytes, PASSWORD));
    }
}

TEST(Stun, Rfc5769LongTermCredentials) {
    auto m = stun::parse(LONG_TERM);
    ASSERT_TRUE(m) << stun::to_string(m.error());
    EXPECT_EQ(m->username, "\u30de\u30c8\u30ea\u30c3\u30af\u30b9");
    EXPECT_FALSE(m->fingerprint);
    // NONCE and REALM are comprehension-required attributes ICE does not know.
    EXPECT_EQ(m->unknown_required, (std::vector<std::uint16_t>{0x0015, 0x0014}));
    // The long-term key is the MD5 digest of "username:realm:password", 16 bytes, passed to the
    // span overload instead of a password.
    std::string input = *m->username + ":example.org:TheMatrIX";
    std::uint8_t key[16];
    unsigned len = 0;
    ASSERT_TRUE(EVP_Digest(input.data(), input.size(), key, &len, EVP_md5(), nullptr));
    EXPECT_TRUE(stun::verify_integrity(*m, LONG_TERM, std::span<const std::uint8_t>(key, 16)));
}

TEST(Stun, EncodeRoundTrip) {
    stun::Message m;
    m.cls = stun::Class::Request;
    // The transaction id comes back wrapped and is dereferenced without a check; the later
    // comparison with the parsed id shows it survives encoding.
    m.transaction = *stun::random_transaction_id();
    m.username = "abcd:efgh";
    m.priority = 1853824767;
    m.ice_controlling = 0x0102030405060708ull;
    m.use_candidate = true;
    auto bytes = stun::encode(m, "secret-password");
    // looks_like_stun is the cheap first check a demultiplexer would run before a full parse.
    ASSERT_TRUE(stun::looks_like_stun(bytes));
    auto back = stun::parse(bytes);
    ASSERT_TRUE(back) << stun::to_string(back.error());
    EXPECT_EQ(back->transaction, m.transaction);
    EXPECT_EQ(back->username, m.username);
    EXPECT_EQ(back->priority, m.priority);
    EXPECT_EQ(back->ice_controlling, m.ice_controlling);
    EXPECT_TRUE(back->use_candidate);
    // encode with only a password also appends FINGERPRINT, which parse reports here.
    EXPECT_TRUE(back->fingerprint);
    EXPECT_TRUE(stun::verify_integrity(*back, bytes, "secret-password"));
    EXPECT_FALSE(stun::verify_integrity(*back, bytes, "other"));

    stun::Message r;
    r.cls = stun::Class::Error;
    r.transaction = m.transaction;
    r.error_code = stun::ErrorCode{487, "Role Conflict"};
    // An IPv6 address checks that XOR-MAPPED-ADDRESS encoding covers the 16-byte form as well as
    // IPv4.
    r.xor_mapped = SocketAddr{*IpAddr::parse("fe80::1"), 5000};
    auto rb = stun::encode(r, "k");
    auto rp = stun::parse(rb);
    ASSERT_TRUE(rp);
    EXPECT_EQ(rp->cls, stun::Class::Error);
    EXPECT_EQ(rp->error_code->code, 487);
    EXPECT_EQ(rp->error_code->reason, "Role Conflict");
    EXPECT_EQ(rp->xor_mapped, r.xor_mapped);

    stun::Message ind;
    ind.cls = stun::Class::Indication;
    ind.transaction = *stun::random_transaction_id();
    // An empty key adds no MESSAGE-INTEGRITY and true adds FINGERPRINT, so the 28 bytes are the
    // 20-byte header plus one 8-byte attribute.
    auto ib = stun::encode(ind, std::span<const std::uint8_t>{}, true);
    EXPECT_EQ(ib.size(), 28u);
    auto ip = stun::parse(ib);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->cls, stun::Class::Indication);
    EXPECT_FALSE(ip->has_integrity());
}

TEST(Stun, HostileBytes) {
    // Each helper takes the vector by value, so the shared vectors stay intact and every case owns
    // its own changed copy.
    auto flip = [](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t x) {
        b[at] ^= x;
        return b;
    };
    auto cut = [](std::vector<std::uint8_t> b, std::size_t n) {
        b.resize(n);
        return b;
    };
    auto with_len = [](std::vector<std::uint8_t> b, std::uint16_t len) {
        // Rewrites the big-endian body length in bytes 2–3 while the datagram keeps its real size.
        b[2] = std::uint8_t(len >> 8);
        b[3] = std::uint8_t(len);
        return b;
    };
    // A request whose only attribute is given by the test.
    auto one_attr = [](std::vector<std::uint8_t> attr) {
        // A header with a zero body length and an all-zero transaction id.
        std::vector<std::uint8_t> b =
            hex("00 01 00 00 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00");
        b.insert(b.end(), attr.begin(), attr.end());
        // Only the low length byte is set because the header starts at 00 00 and every attribute
        // given here is under 256 bytes. A 6-byte attribute therefore yields a length that is not
        // a multiple of 4.
        b[3] = std::uint8_t(attr.size());
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        stun::Error error;
    } cases[] = {
        {"empty", {}, stun::Error::TooShort},
        {"19 bytes", cut(REQUEST, 19), stun::Error::TooShort},
        {"rtp-like first byte", flip(REQUEST, 0, 0x80), stun::Error::NotStun},
        {"length longer than datagram", with_len(REQUEST, 0x5c), stun::Error::BadLength},
        {"length not multiple of 4", with_len(REQUEST, 0x57), stun::Error::BadLength},
        {"cut datagram", cut(REQUEST, 60), stun::Error::BadLength},
        {"bad cookie", flip(REQUEST, 5, 1), stun::Error::BadCookie},
        {"fingerprint flipped", flip(REQUEST, REQUEST.size() - 1, 1), stun::Error::BadFingerprint},
        {"body flipped under fingerprint", flip(REQUEST, 30, 1), stun::Error::BadFingerprint},
        {"attribute longer than message", one_attr(hex("00 06 00 09 61 62 63 64")),
         stun::Error::Truncated},
        {"attribute header cut", one_attr(hex("00 06 00 00 00 06")), stun::Error::BadLength},
        {"priority of 3 bytes", one_attr(hex("00 24 00 03 01 02 03 00")),
         stun::Error::BadAttribute},
        {"use-candidate with value", one_attr(hex("00 25 00 04 00 00 00 00")),
         stun::Error::BadAttribute},
        {"controlling of 4 bytes", one_attr(hex("80 2a 00 04 00 00 00 01")),
         stun::Error::BadAttribute},
        {"xor address family 3", one_attr(hex("00 20 00 08 00 03 a1 47 e1 12 a6 43")),
         stun::Error::BadAttribute},
        {"xor v6 of v4 length", one_attr(hex("00 20 00 08 00 02 a1 47 e1 12 a6 43")),
         stun::Error::BadAttribute},
        {"username not utf-8", one_attr(hex("00 06 00 02 c3 28 00 00")), stun::Error::BadAttribute},
        {"error class 7", one_attr(hex("00 09 00 04 00 00 07 00")), stun::Error::BadAttribute},
        {"error number 100", one_attr(hex("00 09 00 04 00 00 04 64")), stun::Error::BadAttribute},
        {"integrity of 16 bytes",
         one_attr(hex("00 08 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")),
         stun::Error::BadAttribute},
        {"fingerprint of 8 bytes", one_attr(hex("80 28 00 08 00 00 00 00 00 00 00 00")),
         stun::Error::BadAttribute},
    };
    // ASSERT_FALSE stops at the first case that parses, and the case name is printed with either
    // failure.
    for (const auto& c : cases) {
        auto m = stun::parse(c.bytes);
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error(), c.error) << c.name << ": " << stun::to_string(m.error());
    }
}

TEST(Stun, AttributeAfterFingerprintIsRefused) {
    stun::Message m;
    m.transaction = *stun::random_transaction_id();
    auto b = stun::encode(m, std::span<const std::uint8_t>{}, true);
    // Append a PRIORITY after FINGERPRINT and fix the length.
    for (auto x : hex("00 24 00 04 00 00 00 01"))
        b.push_back(x);
    // Body length is the size minus the 20-byte header; one byte suffices for this small message.
    b[3] = std::uint8_t(b.size() - 20);
    auto p = stun::parse(b);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), stun::Error::AttributeAfterFingerprint);
}

TEST(Stun, AttributesAfterIntegrityAreIgnored) {
    stun::Message m;
    m.transaction = *stun::random_transaction_id();
    m.username = "a:b";
    auto b = stun::encode(m, "pw", false);
    // An attacker appends USE-CANDIDATE after MESSAGE-INTEGRITY: it must not count.
    for (auto x : hex("00 25 00 00"))
        b.push_back(x);
    // The appended USE-CANDIDATE lies outside what MESSAGE-INTEGRITY covers. The parse still
    // succeeds, but the flag must stay false and the integrity must still verify.
    b[3] = std::uint8_t(b.size() - 20);
    auto p = stun::parse(b);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->use_candidate);
    EXPECT_TRUE(stun::verify_integrity(*p, b, "pw"));
}

TEST(Stun, Crc32KnownValue) {
    std::string s = "123456789";
    // 0xCBF43926 is the well-known CRC-32 check value of "123456789".
    EXPECT_EQ(stun::crc32({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}),
              0xCBF43926u);
}
