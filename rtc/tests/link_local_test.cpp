// Sessions on IPv6 link-local addresses, which exist only with the scope (interface) they belong
// to. The addresses live in a network namespace that the test makes (unshare -rn): a veth pair
// "qa"/"qb" with fe80::a on qa and fe80::b on qb; the test program runs these tests again in
// there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <net/if.h>
#include <netinet/in.h>

#include "base/sync/runtime.h"
#include "platform/testing/netns.h"
#include "rtc/host.h"
#include "rtc/net.h"
#include "rtc/tests/udp_peer.h"
#include "within.h"

using namespace quillmar_rtc;
using quillmar_base::IpAddr;
using quillmar_base::SocketAddr;
namespace qsync = quillmar_base::sync;
namespace ev = events::event;

namespace {

constexpr const char* INSIDE = "QUILLMAR_RTC_NETNS";

constexpr const char* SETUP = R"(ip link set lo up
ip link add qa type veth peer name qb
ip link set qa up
ip link set qb up
ip -6 addr add fe80::a/64 dev qa nodad
ip -6 addr add fe80::b/64 dev qb nodad)";

const IpAddr HOST_IP = *IpAddr::parse("fe80::a");
const IpAddr PEER_IP = *IpAddr::parse("fe80::b");

bool inside() {
    return std::getenv(INSIDE) != nullptr;
}

template <class Done> bool until(Done done, quillmar_rtc::testing::UdpPeer& peer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        peer.wait_and_step();
    }
    return true;
}

} // namespace

TEST(LinkLocal, RunsInsideANamespace) {
    if (inside()) return;
    if (auto why = quillmar_platform::testing::netns_unavailable())
        GTEST_SKIP() << *why
                     << ", so no link-local address of a link of the test's own can be made";
    const auto run = quillmar_platform::testing::run_in_netns(SETUP, INSIDE, "LinkLocal.*");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("[  PASSED  ] 3 tests"), std::string::npos);
}

// A link-local client's stream binds with the scope of the link it came on, and the session
// connects and carries data both ways over it.
TEST(LinkLocal, SessionBindsWithTheScopeAndConnects) {
    if (!inside()) GTEST_SKIP() << "runs inside the namespace of LinkLocal.RunsInsideANamespace";
    const auto qa = ::if_nametoindex("qa");
    const auto qb = ::if_nametoindex("qb");
    ASSERT_NE(qa, 0u);
    qsync::Runtime rt(2);

    config::SessionConfig c;
    c.bind_addrs = {config::BindAddr{HOST_IP}};
    auto unscoped = host::HostSession::start(rt.executor(), c);
    ASSERT_FALSE(unscoped);
    EXPECT_EQ(unscoped.error().kind(), error::RtcError::Kind::Socket);

    c.bind_addrs = {config::BindAddr{HOST_IP, qa}};
    auto started = host::HostSession::start(rt.executor(), c);
    ASSERT_TRUE(started) << to_string(started.error());
    auto& [session, events] = *started;
    ASSERT_EQ(session.local_addrs().size(), 1u);
    EXPECT_EQ(session.local_addrs()[0].ip, HOST_IP);
    EXPECT_EQ(session.local_addrs()[0].scope_id, qa);

    quillmar_rtc::testing::UdpPeer peer;
    ASSERT_TRUE(peer.bind(PEER_IP, qb));
    auto offer = rtc_test::within(rt, session.offer());
    ASSERT_TRUE(offer && *offer);
    EXPECT_NE((*offer)->find(" fe80::a "), std::string::npos);
    const auto answer = peer.answer(**offer);
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(*rtc_test::within(rt, session.answer(answer)));

    bool connected = false;
    int open = 0;
    std::optional<ev::ChannelMessage> message;
    auto take = [&] {
        while (auto e = events.try_recv()) {
            if (std::holds_alternative<ev::Connected>(*e)) connected = true;
            if (std::holds_alternative<ev::ChannelOpen>(*e)) ++open;
            if (auto* m = std::get_if<ev::ChannelMessage>(&*e)) message = std::move(*m);
        }
    };
    ASSERT_TRUE(
        until([&] { return take(), connected && open == 3 && peer.channels_open(); }, peer));

    const std::vector<std::uint8_t> ptr(60, 0x5a);
    ASSERT_TRUE(peer.engine().channel_write(1, true, ptr));
    peer.flush();
    ASSERT_TRUE(until([&] { return take(), message.has_value(); }, peer));
    EXPECT_EQ(message->channel, channels::DataChannel::Ptr);
    EXPECT_EQ(message->data, ptr);

    ASSERT_TRUE(
        *rtc_test::within(rt, session.send_text(channels::DataChannel::Ctl, "over the link")));
    auto got_text = [&] {
        for (const auto& e : peer.events)
            if (auto* d = std::get_if<quillmar_webrtc::engine::event::ChannelData>(&e))
                if (d->id == 3 && std::string(d->data.begin(), d->data.end()) == "over the link")
                    return true;
        return false;
    };
    ASSERT_TRUE(until(got_text, peer));

    ASSERT_TRUE(rtc_test::within(rt, session.close()));
    for (;;) {
        auto e = rtc_test::within(rt, events.recv());
        ASSERT_TRUE(e);
        if (!*e) break;
        if (auto* d = std::get_if<ev::Disconnected>(&**e)) {
            EXPECT_EQ(d->reason, events::DisconnectReason::local_close());
        }
    }
}

// The kernel may hand a source address over with a flow label; the engine uses none, so a
// socket address read with one is the same address as without it, and finds its socket.
TEST(LinkLocal, AddressesCompareWithoutTheFlowLabel) {
    if (!inside()) GTEST_SKIP() << "runs inside the namespace of LinkLocal.RunsInsideANamespace";
    const auto qa = ::if_nametoindex("qa");
    qsync::Runtime rt(1);
    auto [tx, rx] = qsync::mpsc::channel<net::Datagram>(4);
    auto bound = net::Net::bind(rt.executor(), {config::BindAddr{HOST_IP, qa}},
                                net::DatagramSink{std::move(tx), {}}, std::nullopt);
    ASSERT_TRUE(bound);
    const SocketAddr local = (*bound)->local_addrs().at(0);

    sockaddr_in6 labelled{};
    labelled.sin6_family = AF_INET6;
    labelled.sin6_port = htons(local.port);
    labelled.sin6_flowinfo = htonl(0x000abcde);
    labelled.sin6_scope_id = qa;
    std::memcpy(&labelled.sin6_addr, HOST_IP.bytes().data(), 16);
    const auto read = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&labelled));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, local);

    quillmar_rtc::testing::UdpPeer peer;
    ASSERT_TRUE(peer.bind(PEER_IP, ::if_nametoindex("qb")));
    // Sent from the source as read with its label: the socket is found, the datagram arrives.
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    const SocketAddr to{PEER_IP, peer.addr().port, qa};
    (*bound)->send(*read, to, bytes);
    pollfd p{peer.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    std::uint8_t buf[16];
    EXPECT_EQ(::recv(peer.fd(), buf, sizeof buf, 0), 3);
}
