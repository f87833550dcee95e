/*
 * Tests net::Net: binding on a loopback address, handing what arrives to an mpsc channel and a
 * Notify, refusing empty, oversize and filtered datagrams, sending only from a bound local
 * address, and dropping once the queue is full. Peer is a plain UDP socket the test sends from and
 * reads with. Fixture binds a Net on a two-thread runtime, and next() takes one datagram off the
 * channel under rtc_test::within, so a missing datagram fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sync/runtime.h"
#include "rtc/net.h"
#include "within.h"

using namespace quillmar_rtc;
using quillmar_base::IpAddr;
using quillmar_base::SocketAddr;
namespace qsync = quillmar_base::sync;

namespace {
// A plain UDP socket of the test, bound on loopback.
struct Peer {
    int fd;
    SocketAddr addr;
    // Binding port 0 lets the system pick the port; getsockname then reads it back, so addr is the
    // exact source that Datagram::source is compared with.
    explicit Peer(IpAddr ip = IpAddr::v4(127, 0, 0, 1)) {
        fd = ::socket(ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
        sockaddr_storage ss{};
        unsigned len = SocketAddr{ip, 0, 0}.to_sockaddr(ss);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
        socklen_t sl = sizeof ss;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
        addr = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    }
    ~Peer() { ::close(fd); }
    void send(const SocketAddr& to, std::size_t n, std::uint8_t fill = 1) const {
        std::vector<std::uint8_t> b(n, fill);
        sockaddr_storage ss{};
        unsigned len = to.to_sockaddr(ss);
        // An ASSERT in a void member only returns from send, so a short or failed sendto stops
        // nothing but this send.
        ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
                  static_cast<ssize_t>(n));
    }
    std::vector<std::uint8_t> recv() const {
        std::vector<std::uint8_t> b(4096);
        ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        // A failed recv gives an empty vector rather than resizing to a negative length.
        b.resize(n < 0 ? 0 : n);
        return b;
    }
};

struct Fixture {
    qsync::Runtime rt{2};
    // The Fixture hands this Notify to the DatagramSink; BindsWithASystemPort... waits on it after
    // the datagram is queued.
    quillmar_base::sync::notify::Notify wake;
    qsync::mpsc::Receiver<net::Datagram> rx;
    std::unique_ptr<net::Net> net;

    explicit Fixture(std::optional<quillmar_proto::netfilter::AddressFilter> filter = std::nullopt,
                     IpAddr ip = IpAddr::v4(127, 0, 0, 1)) {
        // FullQueueDropsThe1025th shows that this capacity holds 1024 datagrams.
        auto [tx, r] = qsync::mpsc::channel<net::Datagram>(net::DATAGRAM_QUEUE);
        rx = std::move(r);
        auto n = net::Net::bind(rt.executor(), {ip}, net::DatagramSink{std::move(tx), wake},
                                std::move(filter));
        EXPECT_TRUE(n);
        if (n) net = std::move(*n);
    }
    SocketAddr local() const { return net->local_addrs().at(0); }
    net::Datagram next() {
        // Returns an empty Datagram when within gives nothing or the channel yields nothing, so
        // the caller's checks on bytes or source fail.
        auto r = rtc_test::within(rt, rx.recv());
        if (!r || !*r) return {};
        return std::move(**r);
    }
};
} // namespace

TEST(Net, BindsWithASystemPortAndDeliversWhatArrived) {
    Fixture f;
    EXPECT_NE(f.local().port, 0);
    Peer p;
    p.send(f.local(), 60, 7);
    auto d = f.next();
    EXPECT_EQ(d.bytes, std::vector<std::uint8_t>(60, 7));
    EXPECT_EQ(d.source, p.addr);
    EXPECT_EQ(d.local, f.local());
    // The wake-up follows the queued datagram: wait for it rather than look once.
    EXPECT_TRUE(rtc_test::within(f.rt, f.wake.notified()));
}

TEST(Net, OversizeAndEmptyDatagramsAreRefused) {
    Fixture f;
    Peer p;
    p.send(f.local(), 0);
    // A 2049-byte datagram is refused while a 2048-byte one is delivered whole, so the limit is
    // 2048 bytes.
    p.send(f.local(), 2049); // longer than the receive buffer: refused, not passed on cut
    p.send(f.local(), 2048);
    auto d = f.next();
    EXPECT_EQ(d.bytes.size(), 2048u);
    // The count covers the empty datagram and the 2049-byte one.
    EXPECT_EQ(f.net->refused(), 2u);
}

TEST(Net, FilterRefusesSources) {
    Fixture f(quillmar_proto::netfilter::AddressFilter(
        [](const IpAddr& a) { return a != IpAddr::v4(127, 0, 0, 2); }));
    Peer refused(IpAddr::v4(127, 0, 0, 2));
    Peer allowed;
    refused.send(f.local(), 10);
    allowed.send(f.local(), 11);
    auto d = f.next();
    EXPECT_EQ(d.source, allowed.addr);
    // A datagram refused by the filter adds to the same counter as the size refusals.
    EXPECT_EQ(f.net->refused(), 1u);
}

TEST(Net, SendsFromTheBoundSocketOnly) {
    quillmar_base::log::CaptureSink logs;
    Fixture f;
    Peer p;
    std::vector<std::uint8_t> bytes{1, 2, 3};
    f.net->send(f.local(), p.addr, bytes);
    EXPECT_EQ(p.recv(), bytes);
    auto wrong_port = f.local();
    // Flipping the port's low bit gives a local address with no socket behind it. send then only
    // logs a warning that carries that address in its "source" field.
    wrong_port.port ^= 1;
    f.net->send(wrong_port, p.addr, bytes);
    auto warns = logs.find("no socket for transmit source", "quillmar_rtc::net");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(*warns[0].field("source"), wrong_port.to_string());
}

TEST(Net, FullQueueDropsThe1025th) {
    quillmar_base::log::CaptureSink logs;
    Fixture f;
    Peer p;
    // One at a time, so that the kernel's own receive buffer never overflows.
    auto until = [](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return done();
    };
    // Each send waits until the channel has grown by one, so the kernel never drops anything and
    // the only loss is the channel's.
    for (std::size_t i = 0; i < 1024; ++i) {
        p.send(f.local(), 4, static_cast<std::uint8_t>(i));
        ASSERT_TRUE(until([&] { return f.rx.size() == i + 1; }));
    }
    // The fill bytes wrap at 256, so 0xff is not unique; it is the channel size and the order
    // checked below that show this 1025th datagram was dropped.
    p.send(f.local(), 4, 0xff);
    ASSERT_TRUE(until(
        [&] { return logs.contains("session behind, datagram dropped", "quillmar_rtc::net"); }));
    EXPECT_EQ(f.rx.size(), 1024u);
    for (int i = 0; i < 1024; ++i)
        EXPECT_EQ(f.next().bytes[0], static_cast<std::uint8_t>(i));
    // Nothing follows the 1024 in order, so the dropped datagram was never queued.
    EXPECT_FALSE(f.rx.try_recv());
}

TEST(Net, Ipv6LoopbackAndBindFailure) {
    Fixture f(std::nullopt, *IpAddr::parse("::1"));
    Peer p(*IpAddr::parse("::1"));
    p.send(f.local(), 5);
    EXPECT_EQ(f.next().source, p.addr);

    qsync::Runtime rt(1);
    auto [tx, rx] = qsync::mpsc::channel<net::Datagram>(4);
    // 192.0.2.1 (documentation range) is on no interface here.
    auto n = net::Net::bind(rt.executor(), {IpAddr::v4(192, 0, 2, 1)},
                            net::DatagramSink{std::move(tx), {}}, std::nullopt);
    // Binding an address that is on no interface fails with Kind::Socket rather than giving a Net.
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), error::RtcError::Kind::Socket);
}
