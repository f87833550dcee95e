/*
 * Binds one non-blocking UDP socket per bind address on a port the system picks, and starts a
 * receive task per socket that copies each accepted datagram into the session's queue and wakes
 * the driver. Net keeps the sockets in bind order with the local address read back after binding,
 * and it holds the reader handles, which its destructor aborts. Sending picks the bound socket
 * whose address equals the source the engine chose and writes without waiting. The datagrams a
 * reader turns away are counted in one atomic counter that Net and every reader share.
 */
#include "rtc/net.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace quillmar_rtc::net {

namespace asio = boost::asio;
using error::RtcError;
using quillmar_base::err;

namespace {
constexpr std::string_view TARGET = "quillmar_rtc::net";

// Reads errno as it is now, so call it right after the failing system call and before close or
// logging, which may change errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}
} // namespace

// The descriptor is created, set up and bound with raw calls and only then handed to asio. Until
// assign succeeds nothing else owns it, so each failure path after socket() closes it here.
Result<std::shared_ptr<Socket>, RtcError> bind_one(const asio::any_io_executor& ex,
                                                   const config::BindAddr& addr) {
    // The scope id travels with the address: a link-local address without it cannot be bound.
    const SocketAddr want{addr.ip, 0, addr.ip.is_v6() ? addr.scope_id : 0};
    // to_sockaddr fills `ss` for the address's family and returns the length that bind must be
    // given.
    sockaddr_storage ss{};
    const unsigned len = want.to_sockaddr(ss);
    const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(RtcError::socket(last_error()));
    // IPV6_V6ONLY keeps an IPv6 socket from also taking IPv4 traffic as mapped addresses, and it
    // has to be set before bind to have any effect.
    if (ss.ss_family == AF_INET6) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        // Taken before close, which could overwrite errno.
        const auto e = last_error();
        ::close(fd);
        return err(RtcError::socket(e));
    }
    auto sock = std::make_shared<Socket>(ex);
    boost::system::error_code ec;
    // The protocol passed must match the family the descriptor was made with.
    sock->assign(ss.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return err(RtcError::socket(std::error_code(ec.value(), std::system_category())));
    }
    return sock;
}

