// The upgraded WebSocket over TLS. Only the front's own .cpp files include this header; everything
// else handles it through conn::WebSocketPtr.
#pragma once

#include <utility>

#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "host/server/beast.h"
#include "host/server/conn.h"

namespace quillmar_host::server::conn {

// The TLS stream under a WebSocket: reads take first what the HTTP layer had already read past
// the upgrade request (a client may send its first frame in the same write as the request).
class UpgradedStream : public beast::buffered_read_stream<TlsStream, beast::flat_buffer> {
public:
    using beast::buffered_read_stream<TlsStream, beast::flat_buffer>::buffered_read_stream;
};

// The WebSocket's closing handshake ends TLS on the stream underneath, as for a bare TLS stream.
template <class Handler>
void async_teardown(beast::role_type role, UpgradedStream& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
inline void teardown(beast::role_type role, UpgradedStream& stream, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

class WebSocket : public beast::websocket::stream<UpgradedStream> {
public:
    using beast::websocket::stream<UpgradedStream>::stream;
};

} // namespace quillmar_host::server::conn
