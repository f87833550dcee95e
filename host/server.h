// The host's one network entry point for clients: the TCP listener, the accept loop that admits
// or refuses each peer within the connection limits, and the task that serves each admitted
// connection (TLS, then HTTP/1.1 through the router of server::http).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/ip.h"
#include "base/result.h"
#include "base/sync/task_set.h"
#include "host/error.h"
#include "proto/ratelimit.h"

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

// Connections in their TLS and HTTP phase, in all and per peer (see PeerKey). A connection
// upgraded to a WebSocket no longer counts.
inline constexpr std::size_t MAX_CONNECTIONS = 64;
inline constexpr unsigned MAX_PER_PEER = 8;
// WebSocket links that have not signed in yet, in all and per peer: bounds of their own, so that
// links which never sign in cannot use up the process's descriptors. A link keeps its place until
// its socket is closed, its close included.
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

// The key the per-peer bounds count by, the failure limiter's: an IPv4 address, an IPv6
// link-local address whole, or the /64 network of any other IPv6 address, since a device can take
// any number of addresses in its /64.
using PeerKey = quillmar_proto::ratelimit::PeerKey;

// The device a peer is known for (state::AppState::known_peers: a device still paired that signed
// in from it within the day, the latest), or nothing for an unknown peer; asked outside every lock
// of the bounds.
using KnownPeer = std::function<std::optional<std::string>(const IpAddr&)>;

namespace detail {
struct Place;
struct PlaceTable;
} // namespace detail

// One connection's place among those of one kind (ConnBounds): a unit of the total and of its
// peer's count, given back when released or dropped. Making room for a newcomer may take the
// place away from a connection that is idle: that connection's socket is closed then, through
// the closer it set, on its own executor.
class ConnHold {
public:
    ConnHold(ConnHold&&) noexcept = default;
    ConnHold& operator=(ConnHold&&) noexcept = delete;
    ConnHold(const ConnHold&) = delete;
    ConnHold& operator=(const ConnHold&) = delete;
    ~ConnHold() { release(); }

    // Gives the place back now.
    void release();
    // The connection has work in hand (a request, a sign-in, a person's decision) and is not to
    // be closed to make room. False when its place has already been taken for a newcomer: the
    // connection is to end.
    bool busy();
    // The connection waits on its client again (the next request, the next message, its close)
    // and may be closed to make room. Every place starts idle. False when the place has been
    // taken, or the host is stopping (ConnBounds::stop): the connection is to end now.
    bool idle();
    // False once the place has been taken (to make room, or at the stop): the connection was
    // closed on purpose, and its end is no error.
    bool held() const;
    // How to close this connection when its place is taken: `close` runs on `ex`, which must be
    // the executor every use of the socket runs on. False when the place has already been taken
    // (nothing is kept; the connection is to end).
    bool set_closer(asio::any_io_executor ex, std::function<void()> close);
    // Before what the closer refers to goes away.
    void clear_closer();

private:
    friend class ConnBounds;
    explicit ConnHold(std::shared_ptr<detail::Place> place) : place_(std::move(place)) {}
    std::shared_ptr<detail::Place> place_;
};

// The bounds of one kind of connection: at most `total` places, and at most `per_peer` for one
// peer key. When every place is taken, room is made from idle connections only (waiting for
// their next request or message, a TLS handshake in progress, a link before its "auth"), and
// from a known peer (where a device that is still paired signed in within the last day) only for
// another known one. Who is known is asked then, not when the places were taken. An unknown
// peer's places count by the peer; a known peer's count with those of every peer known for the
// same device, since one device can sign in from any number of addresses:
// - a newcomer from an unknown peer gets the place of the oldest idle connection of the unknown
//   peer holding the most places, provided that peer holds more than the newcomer's;
// - a newcomer from a known peer gets the place of the oldest idle connection of the unknown peer
//   holding the most places, or when no unknown peer holds an idle one, of the known device
//   holding the most, provided it holds more than the newcomer's peer.
// So a few addresses cannot keep everyone else out, unknown peers renewing their connections as
// they are closed only take places from each other, a phone that signed in before is never pushed
// out by them however slow its link, and the addresses of another device make room for such a
// phone from their own places first. A phone never seen gets no place from a known peer. Copies
// share one table.
class ConnBounds {
public:
    // Without `known`, no peer is known.
    ConnBounds(std::size_t total, unsigned per_peer, KnownPeer known = {});

    // A place for one more connection from `peer`, or nullopt when the peer already holds
    // `per_peer` or no place can be made; the refusal is logged (WARN "per-peer connection limit
    // reached" with the peer, or "connection limit reached").
    std::optional<ConnHold> take(const IpAddr& peer) const;
    // The host stops: every idle connection is closed now (through its closer), and each busy one
    // is told when it next goes idle (ConnHold::idle), so none waits on its client any more.
    void stop() const;

    // Places held in all, and by the peer key of `peer`.
    std::size_t held() const;
    unsigned held_by(const IpAddr& peer) const;

private:
    std::shared_ptr<detail::PlaceTable> table_;
    KnownPeer known_;
};

// Runs the accept loop on `listener` until the state's shutdown watch changes (or its sender
// goes). `tls` is built before anything is bound, so a bad certificate or key stops the start.
// The listener is closed on return, and so is every connection in its TLS or HTTP phase that
// waits on its client (ConnBounds::stop); the others, and the links, which end themselves at the
// stop, run to their own end, each a task of `tasks` (a set of the call's own when none is
// given), where the host's end waits for them. The places favour the peers of
// `state->known_peers`.
asio::awaitable<void> serve(Listener listener, std::shared_ptr<state::AppState> state,
                            std::shared_ptr<const tls::ServerConfig> tls,
                            std::shared_ptr<quillmar_base::sync::TaskSet> tasks = {});
// The same with a router of the caller's (tests give it their own Wake-on-LAN list).
asio::awaitable<void> serve(Listener listener, std::shared_ptr<state::AppState> state,
                            std::shared_ptr<const tls::ServerConfig> tls,
                            std::shared_ptr<const http::Router> router,
                            std::shared_ptr<quillmar_base::sync::TaskSet> tasks = {});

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
