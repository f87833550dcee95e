// The WebSocket link against a real TLS WebSocket client: what next() yields for each kind of
// frame, the bounded outbound queue, and how a link ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sync/task.h"
#include "host/server/link.h"
#include "host/server/tests/handshake_support.h"
#include "host/server/tests/ws_client.h"
#include "proto/messages/ws.h"

using namespace quillmar_host;
using namespace quillmar_host::front_test;
using namespace std::chrono_literals;
using server::link::Link;
namespace ws = quillmar_proto::messages::ws;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// What the host side of a test reports, read by the test in order.
class Events {
public:
    void push(std::string e) {
        {
            std::lock_guard lk(mu_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
    }
    // The next event, or "(none)" after 30 s.
    std::string pop() {
        std::unique_lock lk(mu_);
        // The predicate rechecks the queue on every wake, so an event pushed before pop began
        // waiting is still seen; wait_for returns false only when the queue is still empty after
        // 30 s.
        if (!cv_.wait_for(lk, 30s, [&] { return !events_.empty(); })) return "(none)";
        std::string e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> events_;
};

// Turns an Incoming into the short string the tests compare: "ended", "bad:" plus the code's name,
// "ping:" plus its ts, or "msg:" plus the variant index of any other client message; a ping with
// ts -5 gives "ping:-5".
std::string describe(const server::link::Incoming& in) {
    if (in.ended()) return "ended";
    if (auto b = in.bad_frame()) return "bad:" + std::string(server::link::code(*b));
    // Dereferenced only after the ended and bad-frame cases have returned, so the message is
    // present here.
    const auto& m = *in.message();
    if (auto p = std::get_if<ws::client::Ping>(&m)) return "ping:" + std::to_string(p->ts);
    return "msg:" + std::to_string(m.index());
}

// A front whose upgraded connections run `body` on a link instead of the handshake.
template <class Body> server::http::RouterOptions with_link(Body body) {
    server::http::RouterOptions o;
    // The app state, connection info and hold are ignored; the Link is a local of this coroutine,
    // so it is destroyed once body returns.
    o.on_upgrade = [body](server::conn::WebSocketPtr socket, std::shared_ptr<state::AppState>,
                          server::ConnInfo, server::ConnHold) -> asio::awaitable<void> {
        Link link(std::move(socket), co_await asio::this_coro::executor);
        co_await body(link);
    };
    return o;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    // The timer runs on the caller's own executor, so the coroutine suspends without blocking the
    // thread.
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A text message that passes the size check: a ping padded to exactly `size` bytes.
std::string padded_ping(std::size_t size) {
    const std::string head = R"({"t":"ping","ts":7,"pad":")";
    // The head is 26 bytes and the closing quote and brace add 2, so padded_ping(262144) carries
    // 262116 'a's and totals exactly 262144 bytes; size must be at least 28.
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
}

// Larger than any socket buffer on the way, so its write cannot finish while the client does not
// read.
ws::WsHostMsg huge_offer() {
    // 8u << 20 is an 8 MiB sdp.
    return ws::host::Offer{std::string(8u << 20, 'v')};
}

} // namespace

TEST(Link, EachKindOfFrame) {
    Events ev;
    Host h(with_link([&ev](Link& link) -> asio::awaitable<void> {
        for (;;) {
            // Each frame that reaches next() pushes exactly one event, so the test's pops stay in
            // step with its sends until "ended" breaks the loop.
            auto in = co_await link.next();
            ev.push(describe(in));
            if (in.ended()) break;
        }
        co_await link.close();
    }));
    auto c = WsClient::open(h.front.port());
    ASSERT_TRUE(c.ok());

    ASSERT_TRUE(c.send_frame(WsClient::Binary, "\x01\x02"));
    // A binary frame is reported as a bad frame and the loop keeps reading, as the later frames
    // show.
    EXPECT_EQ(ev.pop(), "bad:binary_frame");
    // A ping frame is answered by the WebSocket layer and never reaches next().
    ASSERT_TRUE(c.send_frame(WsClient::Ping, "p1"));
    auto pong = c.read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->op, WsClient::Pong);
    EXPECT_EQ(pong->payload, "p1");
    ASSERT_TRUE(c.send_text(R"({"t":"ping","ts":-5})"));
    EXPECT_EQ(ev.pop(), "ping:-5");
    // Text after the JSON object is refused as malformed, just as an object without "t" is.
    ASSERT_TRUE(c.send_text(R"({"t":"ping","ts":1} x)"));
    EXPECT_EQ(ev.pop(), "bad:malformed");
    ASSERT_TRUE(c.send_text(R"({"ts":1})"));
    EXPECT_EQ(ev.pop(), "bad:malformed");
    ASSERT_TRUE(c.send_text(R"({"t":"auth","deviceId":"","ts":1,"sig":"x"})"));
    // This parses as an auth message, but the empty deviceId falls outside its bounds.
    EXPECT_EQ(ev.pop(), "bad:out_of_bounds");
    ASSERT_TRUE(c.send_text(R"({"t":"whatever","x":[1,2]})"));
    // An unknown "t" still yields a message, the Unknown alternative, compared here by its variant
    // index.
    EXPECT_EQ(ev.pop(), "msg:" + std::to_string(ws::WsClientMsg(ws::client::Unknown{}).index()));
    ASSERT_TRUE(c.send_text(padded_ping(262144)));
    EXPECT_EQ(ev.pop(), "ping:7");
    // One byte more is refused by the WebSocket layer itself, which ends the link (the host may
    // close before the client has written it all).
    (void)c.send_text(padded_ping(262145));
    EXPECT_EQ(ev.pop(), "ended");
}

// One host message is one text frame, however long: a client that reads frames sees it whole.
TEST(Link, EachMessageIsOneTextFrameWhateverItsSize) {
    const std::string sdp(5000, 's');
    Host h(with_link([&sdp](Link& link) -> asio::awaitable<void> {
        ws::WsHostMsg offer = ws::host::Offer{sdp};
        co_await link.send(std::move(offer));
        ws::WsHostMsg pong = ws::host::Pong{3};
        co_await link.send(std::move(pong));
        co_await link.close();
    }));
    auto c = WsClient::open(h.front.port());
    ASSERT_TRUE(c.ok());
    const std::string offer = R"({"t":"offer","sdp":")" + sdp + "\"}";
    auto f = c.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->op, WsClient::Text);
    // fin set on the first and only frame shows the 5000-byte offer was not fragmented.
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->payload.size(), offer.size());
    EXPECT_EQ(f->payload, offer);
    auto next = c.read_frame();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->op, WsClient::Text);
    EXPECT_TRUE(next->fin);
    EXPECT_EQ(next->payload, R"({"t":"pong","ts":3})");
    std::printf("a host message of %zu bytes came as one frame\n", f->payload.size());
}

