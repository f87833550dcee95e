#include "host/server/link.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/log.h"
#include "host/server/websocket.h"
#include "proto/messages.h"
#include "proto/validate.h"

namespace quillmar_host::server::conn {

// Here, beside the only other code that needs the stream's full type.
void WebSocketDeleter::operator()(WebSocket* ws) const {
    delete ws;
}

} // namespace quillmar_host::server::conn

namespace quillmar_host::server::link {

namespace mpsc = quillmar_base::sync::mpsc;
namespace messages = quillmar_proto::messages;
using boost::system::error_code;

namespace {

constexpr const char* TARGET = "quillmar_host::server::link";

// The reader runs at most one message ahead of next().
constexpr std::size_t INCOMING_CAPACITY = 1;

// The socket, shared by the link's reader and writer; both run on one strand.
struct Socket {
    conn::WebSocketPtr ws;
    // The link's place among those not signed in, if it holds one.
    std::shared_ptr<ConnHold> place;

    // Ends the connection at once; every pending read and write fails. Called on the strand.
    void tear_down() {
        beast::get_lowest_layer(*ws).close();
        place.reset();
    }
};

Incoming classify(std::string_view text) {
    auto parsed = messages::parse_ws_client(text);
    if (!parsed) {
        const bool too_large = parsed.error().kind() == messages::ParseError::Kind::Limit;
        return Incoming{too_large ? BadFrame::TooLarge : BadFrame::Malformed};
    }
    auto clean = quillmar_proto::validate::sanitize_ws_client(std::move(*parsed));
    if (!clean) return Incoming{BadFrame::OutOfBounds};
    return Incoming{std::move(*clean)};
}

asio::awaitable<void> reader(std::shared_ptr<Socket> sock, mpsc::Sender<Incoming> out) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        // Ping and pong frames are answered and absorbed by the WebSocket layer; a close frame,
        // the end of the stream, an oversized message and any failure end the read with an error.
        auto [ec, n] = co_await sock->ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return; // dropping `out` tells next() that the link has ended
        Incoming in = sock->ws->got_text() ? classify(beast::buffers_to_string(buffer.data()))
                                           : Incoming{BadFrame::Binary};
        if (!co_await out.send(std::move(in))) co_return; // the link is gone
    }
}

// Runs one write-side operation of the socket; when it has not finished after `limit`, the
// connection is torn down, which ends it (and every read) with an error.
template <class Op>
asio::awaitable<error_code> within(std::shared_ptr<Socket> sock, std::chrono::seconds limit,
                                   Op op) {
    auto done = std::make_shared<bool>(false);
    asio::steady_timer watchdog(co_await asio::this_coro::executor, limit);
    // The timer shares the writer's strand; `done` tells a late expiry from a real stall.
    watchdog.async_wait([sock, done](error_code ec) {
        if (!ec && !*done) sock->tear_down();
    });
    const error_code ec = co_await op(*sock->ws);
    *done = true;
    watchdog.cancel();
    co_return ec;
}

asio::awaitable<void> writer(std::shared_ptr<Socket> sock, mpsc::Receiver<Outbound> rx) {
    for (;;) {
        auto next = co_await rx.recv();
        if (!next || std::holds_alternative<Outbound::Close>(next->item)) {
            // Every sender is gone, or the link asked to close. Senders stop waiting from here on.
            rx.close();
            // A close frame without status or reason; Beast then reads the client's close frame
            // (or lets the pending read take it) and ends TLS and TCP.
            (void)co_await within(
                sock, CLOSE_LIMIT, [](conn::WebSocket& ws) -> asio::awaitable<error_code> {
                    const beast::websocket::close_reason none;
                    auto [ec] = co_await ws.async_close(none, asio::as_tuple(asio::use_awaitable));
                    co_return ec;
                });
            break;
        }
        if (auto* flush = std::get_if<Outbound::Flush>(&next->item)) {
            flush->written.send(true);
            continue;
        }
        // The host's writer cannot fail on a message it built: text that is not UTF-8 is written
        // with U+FFFD in its place. So no message is dropped for its JSON.
        std::string text = messages::ws::write_ws_host(std::get<Outbound::Message>(next->item).msg);
        const error_code ec = co_await within(
            sock, WRITE_STALL_LIMIT, [&text](conn::WebSocket& ws) -> asio::awaitable<error_code> {
                ws.text(true);
                auto [ec, n] = co_await ws.async_write(asio::buffer(text),
                                                       asio::as_tuple(asio::use_awaitable));
                co_return ec;
            });
        if (ec) {
            rx.close();
            break;
        }
    }
    sock->tear_down();
}

} // namespace

std::string_view code(BadFrame b) {
    switch (b) {
    case BadFrame::Binary:
        return "binary_frame";
    case BadFrame::TooLarge:
        return "too_large";
    case BadFrame::Malformed:
        return "malformed";
    case BadFrame::OutOfBounds:
        return "out_of_bounds";
    }
    return "malformed";
}

