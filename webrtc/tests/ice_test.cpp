/*
 * Tests the ICE agent: candidate line parsing and printing, refusal of unusable host addresses,
 * and connectivity between two agents. Net joins two agents over a simulated network: each round
 * fires both agents' timeouts at the shared clock, drains their send queues into each other until
 * both are empty, then moves the clock to the earlier pending timeout. Tests then cover
 * nomination, consent keeping and expiry, peer-reflexive candidates, checks that arrive before
 * credentials, role conflicts, failure after unanswered checks and which STUN messages an agent
 * accepts.
 */
#include <gtest/gtest.h>

#include <functional>

#include "webrtc/ice.h"

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using ice::Agent;
using ice::Candidate;
using ice::ConnectionState;
using quillmar_base::IpAddr;
using quillmar_base::SocketAddr;

namespace {

// Dereferences the parse result unchecked, so it takes only literal addresses that parse.
SocketAddr sa(const char* ip, std::uint16_t port) {
    return SocketAddr{*IpAddr::parse(ip), port};
}

// Two agents on a simulated network: datagrams are delivered at once, time is simulated.
struct Net {
    Agent& a;
    Agent& b;
    SocketAddr a_addr, b_addr;
    ice::Instant now = ice::Instant{} + 1000s;
    // Return false to drop a datagram.
    std::function<bool(const ice::Transmit&)> deliver_filter = [](const ice::Transmit&) {
        return true;
    };
    // Counts datagrams that passed the filter, whether or not the agent accepted them.
    std::size_t delivered = 0;

    // Every datagram must parse as STUN; only messages the agent accepts reach handle_stun, at the
    // net's current time.
    void deliver(Agent& to, const ice::Transmit& t) {
        if (!deliver_filter(t)) return;
        auto m = stun::parse(t.bytes);
        ASSERT_TRUE(m);
        if (to.accepts(*m, t.bytes)) to.handle_stun(*m, t.bytes, t.source, t.destination, now);
        ++delivered;
    }
    // Handling one datagram can queue replies, so both queues are drained again until a round
    // sends nothing; the guard caps this at 1000 rounds. Datagrams addressed anywhere but the
    // other agent's address are dropped.
    void flush() {
        for (int guard = 0; guard < 1000; ++guard) {
            bool any = false;
            while (auto t = a.poll_transmit()) {
                any = true;
                if (t->destination == b_addr) deliver(b, *t);
            }
            while (auto t = b.poll_transmit()) {
                any = true;
                if (t->destination == a_addr) deliver(a, *t);
            }
            if (!any) return;
        }
    }
    // Runs both agents until `until` or until `done` holds.
    void run(ice::Duration limit, const std::function<bool()>& done) {
        auto end = now + limit;
        while (now < end) {
            a.handle_timeout(now);
            b.handle_timeout(now);
            flush();
            if (done()) return;
            auto ta = a.poll_timeout(), tb = b.poll_timeout();
            auto next = end;
            if (ta && *ta < next) next = *ta;
            if (tb && *tb < next) next = *tb;
            // At least 1 ms forward, so the loop always ends even when a timeout is already due.
            now = std::max(next, now + 1ms);
        }
    }
};

Candidate host_candidate_of(Agent& agent) {
    // at(0) throws if the agent has no local candidate; in these tests it is the one host
    // candidate added.
    return agent.local_candidates().at(0);
}

} // namespace

