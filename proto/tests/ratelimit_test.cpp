#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "proto/ratelimit.h"

using namespace quillmar_proto;
using namespace quillmar_proto::ratelimit;
using namespace std::chrono_literals;

namespace {

// A fixed origin on the monotonic clock; tests speak in seconds after it.
Instant at(double secs) {
    return Instant(std::chrono::hours(1000)) +
           std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

IpAddr ip(const char* text) {
    return *IpAddr::parse(text);
}

std::optional<Duration> none() {
    return std::nullopt;
}

} // namespace

TEST(FailureLimiter, FifthFailureLocksForAMinute) {
    FailureLimiter lim;
    const IpAddr peer = ip("192.0.2.7");
    struct Step {
        double t;
        std::optional<Duration> result;
    } steps[] = {
        {0, none()},
        {10, none()},
        {20, none()},
        {30, none()},
        {40, 60s}, // the fifth within the window locks
        {50, 50s}, // during the lock: the time left, not counted
        {99, 1s},
        {100, none()}, // the lock has passed: cleared, and a new window begins with
                       // 1
        {101, none()},
        {102, none()},
        {103, none()},
        {104, 60s},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(lim.record_failure(peer, at(s.t)), s.result) << s.t;
    }
    EXPECT_EQ(lim.check(peer, at(104)), 60s);
    EXPECT_EQ(lim.check(peer, at(134)), 30s);
    EXPECT_EQ(lim.check(peer, at(164)), none());
    // check leaves an expired lock in place.
    ASSERT_NE(lim.entry(peer), nullptr);
    EXPECT_TRUE(lim.entry(peer)->locked_until.has_value());
}

TEST(FailureLimiter, WindowTable) {
    FailureLimiter lim;
    const IpAddr peer = ip("198.51.100.1");
    struct Step {
        double t;
        std::uint32_t failures;
        double window_start;
    } steps[] = {
        {0, 1, 0},     {30, 2, 0},
        {59, 3, 0},    {60, 1, 60}, // 60 s after the window began: a new window
        {61, 2, 60},   {119.5, 3, 60},
        {180, 1, 180}, {170, 2, 180}, // a time before the window start still counts in it
    };
    for (const auto& s : steps) {
        EXPECT_EQ(lim.record_failure(peer, at(s.t)), none()) << s.t;
        const auto* e = lim.entry(peer);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->failures, s.failures) << s.t;
        EXPECT_EQ(e->window_start, at(s.window_start)) << s.t;
    }
}

TEST(FailureLimiter, AfterALockANewWindowStartsAtTheLock) {
    FailureLimiter lim;
    const IpAddr peer = ip("203.0.113.9");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(lim.record_failure(peer, at(i)), none());
    EXPECT_EQ(lim.record_failure(peer, at(4)), 60s);
    // The lock ends at 64; the window began at 4, so at 64 it is 60 s old: a new window of 1.
    EXPECT_EQ(lim.record_failure(peer, at(64)), none());
    EXPECT_EQ(lim.entry(peer)->failures, 1u);
    EXPECT_FALSE(lim.entry(peer)->locked_until.has_value());
}

TEST(FailureLimiter, SuccessForgetsOnlyUnlockedPeers) {
    FailureLimiter lim;
    const IpAddr peer = ip("192.0.2.1");
    for (int i = 0; i < 3; ++i)
        lim.record_failure(peer, at(i));
    lim.record_success(peer);
    EXPECT_EQ(lim.entry(peer), nullptr);
    EXPECT_EQ(lim.record_failure(peer, at(5)), none());
    EXPECT_EQ(lim.entry(peer)->failures, 1u);

    for (int i = 0; i < 4; ++i)
        lim.record_failure(peer, at(6 + i));
    ASSERT_EQ(lim.check(peer, at(10)), 59s);
    lim.record_success(peer);
    EXPECT_EQ(lim.check(peer, at(10)), 59s);
    // Even a lock that has passed keeps the entry.
    lim.record_success(peer);
    EXPECT_NE(lim.entry(peer), nullptr);
    lim.record_success(ip("192.0.2.200")); // an unknown peer: nothing happens
    EXPECT_EQ(lim.size(), 1u);
}