asio::awaitable<bool> WsSender::send(WsHostMsg msg) const {
    // Values are built in named locals before any co_await: g++ 12 mishandles braced temporaries
    // inside an awaited expression.
    Outbound out{Outbound::Message{std::move(msg)}};
    co_return co_await tx_.send(std::move(out));
}

bool WsSender::offer(WsHostMsg msg) const {
    return tx_.try_send(Outbound{Outbound::Message{std::move(msg)}}).has_value();
}

asio::awaitable<bool> WsSender::send_close() const {
    Outbound out{Outbound::Close{}};
    co_return co_await tx_.send(std::move(out));
}

struct Link::Impl {
    WsSender sender;
    mpsc::Receiver<Incoming> incoming;
    quillmar_base::sync::JoinHandle<void> writer;
    quillmar_base::sync::JoinHandle<void> reader;
};

Link::Link(conn::WebSocketPtr ws, const asio::any_io_executor& ex, std::shared_ptr<ConnHold> place)
    : impl_(new Impl) {
    auto sock = std::make_shared<Socket>(Socket{std::move(ws), place});
    // One strand for the reader and the writer: each task runs on a strand of its own made on
    // top of this one, so their handlers never run at the same time.
    const asio::any_io_executor strand = asio::make_strand(ex);
    if (place) {
        // Taken for a newcomer: no close frame, no wait for the client's.
        auto close = [weak = std::weak_ptr<Socket>(sock)] {
            if (auto s = weak.lock()) s->tear_down();
        };
        if (!place->set_closer(strand, close)) asio::post(strand, close);
    }
    auto [out_tx, out_rx] = mpsc::channel<Outbound>(OUTBOUND_CAPACITY);
    auto [in_tx, in_rx] = mpsc::channel<Incoming>(INCOMING_CAPACITY);
    impl_->sender = WsSender(std::move(out_tx));
    impl_->incoming = std::move(in_rx);
    impl_->writer = quillmar_base::sync::spawn(strand, writer(sock, std::move(out_rx)));
    impl_->reader = quillmar_base::sync::spawn(strand, reader(sock, std::move(in_tx)));
}

Link::Link(Link&&) noexcept = default;
Link& Link::operator=(Link&&) noexcept = default;
Link::~Link() = default;

asio::awaitable<Incoming> Link::next() {
    if (!impl_) co_return Incoming{Ended{}};
    auto [ec, in] = co_await impl_->incoming.recv(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec); // abandoned by its caller
    if (!in) co_return Incoming{Ended{}};
    co_return std::move(*in);
}

asio::awaitable<bool> Link::send(WsHostMsg msg) {
    if (!impl_) co_return false;
    co_return co_await impl_->sender.send(std::move(msg));
}

asio::awaitable<bool> Link::error(std::string_view code) {
    WsHostMsg msg = messages::ws::host::Error{std::string(code), std::nullopt};
    co_return co_await send(std::move(msg));
}

bool Link::offer(WsHostMsg msg) {
    return impl_ && impl_->sender.offer(std::move(msg));
}

WsSender Link::sender() const {
    return impl_ ? impl_->sender : WsSender();
}

asio::awaitable<bool> Link::flush() {
    if (!impl_) co_return false;
    auto [tx, rx] = quillmar_base::sync::oneshot::channel<bool>();
    Outbound mark{Outbound::Flush{std::move(tx)}};
    if (!co_await impl_->sender.tx_.send(std::move(mark))) co_return false;
    // A writer that stops first drops the mark unanswered.
    auto written = co_await rx.recv();
    co_return written.value_or(false);
}

asio::awaitable<void> Link::close() {
    co_await close_until(std::chrono::steady_clock::now() + CLOSE_LIMIT, true);
}

asio::awaitable<void> Link::close_at_quit() {
    co_await close_until(std::chrono::steady_clock::now() + QUIT_CLOSE_LIMIT, false);
}

asio::awaitable<void> Link::close_until(std::chrono::steady_clock::time_point deadline,
                                        bool wait_for_room) {
    if (!impl_) co_return;
    std::unique_ptr<Impl> impl = std::move(impl_);
    // A writer stuck on a client that does not read leaves no room in the queue; the close
    // request then gives up with the rest of the time limit.
    if (wait_for_room) {
        const auto limit = deadline - std::chrono::steady_clock::now();
        (void)co_await quillmar_base::sync::with_timeout(impl->sender.send_close(), limit);
    } else {
        (void)impl->sender.tx_.try_send(Outbound{Outbound::Close{}});
    }
    impl->sender = WsSender();
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero())
        (void)co_await impl->writer.join_for(left);
    // Dropping the read side: the reader stops at its next message or when the socket closes.
}

} // namespace quillmar_host::server::link