// Each good line must parse to the expected address, port, transport and mDNS flag, and printing
// then reparsing must give the same text. The transport is matched without regard to case, as in
// UDP.
TEST(IceCandidate, ParseTable) {
    struct Good {
        const char* text;
        const char* address;
        std::uint16_t port;
        bool udp;
        bool mdns;
    } goods[] = {
        {"candidate:1 1 udp 2130706431 127.0.0.1 43531 typ host", "127.0.0.1", 43531, true, false},
        {"candidate:842163049 1 UDP 2122260223 0a3b5c7d-1111-2222-3333-444455556666.local 54321 "
         "typ host generation 0 ufrag EsAw network-id 1",
         "0a3b5c7d-1111-2222-3333-444455556666.local", 54321, true, true},
        {"candidate:3 1 udp 1686052607 203.0.113.7 61000 typ srflx raddr 10.0.0.2 rport 61000",
         "203.0.113.7", 61000, true, false},
        {"candidate:4 1 tcp 1518280447 192.168.1.10 9 typ host tcptype active", "192.168.1.10", 9,
         false, false},
        {"candidate:5 1 udp 2130706431 ::1 5000 typ host", "::1", 5000, true, false},
    };
    for (const auto& g : goods) {
        auto c = Candidate::parse(g.text);
        ASSERT_TRUE(c) << g.text << ": " << c.error();
        EXPECT_EQ(c->address, g.address);
        EXPECT_EQ(c->port, g.port);
        EXPECT_EQ(c->is_udp(), g.udp);
        EXPECT_EQ(c->is_mdns(), g.mdns);
        // Written back and read again, it is the same candidate.
        auto again = Candidate::parse(c->to_sdp());
        ASSERT_TRUE(again) << c->to_sdp();
        EXPECT_EQ(again->to_sdp(), c->to_sdp());
    }
    // Each bad line breaks one field's rule, as its note says: structure, ranges, characters or
    // stray whitespace.
    const char* bads[] = {
        "",
        "candidate:",
        "a=candidate:1 1 udp 1 127.0.0.1 1 typ host",   // the caller strips "a="
        "candidate:1 1 udp 1 127.0.0.1 1 typ",          // no type
        "candidate:1 1 udp 1 127.0.0.1 1 type host",    // not "typ"
        "candidate:1 1 udp 1 127.0.0.1 70000 typ host", // port
        "candidate:1 1 udp 4294967296 127.0.0.1 1 typ host",
        "candidate:1 0 udp 1 127.0.0.1 1 typ host",       // component 0
        "candidate:1 257 udp 1 127.0.0.1 1 typ host",     // component > 256
        "candidate:1  1 udp 1 127.0.0.1 1 typ host",      // empty field
        "candidate:1 1 udp 1 127.0.0.1 1 typ host ",      // trailing space
        "candidate:1 1 udp 1 127.0.0.1 1 typ bogus",      // type
        "candidate:1 1 udp 1 127.0.0.1 1 typ host raddr", // extension without value
        "candidate:1 1 udp 1 127.0.0.1 1 typ host rport x",
        "candidate:1 1 udp -1 127.0.0.1 1 typ host",
        "candidate:f\xc3\xa9 1 udp 1 127.0.0.1 1 typ host", // foundation
        "candidate:1 1 udp 1 exa_mple.local 1 typ host",    // host name characters
        "candidate:1 1 udp 1 1.2.3.4:5 1 typ host",
        "candidate:1 1 udp 1 127.0.0.1 1 typ host generation\x01 0",
    };
    for (const char* b : bads)
        EXPECT_FALSE(Candidate::parse(b)) << b;
    // A 2000-character line is refused as well.
    EXPECT_FALSE(Candidate::parse(std::string(2000, 'a')));
}

TEST(IceAgent, HostCandidatesRefuseUnusableAddresses) {
    auto a = *Agent::create(true, ice::Instant{});
    struct Case {
        const char* ip;
        const char* word;
    } refused[] = {{"0.0.0.0", "unspecified"},       {"::", "unspecified"},
                   {"255.255.255.255", "broadcast"}, {"169.254.10.20", "link-local"},
                   {"224.0.0.251", "multicast"},     {"ff02::fb", "multicast"}};
    // Each refusal names the address and the reason in its error text.
    for (const auto& c : refused) {
        auto r = a.add_local_host(sa(c.ip, 4000));
        ASSERT_FALSE(r) << c.ip;
        EXPECT_NE(r.error().find(c.ip), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.word), std::string::npos) << r.error();
    }
    auto v4 = a.add_local_host(sa("127.0.0.1", 4000));
    ASSERT_TRUE(v4);
    // Priority 2130706431 is (126 << 24) + (65535 << 8) + (256 - 1): host type preference 126,
    // local preference 65535, component 1.
    EXPECT_EQ(v4->to_sdp(), "candidate:1 1 udp 2130706431 127.0.0.1 4000 typ host");
    // IPv6 link-local is accepted although IPv4 link-local is refused above; adding the same
    // address again is refused.
    ASSERT_TRUE(a.add_local_host(sa("fe80::1", 4001)));    // IPv6 link-local is usable
    EXPECT_FALSE(a.add_local_host(sa("127.0.0.1", 4000))); // twice
}

