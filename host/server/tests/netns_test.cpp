// Admission by address class with real LAN, tailnet and other addresses. They exist only inside a
// network namespace that the test makes (unshare -rn): a veth pair "qa"/"qb" carries one address
// of each class on each end, and the test program runs the same test again in there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <net/if.h>

#include "base/log.h"
#include "host/server/tests/handshake_support.h"
#include "host/server/tests/support.h"
#include "platform/testing/temp_dir.h"

namespace quillmar_host::front_test {
namespace {

namespace log = quillmar_base::log;

constexpr const char* INSIDE = "QUILLMAR_FRONT_NETNS";
constexpr const char* REFUSED_INFO = "refused connection from peer outside the allowlist (further "
                                     "refusals from this address are not logged for 60 s)";

constexpr const char* SETUP = R"(set -e
ip link set lo up
ip link add qa type veth peer name qb
ip link set qa up
ip link set qb up
ip addr add 192.168.50.1/24 dev qa
ip addr add 192.168.50.2/24 dev qb
ip addr add 100.64.0.1/10 dev qa
ip addr add 100.64.0.2/10 dev qb
ip addr add 203.0.113.1/24 dev qa
ip addr add 203.0.113.2/24 dev qb
ip -6 addr add fd7a:115c:a1e0::1/48 dev qa nodad
ip -6 addr add fd7a:115c:a1e0::2/48 dev qb nodad
ip -6 addr add fd00::1/64 dev qa nodad
ip -6 addr add fd00::2/64 dev qb nodad
ip -6 addr add fe80::a/64 dev qa nodad
ip -6 addr add fe80::b/64 dev qb nodad
ip -6 addr add fe80::10/64 dev qb nodad
ip -6 addr add fe80::20/64 dev qb nodad
for i in 1 2 3 4 5 6 7 8 9; do ip -6 addr add fd7a:115c:a1e0:5::$i/64 dev qb nodad; done
ip -6 addr add fd7a:115c:a1e0:6::1/64 dev qb nodad
exec env QUILLMAR_FRONT_NETNS=1 "$1" --gtest_filter="$2"
)";

struct Peer {
    const char* name;
    const char* source;
    const char* dest;
    const char* via; // the interface of a link-local pair
    bool with_tailnet_only_off;
    bool with_tailnet_only_on;
    bool gets_macs;
};

constexpr Peer PEERS[] = {
    {"LAN", "192.168.50.2", "192.168.50.1", nullptr, true, false, true},
    {"tailnet", "100.64.0.2", "100.64.0.1", nullptr, true, true, false},
    {"other", "203.0.113.2", "203.0.113.1", nullptr, false, false, false},
    {"tailnet v6", "fd7a:115c:a1e0::2", "fd7a:115c:a1e0::1", nullptr, true, true, false},
    {"other v6", "fd00::2", "fd00::1", nullptr, false, false, false},
    {"LAN link-local", "fe80::b", "fe80::a", "qb", true, false, true},
};

// Why the namespace cannot be made here, or nullptr.
const char* no_namespace() {
    if (run("command -v ip").status != 0) return "ip (iproute2) is not installed";
    if (run("unshare -rn true").status != 0)
        return "this machine does not allow an unprivileged user and network namespace (unshare "
               "-rn failed), so the LAN, tailnet and other addresses of this test cannot be made";
    return nullptr;
}

// Makes the namespace and runs this test again inside it; its output.
std::string run_inside_a_namespace(const std::string& test) {
    quillmar_platform::testing::TempDir dir;
    const auto script = dir / "setup.sh";
    std::ofstream(script) << SETUP;
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    auto r = run("timeout 60 unshare -rn sh " + script.string() + " " + self.string() + " " + test);
    std::printf("--- inside the namespace (status %d)\n%s\n", r.status, r.out.c_str());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos);
    return r.out;
}

TEST(Netns, AdmissionByAddressClass) {
    if (!std::getenv(INSIDE)) {
        if (const char* why = no_namespace()) GTEST_SKIP() << why;
        const std::string out = run_inside_a_namespace("Netns.AdmissionByAddressClass");
        EXPECT_NE(out.find(REFUSED_INFO), std::string::npos);
        return;
    }
    Parking parking;
    Front f(parking.options([] { return std::vector<std::string>{"aa:bb:cc:dd:ee:ff"}; }));
    log::CaptureSink sink;

    std::size_t upgraded = 0;
    for (const bool tailnet_only : {false, true}) {
        ASSERT_TRUE(f.state().set_tailnet_only(tailnet_only));
        for (const Peer& p : PEERS) {
            SCOPED_TRACE(fmt::format("{} peer, tailnet-only {}", p.name, tailnet_only));
            const bool admitted = tailnet_only ? p.with_tailnet_only_on : p.with_tailnet_only_off;
            TlsClient::Options o;
            o.source = ip(p.source);
            o.dest = ip(p.dest);
            o.scope_id = p.via ? ::if_nametoindex(p.via) : 0;
            sink.clear();
            auto c = TlsClient::connect(f.port(), o);
            ASSERT_EQ(c.ok(), admitted);
            if (!admitted) {
                ASSERT_TRUE(eventually([&] {
                    return sink.contains(REFUSED_INFO) ||
                           sink.contains("refused peer outside allowlist");
                }));
                auto info = sink.find(REFUSED_INFO, "quillmar_host::server::refusals");
                if (!info.empty()) {
                    EXPECT_EQ(*info[0].field("peer"), p.source);
                    EXPECT_EQ(*info[0].field("tailnet_only"), tailnet_only ? "true" : "false");
                } else {
                    // Refused before within the minute: DEBUG only.
                    auto debug = sink.find("refused peer outside allowlist");
                    EXPECT_EQ(*debug[0].field("peer"), p.source);
                }
                continue;
            }
            auto body = c.get("/v1/info");
            ASSERT_TRUE(body);
            EXPECT_EQ(body->body.find(R"("macs":["aa:bb:cc:dd:ee:ff"])") != std::string::npos,
                      p.gets_macs);

            ASSERT_TRUE(c.send(upgrade_request()));
            ASSERT_EQ(c.read_response()->status, 101);
            ASSERT_TRUE(parking.wait_for(++upgraded));
            const auto conn = parking.seen().back();
            EXPECT_EQ(conn.peer, ip(p.source));
            EXPECT_EQ(conn.local, ip(p.dest));
            // A link-local client is known with the interface it came in on, so that a socket
            // bound later to the local address reaches the same link.
            EXPECT_EQ(conn.local_scope_id, p.via ? ::if_nametoindex("qa") : 0u);
        }
    }
    parking.release_all();
}

