// The host's end of one upgraded WebSocket: incoming text frames become checked client messages,
// and host messages go out through a bounded queue that a single writer task drains.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/sync/mpsc.h"
#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "host/server/conn.h"
#include "proto/messages/ws.h"

namespace quillmar_host::server::link {

namespace asio = boost::asio;
using quillmar_proto::messages::ws::WsClientMsg;
using quillmar_proto::messages::ws::WsHostMsg;

// Host messages waiting for the writer at most; a sender waits for room beyond that.
inline constexpr std::size_t OUTBOUND_CAPACITY = 64;
// A writer that cannot finish writing one message within this time closes the link, so that a
// client that stops reading cannot hold its senders (the session loop among them) for longer.
inline constexpr std::chrono::seconds WRITE_STALL_LIMIT{10};
// Link::close waits this long at most, queueing its close request included.
inline constexpr std::chrono::seconds CLOSE_LIMIT{2};
// Link::close_at_quit waits this long at most: the host's end waits for every link within one
// bound of its own.
inline constexpr std::chrono::milliseconds QUIT_CLOSE_LIMIT{500};

// One item of the outbound queue: a message to write as one text frame, the request to send a
// close frame and stop, or a mark answered once everything queued before it is written.
struct Outbound {
    struct Message {
        WsHostMsg msg;
    };
    struct Close {};
    struct Flush {
        quillmar_base::sync::oneshot::Sender<bool> written;
    };
    std::variant<Message, Close, Flush> item;
};

// A frame that is not a message the client may send; the link stays up.
enum class BadFrame : std::uint8_t { Binary, TooLarge, Malformed, OutOfBounds };
// "binary_frame", "too_large", "malformed", "out_of_bounds"
std::string_view code(BadFrame b);

// The link has ended: the client closed it, the connection ended, or reading failed.
struct Ended {
    friend bool operator==(Ended, Ended) = default;
};

// What one call of Link::next yields. A struct, not a bare variant: Asio's "first of" operators
// flatten a variant result into their own, which would renumber its alternatives.
struct Incoming {
    std::variant<Ended, BadFrame, WsClientMsg> value;

    bool ended() const { return std::holds_alternative<Ended>(value); }
    const BadFrame* bad_frame() const { return std::get_if<BadFrame>(&value); }
    WsClientMsg* message() { return std::get_if<WsClientMsg>(&value); }
    const WsClientMsg* message() const { return std::get_if<WsClientMsg>(&value); }
};

// A cloneable handle that queues host messages on a link from any task.
class WsSender {
public:
    WsSender() = default;

    // Waits for room; true once queued, false when the writer has stopped (the message is
    // dropped, without waiting).
    asio::awaitable<bool> send(WsHostMsg msg) const;
    // Queues the message only if there is room now: true once queued; false when the queue is
    // full or the writer has stopped (the message is dropped).
    bool offer(WsHostMsg msg) const;
    // The same for the close request.
    asio::awaitable<bool> send_close() const;
    // True once the writer has stopped taking messages.
    bool is_closed() const { return tx_.is_closed(); }

private:
    friend class Link;
    explicit WsSender(quillmar_base::sync::mpsc::Sender<Outbound> tx) : tx_(std::move(tx)) {}
    quillmar_base::sync::mpsc::Sender<Outbound> tx_;
};

// Owned by the connection's task: first the handshake, then the session loop.
//
// Beast's WebSocket stream allows one read and one write at a time, and only when both run on the
// same strand. The link therefore runs a reader task beside its writer task, both on one strand
// made for the link; nothing else touches the socket. The reader hands each outcome to next()
// through a queue of one, so next() may be abandoned (a time limit, "the first of") without losing
// the stream, and the socket is read only while the owner keeps asking.
class Link {
public:
    // Takes over the upgraded socket and starts the reader and writer on a strand of `ex`. The
    // link keeps `place` until its socket is closed, and making room closes the socket at once.
    Link(conn::WebSocketPtr ws, const asio::any_io_executor& ex,
         std::shared_ptr<ConnHold> place = {});
    Link(Link&&) noexcept;
    Link& operator=(Link&&) noexcept;
    // Without close(), dropping the link lets the writer finish what is queued, then close.
    ~Link();

    // The next client message, bad-frame code, or the end of the link.
    asio::awaitable<Incoming> next();
    // Queues a message; see WsSender::send.
    asio::awaitable<bool> send(WsHostMsg msg);
    // Queues a message only if there is room now; see WsSender::offer.
    bool offer(WsHostMsg msg);
    // Queues the host message "error" with this code and no text.
    asio::awaitable<bool> error(std::string_view code);
    // A clone of the link's sender for another task of the session.
    WsSender sender() const;
    // Waits until every message queued before has been written: true then, false when the writer
    // stopped first. As bounded as the writes themselves (WRITE_STALL_LIMIT each).
    asio::awaitable<bool> flush();

    // Asks the writer to send a close frame and waits for it to end, within CLOSE_LIMIT in all;
    // a writer still busy then finishes on its own. Never fails. The link is empty afterwards.
    asio::awaitable<void> close();
    // The same at the host's end, which waits for the links: the close request is only offered
    // (a writer without room is stuck on a client that does not read), and the writer is waited
    // for within QUIT_CLOSE_LIMIT.
    asio::awaitable<void> close_at_quit();

private:
    struct Impl;
    // Asks the writer to close and waits for it until `deadline`; `wait_for_room` tells whether
    // queueing the request may wait too.
    asio::awaitable<void> close_until(std::chrono::steady_clock::time_point deadline,
                                      bool wait_for_room);
    std::unique_ptr<Impl> impl_;
};

} // namespace quillmar_host::server::link
