#include "host/session.h"

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/sync/mpsc.h"
#include "base/sync/task.h"
#include "base/sync/watch.h"
#include "host/activity/imp.h"
#include "host/audit.h"
#include "host/notify.h"
#include "host/session/privileged.h"
#include "host/session/stream.h"
#include "host/state.h"

namespace quillmar_host::session {

namespace {

constexpr std::string_view TARGET = "quillmar_host::session";

// Arguments of the coroutine calls below are named values moved in, never temporaries made in
// the co_await expression: g++ 12 can destroy such a temporary twice.

namespace mpsc = quillmar_base::sync::mpsc;
namespace sync = quillmar_base::sync;
namespace wc = quillmar_proto::messages::ws::client;
namespace wh = quillmar_proto::messages::ws::host;

template <class... F> struct overloaded : F... { using F::operator()...; };
template <class... F> overloaded(F...) -> overloaded<F...>;

class SteadyTicker final : public Ticker {
public:
    SteadyTicker(asio::any_io_executor ex, Clock::duration period)
        : timer_(ex), period_(period), next_(Clock::now()) {}

    asio::awaitable<void> tick() override {
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
        const auto now = Clock::now();
        next_ += period_;
        // Ticks that fell due while nobody waited are skipped, not delivered in a burst.
        if (next_ <= now) next_ = now + period_ - (now - next_) % period_;
    }

private:
    asio::steady_timer timer_;
    Clock::duration period_;
    Instant next_;
};

// What the loop waits for, merged into one queue by three small feeder tasks, so that taking
// one event never loses another.
struct Tick {};
struct Bye {
    std::optional<ByeReason> reason; // none: every sender is gone
};
using Event = std::variant<Bye, Tick, LinkRead>;

// Why a session ended: a bye reason sent to the client, or an audit reason alone.
struct End {
    std::string reason;
    std::optional<ByeReason> bye;
};

class Loop {
public:
    Loop(Authed& authed, std::shared_ptr<state::AppState> state, SessionLink& link, Seams& seams)
        : authed_(authed), state_(std::move(state)), link_(link), seams_(seams),
          send_limit_(seams.send_limit.value_or(SEND_LIMIT)),
          quitting_(state_->shutdown.subscribe()), privileged_(state_->now()) {}

    asio::awaitable<void> run();

private:
    asio::awaitable<std::optional<End>> on_message(WsClientMsg msg);
    asio::awaitable<std::optional<End>> on_event(Event ev);
    // Sends with a time limit: a link that takes no message for that long is stuck, and the
    // session ends (with a bye reason that is already waiting, else as "closed").
    asio::awaitable<std::optional<End>> send(WsHostMsg m);
    // Queues the message: false when the link took it neither within the send limit nor, once
    // the host is stopping, at once.
    asio::awaitable<bool> queue(WsHostMsg m);
    // Sends "error" with the code and no text.
    asio::awaitable<std::optional<End>> error(std::string_view code) {
        WsHostMsg m = wh::Error{std::string(code), std::nullopt};
        co_return co_await send(std::move(m));
    }
    asio::awaitable<void> stop_stream() {
        if (auto s = std::move(stream_)) co_await s->stop();
    }
    void notify(const std::string& body) {
        if (!state_->config.notify) return;
        if (seams_.notify) seams_.notify("Quillmar", body);
    }

