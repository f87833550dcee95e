// The HTTP routes of every admitted connection: "/health", "/v1/info" and the WebSocket upgrade of
// "/v1/ws"; every other path is answered 404. Requests and responses are our own small types, so
// that the HTTP library stays inside the front's .cpp files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/server.h"
#include "host/server/conn.h"
#include "proto/messages/ws.h"

namespace quillmar_host::server::http {

using quillmar_proto::messages::ws::InfoResponse;

enum class Route : std::uint8_t { Health, Info, WsUpgrade, NotFound };

// The route of a request target; the query is not part of the path.
Route route_of(std::string_view target);

struct Response {
    unsigned status = 200;
    // In the order they are written; the length header is the server's.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of a header (names compared without case), or nullptr.
    const std::string* header(std::string_view name) const;
};

// Sets Cache-Control to "no-store", replacing any value it had.
Response no_store(Response r);
Response health();
Response not_found();
// A request the front cannot take as sent (an upgrade with a body still to come).
Response bad_request();

// A method the route does not take; `allow` lists those it does.
Response method_not_allowed(std::string_view allow);
// The body of "/v1/info", with the port and pairability read now.
InfoResponse info_body_with(state::AppState& state, std::vector<std::string> macs);

// The host's Wake-on-LAN MAC texts; may run a system command.
using MacSource = std::function<std::vector<std::string>()>;
// Runs an upgraded connection to its end. The hold counts the link against the bounds of links
// that have not signed in; the handler gives it back once the link has signed in, or at its end.
using UpgradeHandler = std::function<asio::awaitable<void>(
    conn::WebSocketPtr, std::shared_ptr<state::AppState>, ConnInfo, ConnHold)>;

struct RouterOptions {
    MacSource macs;            // netinfo::hardware_macs when empty
    UpgradeHandler on_upgrade; // conn::run when empty
};

class Router {
public:
    Router(std::shared_ptr<state::AppState> state, RouterOptions options = {});

    const std::shared_ptr<state::AppState>& state() const { return state_; }
    const UpgradeHandler& on_upgrade() const { return options_.on_upgrade; }

    // The answer to a request that is not an upgrade; `method` as sent ("GET").
    asio::awaitable<Response> respond(std::string_view method, std::string_view target,
                                      const ConnInfo& conn) const;
    // 200 with the InfoResponse; the MAC list is read on the blocking pool, and only for loopback
    // and LAN peers.
    asio::awaitable<Response> info(const ConnInfo& conn) const;

private:
    std::shared_ptr<state::AppState> state_;
    RouterOptions options_;
};

std::shared_ptr<const Router> router(std::shared_ptr<state::AppState> state,
                                     RouterOptions options = {});

} // namespace quillmar_host::server::http
