// The host's one network entry point for clients: the TCP listener, the accept loop that admits
// or refuses each peer within the connection limits, and the task that serves each admitted
// connection (TLS, then HTTP/1.1 through the router of server::http).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/ip.h"
#include "base/result.h"
#include "base/sync/semaphore.h"
#include "host/error.h"

namespace quillmar_host::state {
class AppState;
}

namespace quillmar_host::server {

namespace asio = boost::asio;
using quillmar_base::IpAddr;

namespace tls {
class ServerConfig;
}
namespace http {
class Router;
}

// Connections in their TLS and HTTP phase, in all and per peer address. A connection upgraded to
// a WebSocket no longer counts.
inline constexpr std::size_t MAX_CONNECTIONS = 64;
inline constexpr unsigned MAX_PER_PEER = 8;
// WebSocket links that have not signed in yet, in all and per peer address: bounds of their own,
// so that links which never sign in cannot use up the process's descriptors.
inline constexpr std::size_t MAX_UNSIGNED_LINKS = 64;
inline constexpr unsigned MAX_UNSIGNED_PER_PEER = 8;
// From the accept to the end of the TLS handshake, and for each request head to arrive.
inline constexpr std::chrono::seconds TLS_HANDSHAKE_TIMEOUT{10};
inline constexpr std::chrono::seconds HEADER_READ_TIMEOUT{10};
// Writing one response; a client that does not read it within this time is disconnected.
inline constexpr std::chrono::seconds RESPONSE_WRITE_LIMIT{10};
// A lasting accept failure (no descriptors left) must not spin the loop.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};
// The read buffer of one connection; a request head that does not fit is refused.
inline constexpr std::size_t MAX_HTTP_BUFFER = 65536;

// One TCP connection's addresses in canonical form (IPv4-mapped IPv6 as plain IPv4), handed to
// every request of the connection.
struct ConnInfo {
    IpAddr peer;
    IpAddr local;
    // The interface of an IPv6 link-local local address (0 otherwise), so that a socket bound
    // later to `local` reaches the same link.
    std::uint32_t local_scope_id = 0;

    friend bool operator==(const ConnInfo&, const ConnInfo&) = default;
};

using Listener = asio::ip::tcp::acceptor;

// A listening, non-blocking TCP socket on `addr`:`port`, registered with `ex`. `::` also takes
// IPv4 clients (as IPv4-mapped addresses); any other address keeps the system's IPV6_V6ONLY.
quillmar_base::Result<Listener, std::error_code> bind(const asio::any_io_executor& ex,
                                                      const IpAddr& addr, std::uint16_t port);
// "port {port} is already in use (is another quillmar-host running?)" for an address in use; the
// io kind for anything else.
HostError bind_error(const std::error_code& e, std::uint16_t port);

// Whether a peer may connect at all: loopback and tailnet always, LAN only while tailnet-only is
// off, anything else never.
bool admit(bool tailnet_only, const IpAddr& peer);

// Live connections per peer address; an address has an entry only while it holds a slot.
struct PeerTable {
    std::mutex mu;
    std::map<IpAddr, unsigned> counts;
    unsigned per_peer = MAX_PER_PEER;
};

// One unit of a peer's count in the table, given back when dropped.
class IpSlot {
public:
    // A slot, or nullopt when the address already holds the table's `per_peer`.
    static std::optional<IpSlot> take(const std::shared_ptr<PeerTable>& table, const IpAddr& peer);

    IpSlot(IpSlot&& o) noexcept : table_(std::move(o.table_)), peer_(o.peer_) {}
    IpSlot& operator=(IpSlot&& o) noexcept;
    IpSlot(const IpSlot&) = delete;
    IpSlot& operator=(const IpSlot&) = delete;
    ~IpSlot() { release(); }

    const IpAddr& peer() const { return peer_; }

private:
    IpSlot(std::shared_ptr<PeerTable> table, IpAddr peer) : table_(std::move(table)), peer_(peer) {}
    void release();

    std::shared_ptr<PeerTable> table_;
    IpAddr peer_;
};

// What a connection holds in its TLS and HTTP phase: a permit of the connection limiter and its
// peer's slot. Given back (the slot first) when the connection ends or is upgraded.
class ConnHold {
public:
    ConnHold(quillmar_base::sync::Semaphore::Permit permit, IpSlot slot)
        : permit_(std::move(permit)), slot_(std::move(slot)) {}
    ConnHold(ConnHold&&) noexcept = default;
    ConnHold& operator=(ConnHold&&) noexcept = delete;
    ~ConnHold() { release(); }

    void release() {
        slot_.reset();
        permit_.reset();
    }

private:
    std::optional<quillmar_base::sync::Semaphore::Permit> permit_;
    std::optional<IpSlot> slot_;
};

// The bounds of one kind of connection: a limiter of `total` permits and a per-address table of
// `per_peer` slots.
class ConnBounds {
public:
    ConnBounds(std::size_t total, unsigned per_peer);

    // A hold for one more connection from `peer`, or nullopt when either bound is reached; the
    // refusal is logged (WARN "connection limit reached", or "per-peer connection limit reached"
    // with the peer).
    std::optional<ConnHold> take(const IpAddr& peer) const;

private:
    std::shared_ptr<quillmar_base::sync::Semaphore> limiter_;
    std::shared_ptr<PeerTable> table_;
};

// Runs the accept loop on `listener` until the state's shutdown watch changes (or its sender
// goes). `tls` is built before anything is bound, so a bad certificate or key stops the start.
// The listener is closed on return; connections already accepted run to their own end.
asio::awaitable<void> serve(Listener listener, std::shared_ptr<state::AppState> state,
                            std::shared_ptr<const tls::ServerConfig> tls);
// The same with a router of the caller's (tests give it their own Wake-on-LAN list).
asio::awaitable<void> serve(Listener listener, std::shared_ptr<state::AppState> state,
                            std::shared_ptr<const tls::ServerConfig> tls,
                            std::shared_ptr<const http::Router> router);

// Serves one admitted connection to its end: TLS within TLS_HANDSHAKE_TIMEOUT, then HTTP/1.1
// with keep-alive until the client leaves, an error, or an upgrade. No route takes a body: a body
// that came with its head is skipped, and a request whose body has not all come yet is answered
// at once and the connection closed, never waited on. At the upgrade the link takes a hold of
// `unsigned_links`, `hold` is given back, and the upgraded connection goes on to its own end in
// the same task.
asio::awaitable<void> handle_tcp(asio::ip::tcp::socket socket, ConnInfo info,
                                 std::shared_ptr<const tls::ServerConfig> tls,
                                 std::shared_ptr<const http::Router> router, ConnHold hold,
                                 ConnBounds unsigned_links);

} // namespace quillmar_host::server