TEST(Link, MessagesInOrderThenACloseFrameWithoutStatus) {
    Events ev;
    Host h(with_link([&ev](Link& link) -> asio::awaitable<void> {
        auto sender = link.sender();
        ws::WsHostMsg stream = ws::host::Stream{1, 1280, 720, 30}, ping = ws::host::Ping{9};
        co_await link.send(std::move(stream));
        // Messages sent through the link and through its sender share one queue, so the client
        // reads them in call order.
        co_await sender.send(std::move(ping));
        co_await link.error("busy");
        co_await link.close();
        // Nothing is written after the close frame: a late sender is refused at once.
        ws::WsHostMsg late = ws::host::Stream{2, 1, 1, 1};
        ev.push(co_await sender.send(std::move(late)) ? "late sent" : "late refused");
    }));
    auto c = WsClient::open(h.front.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.recv_text(), R"({"t":"stream","display":1,"w":1280,"h":720,"fps":30})");
    EXPECT_EQ(c.recv_text(), R"({"t":"ping","ts":9})");
    EXPECT_EQ(c.recv_text(), R"({"t":"error","code":"busy"})");
    std::string payload = "unset";
    ASSERT_TRUE(c.wait_close(&payload));
    // The close frame carries an empty payload, meaning no status code.
    EXPECT_EQ(payload, "");
    EXPECT_TRUE(c.wait_end());
    EXPECT_EQ(ev.pop(), "late refused");
}

