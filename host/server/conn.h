// The life of one WebSocket connection after the upgrade of "/v1/ws".
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "host/server.h"

namespace quillmar_host::server::conn {

// Beast's WebSocket stream over TLS, defined in host/server/websocket.h for the code that reads and
// writes it; elsewhere it is only passed on (and may be dropped, which closes the connection).
class WebSocket;
struct WebSocketDeleter {
    void operator()(WebSocket* ws) const;
};
using WebSocketPtr = std::unique_ptr<WebSocket, WebSocketDeleter>;

// Runs one upgraded connection from its start to its end.
asio::awaitable<void> run(WebSocketPtr ws, std::shared_ptr<state::AppState> state, ConnInfo info);

} // namespace quillmar_host::server::conn