TEST(FailureLimiter, PeerKeys) {
    FailureLimiter lim;
    for (int i = 0; i < 4; ++i)
        lim.record_failure(ip("2001:db8:1:2::5"), at(i));
    // Same /64: the fifth failure of one peer.
    EXPECT_EQ(lim.record_failure(ip("2001:db8:1:2::6"), at(4)), 60s);
    EXPECT_EQ(lim.check(ip("2001:db8:1:2:ffff:ffff:ffff:ffff"), at(5)), 59s);
    EXPECT_EQ(lim.check(ip("2001:db8:1:3::5"), at(5)), none());

    for (int i = 0; i < 4; ++i)
        lim.record_failure(ip("::ffff:192.0.2.7"), at(i));
    EXPECT_EQ(lim.record_failure(ip("192.0.2.7"), at(4)), 60s);
    EXPECT_EQ(lim.check(ip("::ffff:192.0.2.7"), at(4)), 60s);
    EXPECT_EQ(lim.check(ip("192.0.2.8"), at(4)), none());
    EXPECT_EQ(lim.size(), 2u);

    // A link-local peer is its own address: one device's failures lock no other on the link.
    for (int i = 0; i < 5; ++i)
        lim.record_failure(ip("fe80::10"), at(i));
    EXPECT_EQ(lim.check(ip("fe80::10"), at(5)), 59s);
    EXPECT_EQ(lim.check(ip("fe80::20"), at(5)), none());
    EXPECT_EQ(lim.record_failure(ip("fe80::20"), at(5)), none());
}

TEST(PeerKeyOf, AddressOrNetwork) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"::ffff:10.0.0.1", "10.0.0.1", true},
        {"::a00:1", "10.0.0.1", false}, // IPv4-compatible is not mapped
        {"10.0.0.1", "10.0.0.2", false},
        {"2001:db8:1:2::5", "2001:db8:1:2:ffff::6", true},
        {"2001:db8:1:2::5", "2001:db8:1:3::5", false},
        {"fd7a:115c:a1e0:ab12::1", "fd7a:115c:a1e0:ab12::2", true},
        // Link-local (fe80::/10): the whole address, whatever the bits after the first 10.
        {"fe80::10", "fe80::10", true},
        {"fe80::10", "fe80::20", false},
        {"fe80::1:2:3:4", "fe80::1:2:3:5", false},
        {"febf::1", "febf::2", false},
        {"fe80::1", "::1", false},
        // Just outside it: a /64 network again.
        {"fec0::1", "fec0::2", true},
        {"fe7f::1", "fe7f::2", true},
        // Families and kinds never meet, even with the same bits.
        {"10.0.0.1", "0:0:a00:1::", false},
        {"fe80::", "fe80::1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PeerKey::of(ip(c.a)) == PeerKey::of(ip(c.b)), c.same) << c.a << " " << c.b;
    EXPECT_EQ(PeerKey::of(ip("fe80::10")).family, PeerKey::Family::V6LinkLocal);
    EXPECT_EQ(PeerKey::of(ip("2001:db8::1")).family, PeerKey::Family::V6Network);
    EXPECT_EQ(PeerKey::of(ip("::ffff:192.0.2.1")).family, PeerKey::Family::V4);
}

