// Admission, the per-address slots, the refusal log, binding and the TLS configuration, without a
// running listener.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "base/log.h"
#include "host/server.h"
#include "host/server/refusals.h"
#include "host/server/tests/support.h"
#include "host/server/tls.h"
#include "proto/crypto.h"

namespace quillmar_host::front_test {
namespace {

using server::ConnHold;
using server::refusals::Instant;
using server::refusals::RefusalLog;
namespace log = quillmar_base::log;

constexpr const char* REFUSED_INFO = "refused connection from peer outside the allowlist (further "
                                     "refusals from this address are not logged for 60 s)";
constexpr const char* REFUSED_DEBUG = "refused peer outside allowlist";

TEST(Admit, ByPeerClassAndTailnetOnly) {
    struct Case {
        const char* peer;
        bool tailnet_only_off;
        bool tailnet_only_on;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},
        {"127.5.6.7", true, true},
        {"::1", true, true},
        {"100.100.1.2", true, true},
        {"100.64.0.0", true, true},
        {"100.127.255.255", true, true},
        {"fd7a:115c:a1e0::5", true, true},
        {"192.168.1.20", true, false},
        {"10.1.2.3", true, false},
        {"172.16.0.1", true, false},
        {"172.31.255.255", true, false},
        {"fe80::1", true, false},
        {"::ffff:192.168.1.20", true, false},
        {"::ffff:100.100.1.2", true, true},
        {"100.128.0.1", false, false},
        {"100.63.255.255", false, false},
        {"172.32.0.1", false, false},
        {"169.254.10.1", false, false},
        {"fd00::1", false, false},
        {"8.8.8.8", false, false},
        {"2001:db8::1", false, false},
        {"0.0.0.0", false, false},
        {"::", false, false},
        {"::ffff:8.8.8.8", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server::admit(false, ip(c.peer)), c.tailnet_only_off) << c.peer;
        EXPECT_EQ(server::admit(true, ip(c.peer)), c.tailnet_only_on) << c.peer << " tailnet-only";
    }
}

TEST(ConnBoundsTest, EightPerPeerAndThePlacesComeBack) {
    const server::ConnBounds bounds(server::MAX_CONNECTIONS, server::MAX_PER_PEER);
    const IpAddr a = ip("192.168.1.20"), b = ip("10.0.0.9");
    std::vector<ConnHold> held;
    for (int i = 0; i < 8; ++i) {
        auto s = bounds.take(a);
        ASSERT_TRUE(s) << i;
        held.push_back(std::move(*s));
    }
    EXPECT_FALSE(bounds.take(a));
    EXPECT_EQ(bounds.held_by(a), 8u);
    auto other = bounds.take(b);
    ASSERT_TRUE(other);

    held.pop_back();
    auto again = bounds.take(a);
    ASSERT_TRUE(again);
    EXPECT_FALSE(bounds.take(a));

    held.clear();
    again.reset();
    EXPECT_EQ(bounds.held_by(a), 0u);
    EXPECT_EQ(bounds.held_by(b), 1u);
    other.reset();
    EXPECT_EQ(bounds.held(), 0u);
}

TEST(ConnBoundsTest, AMovedHoldIsReleasedOnce) {
    const server::ConnBounds bounds(server::MAX_CONNECTIONS, server::MAX_PER_PEER);
    const IpAddr a = ip("127.0.0.1");
    auto s1 = bounds.take(a);
    auto s2 = bounds.take(a);
    ASSERT_TRUE(s1 && s2);
    ConnHold moved = std::move(*s1);
    s1.reset();
    EXPECT_EQ(bounds.held_by(a), 2u);
    moved.release();
    EXPECT_EQ(bounds.held_by(a), 1u);
    moved.release();
    s2->release();
    s2.reset();
    EXPECT_EQ(bounds.held_by(a), 0u);
}

// An IPv6 peer is its /64, as in the failure limiter: a device that takes a new address of its
// network for each connection still has eight places. A link-local peer is its own address: every
// device on the link is in fe80::/64.
TEST(ConnBoundsTest, AnIpv6PeerIsItsSixtyFourNetworkOrItsLinkLocalAddress) {
    struct Case {
        const char* held_from; // eight places taken from addresses of this form
        const char* next;      // then one more from here
        bool admitted;
    };
    const Case cases[] = {
        {"2001:db8:1:2::{}", "2001:db8:1:2:ffff:ffff:ffff:ffff", false},
        {"2001:db8:1:2::{}", "2001:db8:1:3::1", true},
        {"fd7a:115c:a1e0:5::{}", "fd7a:115c:a1e0:5:8000::9", false},
        {"fd7a:115c:a1e0:5::{}", "fd7a:115c:a1e0:6::1", true},
        {"fe80::{}", "fe80::aaaa", true},
        {"fe80::10", "fe80::10", false}, // eight from one link-local address
        {"fe80::10", "fe80::20", true},
        {"fe80::10", "fe80::10:0:0:0:0", true},
        {"::ffff:192.0.2.{}", "192.0.2.1", true},
        {"192.0.2.1{}", "192.0.2.2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held_from);
        const server::ConnBounds bounds(server::MAX_CONNECTIONS, server::MAX_PER_PEER);
        std::vector<ConnHold> held;
        for (int i = 1; i <= 8; ++i) {
            auto h = bounds.take(ip(fmt::format(fmt::runtime(c.held_from), i)));
            ASSERT_TRUE(h) << i;
            held.push_back(std::move(*h));
        }
        EXPECT_EQ(bounds.take(ip(c.next)).has_value(), c.admitted) << c.next;
    }
    // An IPv4-mapped address is its IPv4 address.
    const server::ConnBounds bounds(server::MAX_CONNECTIONS, server::MAX_PER_PEER);
    auto mapped = bounds.take(ip("::ffff:192.0.2.7"));
    ASSERT_TRUE(mapped);
    EXPECT_EQ(bounds.held_by(ip("192.0.2.7")), 1u);
}

// When every place is taken, a newcomer gets the place of the oldest idle connection of the peer
// holding the most, and only from a peer holding more than the newcomer's, known peers giving room
// only to each other; the connection that lost its place is closed through its closer, on its own
// executor.
TEST(ConnBoundsTest, MakingRoomForANewcomer) {
    using Ptr = std::shared_ptr<ConnHold>;
    boost::asio::io_context io;
    struct Held {
        std::string peer;
        Ptr hold;
        std::shared_ptr<int> closed = std::make_shared<int>(0);
    };
    // Four places, at most three per peer. `layout` names who holds them in the order taken, by
    // the last byte of 10.0.0.x, a star marking a busy one; `known` the peers that signed in,
    // each known for a device of its own or, after "=", the one named.
    struct Case {
        const char* what;
        const char* layout;
        const char* known;
        const char* newcomer;
        int taken; // the index in layout whose place goes, or -1 when the newcomer is refused
    };
    const std::vector<Case> cases = {
        {"the oldest of the peer holding most", "1 2 2 3", "", "9", 1},
        {"a busy connection keeps its place", "2* 2 1 3", "", "9", 1},
        {"equal counts: the oldest", "1 2 3 4", "", "9", 0},
        {"all busy", "1* 2* 3* 4*", "", "9", -1},
        {"never from a peer holding no more than the newcomer", "1 1 2 2", "", "1", -1},
        {"a peer renewing its own takes from one holding more", "1 2 2 2", "", "1", 1},
        {"a known peer's idle places are never taken for an unknown one", "2 2 2 1", "2", "9", 3},
        {"nor for a peer holding none", "2 2 3 3", "2 3", "9", -1},
        {"an unknown peer still takes only from one holding more", "5 5 5 1", "5", "1", -1},
        {"a known newcomer: the oldest of the unknown peer holding most", "1 2 2 3", "9", "9", 1},
        {"a known newcomer takes from a peer holding no more than it", "9 9 1 2", "9", "9", 2},
        {"nor a busy unknown one", "9 1* 2* 3*", "9", "9", -1},
        {"a known newcomer takes from an unknown peer first", "5 5 5 1", "5 9", "9", 3},
        {"then from the known peer holding most", "5 6 5 6", "5 6 9", "9", 0},
        {"provided it holds more than the newcomer", "9 9 5 6", "5 6 9", "9", -1},
        {"a known peer holding fewer takes from one holding more", "5 5 5 6", "5 6", "6", 0},
        {"the peers of one device count together", "9 5 6 7", "9 5=d 6=d 7=d 8=d", "8", 1},
    };
    const auto peer = [](std::string_view last) { return fmt::format("10.0.0.{}", last); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log::CaptureSink sink;
        // Each known peer with the device it is known for: its own, or the one after "=".
        std::map<std::string, std::string> known;
        std::istringstream known_list(c.known);
        for (std::string token; known_list >> token;) {
            const auto eq = token.find('=');
            known[peer(token.substr(0, eq))] = eq == token.npos ? token : token.substr(eq + 1);
        }
        const server::ConnBounds bounds(4, 3, [known](const IpAddr& p) {
            auto it = known.find(p.to_string());
            return it == known.end() ? std::nullopt : std::optional(it->second);
        });
        std::vector<Held> held;
        std::istringstream layout(c.layout);
        for (std::string token; layout >> token;) {
            const bool busy = token.back() == '*';
            if (busy) token.pop_back();
            auto h = bounds.take(ip(peer(token)));
            ASSERT_TRUE(h) << token;
            Held e{peer(token), std::make_shared<ConnHold>(std::move(*h))};
            ASSERT_TRUE(e.hold->set_closer(io.get_executor(), [n = e.closed] { ++*n; }));
            if (busy) {
                ASSERT_TRUE(e.hold->busy());
            }
            held.push_back(std::move(e));
        }
        const std::string newcomer_ip = peer(c.newcomer);
        auto newcomer = bounds.take(ip(newcomer_ip));
        io.restart();
        io.run();
        EXPECT_EQ(newcomer.has_value(), c.taken >= 0);
        if (newcomer.has_value() != (c.taken >= 0)) continue;
        EXPECT_EQ(bounds.held(), 4u);
        std::size_t already = 0;
        for (std::size_t i = 0; i < held.size(); ++i) {
            const bool lost = int(i) == c.taken;
            EXPECT_EQ(*held[i].closed, lost ? 1 : 0) << i;
            // The connection that lost its place learns it when it next has work in hand.
            EXPECT_EQ(held[i].hold->busy(), !lost) << i;
            already += held[i].peer == newcomer_ip;
        }
        if (c.taken < 0) {
            EXPECT_TRUE(sink.contains("connection limit reached"));
            continue;
        }
        EXPECT_EQ(bounds.held_by(ip(newcomer_ip)), 1u + unsigned(already));
        // Letting go of the lost place changes nothing more.
        held[std::size_t(c.taken)].hold->release();
        EXPECT_EQ(bounds.held(), 4u);
        auto rec = sink.find("closing an idle connection to make room", "quillmar_host::server");
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(*rec[0].field("peer"), held[std::size_t(c.taken)].peer);
        EXPECT_EQ(*rec[0].field("for"), newcomer_ip);
    }

    // Who is known is asked when room is needed: a peer that signed in after taking its places
    // keeps them, and one forgotten since (its device revoked) keeps none.
    struct Change {
        const char* what;
        bool known_before, known_after;
        int taken; // the index in "1 1 2 3" whose place goes to an unknown newcomer
    };
    const Change changes[] = {{"signed in after taking its places", false, true, 2},
                              {"forgotten after taking its places", true, false, 0}};
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        bool known = c.known_before;
        const server::ConnBounds later(4, 3, [&](const IpAddr& p) {
            return known && p == ip("10.0.0.1") ? std::optional<std::string>("d") : std::nullopt;
        });
        std::vector<ConnHold> held;
        for (const char* p : {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3"})
            held.push_back(*later.take(ip(p)));
        known = c.known_after;
        ASSERT_TRUE(later.take(ip("10.0.0.9")));
        for (std::size_t i = 0; i < held.size(); ++i)
            EXPECT_EQ(held[i].held(), int(i) != c.taken) << i;
    }

    // The table may change while the peers are asked about: a peer that took places meanwhile
    // counts as known, and the newcomer takes from the peers it asked about.
    std::function<void()> meanwhile;
    const server::ConnBounds racing(4, 3, [&](const IpAddr&) -> std::optional<std::string> {
        if (meanwhile) std::exchange(meanwhile, nullptr)();
        return std::nullopt;
    });
    std::vector<ConnHold> asked;
    for (const char* p : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"})
        asked.push_back(*racing.take(ip(p)));
    std::vector<ConnHold> arrived;
    meanwhile = [&] {
        asked[0].release();
        asked[1].release();
        arrived.push_back(*racing.take(ip("10.0.0.7")));
        arrived.push_back(*racing.take(ip("10.0.0.7")));
    };
    ASSERT_TRUE(racing.take(ip("10.0.0.9")));
    EXPECT_FALSE(asked[2].held());
    EXPECT_TRUE(asked[3].held());
    EXPECT_TRUE(arrived[0].held() && arrived[1].held());

    // A place taken before its connection set a closer: the connection hears it then.
    const server::ConnBounds bounds(1, 1);
    auto first = bounds.take(ip("10.0.0.1"));
    auto second = bounds.take(ip("10.0.0.2"));
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->set_closer(io.get_executor(), [] { FAIL() << "closed twice"; }));
    EXPECT_TRUE(second->set_closer(io.get_executor(), [] {}));
    io.restart();
    io.run();
}

// At the stop every idle connection is closed at once, and a busy one when it goes idle; none
// keeps its place.
TEST(ConnBoundsTest, TheStopEndsEveryWaitOnAClient) {
    boost::asio::io_context io;
    const server::ConnBounds bounds(8, 8);
    auto idle = bounds.take(ip("10.0.0.1"));
    auto busy = bounds.take(ip("10.0.0.2"));
    auto unset = bounds.take(ip("10.0.0.3")); // its connection has not set a closer yet
    ASSERT_TRUE(idle && busy && unset);
    int idle_closed = 0, busy_closed = 0;
    ASSERT_TRUE(idle->set_closer(io.get_executor(), [&] { ++idle_closed; }));
    ASSERT_TRUE(busy->set_closer(io.get_executor(), [&] { ++busy_closed; }));
    ASSERT_TRUE(busy->busy());

    bounds.stop();
    io.restart();
    io.run();
    EXPECT_EQ(idle_closed, 1);
    EXPECT_FALSE(idle->held());
    EXPECT_FALSE(unset->set_closer(io.get_executor(), [] { FAIL() << "closed after the stop"; }));
    EXPECT_EQ(bounds.held(), 1u);

    // The busy one finishes its work and is told to end instead of waiting on its client.
    EXPECT_TRUE(busy->held());
    EXPECT_FALSE(busy->idle());
    EXPECT_FALSE(busy->held());
    io.restart();
    io.run();
    EXPECT_EQ(busy_closed, 0); // it ends itself
    EXPECT_EQ(bounds.held(), 0u);
}

class RefusalLogTest : public ::testing::Test {
protected:
    Instant t0 = Instant{} + std::chrono::hours(1000);
    RefusalLog log;
    log::CaptureSink sink;

    std::vector<log::Record> infos() const { return sink.find(REFUSED_INFO); }
    std::vector<log::Record> debugs() const { return sink.find(REFUSED_DEBUG); }
    static IpAddr nth(unsigned i) {
        return IpAddr::v4(10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i));
    }
};

TEST_F(RefusalLogTest, OneInfoPerAddressPerMinute) {
    const IpAddr a = ip("8.8.8.8");
    log.refused(a, false, t0);
    log.refused(a, false, t0 + 1s);
    log.refused(a, true, t0 + 59s + 999ms);
    log.refused(a, true, t0 + 60s);
    log.refused(a, true, t0 + 61s);

    auto info = infos();
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].level, log::Level::Info);
    EXPECT_EQ(info[0].target, "quillmar_host::server::refusals");
    EXPECT_EQ(*info[0].field("peer"), "8.8.8.8");
    EXPECT_EQ(*info[0].field("tailnet_only"), "false");
    EXPECT_EQ(*info[0].field("also_suppressed"), "0");
    EXPECT_EQ(*info[1].field("tailnet_only"), "true");
    auto debug = debugs();
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[0].level, log::Level::Debug);
    EXPECT_EQ(*debug[0].field("peer"), "8.8.8.8");
}

