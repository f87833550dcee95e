#include "host/server.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/log.h"
#include "host/server/beast.h"
#include "host/server/http.h"
#include "host/server/refusals.h"
#include "host/server/tls.h"
#include "host/state.h"

namespace quillmar_host::server {

namespace {

namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using quillmar_base::err;
using quillmar_base::SocketAddr;

constexpr const char* TARGET = "quillmar_host::server";
constexpr int LISTEN_BACKLOG = 128;
// How long a finished connection waits for the client's side of the TLS close.
constexpr std::chrono::seconds CLOSE_NOTIFY_WAIT{1};

std::error_code last_os_error() {
    return {errno, std::system_category()};
}

std::optional<SocketAddr> socket_addr(const tcp::endpoint& ep) {
    return SocketAddr::from_sockaddr(ep.data());
}

// A normal end of the connection between two requests: the client closed it, with or without
// TLS's own close message.
bool clean_end(const error_code& ec, bool got_some) {
    if (ec == bhttp::error::end_of_stream) return true;
    return !got_some && ec == asio::ssl::error::stream_truncated;
}

bhttp::response<bhttp::string_body> to_beast(http::Response r, const http::Request& req) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), req.version()};
    for (auto& [k, v] : r.headers)
        res.set(k, v);
    const std::size_t length = r.body.size();
    if (req.method() != bhttp::verb::head) res.body() = std::move(r.body);
    res.keep_alive(req.keep_alive());
    res.content_length(length);
    return res;
}

// Takes the part of a request's body that came with its head; the rest is never waited for.
error_code skip_buffered_body(bhttp::request_parser<bhttp::string_body>& parser,
                              beast::flat_buffer& buffer) {
    while (!parser.is_done() && buffer.size() > 0) {
        error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == bhttp::error::need_more) return {};
        if (ec) return ec;
        if (used == 0) break;
    }
    return {};
}

asio::awaitable<void> close_tls(TlsStream& stream) {
    beast::get_lowest_layer(stream).expires_after(CLOSE_NOTIFY_WAIT);
    co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    beast::get_lowest_layer(stream).close();
}

} // namespace

quillmar_base::Result<Listener, std::error_code> bind(const asio::any_io_executor& ex,
                                                      const IpAddr& addr, std::uint16_t port) {
    sockaddr_storage ss{};
    const unsigned len = SocketAddr{addr, port, 0}.to_sockaddr(ss);
    const int family = addr.is_v4() ? AF_INET : AF_INET6;
    // Linux has no per-socket SIGPIPE switch: Asio writes with MSG_NOSIGNAL instead.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return err(last_os_error());
    auto fail = [fd](std::error_code e) {
        ::close(fd);
        return err(e);
    };
    if (addr.is_v6() && addr.is_unspecified()) {
        const int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
            return fail(last_os_error());
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail(last_os_error());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) return fail(last_os_error());
    if (::listen(fd, LISTEN_BACKLOG) != 0) return fail(last_os_error());

    Listener listener(ex);
    error_code ec;
    listener.assign(family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) return fail(ec);
    listener.non_blocking(true, ec);
    if (ec) return err(std::error_code(ec)); // the listener owns the socket now
    return listener;
}

HostError bind_error(const std::error_code& e, std::uint16_t port) {
    if (e == std::errc::address_in_use)
        return HostError::message(
            fmt::format("port {} is already in use (is another quillmar-host running?)", port));
    return HostError(e);
}

bool admit(bool tailnet_only, const IpAddr& peer) {
    return state::admitted(peer, tailnet_only);
}

namespace detail {

// Who is known among a newcomer and the peers holding places, as asked when every place was
// taken: the device each is known for, or nothing.
struct Standing {
    std::optional<std::string> newcomer;
    std::map<PeerKey, std::optional<std::string>> holders;

