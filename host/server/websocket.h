// The upgraded WebSocket over TLS. Only the front's own .cpp files include this header; everything
// else handles it through conn::WebSocketPtr.
#pragma once

#include <boost/beast/websocket/stream.hpp>

#include "host/server/beast.h"
#include "host/server/conn.h"

namespace quillmar_host::server::conn {

class WebSocket : public beast::websocket::stream<TlsStream> {
public:
    using beast::websocket::stream<TlsStream>::stream;
};

} // namespace quillmar_host::server::conn
