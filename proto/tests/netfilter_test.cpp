/*
 * Checks how peer addresses are sorted into the Loopback, Tailnet, Lan and Other classes, and
 * which classes are let in. Each table case parses an address with IpAddr::parse, then classifies
 * or admits it, and tags any failure with the address text. The cases sit on both sides of each
 * range edge. IPv4-mapped IPv6 forms are expected to land in the same class as the IPv4 address
 * they carry.
 */
#include <gtest/gtest.h>

#include "proto/netfilter.h"

using namespace quillmar_proto;
using namespace quillmar_proto::netfilter;

TEST(Netfilter, Classify) {
    struct Case {
        const char* ip;
        PeerClass cls;
    } cases[] = {
        {"127.0.0.1", PeerClass::Loopback},
        {"127.255.0.1", PeerClass::Loopback},
        {"::1", PeerClass::Loopback},
        {"::ffff:127.0.0.1", PeerClass::Loopback},
        {"100.64.0.0", PeerClass::Tailnet},
        {"100.127.255.255", PeerClass::Tailnet},
        {"100.63.255.255", PeerClass::Other},
        {"100.128.0.1", PeerClass::Other},
        {"fd7a:115c:a1e0:ab12::1", PeerClass::Tailnet},
        {"fd7a:115c:a1e0::", PeerClass::Tailnet},
        {"fd7a:115c:a1e1::1", PeerClass::Other},
        {"fd00::1", PeerClass::Other},
        {"::ffff:100.100.1.1", PeerClass::Tailnet},
        {"10.0.0.1", PeerClass::Lan},
        {"10.255.255.255", PeerClass::Lan},
        {"172.16.0.1", PeerClass::Lan},
        {"172.31.0.1", PeerClass::Lan},
        {"172.15.255.255", PeerClass::Other},
        {"172.32.0.1", PeerClass::Other},
        {"192.168.0.1", PeerClass::Lan},
        {"192.169.0.1", PeerClass::Other},
        {"fe80::1", PeerClass::Lan},
        {"febf:ffff::1", PeerClass::Lan},
        {"fec0::1", PeerClass::Other},
        {"::ffff:192.168.1.2", PeerClass::Lan},
        {"169.254.1.1", PeerClass::Other},
        {"0.0.0.0", PeerClass::Other},
        {"::", PeerClass::Other},
        {"8.8.8.8", PeerClass::Other},
        {"2001:db8::1", PeerClass::Other},
        {"::127.0.0.1", PeerClass::Other}, // IPv4-compatible, not IPv4-mapped
    };
    for (const auto& c : cases) {
        auto ip = IpAddr::parse(c.ip);
        // ASSERT ends this test on a parse failure, so the dereference on the next line only runs
        // on a parsed address.
        ASSERT_TRUE(ip) << c.ip;
        EXPECT_EQ(classify(*ip), c.cls) << c.ip;
    }
}

TEST(Netfilter, NamesAndFilterType) {
    EXPECT_EQ(to_string(PeerClass::Loopback), "Loopback");
    EXPECT_EQ(to_string(PeerClass::Tailnet), "Tailnet");
    EXPECT_EQ(to_string(PeerClass::Lan), "Lan");
    EXPECT_EQ(fmt::format("{}", PeerClass::Other), "Other");

    // The shape a stream's filter takes: tailnet-only captured when the stream starts.
    const bool tailnet_only = true;
    // The lambda holds its own copy of tailnet_only, fixed when the filter is built.
    AddressFilter filter = [tailnet_only](const IpAddr& ip) { return admitted(ip, tailnet_only); };
    EXPECT_TRUE(filter(*IpAddr::parse("100.64.1.1")));
    EXPECT_FALSE(filter(*IpAddr::parse("192.168.1.1")));
}

TEST(Netfilter, AdmissionByClassAndTailnetOnly) {
    // With tailnet_only off, Loopback, Tailnet and Lan peers are admitted and Other is refused.
    // Turning it on drops Lan as well.
    struct Case {
        const char* peer;
        bool when_off;
        bool when_on;
    } cases[] = {
        {"127.0.0.1", true, true},          {"::1", true, true},
        {"100.70.1.1", true, true},         {"fd7a:115c:a1e0::5", true, true},
        {"::ffff:100.64.0.1", true, true},  {"192.168.1.20", true, false},
        {"10.1.2.3", true, false},          {"fe80::1", true, false},
        {"::ffff:172.16.0.9", true, false}, {"203.0.113.5", false, false},
        {"::ffff:8.8.8.8", false, false},
    };
    for (const auto& c : cases) {
        auto ip = *IpAddr::parse(c.peer);
        EXPECT_EQ(admitted(ip, false), c.when_off) << c.peer;
        EXPECT_EQ(admitted(ip, true), c.when_on) << c.peer;
    }
}