TEST_F(RefusalLogTest, AnInstantBeforeTheEntryIsNotDue) {
    const IpAddr a = ip("8.8.4.4");
    EXPECT_TRUE(log.should_log(a, t0));
    EXPECT_FALSE(log.should_log(a, t0 - 120s));
    EXPECT_TRUE(log.should_log(a, t0 + 60s));
}

TEST_F(RefusalLogTest, AFullTableCountsWhatItCannotTrack) {
    for (unsigned i = 0; i < 1024; ++i)
        log.refused(nth(i), false, t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(log.tracked(), 1024u);
    sink.clear();

    log.refused(ip("1.1.1.1"), false, t0 + 30s);
    log.refused(ip("1.0.0.1"), false, t0 + 30s);
    EXPECT_TRUE(infos().empty());
    EXPECT_EQ(debugs().size(), 2u);
    EXPECT_EQ(log.suppressed(), 2u);
    EXPECT_EQ(log.tracked(), 1024u);

    // The next INFO, from whichever address, reports the count and resets it.
    log.refused(nth(5), false, t0 + 61s);
    auto info = infos();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(*info[0].field("peer"), nth(5).to_string());
    EXPECT_EQ(*info[0].field("also_suppressed"), "2");
    EXPECT_EQ(log.suppressed(), 0u);
}

TEST_F(RefusalLogTest, ANewAddressPurgesEntriesAMinuteOld) {
    for (unsigned i = 0; i < 1024; ++i)
        log.refused(nth(i), false, i < 100 ? t0 : t0 + 30s);
    sink.clear();

    log.refused(ip("1.1.1.1"), false, t0 + 60s);
    ASSERT_EQ(infos().size(), 1u);
    EXPECT_EQ(*infos()[0].field("also_suppressed"), "0");
    EXPECT_EQ(log.tracked(), 1024u - 100u + 1u);
    EXPECT_EQ(log.suppressed(), 0u);
}

TEST(Bind, AddressInUseAndTheErrorTexts) {
    boost::asio::io_context io;
    auto first = server::bind(io.get_executor(), ip("127.0.0.1"), 0);
    ASSERT_TRUE(first) << first.error().message();
    const auto port = first->local_endpoint().port();
    auto second = server::bind(io.get_executor(), ip("127.0.0.1"), port);
    ASSERT_FALSE(second);
    const HostError e = server::bind_error(second.error(), port);
    EXPECT_EQ(e.kind(), HostError::Kind::Message);
    EXPECT_EQ(e.to_string(), fmt::format("port {} is already in use (is another quillmar-host "
                                         "running?)",
                                         port));

    const HostError other = server::bind_error(std::error_code(EACCES, std::system_category()), 80);
    EXPECT_EQ(other.kind(), HostError::Kind::Io);
    EXPECT_EQ(other.to_string(), "io: Permission denied (os error 13)");

    // A listener on "::" also takes IPv4; one on a specific address keeps the default.
    auto dual = server::bind(io.get_executor(), ip("::"), 0);
    ASSERT_TRUE(dual);
    boost::asio::ip::v6_only v6only;
    dual->get_option(v6only);
    EXPECT_FALSE(v6only.value());
    EXPECT_EQ(::fcntl(dual->native_handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    auto specific = server::bind(io.get_executor(), ip("::1"), 0);
    ASSERT_TRUE(specific);
    specific->get_option(v6only);
    // The system's own choice, as a socket bound there without the option gets it.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loop{};
    loop.sin6_family = AF_INET6;
    loop.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&loop), sizeof loop), 0);
    int system_default = -1;
    socklen_t len = sizeof system_default;
    ::getsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &system_default, &len);
    ::close(probe);
    EXPECT_EQ(v6only.value(), system_default != 0);
}

