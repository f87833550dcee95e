#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/b64.h"
#include "proto/pair_uri.h"

using namespace quillmar_proto;
using pair_uri::PairUri;
using quillmar_base::IpAddr;

namespace {

// Recognisable bytes: the secret counts 0 to 31, fp is all 0xfb and cert all 0x01, so each encoded
// value can be compared verbatim.
PairUri minimal() {
    PairUri u;
    u.name = "Mac";
    u.host_id = "Vkdap1RjR0wChd9d";
    u.port = 47610;
    std::array<std::uint8_t, 32> s;
    for (int i = 0; i < 32; ++i)
        s[i] = static_cast<std::uint8_t>(i);
    u.secret = SecretBuffer::copy_of(s);
    u.fp.fill(0xfb);
    u.cert.fill(0x01);
    u.exp = 1700000300;
    return u;
}

std::vector<std::string> keys_of(const std::string& uri) {
    std::vector<std::string> keys;
    // With no '?', find gives npos and the +1 wraps to 0, so the whole string is read as the
    // query.
    std::size_t at = uri.find('?') + 1;
    // The <= lets the last pair, which has no trailing '&', be read; at then becomes size()+1 and
    // the loop stops.
    while (at <= uri.size()) {
        std::size_t end = uri.find('&', at);
        if (end == std::string::npos) end = uri.size();
        // The key runs from at to the next '='; a pair without '=' would take text up to a later
        // '=' or to the end.
        keys.push_back(uri.substr(at, uri.find('=', at) - at));
        at = end + 1;
    }
    return keys;
}

} // namespace

TEST(PairUri, MinimalRecord) {
    const std::string uri = minimal().to_uri();
    EXPECT_EQ(uri, "quillmar://pair?v=1&n=Mac&id=Vkdap1RjR0wChd9d&p=47610"
                   "&s=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"
                   "&fp=-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s"
                   "&cert=AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE&exp=1700000300");
    // minimal() leaves ts, dns and lan unset, and none of those keys appear.
    EXPECT_EQ(keys_of(uri),
              (std::vector<std::string>{"v", "n", "id", "p", "s", "fp", "cert", "exp"}));
}

TEST(PairUri, FullRecordKeepsKeyOrder) {
    PairUri u = minimal();
    u.ts_ip = IpAddr::v4(100, 101, 102, 103);
    u.dns = "my-mac.local";
    u.lan_ip = *IpAddr::parse("::ffff:192.168.1.20"); // written as the IPv4 address it is
    const std::string uri = u.to_uri();
    // Set ts, dns and lan go between id and p, in that order.
    EXPECT_EQ(keys_of(uri), (std::vector<std::string>{"v", "n", "id", "ts", "dns", "lan", "p", "s",
                                                      "fp", "cert", "exp"}));
    EXPECT_NE(uri.find("&ts=100.101.102.103&dns=my-mac.local&lan=192.168.1.20&p=47610&"),
              std::string::npos);
    // rfind starting at position 0 can only match there, so this is a starts-with check.
    EXPECT_EQ(uri.rfind("quillmar://pair?v=1&n=", 0), 0u);
}

TEST(PairUri, FormEncoding) {
    // A space becomes '+', other escaped bytes become %XX with uppercase hex, and é is escaped as
    // its two UTF-8 bytes.
    EXPECT_EQ(pair_uri::form_encode("Jo's Mac & é"), "Jo%27s+Mac+%26+%C3%A9");
    // '*', '-', '.' and '_' stay literal, while '~', '+', '=', '/' and '%' are escaped.
    EXPECT_EQ(pair_uri::form_encode("a*b-c.d_e~f+g=h/i%j"), "a*b-c.d_e%7Ef%2Bg%3Dh%2Fi%25j");
    // The explicit length 3 keeps the leading NUL byte, where a C-string constructor would stop.
    EXPECT_EQ(pair_uri::form_encode(std::string("\x00\x7f\xff", 3)), "%00%7F%FF");
    PairUri u = minimal();
    u.name = "Jo's Mac & é";
    u.dns = "a b";
    const std::string uri = u.to_uri();
    EXPECT_NE(uri.find("&n=Jo%27s+Mac+%26+%C3%A9&"), std::string::npos);
    EXPECT_NE(uri.find("&dns=a+b&"), std::string::npos);
}

TEST(PairUri, Numbers) {
    // Port 0 and 65535 are the uint16 limits. exp is a signed 64-bit value written in full, down
    // to its minimum with the minus sign.
    struct Case {
        std::uint16_t port;
        std::int64_t exp;
        const char* port_text;
        const char* exp_text;
    } cases[] = {
        {443, 0, "&p=443&", "&exp=0"},
        {0, -42, "&p=0&", "&exp=-42"},
        {65535, std::numeric_limits<std::int64_t>::min(), "&p=65535&", "&exp=-9223372036854775808"},
    };
    for (const auto& c : cases) {
        PairUri u = minimal();
        u.port = c.port;
        u.exp = c.exp;
        const std::string uri = u.to_uri();
        EXPECT_NE(uri.find(c.port_text), std::string::npos) << uri;
        // ends_with also confirms that exp is the last key.
        EXPECT_TRUE(uri.ends_with(c.exp_text)) << uri;
    }
}

TEST(PairUri, SecretsDifferOnlyInS) {
    PairUri a = minimal();
    PairUri b = minimal();
    b.secret.data()[31] = 0xee;
    const std::string ua = a.to_uri(), ub = b.to_uri();
    // Equal lengths mean the 43-character s slice sits at the same offset in both URIs.
    ASSERT_EQ(ua.size(), ub.size());
    const std::size_t s = ua.find("&s=") + 3;
    EXPECT_EQ(ua.substr(0, s), ub.substr(0, s));
    // The text after s is compared too, so fp, cert and exp do not change with the secret.
    EXPECT_EQ(ua.substr(s + 43), ub.substr(s + 43));
    EXPECT_NE(ua.substr(s, 43), ub.substr(s, 43));
    // Decoding the slice recovers 0xee at index 31, so those 43 characters carry all 32 bytes.
    EXPECT_EQ(b64::decode(ub.substr(s, 43)).value()[31], 0xee);
}