// If any address fails, the error is returned and the partly built Net is destroyed with it, so
// the readers already spawned for earlier addresses are aborted.
Result<std::unique_ptr<Net>, RtcError> Net::bind(const asio::any_io_executor& ex,
                                                 const std::vector<config::BindAddr>& addrs,
                                                 DatagramSink sink,
                                                 std::optional<AddressFilter> filter) {
    std::unique_ptr<Net> net(new Net());
    for (const auto& a : addrs) {
        auto sock = bind_one(ex, a);
        if (!sock) return err(std::move(sock).error());
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // bind asked for port 0, so only getsockname tells which port the system gave. That
        // address is what send later matches sources against.
        if (::getsockname((*sock)->native_handle(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            return err(RtcError::socket(last_error()));
        // Gives nothing for an address family it does not know.
        auto local = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
        if (!local)
            return err(
                RtcError::socket(std::make_error_code(std::errc::address_family_not_supported)));
        QLOG_DEBUG(TARGET, "rtc socket bound", {"local", *local});
        // Each reader gets its own copy of the sink and the filter, and the same refused counter
        // as Net. The socket pointer is copied into the task before it is moved into `sockets_`.
        net->readers_.push_back(
            quillmar_base::sync::spawn(ex, read_loop(*sock, *local, sink, filter, net->refused_)));
        net->sockets_.push_back(Bound{*local, std::move(*sock)});
    }
    return net;
}

Net::~Net() {
    for (auto& r : readers_)
        r.abort();
}

std::vector<SocketAddr> Net::local_addrs() const {
    std::vector<SocketAddr> out;
    for (const auto& b : sockets_)
        out.push_back(b.local);
    return out;
}

void Net::send(const SocketAddr& source, const SocketAddr& destination,
               std::span<const std::uint8_t> bytes) const {
    // SocketAddr keeps no IPv6 flow label: the engine never sets one, so addresses compare as
    // if it were 0.
    const Bound* from = nullptr;
    // A linear search for an exact match, port included. A source that is not one of the bound
    // addresses is logged and the datagram is dropped.
    for (const auto& b : sockets_) {
        if (b.local == source) {
            from = &b;
            break;
        }
    }
    if (!from) {
        QLOG_WARN(TARGET, "no socket for transmit source", {"source", source});
        return;
    }
    sockaddr_storage ss{};
    const unsigned len = destination.to_sockaddr(ss);
    // The raw descriptor: the receive task owns the asio object's waits, sending needs none.
    const ssize_t n =
        ::sendto(from->socket->native_handle(), bytes.data(), bytes.size(),
                 MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ss), len);
    // A UDP send queues the whole datagram or fails, so any count that is not negative means it
    // was sent.
    if (n >= 0) return;
    // No failure reaches the caller. A full send buffer is logged only at trace level and any
    // other error at debug level.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        QLOG_TRACE(TARGET, "udp send buffer full, datagram dropped");
        return;
    }
    QLOG_DEBUG(TARGET, "udp send failed", {"error", last_error().message()}, {"dest", destination});
}

namespace {
// Ends a receive task: the sender goes first, then the driver is woken to see the queue's end.
struct EndOfReader {
    DatagramSink& sink;
    // Runs on every way out of read_loop. The sender is replaced with an empty one before the
    // wake, so the driver that wakes can already see this reader's side closed.
    ~EndOfReader() {
        sink.tx = {};
        sink.wake.notify();
    }
};
} // namespace

asio::awaitable<void> read_loop(std::shared_ptr<Socket> socket, SocketAddr local, DatagramSink sink,
                                std::optional<AddressFilter> filter,
                                std::shared_ptr<std::atomic<std::uint64_t>> refused) {
    EndOfReader end{sink};
    // One buffer serves every read, and each datagram that is accepted is copied out at its own
    // length.
    std::vector<std::uint8_t> buf(RECV_BUFFER, 0);
    // `errors` counts failures in a row and goes back to zero after any successful read, so the
    // task ends only after MAX_RECV_ERRORS failures with no success between them.
    unsigned errors = 0;
    unsigned burst = 0;
    for (;;) {
        // A flood never keeps this task on its thread for long.
        if (++burst == 32) {
            burst = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        sockaddr_storage ss{};
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &ss;
        msg.msg_namelen = sizeof ss;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // MSG_TRUNC makes the kernel report a datagram's real length, so one longer than the
        // buffer is seen and refused instead of passed on cut.
        const ssize_t n = ::recvmsg(socket->native_handle(), &msg, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The socket is drained, so the next flood starts a fresh count of 32.
                burst = 0;
                co_await socket->async_wait(Socket::wait_read, asio::use_awaitable);
                continue;
            }
            const auto e = last_error();
            ++errors;
            QLOG_DEBUG(TARGET, "udp recv error", {"error", e.message()}, {"local", local});
            if (errors >= MAX_RECV_ERRORS) {
                QLOG_WARN(TARGET, "udp socket keeps failing; reader stopped", {"local", local});
                co_return;
            }
            continue;
        }
        errors = 0;
        const auto source = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
        // With MSG_TRUNC the return value is the datagram's full length. A 3000-byte datagram
        // returns 3000, which is more than the 2048-byte buffer, so it is marked cut.
        const bool cut = static_cast<std::size_t>(n) > buf.size() || (msg.msg_flags & MSG_TRUNC);
        // Empty, cut, unknown-family and filtered datagrams are only counted. Relaxed ordering is
        // enough for a tally that orders nothing else.
        if (n == 0 || cut || !source || (filter && !(*filter)(source->ip))) {
            refused->fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        Datagram d{std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), *source, local};
        // try_send never waits. When the queue is full the datagram is dropped and reading goes
        // on, and any other failure ends the task.
        auto sent = sink.tx.try_send(std::move(d));
        if (sent) {
            sink.wake.notify();
        } else if (sent.error() == quillmar_base::sync::mpsc::TrySendError::Full) {
            QLOG_TRACE(TARGET, "session behind, datagram dropped");
        } else {
            co_return;
        }
    }
}

} // namespace quillmar_rtc::net