TEST(TlsConfig, RefusesABadOrMismatchedKey) {
    auto good = identity::generate_tls();
    ASSERT_TRUE(good);
    EXPECT_TRUE(server::tls::server_config(*good));

    identity::TlsMaterial garbage{good->cert_der,
                                  quillmar_proto::SecretBuffer::copy_of(
                                      std::span<const std::uint8_t>(good->cert_der.data(), 16))};
    auto bad = server::tls::server_config(garbage);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), HostError::Kind::Tls);
    EXPECT_FALSE(bad.error().detail().empty());

    auto other = identity::generate_tls();
    ASSERT_TRUE(other);
    identity::TlsMaterial mismatched{good->cert_der,
                                     quillmar_proto::SecretBuffer::copy_of(other->key_der.span())};
    auto wrong = server::tls::server_config(mismatched);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), HostError::Kind::Tls);

    identity::TlsMaterial no_cert{{1, 2, 3},
                                  quillmar_proto::SecretBuffer::copy_of(good->key_der.span())};
    EXPECT_FALSE(server::tls::server_config(no_cert));
}

TEST(Routes, PathsAndHeaders) {
    using server::http::Route;
    using server::http::route_of;
    EXPECT_EQ(route_of("/health"), Route::Health);
    EXPECT_EQ(route_of("/health?x=1"), Route::Health);
    EXPECT_EQ(route_of("/v1/info"), Route::Info);
    EXPECT_EQ(route_of("/v1/ws"), Route::WsUpgrade);
    for (const char* p : {"/", "", "/v1/infox", "/v1/info/", "/health/", "/HEALTH", "/v1/ws2"})
        EXPECT_EQ(route_of(p), Route::NotFound) << p;

    server::http::Response r{200, {{"cache-control", "max-age=5"}, {"X-A", "1"}}, "x"};
    auto n = server::http::no_store(std::move(r));
    ASSERT_EQ(n.headers.size(), 2u);
    EXPECT_EQ(*n.header("Cache-Control"), "no-store");
    EXPECT_EQ(*n.header("x-a"), "1");
    EXPECT_EQ(server::http::not_found().status, 404u);
    EXPECT_TRUE(server::http::not_found().headers.empty());
}

TEST(InfoBody, MembersInOrderAndMacsOnlyWhenThere) {
    quillmar_proto::messages::ws::InfoResponse r;
    r.host_id = "abcdefghijklmnop";
    r.name = "Jane's \"Mac\"";
    r.agent = "0.1.0";
    r.port = 47610;
    std::string out;
    quillmar_proto::json::Writer(out).value(r);
    EXPECT_EQ(out, R"({"v":1,"hostId":"abcdefghijklmnop","name":"Jane's \"Mac\"","os":"macos",)"
                   R"("agent":"0.1.0","port":47610,"pairable":false,"caps":["h264","input",)"
                   R"("clipboard","power","unlock","apps","appSwitch"]})");
    r.macs = {"aa:bb:cc:dd:ee:ff", "00:11:22:33:44:55"};
    r.pairable = true;
    out.clear();
    quillmar_proto::json::Writer(out).value(r);
    EXPECT_NE(out.find(R"("pairable":true,)"), std::string::npos);
    EXPECT_NE(out.find(R"("appSwitch"],"macs":["aa:bb:cc:dd:ee:ff","00:11:22:33:44:55"]})"),
              std::string::npos);
}

} // namespace
} // namespace quillmar_host::front_test