    // Whom a holder's places count with: itself when unknown, its device when known.
    using Group = std::variant<PeerKey, std::string>;
    struct Holder {
        bool known;
        Group group;
    };
    // A peer not asked about (one that took its first place since) counts as known, a group of
    // its own: a place is never taken on the strength of an answer nobody gave.
    Holder of(const PeerKey& key) const {
        auto it = holders.find(key);
        if (it == holders.end()) return {true, key};
        if (!it->second) return {false, key};
        return {true, *it->second};
    }
};

// The places of one kind of connection. Places are kept in the order they were taken, so the
// first idle one of a peer is that peer's oldest.
struct PlaceTable {
    std::mutex mu;
    std::size_t total;
    unsigned per_peer;
    std::map<PeerKey, unsigned> holders; // a key has an entry only while it holds a place
    std::vector<std::shared_ptr<Place>> live;
    // The host stops: a connection that goes idle from now on loses its place at once.
    bool stopping = false;

    PlaceTable(std::size_t t, unsigned p) : total(t), per_peer(p) {}

    unsigned count_of(const PeerKey& key) const {
        auto it = holders.find(key);
        return it == holders.end() ? 0 : it->second;
    }
    // Under `mu`.
    void remove(Place& place);
    // Under `mu`: the peers holding places, one address each, to be asked about.
    std::map<PeerKey, IpAddr> peers() const;
    // Under `mu`, every place being taken: the place a newcomer from `key` gets, or none.
    std::shared_ptr<Place> room_for(const PeerKey& key, const Standing& standing) const;
};

struct Place {
    std::shared_ptr<PlaceTable> table;
    PeerKey key;
    IpAddr peer;
    // Under the table's lock: whether the place may be taken for a newcomer, and whether the
    // connection still holds it.
    bool idle = true;
    bool held = true;
    // Under `mu`: how the connection is closed when its place is taken.
    std::mutex mu;
    asio::any_io_executor ex;
    std::function<void()> close;

    Place(std::shared_ptr<PlaceTable> t, PeerKey k, IpAddr p)
        : table(std::move(t)), key(k), peer(p) {}
};

void PlaceTable::remove(Place& place) {
    place.held = false;
    std::erase_if(live, [&](const auto& p) { return p.get() == &place; });
    auto it = holders.find(place.key);
    if (it == holders.end()) return;
    if (it->second <= 1)
        holders.erase(it);
    else
        --it->second;
}

std::map<PeerKey, IpAddr> PlaceTable::peers() const {
    std::map<PeerKey, IpAddr> out;
    for (const auto& p : live)
        out.emplace(p->key, p->peer);
    return out;
}

// An unknown newcomer takes only from an unknown peer holding more places than it does. A known
// one takes from the unknown peer holding the most, whatever it holds, and when no unknown peer
// has an idle place, from the known device holding the most over all its peers, provided that is
// more than the newcomer's peer holds: known peers make room among themselves by the rule the
// unknown ones follow, and a device whose addresses hold one place each, renewing them, takes
// its own places before a phone's.
std::shared_ptr<Place> PlaceTable::room_for(const PeerKey& key, const Standing& standing) const {
    std::map<Standing::Group, unsigned> held;
    for (const auto& p : live)
        ++held[standing.of(p->key).group];
    // The oldest idle place of the group holding the most among the known or the unknown ones
    // (the newcomer's own places aside), provided it holds more than `than`.
    const auto oldest_of_most = [&](bool known, unsigned than) {
        std::shared_ptr<Place> found;
        for (const auto& p : live) {
            if (!p->idle || p->key == key) continue;
            const Standing::Holder h = standing.of(p->key);
            if (h.known != known) continue;
            const unsigned n = held[h.group];
            if (n > than) {
                found = p;
                than = n;
            }
        }
        return found;
    };
    const unsigned mine = count_of(key);
    if (!standing.newcomer) return oldest_of_most(false, mine);
    if (auto p = oldest_of_most(false, 0)) return p;
    return oldest_of_most(true, mine);
}

// Closes the connection of a place taken from it, through its closer on its own executor. The
// closer is looked up again where it runs: the connection may have cleared it since, on that same
// executor, before what it refers to went away.
void close_taken(const std::shared_ptr<Place>& taken) {
    std::lock_guard lk(taken->mu);
    if (!taken->ex) return;
    asio::post(taken->ex, [taken] {
        std::function<void()> close;
        {
            std::lock_guard lk(taken->mu);
            close = taken->close;
        }
        if (close) close();
    });
}

} // namespace detail

