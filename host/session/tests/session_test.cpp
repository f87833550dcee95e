/*
 * Drives the authenticated session loop end to end against fakes: FakeLink stands in for the
 * client's WebSocket, FakeStream for a media stream, and Rig wires these, a test config, a
 * StateFixture, a fake process-info service and a hand-fed ticker into session::run_authed on one
 * io_context. Tests push client messages or bad frames into the link, advance the fixture's
 * clocks, send ticks by hand and then settle the context, so all timing is under the test's
 * control. Each test then checks the JSON the session sent, the logged stream calls, the audit
 * entries and whether the session entry is still registered.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/sync/mpsc.h"
#include "host/session.h"
#include "host/session/tests/support.h"
#include "platform/testing/foundation.h"
#include "proto/messages/ws.h"

using namespace quillmar_host;
using namespace quillmar_host::session_test;
namespace asio = boost::asio;
namespace mpsc = quillmar_base::sync::mpsc;
namespace ws = quillmar_proto::messages::ws;
namespace wc = ws::client;
namespace wh = ws::host;
using quillmar_proto::messages::common::ByeReason;
using quillmar_proto::messages::common::Perm;
using quillmar_proto::messages::common::PermSet;
using session::LinkRead;

namespace {

// The same id is registered in state and passed in the Authed handshake, so host actions on it
// reach the running loop.
constexpr std::string_view SESSION = "4b9a1f0e-3c55-4f0a-9d7e-2b8e6c1d0a11";

// The client's end: what it sends is read by the session; what the session sends stays queued
// until the test takes it, and a full queue makes the session wait, as a client that stops
// reading does.
class FakeLink final : public session::SessionLink {
public:
    // An inbound queue of 1024 lets tests push many frames without blocking; the outbound capacity
    // is what the flood and stuck-link tests shrink.
    explicit FakeLink(std::size_t out_capacity = 64) {
        auto [itx, irx] = mpsc::channel<LinkRead>(1024);
        in_tx = std::move(itx);
        in_rx_ = std::move(irx);
        auto [otx, orx] = mpsc::channel<ws::WsHostMsg>(out_capacity);
        out_tx_ = std::move(otx);
        out_rx = std::move(orx);
    }

    // reads_started counts every read the loop begins.
    asio::awaitable<LinkRead> next() override {
        ++reads_started;
        auto r = co_await in_rx_.recv();
        // An empty receive means every inbound sender is gone, which the loop sees as the link
        // ending.
        if (!r) co_return session::LinkEnded{};
        co_return std::move(*r);
    }
    // Waits for room in the outbound queue, so a small capacity and a test that never calls take()
    // stall the loop here.
    asio::awaitable<bool> send(ws::WsHostMsg m) override {
        co_return co_await out_tx_.send(std::move(m));
    }
    // Non-blocking: returns false when the outbound queue is full.
    bool offer(ws::WsHostMsg m) override { return out_tx_.try_send(std::move(m)).has_value(); }
    session::WsOut sender() override {
        // The returned function holds its own copy of the sender and passes it by value into
        // send_on, whose coroutine frame keeps that copy alive while the send waits, apart from
        // both the link and the lambda.
        return [tx = out_tx_](ws::WsHostMsg m) { return send_on(tx, std::move(m)); };
    }
    static asio::awaitable<bool> send_on(mpsc::Sender<ws::WsHostMsg> tx, ws::WsHostMsg m) {
        co_return co_await tx.send(std::move(m));
    }

    // try_send must succeed; a full inbound queue fails the test instead of blocking it.
    void client(ws::WsClientMsg m) { ASSERT_TRUE(in_tx.try_send(LinkRead(std::move(m)))); }
    void bad(std::string code) { ASSERT_TRUE(in_tx.try_send(LinkRead(session::BadFrame{code}))); }

    // Everything the session has sent so far, as JSON texts.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        // Drains only what is already queued and never waits for more.
        while (auto m = out_rx.try_recv())
            out.push_back(ws::write_ws_host(*m));
        return out;
    }

    // Public so a test can reset it and close the link.
    mpsc::Sender<LinkRead> in_tx;
    mpsc::Receiver<ws::WsHostMsg> out_rx;
    int reads_started = 0;

private:
    mpsc::Receiver<LinkRead> in_rx_;
    mpsc::Sender<ws::WsHostMsg> out_tx_;
};

class FakeStream final : public session::Stream {
public:
    explicit FakeStream(std::vector<std::string>& log, std::string name)
        : log_(log), name_(std::move(name)) {}
    asio::awaitable<void> stop() override {
        log_.push_back("stop " + name_);
        co_return;
    }
    asio::awaitable<quillmar_base::Result<void, quillmar_rtc::error::RtcError>>
    accept_answer(std::string sdp) override {
        log_.push_back("answer " + name_ + " " + sdp);
        // Only the SDP text bad is refused, so a test can force the bad_answer reply.
        if (sdp == "bad")
            co_return quillmar_base::err(quillmar_rtc::error::RtcError::bad_sdp("no"));
        co_return quillmar_base::Result<void, quillmar_rtc::error::RtcError>();
    }
    asio::awaitable<quillmar_base::Result<void, quillmar_rtc::error::RtcError>>
    add_candidate(std::string c) override {
        log_.push_back("ice " + name_ + " " + c);
        // Every candidate is refused, which the session logs without replying.
        co_return quillmar_base::err(quillmar_rtc::error::RtcError::bad_candidate("no"));
    }

private:
    std::vector<std::string>& log_;
    std::string name_;
};

struct Rig {
    // Only the name is set here; a tweak passed to the constructor runs before the StateFixture is
    // built from this config.
    config::HostConfig cfg = [] {
        config::HostConfig c;
        c.name = "Test Mac";
        return c;
    }();
    std::unique_ptr<StateFixture> f;
    asio::io_context ctx;
    FakeLink link;
    mpsc::Sender<int> ticks;
    std::shared_ptr<quillmar_platform::testing::FakeProcessInfo> activities =
        std::make_shared<quillmar_platform::testing::FakeProcessInfo>();
    // Installs the fake process info for the Rig's lifetime; it is declared after activities
    // because it is initialized from it.
    quillmar_platform::ScopedService<quillmar_platform::foundation::ProcessInfo> activity_slot{
        quillmar_platform::foundation::process_info_slot(), activities};
    std::vector<std::pair<std::string, std::string>> notes;
    std::vector<std::string> stream_log;
    bool stream_fails = false;
    int streams = 0;
    std::shared_ptr<state::sessions::SessionPerms> perms;
    DeviceSigner signer;
    bool started = false;
    bool done = false;
    // Copied into the seams in start(), so a test must change it before calling start().
    std::chrono::milliseconds send_limit{10000};

    explicit Rig(PermSet p = PermSet{Perm::View, Perm::Control}, std::size_t out_capacity = 64,
                 std::function<void(config::HostConfig&)> tweak = {})
        : link(out_capacity), perms(std::make_shared<state::sessions::SessionPerms>(p)) {
        if (tweak) tweak(cfg);
        // Built after the tweak so the state sees the changed config.
        f = std::make_unique<StateFixture>(cfg);
    }

    // A session still running at the end of a test is ended, so that nothing waits forever.
    ~Rig() {
        // Sends a Bye straight into the link and runs the context until the loop's completion
        // handler sets done.
        if (started && !done) {
            (void)link.in_tx.try_send(LinkRead(ws::WsClientMsg(wc::Bye{})));
            run_until([&] { return done; });
        }
    }

    void start() {
        started = true;
        // The bye sender goes into the registered entry and the receiver into Authed, so kicks and
        // quits on the entry reach the loop through this queue.
        auto [btx, brx] = state::sessions::bye_queue();
        auto& st = *f->state;
        st.register_session(state::sessions::SessionEntry{std::string(SESSION),
                                                          "dev-1",
                                                          "Phone",
                                                          st.now(),
                                                          perms,
                                                          std::move(btx),
                                                          st.now_unix(),
                                                          {}});
        session::Authed a{signer.key(), std::string(SESSION), "dev-1", "Phone",
                          perms,        std::move(brx),       {}};
        // Ticks come only from tick(): the FakeTicker built from this receiver yields once per
        // value sent.
        auto [ttx, trx] = mpsc::channel<int>(16);
        ticks = std::move(ttx);
        session::Seams seams;
        // The lambda moves the receiver out of the shared_ptr, so it yields a working ticker only
        // on its first call.
        seams.ticker = [rx = std::make_shared<mpsc::Receiver<int>>(std::move(trx))](
                           asio::any_io_executor) mutable {
            return std::make_unique<FakeTicker>(std::move(*rx));
        };
        seams.notify = [this](std::string_view t, std::string_view b) {
            notes.emplace_back(std::string(t), std::string(b));
        };
        // Fails while stream_fails is set; otherwise names streams s1, s2 and so on in start
        // order, logs the requested maximum size and answers with offer- plus that name.
        seams.start_stream = [this](const session::StreamStart& s)
            -> asio::awaitable<HostResult<session::StartedStream>> {
            if (stream_fails) co_return quillmar_base::err(HostError::message("no display"));
            auto name = fmt::format("s{}", ++streams);
            stream_log.push_back(
                fmt::format("start {} {}x{}", name, s.request.max_w, s.request.max_h));
            co_return session::StartedStream{std::make_unique<FakeStream>(stream_log, name),
                                             "offer-" + name};
        };
        seams.send_limit = send_limit;
        asio::co_spawn(ctx, session::run_authed(std::move(a), f->state, link, std::move(seams)),
                       [this](std::exception_ptr e) {
                           EXPECT_FALSE(e);
                           done = true;
                       });
        // Letting the loop's startup run here means that checks made right after start(), such as
        // the activity and notification ones, already see it.
        settle();
    }

    void settle() { session_test::settle(ctx); }
    template <class P> bool run_until(P pred, std::chrono::milliseconds limit = 5000ms) {
        return session_test::run_until(ctx, pred, limit);
    }

    // Waits for `n` replies: replies computed on the blocking pool can take longer on a loaded
    // machine than settle() waits for.
    std::vector<std::string> take_n(std::size_t n) {
        std::vector<std::string> got;
        // Drains replies as they arrive until there are at least n, then settles and drains once
        // more, so an extra reply shows in the count.
        run_until([&] {
            for (auto& m : link.take())
                got.push_back(std::move(m));
            return got.size() >= n;
        });
        settle();
        for (auto& m : link.take())
            got.push_back(std::move(m));
        return got;
    }

    void tick() {
        // Fails the test if the tick queue is full, then lets the loop handle the tick.
        ASSERT_TRUE(ticks.try_send(1));
        settle();
    }
    void advance(std::chrono::nanoseconds d) { f->clocks.advance(d); }

    std::vector<nlohmann::json> ends() { return f->audit("session_end"); }
    // True while the session's entry is still in state; the loop removes it when the session ends.
    bool registered() { return f->state->session_count() == 1; }
};

} // namespace

TEST(SessionLoop, IdleEndsAtExactly900Seconds) {
    Rig r;
    r.start();
    EXPECT_EQ(r.link.take(), std::vector<std::string>{});
    // Pings are not activity.
    r.advance(899s);
    r.link.client(wc::Ping{5});
    // 899.999 s since start, one millisecond short of the idle limit, so this tick must not end
    // the session.
    r.advance(999ms);
    r.tick();
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.link.take(), std::vector<std::string>{R"({"t":"pong","ts":5})"});
    // Exactly 900 s: the limit is inclusive, so this tick ends the session with a bye of reason
    // idle.
    r.advance(1ms);
    r.tick();
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.link.take(), std::vector<std::string>{R"({"t":"bye","reason":"idle"})"});
    auto ends = r.ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["reason"], "idle");
    EXPECT_EQ(ends[0]["secs"], 900);
    EXPECT_EQ(ends[0]["session"], SESSION);
    EXPECT_EQ(ends[0]["device_id"], "dev-1");
    EXPECT_FALSE(r.registered());
}

TEST(SessionLoop, ActivityPostponesIdleButNotTheCap) {
    // With the Power permission, Wake is carried out and counts as activity, resetting the idle
    // clock each round.
    Rig r(PermSet{Perm::View, Perm::Power});
    r.start();
    for (int i = 0; i < 48; ++i) { // 48 × 899 s < 43200 s
        // Each gap of 899 s stays under the idle limit.
        r.advance(899s);
        r.link.client(wc::Power{quillmar_proto::messages::common::PowerAction::Wake});
        r.settle();
        r.tick();
        ASSERT_FALSE(r.done) << i;
    }
    r.link.take();
    // 48 × 899 s = 43152 s, and 47 s more brings the session to 43199 s.
    r.advance(43200s - 48 * 899s - 1s);
    r.link.client(wc::Power{quillmar_proto::messages::common::PowerAction::Wake});
    r.settle();
    r.tick();
    EXPECT_FALSE(r.done);
    // At 43200 s the cap ends the session despite recent activity; the client is told other while
    // the audit says max_session.
    r.advance(1s);
    r.tick();
    EXPECT_TRUE(r.done);
    auto sent = r.link.take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), R"({"t":"bye","reason":"other"})");
    EXPECT_EQ(r.ends().at(0)["reason"], "max_session");
    EXPECT_EQ(r.ends().at(0)["secs"], 43200);
}

TEST(SessionLoop, ATickDueUnderAMessageFloodIsTakenInTheSameRound) {
    // A client that floods pings (which are not activity) and reads slowly: the loop waits to
    // send a "pong" while the reader fills the loop's queue behind it, and the tick falls due
    // right then. It must be taken in the loop's next round, before any further ping.
    struct Case {
        std::string name;
        std::function<void(Rig&)> before; // brings the session to the brink of its end
        std::string bye, reason;
        int secs;
    };
    const Case cases[] = {
        {"idle", [](Rig& r) { r.advance(900s); }, "idle", "idle", 900},
        {"length cap",
         [](Rig& r) {
             r.advance(43199s);
             // Activity just before: only the cap can end the session.
             r.link.client(wc::Power{quillmar_proto::messages::common::PowerAction::Wake});
             // Denied for lacking Power, the request still counts as activity.
             EXPECT_EQ(r.take_n(1),
                       std::vector<std::string>{R"({"t":"denied","of":"power","perm":"power"})"});
             r.advance(1s);
         },
         "other", "max_session", 43200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(PermSet{Perm::View}, 1); // the client's side takes one message at a time
        r.start();
        c.before(r);
        // The flood fills the loop's inbound queue behind the send that is waiting.
        for (int i = 0; i < 200; ++i)
            r.link.client(wc::Ping{i});
        r.settle(); // "pong" 0 sent, "pong" 1 waiting for room, the loop's queue full
        // The tick falls due while the loop still waits to send pong 1, so done stays false.
        r.tick();
        EXPECT_FALSE(r.done);
        std::vector<std::string> sent;
        auto read = [&] {
            for (auto& m : r.link.take())
                sent.push_back(std::move(m));
        };
        EXPECT_TRUE(r.run_until([&] {
            read();
            return r.done;
        }));
        read();
        // Once pong 1 goes out, the loop's next round takes the tick before ping 2, so the bye
        // follows pong 1 directly.
        EXPECT_EQ(sent,
                  (std::vector<std::string>{R"({"t":"pong","ts":0})", R"({"t":"pong","ts":1})",
                                            fmt::format(R"({{"t":"bye","reason":"{}"}})", c.bye)}));
        auto ends = r.ends();
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0]["reason"], c.reason);
        EXPECT_EQ(ends[0]["secs"], c.secs);
    }
}

TEST(SessionLoop, SixteenBadFramesAreAnsweredTheSeventeenthEnds) {
    Rig r;
    r.start();
    // Alternating codes show that different kinds of bad frame count toward the same limit of 16.
    for (int i = 0; i < 16; ++i)
        r.link.bad(i % 2 ? "binary_frame" : "malformed");
    r.settle();
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.link.take(), std::vector<std::string>(16, R"({"t":"error","code":"bad_message"})"));
    // The 17th bad frame is still answered, and then it ends the session as bad_messages.
    r.link.bad("out_of_bounds");
    r.settle();
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.link.take(), std::vector<std::string>{R"({"t":"error","code":"bad_message"})"});
    EXPECT_EQ(r.ends().at(0)["reason"], "bad_messages");
}

TEST(SessionLoop, TooLargeEndsAtOnce) {
    Rig r;
    r.start();
    // too_large needs no count: a single such frame is answered and ends the session.
    r.link.bad("too_large");
    r.settle();
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.link.take(), std::vector<std::string>{R"({"t":"error","code":"bad_message"})"});
    EXPECT_EQ(r.ends().at(0)["reason"], "too_large");
}

TEST(SessionLoop, HostByesEndTheSessionWithTheirReason) {
    struct Case {
        std::function<void(state::AppState&)> act;
        std::string bye;
        std::string audit;
    } cases[] = {
        {[](state::AppState& s) { EXPECT_TRUE(s.kick(SESSION)); }, "kicked", "kicked"},
        {[](state::AppState& s) { EXPECT_EQ(s.quit_sessions(), 1u); }, "host_quit", "host_quit"},
        {[](state::AppState& s) { s.kill_all(); }, "kicked", "kicked"},
        // Every sender of the bye queue gone reads as the host quitting.
        {[](state::AppState& s) { s.remove_session(SESSION); }, "host_quit", "host_quit"},
    };
    // A fresh Rig for each case; every host action must give one bye, the matching audit reason
    // and removal of the entry, with kill_all read as a kick and remove_session as the host
    // quitting.
    for (const auto& c : cases) {
        Rig r;
        r.start();
        c.act(*r.f->state);
        r.settle();
        EXPECT_TRUE(r.done) << c.bye;
        EXPECT_EQ(r.link.take(),
                  std::vector<std::string>{fmt::format(R"({{"t":"bye","reason":"{}"}})", c.bye)});
        EXPECT_EQ(r.ends().at(0)["reason"], c.audit);
        EXPECT_FALSE(r.registered());
    }
}

TEST(SessionLoop, ClientByeAndClosedLinkGetNoReply) {
    {
        Rig r;
        r.start();
        // The client ended the session, so nothing is sent back.
        r.link.client(wc::Bye{ByeReason::Other});
        r.settle();
        EXPECT_TRUE(r.done);
        EXPECT_TRUE(r.link.take().empty());
        EXPECT_EQ(r.ends().at(0)["reason"], "client_bye");
    }
    {
        Rig r;
        r.start();
        // Dropping the only inbound sender makes next() return LinkEnded, which is audited as
        // closed.
        r.link.in_tx = {};
        r.settle();
        EXPECT_TRUE(r.done);
        EXPECT_TRUE(r.link.take().empty());
        EXPECT_EQ(r.ends().at(0)["reason"], "closed");
    }
}

TEST(SessionLoop, MessagesAfterAuthentication) {
    // Control without View.
    Rig r(PermSet{Perm::Control});
    r.start();
    r.link.client(wc::Auth{"dev-1", 1, "x"});
    r.link.client(wc::Pair{});
    r.link.client(wc::Answer{"v=0"});
    r.link.client(wc::Ice{{"candidate:1 1 udp 1 10.0.0.1 9 typ host", std::nullopt, std::nullopt}});
    r.link.client(wc::Start{1, 1280, 720, 30, 2000});
    r.link.client(wc::Pong{3});
    r.link.client(wc::Unknown{});
    r.link.client(wc::Ping{-42});
    r.settle();
    EXPECT_FALSE(r.done);
    // Eight messages give five replies: Auth, Pair and the Answer with no stream get bad_state,
    // Start is forbidden without View, and Ping echoes even a negative stamp; Ice, Pong and
    // Unknown get none.
    EXPECT_EQ(r.link.take(), (std::vector<std::string>{
                                 R"({"t":"error","code":"bad_state"})",
                                 R"({"t":"error","code":"bad_state"})",
                                 R"({"t":"error","code":"bad_state"})",
                                 R"({"t":"error","code":"forbidden"})",
                                 R"({"t":"pong","ts":-42})",
                             }));
    EXPECT_TRUE(r.stream_log.empty());
}

TEST(SessionLoop, StreamsAreStartedReplacedAndStopped) {
    Rig r;
    r.start();
    // Captures log records from here on, to check that the session logs the refusals it does not
    // answer.
    quillmar_base::log::CaptureSink logs;
    r.link.client(wc::Start{1, 1280, 720, 30, 2000});
    r.link.client(wc::Answer{"bad"});
    r.link.client(wc::Ice{{"cand", std::nullopt, std::nullopt}});
    // A second Start stops s1 before starting s2, as the stream log shows.
    r.link.client(wc::Start{1, 640, 480, 30, 2000});
    r.link.client(wc::Answer{"good"});
    r.settle();
    // The refused candidate and the accepted answer send nothing; only the two offers and
    // bad_answer are replies.
    EXPECT_EQ(r.link.take(), (std::vector<std::string>{
                                 R"({"t":"offer","sdp":"offer-s1"})",
                                 R"({"t":"error","code":"bad_answer"})",
                                 R"({"t":"offer","sdp":"offer-s2"})",
                             }));
    EXPECT_TRUE(logs.contains("answer refused", "quillmar_host::session"));
    EXPECT_TRUE(logs.contains("remote candidate refused", "quillmar_host::session"));
    r.stream_fails = true;
    r.link.client(wc::Start{1, 640, 480, 30, 2000});
    // After the failed start, an answer gets bad_state.
    r.link.client(wc::Answer{"late"});
    r.settle();
    EXPECT_EQ(r.link.take(), (std::vector<std::string>{R"({"t":"error","code":"stream_failed"})",
                                                       R"({"t":"error","code":"bad_state"})"}));
    auto warn = logs.find("stream start failed", "quillmar_host::session");
    ASSERT_EQ(warn.size(), 1u);
    // The warning carries the start error's message.
    EXPECT_EQ(*warn[0].field("error"), "no display");
    r.link.client(wc::Bye{});
    r.settle();
    // s2 survives the failed start and is stopped only when the session ends.
    EXPECT_EQ(r.stream_log, (std::vector<std::string>{"start s1 1280x720", "answer s1 bad",
                                                      "ice s1 cand", "stop s1", "start s2 640x480",
                                                      "answer s2 good", "stop s2"}));
}

TEST(SessionLoop, AStartWithNoDisplayToStreamFails) {
    Rig r;
    // The host's own stream runtime, on a host that lists no display.
    auto [btx, brx] = state::sessions::bye_queue();
    // No device key, and only notify is set in the seams, so the session falls back to its own
    // defaults for the rest.
    session::Authed a{std::nullopt, std::string(SESSION), "dev-1", "Phone",
                      r.perms,      std::move(brx),       {}};
    session::Seams seams;
    seams.notify = [](std::string_view, std::string_view) {};
    asio::co_spawn(r.ctx, session::run_authed(std::move(a), r.f->state, r.link, std::move(seams)),
                   [&](std::exception_ptr) { r.done = true; });
    r.link.client(wc::Start{1, 1280, 720, 30, 2000});
    r.link.client(wc::Ice{{"cand", std::nullopt, std::nullopt}});
    r.link.client(wc::Bye{});
    EXPECT_TRUE(r.run_until([&] { return r.done; }));
    // The failed start replies stream_failed, and the candidate after it draws no reply.
    EXPECT_EQ(r.link.take(), std::vector<std::string>{R"({"t":"error","code":"stream_failed"})"});
}

TEST(SessionLoop, ActivityKeepAwakeAndNotificationsOncePerSession) {
    {
        Rig r;
        r.start();
        // One process activity begins at session start with a fixed reason and option bits,
        // alongside one live keep-awake hold from the backend.
        EXPECT_EQ(r.activities->begun().size(), 1u);
        EXPECT_EQ(r.activities->begun()[0].reason, "Quillmar remote session");
        EXPECT_EQ(r.activities->begun()[0].options, 0xFF00EFFFFFull);
        EXPECT_EQ(r.f->backend->keep_awake_live, 1);
        EXPECT_TRUE(r.activities->ended().empty());
        r.link.client(wc::Bye{});
        r.settle();
        // At the end the same token is ended and the keep-awake hold released, and two
        // notifications bracket the session.
        EXPECT_EQ(r.activities->ended(), std::vector<quillmar_platform::foundation::ActivityToken>{
                                             r.activities->begun()[0].token});
        EXPECT_TRUE(r.activities->activities().empty());
        EXPECT_EQ(r.f->backend->keep_awake_taken, 1);
        EXPECT_EQ(r.f->backend->keep_awake_live, 0);
        EXPECT_EQ(r.notes, (std::vector<std::pair<std::string, std::string>>{
                               {"Quillmar", "Phone is controlling this Mac"},
                               {"Quillmar", "Phone disconnected"}}));
    }
    {
        // With notifications off and keep-awake refused, the session still runs and ends, and the
        // process activity is still begun and ended once.
        Rig r(PermSet{Perm::View}, 64, [](config::HostConfig& c) { c.notify = false; });
        r.f->backend->keep_awake_refused = true;
        r.start();
        r.link.client(wc::Bye{});
        r.settle();
        EXPECT_TRUE(r.done);
        EXPECT_TRUE(r.notes.empty());
        EXPECT_EQ(r.activities->ended().size(), 1u);
    }
}

TEST(SessionPrivileged, UnlockSkewReplayAndSignature) {
    Rig r(PermSet{Perm::View, Perm::Unlock});
    r.start();
    // Stamps are taken relative to the fixture clock that the session reads.
    const auto now = r.f->clocks.now_unix();
    auto unlock = [&](std::int64_t ts, std::string sig) {
        r.link.client(wc::Unlock{ts, std::move(sig)});
        auto sent = r.take_n(1);
        // Anything other than exactly one reply is returned as a count, so the comparison fails in
        // a readable way.
        return sent.size() == 1 ? sent[0] : fmt::format("{} replies", sent.size());
    };
    const std::string denied = R"({"t":"result","of":"unlock","ok":false,"code":"denied"})";
    const std::string not_locked = R"({"t":"result","of":"unlock","ok":false,"code":"not_locked"})";
    // 31 s of skew either way is denied without reaching the backend.
    EXPECT_EQ(unlock(now + 31, r.signer.unlock_sig(SESSION, now + 31)), denied);
    EXPECT_EQ(unlock(now - 31, r.signer.unlock_sig(SESSION, now - 31)), denied);
    // A bad signature does not use up the stamp ...
    EXPECT_EQ(unlock(now + 30, r.signer.unlock_sig("another-session", now + 30)), denied);
    // ... so the genuine request still passes, once.
    EXPECT_EQ(unlock(now + 30, r.signer.unlock_sig(SESSION, now + 30)), not_locked);
    // The same stamp again: the replay cache refuses it.
    EXPECT_EQ(unlock(now + 30, r.signer.unlock_sig(SESSION, now + 30)), denied);
    // -30 s is still inside the window and is a new stamp, so it reaches the backend.
    EXPECT_EQ(unlock(now - 30, r.signer.unlock_sig(SESSION, now - 30)), not_locked);
    r.f->backend->unlock_result = UnlockOutcome::Typed;
    EXPECT_EQ(unlock(now, r.signer.unlock_sig(SESSION, now)),
              R"({"t":"result","of":"unlock","ok":true})");
    // Three unlocks reached the backend, at +30, -30 and now; the denied ones never did.
    EXPECT_EQ(r.f->backend->unlocks, 3);
    // Each WebSocket unlock types through a fresh injector of its own.
    EXPECT_EQ(r.f->backend->injectors_made, 3);
    auto audited = r.f->audit("unlock");
    // Only those three are audited; requests refused before the action are not.
    ASSERT_EQ(audited.size(), 3u);
    EXPECT_EQ(audited[2]["outcome"], "typed");
}

TEST(SessionPrivileged, PermissionsAndTheBucketOf40) {
    Rig r(PermSet{Perm::View});
    r.start();
    // 41 power requests with only View: the bucket of 40 answers 40 denials and drops the 41st
    // without a reply.
    for (int i = 0; i < 41; ++i)
        r.link.client(wc::Power{quillmar_proto::messages::common::PowerAction::Lock});
    r.settle();
    EXPECT_EQ(r.link.take(),
              std::vector<std::string>(40, R"({"t":"denied","of":"power","perm":"power"})"));
    // 50 ms refills one token, so the first unlock is denied and the second is dropped.
    r.advance(50ms);
    r.link.client(wc::Unlock{0, "x"});
    r.link.client(wc::Unlock{0, "x"});
    r.settle();
    EXPECT_EQ(r.link.take(),
              std::vector<std::string>{R"({"t":"denied","of":"unlock","perm":"unlock"})"});
    EXPECT_TRUE(r.f->backend->powered.empty());

    // With the permission: carried out, audited, answered; a failure says so.
    r.perms->set(PermSet{Perm::View, Perm::Power});
    // One second refills 20 tokens, enough for the two requests below.
    r.advance(1s);
    r.link.client(wc::Power{quillmar_proto::messages::common::PowerAction::DisplaySleep});
    EXPECT_EQ(r.take_n(1), std::vector<std::string>{R"({"t":"result","of":"power","ok":true})"});
    r.f->backend->power_fails = true;
    r.link.client(wc::Power{quillmar_proto::messages::common::PowerAction::Sleep});
    EXPECT_EQ(r.take_n(1), std::vector<std::string>{
                               R"({"t":"result","of":"power","ok":false,"code":"failed"})"});
    // Denials are not audited; only the two requests carried out appear.
    auto audited = r.f->audit("power");
    ASSERT_EQ(audited.size(), 2u);
    EXPECT_EQ(audited[1]["ok"], false);
}

TEST(SessionLoop, KickActsWhileTheClientHasStoppedReading) {
    // Outbound capacity 4 and a 300 ms send limit, and the client never calls take().
    Rig r(PermSet{Perm::View}, 4);
    r.send_limit = 300ms;
    r.start();
    // The client floods pings and reads nothing: the outbound queue fills and the loop's send
    // waits; a kick must still end the session, and its entry must go.
    for (int i = 0; i < 50; ++i)
        r.link.client(wc::Ping{i});
    r.settle();
    EXPECT_FALSE(r.done);
    // kick returns true for the registered session; the loop must end even though its send is
    // waiting.
    EXPECT_TRUE(r.f->state->kick(SESSION));
    EXPECT_TRUE(r.run_until([&] { return r.done; }, 5000ms));
    EXPECT_FALSE(r.registered());
    EXPECT_EQ(r.ends().at(0)["reason"], "kicked");
}

TEST(SessionLoop, AStuckLinkEndsTheSessionAsClosed) {
    Rig r(PermSet{Perm::View}, 2);
    // With nobody reading, the outbound queue of 2 fills and a send stays stuck past the 200 ms
    // limit, which ends the session as closed.
    r.send_limit = 200ms;
    r.start();
    for (int i = 0; i < 5; ++i)
        r.link.client(wc::Ping{i});
    EXPECT_TRUE(r.run_until([&] { return r.done; }, 5000ms));
    EXPECT_EQ(r.ends().at(0)["reason"], "closed");
    EXPECT_FALSE(r.registered());
}

namespace {
// Awaits a single tick, so each spawn adds exactly one to the count.
asio::awaitable<void> one_tick(session::Ticker& ticker) {
    co_await ticker.tick();
}
} // namespace

TEST(SessionTicker, FirstTickAtOnceAndMissedTicksSkipped) {
    asio::io_context ctx;
    // A real steady timer with a 200 ms period.
    auto ticker = session::steady_ticker(ctx.get_executor(), std::chrono::milliseconds(200));
    int ticks = 0;
    auto tick = [&] {
        asio::co_spawn(ctx, one_tick(*ticker), [&](std::exception_ptr) { ++ticks; });
    };
    tick();
    ctx.poll();
    EXPECT_EQ(ticks, 1); // due at once
    // A loop busy for several periods gets one late tick, not one per period missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ctx.restart();
    // 700 ms is three and a half periods, so one late tick is ready at once.
    tick();
    ctx.poll();
    EXPECT_EQ(ticks, 2);
    ctx.restart();
    // The next tick is not due yet, so poll() runs nothing and the count stays at 2.
    tick();
    ctx.poll();
    EXPECT_EQ(ticks, 2);
    ctx.restart();
    // run_one blocks until the pending tick fires at the next period.
    ctx.run_one();
    EXPECT_EQ(ticks, 3);
}
