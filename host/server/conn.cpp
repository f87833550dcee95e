#include "host/server/conn.h"

#include <algorithm>
#include <cstdlib>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/sync/task.h"
#include "base/sync/watch.h"
#include "host/server/link.h"
#include "host/server/pair.h"
#include "host/session.h"
#include "host/state.h"
#include "host/version.h"
#include "input/mac/permissions.h"
#include "platform/coregraphics.h"
#include "proto/pairing.h"

namespace quillmar_host::server::conn {

namespace {

constexpr const char* TARGET = "quillmar_host::server::conn";

namespace ws = quillmar_proto::messages::ws;
namespace crypto = quillmar_proto::crypto;
using audit::AuthFail;
using audit::AuthOk;
using audit::RateLimited;
using audit::SessionStart;

// The session loop's view of the link.
class LinkView final : public session::SessionLink {
public:
    explicit LinkView(link::Link& link) : link_(link) {}

    asio::awaitable<session::LinkRead> next() override {
        auto in = co_await link_.next();
        if (in.ended()) co_return session::LinkRead{session::LinkEnded{}};
        if (auto bad = in.bad_frame())
            co_return session::LinkRead{session::BadFrame{std::string(link::code(*bad))}};
        co_return session::LinkRead{std::move(*in.message())};
    }
    asio::awaitable<bool> send(ws::WsHostMsg m) override {
        co_return co_await link_.send(std::move(m));
    }
    bool offer(ws::WsHostMsg m) override { return link_.offer(std::move(m)); }
    session::WsOut sender() override {
        return [s = link_.sender()](ws::WsHostMsg m) { return send_on(s, std::move(m)); };
    }

private:
    // A coroutine of its own, so that the sender it uses lives in its frame.
    static asio::awaitable<bool> send_on(link::WsSender s, ws::WsHostMsg m) {
        co_return co_await s.send(std::move(m));
    }
    link::Link& link_;
};

// What the wait for the client's next message before the sign-in ended with.
struct Waited {
    std::optional<link::Incoming> next; // none when the time ran out or the host stops
    bool stopped = false;
};

// The link's next outcome within `limit`, unless the host stops first.
asio::awaitable<Waited> next_or_stop(link::Link& link,
                                     quillmar_base::sync::watch::Receiver<bool>& stop,
                                     std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (link.next() || timer.async_wait(asio::use_awaitable) || stop.changed());
    // A stop that came together with a message may have been taken by the wait that lost, which
    // marks it seen: the watch's value tells all the same.
    if (r.index() == 2 || stop.borrow()) co_return Waited{std::nullopt, true};
    if (r.index() == 0) co_return Waited{std::get<0>(std::move(r)), false};
    co_return Waited{std::nullopt, false};
}

const std::string& dummy_key_text() {
    static const std::string text = dummy_key().public_key_b64();
    return text;
}

} // namespace

const crypto::Identity& dummy_key() {
    static const crypto::Identity key = [] {
        auto made = crypto::Identity::generate();
        if (!made) {
            QLOG_ERROR(TARGET, "could not make the dummy verification key",
                       {"error", made.error()});
            std::abort();
        }
        return std::move(*made);
    }();
    return key;
}

std::optional<Verified> verify(state::AppState& state, std::string_view nonce,
                               std::string_view device_id, std::int64_t ts,
                               std::string_view signature, AuthCheck check) {
    const std::int64_t now = state.now_unix();
    auto device = state.device(device_id);
    // A key text is parsed in every case, the dummy's when the device is unknown or its stored
    // key does not parse, so both paths do the same work.
    auto key = crypto::parse_public_key(device ? std::string_view(device->public_key)
                                               : std::string_view(dummy_key_text()));
    const bool usable = device && key;
    if (!key) key = crypto::parse_public_key(dummy_key_text());
    const auto& id = state.identity;
    auto checked = check(*key, nonce, id.fingerprint, id.cert_fingerprint, ts, now, signature);
    if (!usable || !checked) return std::nullopt;
    return Verified{std::move(*device), *key};
}

ws::WsHostMsg ok_message(state::AppState& state, const std::string& session,
                         quillmar_proto::messages::common::PermSet perms) {
    namespace cg = quillmar_platform::coregraphics;
    ws::host::Ok ok;
    ok.session = session;
    ok.perms = perms;
    ok.displays = state.displays();
    ok.caps.assign(std::begin(ws::HOST_CAPS), std::end(ws::HOST_CAPS));
    ok.locked = state.backend->is_locked();
    ok.idle_timeout_s = std::uint64_t(state.config.idle_timeout.count());
    ok.grants = quillmar_proto::messages::common::HostGrants{
        state.config.synthetic || cg::preflight_screen_capture_access(),
        quillmar_input::mac::permissions::accessibility_trusted(false) ||
            cg::preflight_post_event_access()};
    ok.agent = VERSION;
    return ok;
}

asio::awaitable<bool> refuse_if_banned(link::Link& link, state::AppState& state,
                                       const IpAddr& peer) {
    bool locked;
    {
        auto limiter = state.limiter.lock();
        locked = limiter->check(peer, state.now()).has_value();
    }
    if (locked) (void)co_await link.error("rate_limited");
    co_return locked;
}

Failure record_failure(state::AppState& state, const IpAddr& peer) {
    auto limiter = state.limiter.lock();
    if (!limiter->record_failure(peer, state.now())) return Failure::Counted;
    // A full limiter refuses a peer it has no room for without keeping anything of it.
    return limiter->entry(peer) ? Failure::Locked : Failure::Untracked;
}

asio::awaitable<void> fail(link::Link& link, state::AppState& state, const IpAddr& peer,
                           std::string_view reason) {
    const Failure failure = record_failure(state, peer);
    std::vector<audit::AuditEvent> attempt{AuthFail{peer, std::string(reason)}};
    if (failure == Failure::Locked) attempt.emplace_back(RateLimited{peer});
    state.audit.record_failure(std::move(attempt), failure == Failure::Untracked, state.now());
    (void)co_await link.error(failure == Failure::Counted ? "unauthorized" : "rate_limited");
}

asio::awaitable<std::optional<session::Authed>> auth(link::Link& link, state::AppState& state,
                                                     const ConnInfo& info, std::string_view nonce,
                                                     const ws::client::Auth& msg) {
    if (co_await refuse_if_banned(link, state, info.peer)) co_return std::nullopt;
    auto verified = verify(state, nonce, msg.device_id, msg.ts, msg.sig);
    if (!verified) {
        co_await fail(link, state, info.peer, "bad_credentials");
        co_return std::nullopt;
    }
    state.limiter.lock()->record_success(info.peer);
    if (state.paused.load()) {
        (void)co_await link.error("paused");
        co_return std::nullopt;
    }

    const devices::Device& device = verified->device;
    auto [bye_tx, bye_rx] = state::sessions::bye_queue();
    auto perms = std::make_shared<state::sessions::SessionPerms>(device.perms);
    state::sessions::SessionEntry entry{util::new_uuid(), device.id, device.name,
                                        state.now(),      perms,     std::move(bye_tx),
                                        state.now_unix(), info.peer};
    const std::string id = entry.id;
    // Counting the live sessions and registering this one happen under one hold of the registry
    // lock, so two handshakes cannot both take the last place.
    if (!state.try_register_session(std::move(entry))) {
        (void)co_await link.error("busy");
        co_return std::nullopt;
    }
    // Only an accepted sign-in makes its peer known. A revoke or a pause that came since the
    // checks above would never reach this session: it is refused as they would have refused it.
    if (!state.remember_sign_in(info.peer, device.id)) {
        state.remove_session(id);
        // A revoke lasts; a pause may have been lifted again already.
        if (state.device(device.id))
            (void)co_await link.error("paused");
        else
            co_await fail(link, state, info.peer, "bad_credentials");
        co_return std::nullopt;
    }
    state.devices.lock()->touch(device.id, state.now_unix());
    state.audit.record(AuthOk{info.peer, device.id, device.name});
    state.audit.record(SessionStart{info.peer, id, device.id, device.name});
    ws::WsHostMsg ok = ok_message(state, id, device.perms);
    (void)co_await link.send(std::move(ok));
    co_return session::Authed{verified->key,
                              id,
                              device.id,
                              device.name,
                              std::move(perms),
                              std::move(bye_rx),
                              session::SessionConn{info.peer, info.local, info.local_scope_id}};
}

asio::awaitable<std::optional<session::Authed>> handshake(link::Link& link,
                                                          std::shared_ptr<state::AppState> state,
                                                          const ConnInfo& info,
                                                          HandshakeLimits limits, ConnHold* place) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + limits.overall;
    auto stop = state->shutdown.subscribe();
    // A stop sent before the subscription is not a change it would see.
    if (stop.borrow()) co_return std::nullopt;
    if (co_await refuse_if_banned(link, *state, info.peer)) co_return std::nullopt;
    auto nonce = crypto::new_nonce_b64();
    if (!nonce) {
        QLOG_ERROR(TARGET, "no randomness for nonce", {"error", nonce.error()});
        co_return std::nullopt;
    }
    const auto& id = state->identity;
    ws::WsHostMsg hello =
        ws::host::Hello{1, id.host_id, id.fingerprint, state->config.name, *nonce};
    (void)co_await link.send(std::move(hello));
    bool paired = false;
    for (;;) {
        const auto left = deadline - Clock::now();
        const bool last_wait = left <= limits.message;
        std::optional<link::Incoming> next;
        if (left > Clock::duration::zero()) {
            Waited waited = co_await next_or_stop(link, stop, last_wait ? left : limits.message);
            // The host stops: nothing is recorded, and the link is closed with a close frame.
            if (waited.stopped) co_return std::nullopt;
            next = std::move(waited.next);
        }
        if (!next && last_wait) {
            QLOG_DEBUG(TARGET, "handshake took too long", {"peer", info.peer});
            co_return std::nullopt;
        }
        if (!next || next->ended()) co_return std::nullopt;
        if (auto bad = next->bad_frame()) {
            co_await fail(link, *state, info.peer, link::code(*bad));
            co_return std::nullopt;
        }
        auto& msg = *next->message();
        // Closed to make room while the message came in: the link is ending.
        const auto busy = [place] { return !place || place->busy(); };
        if (auto a = std::get_if<ws::client::Auth>(&msg)) {
            if (!busy()) co_return std::nullopt;
            co_return co_await auth(link, *state, info, *nonce, *a);
        }
        if (auto p = std::get_if<ws::client::Pair>(&msg)) {
            if (paired) {
                co_await fail(link, *state, info.peer, "unexpected_before_auth");
                co_return std::nullopt;
            }
            if (!busy()) co_return std::nullopt;
            pair::PairRequest req{std::move(p->dev_pub), std::move(p->dev_name),
                                  std::move(p->dev_os), std::move(p->mac)};
            // The wait for a person to approve does not count against the handshake's time.
            const auto asked = Clock::now();
            auto device = co_await pair::handle(link, state, info, *nonce, std::move(req));
            if (!device) co_return std::nullopt;
            if (place) place->idle();
            deadline += Clock::now() - asked;
            paired = true;
            continue;
        }
        if (auto ping = std::get_if<ws::client::Ping>(&msg)) {
            ws::WsHostMsg pong = ws::host::Pong{ping->ts};
            (void)co_await link.send(std::move(pong));
            continue;
        }
        if (std::holds_alternative<ws::client::Unknown>(msg)) {
            QLOG_DEBUG(TARGET, "ignoring unknown pre-auth message");
            continue;
        }
        co_await fail(link, *state, info.peer, "unexpected_before_auth");
        co_return std::nullopt;
    }
}

asio::awaitable<void> run(WebSocketPtr ws, std::shared_ptr<state::AppState> state, ConnInfo info,
                          ConnHold hold) {
    co_await run_within(std::move(ws), std::move(state), info, std::move(hold), HandshakeLimits{});
}

asio::awaitable<void> run_within(WebSocketPtr ws, std::shared_ptr<state::AppState> state,
                                 ConnInfo info, ConnHold hold, HandshakeLimits limits) {
    // The place goes with the socket: a link that failed and whose client never answers its close
    // frame still counts while it lingers.
    auto place = std::make_shared<ConnHold>(std::move(hold));
    const auto ex = co_await asio::this_coro::executor;
    link::Link link(std::move(ws), ex, place);
    place->idle();
    auto authed = co_await handshake(link, state, info, limits, place.get());
    if (authed)
        place->release();
    else
        place->idle(); // closing: may be closed at once to make room
    if (authed) {
        LinkView view(link);
        session::Seams seams;
        co_await session::run_authed(std::move(*authed), state, view, std::move(seams));
    }
    if (state->shutdown.borrow())
        co_await link.close_at_quit();
    else
        co_await link.close();
}

} // namespace quillmar_host::server::conn
