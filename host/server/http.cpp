#include "host/server/http.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

#include "base/log.h"
#include "base/sync/blocking.h"
#include "host/netinfo.h"
#include "host/server/beast.h"
#include "host/server/websocket.h"
#include "host/state.h"
#include "host/version.h"
#include "proto/limits.h"
#include "proto/netfilter.h"

namespace quillmar_host::server::http {

namespace {

constexpr const char* TARGET = "quillmar_host::server::http";

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Only loopback and LAN peers learn the MACs that can wake this Mac.
bool may_see_macs(const IpAddr& peer) {
    using quillmar_proto::netfilter::PeerClass;
    const auto c = quillmar_proto::netfilter::classify(peer);
    return c == PeerClass::Loopback || c == PeerClass::Lan;
}

} // namespace

Route route_of(std::string_view target) {
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/health") return Route::Health;
    if (path == "/v1/info") return Route::Info;
    if (path == "/v1/ws") return Route::WsUpgrade;
    return Route::NotFound;
}

const std::string* Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return &v;
    return nullptr;
}

Response no_store(Response r) {
    std::erase_if(r.headers, [](const auto& h) { return iequals(h.first, "Cache-Control"); });
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

Response health() {
    return no_store(Response{200, {{"Content-Type", "text/plain; charset=utf-8"}}, "ok"});
}

Response not_found() {
    return Response{404, {}, {}};
}

Response bad_request() {
    return Response{400, {}, {}};
}

Response method_not_allowed(std::string_view allow) {
    return Response{405, {{"Allow", std::string(allow)}}, {}};
}

InfoResponse info_body_with(state::AppState& state, std::vector<std::string> macs) {
    InfoResponse r;
    r.host_id = state.identity.host_id;
    r.name = state.config.name;
    r.agent = VERSION;
    r.port = state.port.load();
    r.pairable = state.pairable();
    r.macs = std::move(macs);
    return r;
}

Router::Router(std::shared_ptr<state::AppState> state, RouterOptions options)
    : state_(std::move(state)), options_(std::move(options)) {
    if (!options_.macs) options_.macs = netinfo::hardware_macs;
    if (!options_.on_upgrade) options_.on_upgrade = conn::run;
}

asio::awaitable<Response> Router::respond(std::string_view method, std::string_view target,
                                          const ConnInfo& conn) const {
    const Route route = route_of(target);
    if (route == Route::NotFound) co_return not_found();
    // A GET of the WebSocket path is an upgrade, answered by ws_upgrade.
    if (route == Route::WsUpgrade) co_return method_not_allowed("GET");
    if (method != "GET" && method != "HEAD") co_return method_not_allowed("GET, HEAD");
    if (route == Route::Health) co_return health();
    co_return co_await info(conn);
}

asio::awaitable<Response> Router::info(const ConnInfo& conn) const {
    std::vector<std::string> macs;
    // A named local, not a temporary in the awaited call: g++ 12 destroys such a temporary twice
    // once it owns memory (a MAC source that captures).
    auto scan = [source = options_.macs, peer = conn.peer]() -> std::vector<std::string> {
        if (!may_see_macs(peer)) return {};
        return source();
    };
    try {
        macs = co_await quillmar_base::sync::spawn_blocking(std::move(scan));
    } catch (const std::exception& e) {
        QLOG_WARN(TARGET, "Wake-on-LAN address scan failed", {"error", e.what()});
        macs.clear();
    }
    std::string body;
    quillmar_proto::json::Writer(body).value(info_body_with(*state_, std::move(macs)));
    co_return no_store(Response{200, {{"Content-Type", "application/json"}}, std::move(body)});
}

std::shared_ptr<const Router> router(std::shared_ptr<state::AppState> state,
                                     RouterOptions options) {
    return std::make_shared<const Router>(std::move(state), std::move(options));
}

asio::awaitable<void> ws_upgrade(TlsStream stream, Request req, beast::flat_buffer read_ahead,
                                 const Router& router, ConnInfo info, ConnHold& hold,
                                 const ConnBounds& unsigned_links) {
    namespace bhttp = beast::http;
    auto& tcp = beast::get_lowest_layer(stream);
    auto link_hold = unsigned_links.take(info.peer);
    // Not to be closed to make room before the link is there to be closed; the link makes it idle.
    if (!link_hold || !link_hold->busy()) {
        bhttp::response<bhttp::string_body> res{bhttp::status::service_unavailable, req.version()};
        res.keep_alive(false);
        res.content_length(0);
        tcp.expires_after(RESPONSE_WRITE_LIMIT);
        (void)co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        tcp.close();
        co_return;
    }
    conn::WebSocketPtr ws(new conn::WebSocket(std::move(stream)));
    // Frames the client sent in the same write as its request are the link's first input.
    auto& ahead = ws->next_layer().buffer();
    ahead.commit(asio::buffer_copy(ahead.prepare(read_ahead.size()), read_ahead.data()));
    ws->read_message_max(quillmar_proto::limits::MAX_WS_MESSAGE);
    // One host message is one text frame, whatever its size.
    ws->auto_fragment(false);
    // The 101 is written within the same limit as a request head; after it the WebSocket keeps
    // its own time rules.
    beast::get_lowest_layer(*ws).expires_after(HEADER_READ_TIMEOUT);
    auto [ec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) {
        QLOG_DEBUG("quillmar_host::server", "connection ended with error", {"peer", info.peer},
                   {"error", ec.message()});
        co_return;
    }
    beast::get_lowest_layer(*ws).expires_never();
    hold.release();
    co_await router.on_upgrade()(std::move(ws), router.state(), info, std::move(*link_hold));
}

} // namespace quillmar_host::server::http
