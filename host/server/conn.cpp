#include "host/server/conn.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/server/websocket.h"

namespace quillmar_host::server::conn {

void WebSocketDeleter::operator()(WebSocket* ws) const {
    delete ws;
}

asio::awaitable<void> run(WebSocketPtr ws, std::shared_ptr<state::AppState> state, ConnInfo info) {
    // No session is offered on the WebSocket yet: the connection is closed as soon as it opens,
    // with a close frame that names no status.
    beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(2));
    co_await ws->async_close(beast::websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
}

} // namespace quillmar_host::server::conn