TEST(KnownPeers, ForADayAfterTheLatestSignInAndTheOldestGoesFirst) {
    KnownPeers known;
    EXPECT_FALSE(known.known(ip("192.0.2.7"), at(0)));
    known.signed_in(ip("192.0.2.7"), "phone", at(0));
    EXPECT_TRUE(known.known(ip("192.0.2.7"), at(0)));
    EXPECT_TRUE(known.known(ip("::ffff:192.0.2.7"), at(86399)));
    EXPECT_FALSE(known.known(ip("192.0.2.7"), at(86400)));
    EXPECT_FALSE(known.known(ip("192.0.2.8"), at(1)));
    // A later sign-in starts the day again; an earlier instant read late does not shorten it.
    known.signed_in(ip("192.0.2.7"), "phone", at(50000));
    known.signed_in(ip("192.0.2.7"), "phone", at(10));
    EXPECT_TRUE(known.known(ip("192.0.2.7"), at(86400 + 49999)));
    EXPECT_TRUE(known.known(ip("192.0.2.7"), at(1))); // signed in after the instant asked about
    // Peers as the limiter keys them.
    known.signed_in(ip("2001:db8:1:2::5"), "phone", at(0));
    EXPECT_TRUE(known.known(ip("2001:db8:1:2::99"), at(1)));
    known.signed_in(ip("fe80::10"), "phone", at(0));
    EXPECT_FALSE(known.known(ip("fe80::20"), at(1)));
    EXPECT_EQ(known.size(), 3u);

    // Full: each new peer pushes out the one whose latest sign-in is oldest.
    KnownPeers full;
    const auto peer = [](unsigned i) {
        return IpAddr::v4(10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
    };
    for (unsigned i = 0; i < KnownPeers::CAPACITY; ++i)
        full.signed_in(peer(i), "phone", at(100 + i));
    full.signed_in(peer(0), "tablet", at(5000)); // renewed by another device: now the newest
    full.signed_in(ip("192.0.2.1"), "phone", at(5001));
    EXPECT_EQ(full.size(), KnownPeers::CAPACITY);
    EXPECT_TRUE(full.known(peer(0), at(5002)));
    EXPECT_FALSE(full.known(peer(1), at(5002)));
    EXPECT_TRUE(full.known(peer(2), at(5002)));
    EXPECT_TRUE(full.known(ip("192.0.2.1"), at(5002)));
}

// What each device's sign-ins give a peer, and what forgetting a device, or everything, takes
// away.
TEST(KnownPeers, ADevicesSignInsGoWithIt) {
    struct Op {
        enum Kind { SignIn, Forget, Clear } kind;
        const char* peer;
        const char* device;
        double t;
    };
    const auto in = [](const char* peer, const char* device, double t) {
        return Op{Op::SignIn, peer, device, t};
    };
    const auto forget = [](const char* device) { return Op{Op::Forget, "", device, 0}; };
    const Op clear{Op::Clear, "", "", 0};
    struct Case {
        const char* what;
        std::vector<Op> ops;
        double asked;
        // Each with the device it is known for.
        std::vector<std::pair<const char*, const char*>> known;
        std::vector<const char*> unknown;
        std::size_t left; // peers remembered
    };
    const Case cases[] = {
        {"a device's peers go with it, another's stay",
         {in("192.0.2.1", "phone", 0), in("2001:db8::1", "phone", 0), in("192.0.2.3", "tab", 0),
          forget("phone")},
         1,
         {{"192.0.2.3", "tab"}},
         {"192.0.2.1", "2001:db8::9"},
         1},
        {"a peer two devices signed in from stays known through the other",
         {in("192.0.2.1", "phone", 0), in("192.0.2.1", "tab", 0), forget("phone")},
         1,
         {{"192.0.2.1", "tab"}},
         {},
         1},
        {"and only for the day of the other's sign-in",
         {in("192.0.2.1", "phone", 50000), in("192.0.2.1", "tab", 0), forget("phone")},
         86400,
         {},
         {"192.0.2.1"},
         1},
        {"known for a day after any device's latest sign-in",
         {in("192.0.2.1", "phone", 0), in("192.0.2.1", "tab", 50000)},
         86400 + 49999,
         {{"192.0.2.1", "tab"}},
         {},
         1},
        {"known for the device that signed in there last",
         {in("192.0.2.1", "phone", 0), in("192.0.2.1", "tab", 10), in("192.0.2.1", "phone", 20)},
         21,
         {{"192.0.2.1", "phone"}},
         {},
         1},
        {"forgetting a device that never signed in changes nothing",
         {in("192.0.2.1", "phone", 0), forget("tab")},
         1,
         {{"192.0.2.1", "phone"}},
         {},
         1},
        {"everything forgotten",
         {in("192.0.2.1", "phone", 0), in("fe80::10", "tab", 0), clear},
         1,
         {},
         {"192.0.2.1", "fe80::10"},
         0},
        {"a sign-in after the forgetting counts again",
         {in("192.0.2.1", "phone", 0), clear, in("192.0.2.1", "phone", 5), forget("tab")},
         6,
         {{"192.0.2.1", "phone"}},
         {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KnownPeers known;
        for (const Op& op : c.ops) {
            if (op.kind == Op::SignIn) known.signed_in(ip(op.peer), op.device, at(op.t));
            if (op.kind == Op::Forget) known.forget_device(op.device);
            if (op.kind == Op::Clear) known.clear();
        }
        for (const auto& [p, device] : c.known)
            EXPECT_EQ(known.known_for(ip(p), at(c.asked)), device) << p;
        for (const char* p : c.unknown)
            EXPECT_FALSE(known.known(ip(p), at(c.asked))) << p;
        EXPECT_EQ(known.size(), c.left);
    }

    // One peer keeps DEVICES_PER_PEER devices, the one signed in longest ago going first: once
    // the others are forgotten, nothing of it is left.
    KnownPeers crowded;
    const IpAddr peer = ip("192.0.2.1");
    const auto device = [](std::size_t i) { return "device-" + std::to_string(i); };
    for (std::size_t i = 0; i <= KnownPeers::DEVICES_PER_PEER; ++i)
        crowded.signed_in(peer, device(i), at(double(i)));
    for (std::size_t i = 1; i <= KnownPeers::DEVICES_PER_PEER; ++i) {
        EXPECT_TRUE(crowded.known(peer, at(100))) << i;
        crowded.forget_device(device(i));
    }
    EXPECT_FALSE(crowded.known(peer, at(100)));
    EXPECT_EQ(crowded.size(), 0u);
}

TEST(FailureLimiter, CapacityRule) {
    FailureLimiter lim;
    auto peer = [](int i) {
        return IpAddr::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                          static_cast<std::uint8_t>(i));
    };
    // 4096 peers, each failing once within the last minute.
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(lim.record_failure(peer(i), at(i % 50)), none());
    ASSERT_EQ(lim.size(), 4096u);
    // A new peer cannot be recorded: it is told to wait a minute, and nothing is forgotten.
    EXPECT_EQ(lim.record_failure(peer(5000), at(59)), 60s);
    EXPECT_EQ(lim.size(), 4096u);
    EXPECT_EQ(lim.entry(peer(5000)), nullptr);
    // A known peer is still counted.
    EXPECT_EQ(lim.record_failure(peer(0), at(59)), none());
    EXPECT_EQ(lim.entry(peer(0))->failures, 2u);

    // Peer 0 goes on failing: a new window at 60 s, locked at 64 s until 124 s.
    for (int t = 60; t < 64; ++t)
        EXPECT_EQ(lim.record_failure(peer(0), at(t)), none());
    EXPECT_EQ(lim.record_failure(peer(0), at(64)), 60s);
    // A new peer at 100 s sweeps the map: peers without a lock whose windows began 60 s or more
    // ago (at 40 s or earlier) go; the locked peer and the later windows stay.
    EXPECT_EQ(lim.record_failure(peer(6000), at(100)), none());
    std::size_t expected = 2; // peer 0 (locked) and peer 6000
    for (int i = 1; i < 4096; ++i)
        expected += (i % 50) > 40;
    EXPECT_EQ(lim.size(), expected);
    EXPECT_EQ(lim.check(peer(0), at(100)), 24s);
    EXPECT_EQ(lim.entry(peer(50)), nullptr);
    EXPECT_NE(lim.entry(peer(41)), nullptr);
    EXPECT_EQ(lim.entry(peer(6000))->failures, 1u);
}