// Tailnet addresses of one /64 count as one peer: eight connections from eight of them fill its
// places, a ninth address of the same /64 is refused, another /64 is not.
TEST(Netns, AnIpv6PeerIsItsSixtyFourNetwork) {
    if (!std::getenv(INSIDE)) {
        if (const char* why = no_namespace()) GTEST_SKIP() << why;
        run_inside_a_namespace("Netns.AnIpv6PeerIsItsSixtyFourNetwork");
        return;
    }
    Front f;
    log::CaptureSink sink;
    const auto from = [](std::string source) {
        TlsClient::Options o;
        o.source = ip(source);
        o.dest = ip("fd7a:115c:a1e0::1");
        return o;
    };
    std::vector<TlsClient> held;
    for (int i = 1; i <= 8; ++i) {
        held.push_back(TlsClient::connect(f.port(), from(fmt::format("fd7a:115c:a1e0:5::{}", i))));
        ASSERT_TRUE(held.back().ok()) << i;
    }
    EXPECT_FALSE(TlsClient::connect(f.port(), from("fd7a:115c:a1e0:5::9")).ok());
    auto per_peer = sink.find("per-peer connection limit reached", "quillmar_host::server");
    ASSERT_EQ(per_peer.size(), 1u);
    EXPECT_EQ(*per_peer[0].field("peer"), "fd7a:115c:a1e0:5::9");
    auto other = TlsClient::connect(f.port(), from("fd7a:115c:a1e0:6::1"));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other.get("/health")->body, "ok");
    // One of the eight goes; another address of the /64 takes its place.
    held.pop_back();
    std::optional<TlsClient> again;
    ASSERT_TRUE(eventually([&] {
        auto c = TlsClient::connect(f.port(), from("fd7a:115c:a1e0:5::9"));
        if (c.ok()) again.emplace(std::move(c));
        return again.has_value();
    }));
    EXPECT_EQ(again->get("/health")->body, "ok");
}

// Two devices on one link, at fe80::10 and fe80::20: each is a peer of its own, for the places
// and for the failure limiter, though both are in fe80::/64.
TEST(Netns, TwoLinkLocalDevicesAreTwoPeers) {
    if (!std::getenv(INSIDE)) {
        if (const char* why = no_namespace()) GTEST_SKIP() << why;
        run_inside_a_namespace("Netns.TwoLinkLocalDevicesAreTwoPeers");
        return;
    }
    Host h;
    auto dev = add_device(h.state());
    const auto from = [](const char* source) {
        TlsClient::Options o;
        o.source = ip(source);
        o.dest = ip("fe80::a");
        o.scope_id = ::if_nametoindex("qb");
        return o;
    };
    std::vector<TlsClient> held;
    for (int i = 1; i <= 8; ++i) {
        held.push_back(TlsClient::connect(h.front.port(), from("fe80::10")));
        ASSERT_TRUE(held.back().ok()) << i;
    }
    EXPECT_FALSE(TlsClient::connect(h.front.port(), from("fe80::10")).ok());
    EXPECT_EQ((*try_auth(h, dev, T0, from("fe80::20")))["t"], "ok");

    // The first device's five failed sign-ins lock it alone.
    held.clear();
    ASSERT_TRUE(
        eventually([&] { return TlsClient::connect(h.front.port(), from("fe80::10")).ok(); }));
    auto stranger = quillmar_proto::crypto::Identity::generate();
    ASSERT_TRUE(stranger);
    const Paired fake{dev.id, std::move(*stranger)};
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(try_auth(h, fake, T0, from("fe80::10")), error_msg("unauthorized")) << i;
    EXPECT_EQ(try_auth(h, fake, T0, from("fe80::10")), error_msg("rate_limited"));
    EXPECT_TRUE(h.state().limiter.lock()->check(ip("fe80::10"), h.state().now()));
    EXPECT_EQ((*try_auth(h, dev, T0, from("fe80::20")))["t"], "ok");
    auto limited = audit_events(h.state(), "rate_limited");
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_EQ(limited[0]["peer"], "fe80::10");
}

} // namespace
} // namespace quillmar_host::front_test