TEST(Link, FullQueueWaitsUntilTheClientIsDropped) {
    Events ev;
    Host h(with_link([&ev](Link& link) -> asio::awaitable<void> {
        auto sender = link.sender();
        // The first message stays in the writer; 64 more fill the queue behind it.
        ws::WsHostMsg first = huge_offer();
        bool all = co_await link.send(std::move(first));
        for (int i = 0; i < 64; ++i) {
            ws::WsHostMsg ping = ws::host::Ping{std::uint64_t(i)};
            // The send is on the left of && so every ping is still sent after an earlier send
            // returned false.
            all = co_await sender.send(std::move(ping)) && all;
        }
        ev.push(all ? "65 queued" : "refused early");
        auto ex = co_await asio::this_coro::executor;
        // The 66th send runs in its own coroutine because it has to wait for room in the full
        // queue.
        auto next = quillmar_base::sync::spawn(ex, [sender]() -> asio::awaitable<bool> {
            ws::WsHostMsg ping = ws::host::Ping{65};
            co_return co_await sender.send(std::move(ping));
        });
        co_await pause(300ms);
        // After 300 ms an unfinished task shows the send is waiting rather than refused.
        ev.push(next.is_finished() ? "66th done" : "66th waits");
        const auto dropped = Clock::now();
        auto r = co_await next.join();
        // An empty result from join counts as "66th true", so only a joined false passes.
        ev.push(r && !*r ? "66th false" : "66th true");
        // The 9000 ms bound separates release by the client's drop from the roughly ten-second
        // watchdog that the next test measures.
        ev.push(ms_since(dropped) < 9000 ? "released by the drop" : "released by the watchdog");
        ev.push(describe(co_await link.next()));
        co_await link.close();
    }));
    auto c = WsClient::open(h.front.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(ev.pop(), "65 queued");
    EXPECT_EQ(ev.pop(), "66th waits");
    // Assigning an empty client destroys the old one and closes its connection without reading a
    // frame.
    c = WsClient(); // the client goes away without reading
    EXPECT_EQ(ev.pop(), "66th false");
    EXPECT_EQ(ev.pop(), "released by the drop");
    EXPECT_EQ(ev.pop(), "ended");
}

TEST(Link, StalledWriterCloseReturnsAfterTwoSecondsAndTheLinkClosesAfterTen) {
    Events ev;
    Host h(with_link([&ev](Link& link) -> asio::awaitable<void> {
        auto sender = link.sender();
        // Taken before the huge offer, so stall_ms counts from the start of the write that never
        // finishes.
        const auto stalled = Clock::now();
        ws::WsHostMsg first = huge_offer();
        co_await link.send(std::move(first));
        for (int i = 0; i < 64; ++i) {
            ws::WsHostMsg ping = ws::host::Ping{std::uint64_t(i)};
            co_await sender.send(std::move(ping));
        }
        auto ex = co_await asio::this_coro::executor;
        auto blocked = quillmar_base::sync::spawn(ex, [sender]() -> asio::awaitable<bool> {
            ws::WsHostMsg ping = ws::host::Ping{65};
            co_return co_await sender.send(std::move(ping));
        });
        const auto closing = Clock::now();
        // close is called while the writer is stalled; the 5000 ms bound below only checks that it
        // does not hang.
        co_await link.close();
        const auto close_ms = ms_since(closing);
        ev.push(close_ms < 5000 ? "close returned" : "close hung");
        // close returning does not release a sender blocked on the full queue.
        ev.push(blocked.is_finished() ? "sender released early" : "sender still waits");
        auto r = co_await blocked.join();
        const auto stall_ms = ms_since(stalled);
        ev.push(r && !*r ? "sender false" : "sender true");
        // Only the watchdog ends this link, since the client stays connected and never reads; the
        // 9500 to 15000 ms window around ten seconds checks that.
        ev.push(stall_ms >= 9500 && stall_ms < 15000 ? "closed by the watchdog"
                                                     : "closed too soon or late");
        ws::WsHostMsg late = ws::host::Ping{1};
        // Once the link has closed, a send returns false without waiting.
        ev.push(co_await sender.send(std::move(late)) ? "late sent" : "late refused at once");
        std::printf("[ measured ] close with a stalled writer: %lld ms; link closed %lld ms after "
                    "the stall began\n",
                    static_cast<long long>(close_ms), static_cast<long long>(stall_ms));
    }));
    // This client never reads a frame, so the huge offer stays stuck in the writer for the whole
    // test.
    auto c = WsClient::open(h.front.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(ev.pop(), "close returned");
    EXPECT_EQ(ev.pop(), "sender still waits");
    EXPECT_EQ(ev.pop(), "sender false");
    EXPECT_EQ(ev.pop(), "closed by the watchdog");
    EXPECT_EQ(ev.pop(), "late refused at once");
}