void ConnHold::release() {
    if (!place_) return;
    {
        std::lock_guard lk(place_->table->mu);
        if (place_->held) place_->table->remove(*place_);
    }
    clear_closer();
    place_.reset();
}

bool ConnHold::busy() {
    if (!place_) return false;
    std::lock_guard lk(place_->table->mu);
    place_->idle = false;
    return place_->held;
}

bool ConnHold::idle() {
    if (!place_) return false;
    std::lock_guard lk(place_->table->mu);
    if (place_->held && place_->table->stopping) place_->table->remove(*place_);
    place_->idle = true;
    return place_->held;
}

bool ConnHold::held() const {
    if (!place_) return false;
    std::lock_guard lk(place_->table->mu);
    return place_->held;
}

bool ConnHold::set_closer(asio::any_io_executor ex, std::function<void()> close) {
    if (!place_) return false;
    {
        std::lock_guard lk(place_->mu);
        place_->ex = std::move(ex);
        place_->close = std::move(close);
    }
    bool held;
    {
        std::lock_guard lk(place_->table->mu);
        held = place_->held;
    }
    // Taken before the closer was there to be run: nobody else will close the connection.
    if (!held) clear_closer();
    return held;
}

void ConnHold::clear_closer() {
    if (!place_) return;
    std::lock_guard lk(place_->mu);
    place_->ex = {};
    place_->close = nullptr;
}

ConnBounds::ConnBounds(std::size_t total, unsigned per_peer, KnownPeer known)
    : table_(std::make_shared<detail::PlaceTable>(total, per_peer)), known_(std::move(known)) {
    if (!known_) known_ = [](const IpAddr&) { return std::optional<std::string>(); };
}

std::optional<ConnHold> ConnBounds::take(const IpAddr& peer) const {
    const PeerKey key = PeerKey::of(peer);
    enum class Refused : std::uint8_t { No, PerPeer, Total } refused = Refused::No;
    std::shared_ptr<detail::Place> made, taken;
    // Known now, not when the places were taken: a peer forgotten since (its device revoked, all
    // access paused) keeps nothing of it. Asked with the table unlocked, since the known peers
    // have a lock of their own; the table is looked at again after (a second and last round).
    std::optional<detail::Standing> standing;
    for (;;) {
        std::unique_lock lk(table_->mu);
        if (table_->count_of(key) >= table_->per_peer) {
            refused = Refused::PerPeer;
            break;
        }
        if (table_->live.size() >= table_->total) {
            if (!standing) {
                const auto holders = table_->peers();
                lk.unlock();
                standing.emplace();
                standing->newcomer = known_(peer);
                for (const auto& [k, address] : holders)
                    standing->holders.emplace(k, known_(address));
                continue;
            }
            taken = table_->room_for(key, *standing);
            if (!taken) {
                refused = Refused::Total;
                break;
            }
            table_->remove(*taken);
        }
        made = std::make_shared<detail::Place>(table_, key, peer);
        table_->live.push_back(made);
        ++table_->holders[key];
        break;
    }
    if (refused == Refused::PerPeer) {
        QLOG_WARN(TARGET, "per-peer connection limit reached", {"peer", peer});
        return std::nullopt;
    }
    if (refused == Refused::Total) {
        QLOG_WARN(TARGET, "connection limit reached");
        return std::nullopt;
    }
    if (taken) {
        QLOG_DEBUG(TARGET, "closing an idle connection to make room", {"peer", taken->peer},
                   {"for", peer});
        detail::close_taken(taken);
    }
    return ConnHold(std::move(made));
}