// Both agents exchange credentials and host candidates, then the controlling side nominates the
// direct pair.
TEST(IceAgent, ConnectsWithSignalledCandidates) {
    auto a = *Agent::create(true, ice::Instant{});
    auto b = *Agent::create(false, ice::Instant{});
    Net net{a, b, sa("127.0.0.1", 5000), sa("127.0.0.1", 6000)};
    ASSERT_TRUE(a.add_local_host(net.a_addr));
    ASSERT_TRUE(b.add_local_host(net.b_addr));
    a.set_remote_credentials(b.local_credentials(), net.now);
    b.set_remote_credentials(a.local_credentials(), net.now);
    EXPECT_TRUE(a.add_remote_candidate(host_candidate_of(b), net.now));
    EXPECT_TRUE(b.add_remote_candidate(host_candidate_of(a), net.now));
    auto start = net.now;
    net.run(5s, [&] {
        return a.state() == ConnectionState::Connected && b.state() == ConnectionState::Connected;
    });
    EXPECT_EQ(a.state(), ConnectionState::Connected);
    EXPECT_EQ(b.state(), ConnectionState::Connected);
    // Simulated time: checks are answered at once, so connecting takes under 100 ms.
    EXPECT_LT(net.now - start, 100ms);
    ASSERT_TRUE(a.nominated_pair());
    EXPECT_EQ(*a.nominated_pair(), (ice::PairAddrs{net.a_addr, net.b_addr}));
    EXPECT_EQ(*b.nominated_pair(), (ice::PairAddrs{net.b_addr, net.a_addr}));
    // poll_state hands out each state change once, in order: Checking, then Connected.
    EXPECT_EQ(a.poll_state(), ConnectionState::Checking);
    EXPECT_EQ(a.poll_state(), ConnectionState::Connected);
    EXPECT_TRUE(a.is_viable_remote(net.b_addr));
    // Only addresses of known or learned candidates are viable; the same IP on another port is
    // not.
    EXPECT_FALSE(a.is_viable_remote(sa("127.0.0.1", 6001)));

    // Consent keeps the session alive for a long time while the peer answers.
    net.run(120s, [] { return false; });
    EXPECT_EQ(a.state(), ConnectionState::Connected);

    // The peer vanishes: consent expires 30 s after the last answer, which came at most one
    // consent interval (up to 6 s) before.
    net.deliver_filter = [&](const ice::Transmit& t) { return t.source != net.b_addr; };
    auto lost = net.now;
    net.run(60s, [&] { return a.state() == ConnectionState::Disconnected; });
    EXPECT_EQ(a.state(), ConnectionState::Disconnected);
    // Consent expires 30 s after the last answer, and that answer came at most 6 s before the loss
    // began, so expiry falls between 24 and 30 s after it.
    EXPECT_LE(net.now - lost, 30s);
    EXPECT_GE(net.now - lost, 24s);
}

TEST(IceAgent, LearnsPeerReflexiveCandidateFromChecks) {
    // The peer's only candidate is an mDNS name: the controlling side learns the real address
    // from the peer's check and nominates that pair.
    auto a = *Agent::create(true, ice::Instant{});
    auto b = *Agent::create(false, ice::Instant{});
    Net net{a, b, sa("127.0.0.1", 5000), sa("127.0.0.1", 6000)};
    ASSERT_TRUE(a.add_local_host(net.a_addr));
    ASSERT_TRUE(b.add_local_host(net.b_addr));
    a.set_remote_credentials(b.local_credentials(), net.now);
    b.set_remote_credentials(a.local_credentials(), net.now);
    auto hidden = Candidate::parse("candidate:1 1 udp 2130706431 abcd.local 6000 typ host");
    ASSERT_TRUE(hidden);
    // An mDNS name cannot be used as an address, so adding it reports false and the peer's address
    // stays unknown.
    EXPECT_FALSE(a.add_remote_candidate(*hidden, net.now));
    EXPECT_FALSE(a.is_viable_remote(net.b_addr));
    EXPECT_TRUE(b.add_remote_candidate(host_candidate_of(a), net.now));
    net.run(5s, [&] {
        return a.state() == ConnectionState::Connected && b.state() == ConnectionState::Connected;
    });
    EXPECT_EQ(a.state(), ConnectionState::Connected);
    EXPECT_EQ(b.state(), ConnectionState::Connected);
    EXPECT_TRUE(a.is_viable_remote(net.b_addr));
    // The only remote candidate is the one learned from the peer's check.
    EXPECT_EQ(a.remote_candidate_count(), 1u);
}

TEST(IceAgent, ChecksBeforeAnswerAreAnsweredAndTriggeredLater) {
    // The peer checks us before its answer (and so its credentials) reaches us.
    auto a = *Agent::create(true, ice::Instant{});
    auto b = *Agent::create(false, ice::Instant{});
    Net net{a, b, sa("127.0.0.1", 5000), sa("127.0.0.1", 6000)};
    ASSERT_TRUE(a.add_local_host(net.a_addr));
    ASSERT_TRUE(b.add_local_host(net.b_addr));
    // Only b knows the other side's credentials, so b checks a while a has none for b.
    b.set_remote_credentials(a.local_credentials(), net.now);
    EXPECT_TRUE(b.add_remote_candidate(host_candidate_of(a), net.now));
    net.run(300ms, [] { return false; });
    EXPECT_EQ(a.state(), ConnectionState::Checking);
    // a answers b's checks, stays Checking and remembers b's address as viable; once a learns the
    // credentials it checks b in turn and connects.
    EXPECT_TRUE(a.is_viable_remote(net.b_addr));
    a.set_remote_credentials(b.local_credentials(), net.now);
    net.run(5s, [&] { return a.state() == ConnectionState::Connected; });
    EXPECT_EQ(a.state(), ConnectionState::Connected);
}

