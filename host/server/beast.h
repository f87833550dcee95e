// Beast's types as the front uses them. Only the front's own .cpp files include this header, so
// that Beast's templates are compiled in a few translation units (their implementation once, in
// beast_impl.cpp).
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "host/server.h"

namespace quillmar_host::server {

namespace beast = boost::beast;

// A connection's TLS stream over a TCP stream with Beast's time limits.
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace http {

using Request = beast::http::request<beast::http::string_body>;

// Answers the WebSocket upgrade of `req` (101, or the library's own client error for a malformed
// upgrade request), releases `hold`, and runs the router's upgrade handler on the WebSocket to its
// end. `read_ahead` holds what the client sent past the request head: the WebSocket reads it
// first. The link takes a hold of `unsigned_links` before the 101; with none left the request is
// answered 503 and the connection closed. Nothing more happens when the upgrade does not complete.
asio::awaitable<void> ws_upgrade(TlsStream stream, Request req, beast::flat_buffer read_ahead,
                                 const Router& router, ConnInfo info, ConnHold& hold,
                                 const ConnBounds& unsigned_links);

} // namespace http

} // namespace quillmar_host::server