void ConnBounds::stop() const {
    std::vector<std::shared_ptr<detail::Place>> waiting;
    {
        std::lock_guard lk(table_->mu);
        table_->stopping = true;
        for (const auto& p : table_->live)
            if (p->idle) waiting.push_back(p);
        for (const auto& p : waiting)
            table_->remove(*p);
    }
    for (const auto& p : waiting)
        detail::close_taken(p);
}

std::size_t ConnBounds::held() const {
    std::lock_guard lk(table_->mu);
    return table_->live.size();
}

unsigned ConnBounds::held_by(const IpAddr& peer) const {
    std::lock_guard lk(table_->mu);
    return table_->count_of(PeerKey::of(peer));
}

asio::awaitable<void> serve(Listener listener, std::shared_ptr<state::AppState> state,
                            std::shared_ptr<const tls::ServerConfig> tls,
                            std::shared_ptr<quillmar_base::sync::TaskSet> tasks) {
    auto r = http::router(state);
    co_await serve(std::move(listener), std::move(state), std::move(tls), std::move(r),
                   std::move(tasks));
}

asio::awaitable<void> serve(Listener listener, std::shared_ptr<state::AppState> state,
                            std::shared_ptr<const tls::ServerConfig> tls,
                            std::shared_ptr<const http::Router> router,
                            std::shared_ptr<quillmar_base::sync::TaskSet> tasks) {
    using namespace asio::experimental::awaitable_operators;
    if (!tasks) tasks = std::make_shared<quillmar_base::sync::TaskSet>();
    auto shutdown = state->shutdown.subscribe();
    // A stop sent before this task first ran is older than the subscription: `changed` would
    // never report it, and the task would outlive the agent.
    if (shutdown.borrow()) co_return;
    const KnownPeer known = [state](const IpAddr& peer) {
        return state->known_peers.lock()->known_for(peer, state->now());
    };
    const ConnBounds connections(MAX_CONNECTIONS, MAX_PER_PEER, known);
    const ConnBounds unsigned_links(MAX_UNSIGNED_LINKS, MAX_UNSIGNED_PER_PEER, known);
    refusals::RefusalLog refusals;
    const auto ex = listener.get_executor();

    for (;;) {
        tcp::endpoint from;
        auto next = co_await (shutdown.changed() ||
                              listener.async_accept(from, asio::as_tuple(asio::use_awaitable)));
        // A stop that came together with a connection may have been taken by the wait that
        // lost, which marks it seen: the watch's value tells all the same.
        if (next.index() == 0 || shutdown.borrow() || !shutdown.sender_alive()) {
            // Nothing a connection waits for on its client is worth waiting for any more; the
            // links see the stop themselves and close with a close frame.
            connections.stop();
            break;
        }
        auto [ec, socket] = std::get<1>(std::move(next));
        if (ec) {
            QLOG_WARN(TARGET, "accept failed", {"error", ec.message()});
            asio::steady_timer pause(ex, ACCEPT_RETRY_PAUSE);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // Accepted sockets do not inherit close-on-exec; children of the host must not keep them.
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);

        const auto from_addr = socket_addr(from);
        if (!from_addr) continue;
        const IpAddr peer = from_addr->ip.canonical();
        if (!admit(state->tailnet_only(), peer)) {
            refusals.refused(peer, state->tailnet_only(), std::chrono::steady_clock::now());
            continue;
        }
        auto hold = connections.take(peer);
        if (!hold) continue;
        error_code lec;
        const auto local_ep = socket.local_endpoint(lec);
        const auto local = lec ? std::nullopt : socket_addr(local_ep);
        if (!local) continue;

        ConnInfo info{peer, local->ip.canonical(), local->scope_id};
        tasks->spawn(ex, [socket = std::move(socket), info, tls, router, hold = std::move(*hold),
                          unsigned_links]() mutable {
            return handle_tcp(std::move(socket), info, tls, router, std::move(hold),
                              unsigned_links);
        });
    }
}