    Authed& authed_;
    std::shared_ptr<state::AppState> state_;
    SessionLink& link_;
    Seams& seams_;
    Clock::duration send_limit_;
    // The host's shutdown flag: once it is set the host waits for this session, so no send
    // waits for room any more.
    quillmar_base::sync::watch::Receiver<bool> quitting_;
    Instant start_{};
    std::shared_ptr<Activity> activity_;
    std::unique_ptr<Stream> stream_;
    std::uint32_t bad_frames_ = 0;
    privileged::WsPrivileged privileged_;
    std::optional<mpsc::Receiver<Event>> events_;
    // Set by the ticker's feeder when a tick falls due; taken by the loop before its next link
    // message, so that a tick never waits behind a full queue.
    std::shared_ptr<std::atomic<bool>> tick_due_ = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<bool> Loop::queue(WsHostMsg m) {
    // A link without room at the host's end is stalled; the message is offered, never waited on.
    if (quitting_.borrow()) co_return link_.offer(std::move(m));
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, send_limit_);
    auto r = co_await (link_.send(std::move(m)) || limit.async_wait(asio::use_awaitable) ||
                       quitting_.changed());
    co_return r.index() == 0; // queued, or the writer is gone (noticed by the reader)
}

asio::awaitable<std::optional<End>> Loop::send(WsHostMsg m) {
    if (co_await queue(std::move(m))) co_return std::nullopt;
    // A host bye already waiting still names the end.
    while (events_) {
        auto ev = events_->try_recv();
        if (!ev) break;
        if (auto* b = std::get_if<Bye>(&*ev)) {
            const auto reason = b->reason.value_or(ByeReason::HostQuit);
            co_return End{std::string(audit_reason(reason)), std::nullopt};
        }
    }
    if (quitting_.borrow()) co_return End{std::string(audit_reason(ByeReason::HostQuit)), {}};
    QLOG_WARN(TARGET, "client stopped reading");
    co_return End{"closed", std::nullopt};
}

asio::awaitable<std::optional<End>> Loop::on_event(Event ev) {
    if (auto* b = std::get_if<Bye>(&ev)) {
        const auto reason = b->reason.value_or(ByeReason::HostQuit);
        co_return End{std::string(audit_reason(reason)), reason};
    }
    if (std::holds_alternative<Tick>(ev)) {
        if (activity_->idle_for() >= state_->config.idle_timeout)
            co_return End{"idle", ByeReason::Idle};
        const auto now = state_->now();
        const auto since = now > start_ ? now - start_ : Clock::duration::zero();
        if (since >= state_->config.max_session) co_return End{"max_session", ByeReason::Other};
        co_return std::nullopt;
    }
    auto& read = std::get<LinkRead>(ev);
    if (auto* msg = std::get_if<WsClientMsg>(&read)) co_return co_await on_message(std::move(*msg));
    if (auto* bad = std::get_if<BadFrame>(&read)) {
        if (bad->code == "too_large") {
            if (auto end = co_await error("bad_message")) co_return end;
            co_return End{"too_large", std::nullopt};
        }
        ++bad_frames_;
        if (auto end = co_await error("bad_message")) co_return end;
        if (bad_frames_ > MAX_BAD_FRAMES) co_return End{"bad_messages", std::nullopt};
        co_return std::nullopt;
    }
    co_return End{"closed", std::nullopt};
}

asio::awaitable<std::optional<End>> Loop::on_message(WsClientMsg msg) {
    if (std::holds_alternative<wc::Pair>(msg) || std::holds_alternative<wc::Auth>(msg))
        co_return co_await error("bad_state");

    if (auto* start = std::get_if<wc::Start>(&msg)) {
        if (!authed_.has(Perm::View)) co_return co_await error("forbidden");
        activity_->touch();
        co_await stop_stream();
        const StreamStart args{state_, authed_, activity_, link_, *start};
        auto started = co_await seams_.start_stream(args);
        if (!started) {
            QLOG_WARN(TARGET, "stream start failed", {"error", started.error()});
            co_return co_await error("stream_failed");
        }
        WsHostMsg offer = wh::Offer{std::move(started->offer)};
        auto end = co_await send(std::move(offer));
        stream_ = std::move(started->stream);
        co_return end;
    }

    if (auto* answer = std::get_if<wc::Answer>(&msg)) {
        if (!stream_) co_return co_await error("bad_state");
        auto r = co_await stream_->accept_answer(answer->sdp);
        if (!r) {
            QLOG_WARN(TARGET, "answer refused", {"error", HostError(r.error())});
            co_return co_await error("bad_answer");
        }
        co_return std::nullopt;
    }

    if (auto* ice = std::get_if<wc::Ice>(&msg)) {
        if (!stream_) co_return std::nullopt;
        auto r = co_await stream_->add_candidate(ice->candidate.candidate);
        if (!r) QLOG_DEBUG(TARGET, "remote candidate refused", {"error", HostError(r.error())});
        co_return std::nullopt;
    }

    if (auto* ping = std::get_if<wc::Ping>(&msg)) {
        WsHostMsg pong = wh::Pong{ping->ts};
        co_return co_await send(std::move(pong));
    }

    if (std::holds_alternative<wc::Bye>(msg)) co_return End{"client_bye", std::nullopt};

    std::optional<privileged::PrivilegedRequest> req;
    if (auto* p = std::get_if<wc::Power>(&msg)) req = privileged::request::Power{p->op};
    if (auto* u = std::get_if<wc::Unlock>(&msg)) req = privileged::request::Unlock{u->ts, u->sig};
    if (req) {
        activity_->touch();
        auto reply = co_await privileged_.handle(std::move(*req), state_, authed_);
        if (reply) co_return co_await send(std::move(*reply));
        co_return std::nullopt;
    }
    co_return std::nullopt; // "pong" and unknown kinds
}

asio::awaitable<void> Loop::run() {
    auto ex = co_await asio::this_coro::executor;
    start_ = state_->now();
    activity_ = std::make_shared<Activity>([st = state_] { return st->now(); }, start_);
    auto keep_awake = state_->backend->keep_awake();
    std::optional<activity::imp::LatencyActivity> latency(
        activity::imp::LatencyActivity::begin(ACTIVITY_REASON));
    notify(fmt::format("{} is controlling this Mac", authed_.device_name));

    auto [tx, rx] = mpsc::channel<Event>(4);
    events_.emplace(std::move(rx));
    std::shared_ptr<Ticker> ticker = seams_.ticker ? seams_.ticker(ex) : steady_ticker(ex, TICK);
    // The reader owns every read of the link, so none is ever cancelled half-way; the loop takes
    // what it read from the queue.
    auto reader = sync::spawn(ex, [tx, &link = link_]() -> asio::awaitable<void> {
        for (;;) {
            auto r = co_await link.next();
            const bool ended = std::holds_alternative<LinkEnded>(r);
            Event ev(std::move(r));
            if (!co_await tx.send(std::move(ev)) || ended) co_return;
        }
    });
    auto byes = sync::spawn(ex, [tx, &bye = authed_.bye]() -> asio::awaitable<void> {
        for (;;) {
            auto reason = co_await bye.recv();
            const bool closed = !reason;
            Event ev(Bye{reason});
            if (!co_await tx.send(std::move(ev)) || closed) co_return;
        }
    });
    // The reader keeps the queue topped up while the client sends, so a tick offered to it
    // alone could be lost to a flood of messages and the idle time-out and the length cap fire
    // late without bound. The flag holds a due tick until the loop's next round; the queued
    // Tick only wakes a loop that waits. Ticks that fall due while one is pending are skipped.
    auto ticks = sync::spawn(ex, [tx, ticker, due = tick_due_]() -> asio::awaitable<void> {
        for (;;) {
            co_await ticker->tick();
            due->store(true);
            (void)tx.try_send(Event(Tick{}));
        }
    });
    tx = {};

    End end;
    for (;;) {
        auto ev = co_await events_->recv();
        if (!ev) { // cannot happen while the feeders live; read as a closed link
            end = End{"closed", std::nullopt};
            break;
        }
        // A due tick is taken before a link message, within the round it fell due in. A bye
        // ends the session either way.
        if (!std::holds_alternative<Bye>(*ev) && tick_due_->exchange(false)) {
            if (auto e = co_await on_event(Event(Tick{}))) {
                end = std::move(*e);
                break;
            }
        }
        if (std::holds_alternative<Tick>(*ev)) continue; // its tick was taken by the flag
        if (auto e = co_await on_event(std::move(*ev))) {
            end = std::move(*e);
            break;
        }
    }
    if (end.bye) {
        WsHostMsg bye = wh::Bye{*end.bye};
        (void)co_await send(std::move(bye));
    }

    // The end, in order: the stream, the registry, the audit record, the log, the notification.
    co_await stop_stream();
    const auto now = state_->now();
    const auto secs =
        now > start_ ? std::chrono::duration_cast<std::chrono::seconds>(now - start_).count() : 0;
    state_->end_session(audit::SessionEnd{authed_.session, authed_.device_id, end.reason,
                                          static_cast<std::uint64_t>(secs)});
    QLOG_INFO(TARGET, "session ended", {"reason", end.reason});
    notify(fmt::format("{} disconnected", authed_.device_name));

    // Then the guards, in order; the feeders go first so that nothing reads the link any more
    // once the session has returned it.
    for (auto* t : {&ticks, &byes, &reader})
        t->abort();
    for (auto* t : {&ticks, &byes, &reader})
        (void)co_await t->join();
    events_.reset();
    ticker.reset();
    latency.reset();
    keep_awake.reset();
    activity_.reset();
}

} // namespace

StreamStarter no_streams() {
    return [](const StreamStart&) -> asio::awaitable<HostResult<StartedStream>> {
        co_return quillmar_base::err(HostError::message("streaming is not available"));
    };
}

std::unique_ptr<Ticker> steady_ticker(asio::any_io_executor ex, Clock::duration period) {
    return std::make_unique<SteadyTicker>(std::move(ex), period);
}

std::string_view audit_reason(ByeReason reason) {
    switch (reason) {
    case ByeReason::Kicked:
        return "kicked";
    case ByeReason::Idle:
        return "idle";
    case ByeReason::Revoked:
        return "revoked";
    case ByeReason::HostQuit:
        return "host_quit";
    case ByeReason::Other:
        break;
    }
    return "max_session";
}

asio::awaitable<void> run_authed(Authed authed, std::shared_ptr<state::AppState> state,
                                 SessionLink& link, Seams seams) {
    if (!seams.start_stream) seams.start_stream = stream::starter();
    if (!seams.notify)
        seams.notify = [](std::string_view title, std::string_view body) {
            notify::notify(title, body);
        };
    Loop loop(authed, std::move(state), link, seams);
    co_await loop.run();
    // `authed` goes last, closing the bye queue.
}

} // namespace quillmar_host::session