// Both agents start as controlling; the conflict must leave exactly one of them controlling.
TEST(IceAgent, RoleConflictIsResolved) {
    auto a = *Agent::create(true, ice::Instant{});
    auto b = *Agent::create(true, ice::Instant{});
    Net net{a, b, sa("127.0.0.1", 5000), sa("127.0.0.1", 6000)};
    ASSERT_TRUE(a.add_local_host(net.a_addr));
    ASSERT_TRUE(b.add_local_host(net.b_addr));
    a.set_remote_credentials(b.local_credentials(), net.now);
    b.set_remote_credentials(a.local_credentials(), net.now);
    a.add_remote_candidate(host_candidate_of(b), net.now);
    b.add_remote_candidate(host_candidate_of(a), net.now);
    net.run(5s, [&] {
        return a.state() == ConnectionState::Connected && b.state() == ConnectionState::Connected;
    });
    EXPECT_EQ(a.state(), ConnectionState::Connected);
    EXPECT_EQ(b.state(), ConnectionState::Connected);
    EXPECT_NE(a.controlling(), b.controlling());
}

TEST(IceAgent, UnansweredChecksFail) {
    auto a = *Agent::create(true, ice::Instant{});
    auto b = *Agent::create(false, ice::Instant{});
    Net net{a, b, sa("127.0.0.1", 5000), sa("127.0.0.1", 6000)};
    ASSERT_TRUE(a.add_local_host(net.a_addr));
    a.set_remote_credentials(b.local_credentials(), net.now);
    // Nothing listens at port 7000: flush drops datagrams not addressed to b, so no check is ever
    // answered.
    a.add_remote_candidate(*Candidate::parse("candidate:1 1 udp 1 127.0.0.1 7000 typ host"),
                           net.now);
    auto start = net.now;
    net.run(60s, [&] { return a.state() == ConnectionState::Disconnected; });
    EXPECT_EQ(a.state(), ConnectionState::Disconnected);
    // The agent gives up exactly 30 s after it started checking, and then has no timeout left.
    EXPECT_EQ(net.now - start, 30s);
    EXPECT_FALSE(a.poll_timeout());
}

TEST(IceAgent, AcceptsOnlyAuthenticatedMessages) {
    auto a = *Agent::create(true, ice::Instant{});
    auto b = *Agent::create(false, ice::Instant{});
    auto now = ice::Instant{};
    ASSERT_TRUE(a.add_local_host(sa("127.0.0.1", 5000)));
    a.set_remote_credentials(b.local_credentials(), now);
    // Builds a binding request to a: the username puts a's ufrag first and b's second, and the
    // request is signed with the given password.
    auto req = [&](std::string user, std::string pwd, bool fingerprint) {
        stun::Message m;
        m.transaction = *stun::random_transaction_id();
        m.username = user;
        m.priority = 1;
        m.ice_controlled = 1;
        return stun::encode(m, pwd, fingerprint);
    };
    const auto& la = a.local_credentials();
    const auto& lb = b.local_credentials();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool accepted;
    } cases[] = {
        {"valid", req(la.ufrag + ":" + lb.ufrag, la.pwd, true), true},
        {"wrong password", req(la.ufrag + ":" + lb.ufrag, lb.pwd, true), false},
        {"wrong local ufrag", req("x:" + lb.ufrag, la.pwd, true), false},
        {"wrong remote ufrag", req(la.ufrag + ":x", la.pwd, true), false},
        {"no colon", req(la.ufrag, la.pwd, true), false},
        {"no fingerprint", req(la.ufrag + ":" + lb.ufrag, la.pwd, false), false},
        {"no integrity", req(la.ufrag + ":" + lb.ufrag, "", true), false},
    };
    for (const auto& c : cases) {
        auto m = stun::parse(c.bytes);
        ASSERT_TRUE(m) << c.name;
        EXPECT_EQ(a.accepts(*m, c.bytes), c.accepted) << c.name;
    }
    // A response to no check of ours.
    stun::Message resp;
    resp.cls = stun::Class::Success;
    resp.transaction = *stun::random_transaction_id();
    resp.xor_mapped = sa("127.0.0.1", 5000);
    auto rb = stun::encode(resp, lb.pwd);
    // A success response whose transaction matches no check a sent is refused.
    EXPECT_FALSE(a.accepts(*stun::parse(rb), rb));
}