asio::awaitable<void> handle_tcp(tcp::socket socket, ConnInfo info,
                                 std::shared_ptr<const tls::ServerConfig> tls,
                                 std::shared_ptr<const http::Router> router, ConnHold hold,
                                 ConnBounds unsigned_links) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    TlsStream stream(beast::tcp_stream(std::move(socket)), tls->context());
    auto& tcp_stream = beast::get_lowest_layer(stream);
    // Making room for a newcomer closes the socket on this task's strand, where every use of it
    // runs; the closer is cleared before the stream goes or moves on.
    const auto ex = co_await asio::this_coro::executor;
    if (!hold.set_closer(ex, [&tcp_stream] { tcp_stream.close(); })) co_return;
    struct ClearCloser {
        ConnHold& hold;
        ~ClearCloser() { hold.clear_closer(); }
    } clear_closer{hold};
    tcp_stream.expires_after(TLS_HANDSHAKE_TIMEOUT);
    auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (hs == beast::error::timeout) {
        QLOG_DEBUG(TARGET, "TLS handshake timed out", {"peer", info.peer});
        co_return;
    }
    if (hs) {
        if (hold.held())
            QLOG_DEBUG(TARGET, "TLS handshake failed", {"peer", info.peer},
                       {"error", hs.message()});
        co_return;
    }

    beast::flat_buffer buffer(MAX_HTTP_BUFFER);
    for (;;) {
        // Between requests the connection may be closed to make room, and ends at the stop.
        if (!hold.idle()) co_return;
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(MAX_HTTP_BUFFER);
        // The limit runs from the moment the connection waits for a request, so an idle
        // kept-alive connection is dropped too.
        tcp_stream.expires_after(HEADER_READ_TIMEOUT);
        auto [rh, head_size] = co_await bhttp::async_read_header(
            stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (!rh) rh = skip_buffered_body(parser, buffer);
        if (rh) {
            if (!clean_end(rh, parser.got_some()) && hold.held())
                QLOG_DEBUG(TARGET, "connection ended with error", {"peer", info.peer},
                           {"error", rh.message()});
            co_return;
        }
        tcp_stream.expires_never();
        if (!hold.busy()) co_return; // closed to make room while the head came in
        // A body that has not all come with its head is never waited for: a client could hold
        // the connection's permit for ever by announcing one and not sending it. The request is
        // answered, and the connection closed since the rest of the body would follow.
        const bool body_unread = !parser.is_done();
        http::Request req = parser.release();

        if (http::route_of(req.target()) == http::Route::WsUpgrade &&
            req.method() == bhttp::verb::get && !body_unread) {
            hold.clear_closer();
            co_await http::ws_upgrade(std::move(stream), std::move(req), std::move(buffer), *router,
                                      info, hold, unsigned_links);
            co_return;
        }

        http::Response answer;
        if (body_unread && http::route_of(req.target()) == http::Route::WsUpgrade)
            answer = http::bad_request(); // a WebSocket cannot start behind half a body
        else
            answer = co_await router->respond(req.method_string(), req.target(), info);
        auto res = to_beast(std::move(answer), req);
        if (body_unread) res.keep_alive(false);
        // A client that does not read its answers must not hold the connection either.
        tcp_stream.expires_after(RESPONSE_WRITE_LIMIT);
        auto [wr, written] =
            co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        tcp_stream.expires_never();
        if (wr) {
            QLOG_DEBUG(TARGET, "connection ended with error", {"peer", info.peer},
                       {"error", wr.message()});
            co_return;
        }
        if (body_unread) {
            // The rest of the body may be on its way: no wait for the client's TLS close.
            tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            tcp_stream.close();
            co_return;
        }
        if (!res.keep_alive()) {
            // The wait for the client's side of the close is a wait on the client too.
            if (hold.idle()) co_await close_tls(stream);
            co_return;
        }
    }
}

} // namespace quillmar_host::server
