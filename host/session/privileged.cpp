#include "host/session/privileged.h"

#include <boost/system/system_error.hpp>

#include "base/sync/blocking.h"
#include "base/sync/task.h"
#include "host/audit.h"
#include "host/session.h"
#include "host/state.h"
#include "proto/pairing.h"

namespace quillmar_host::session::privileged {

namespace {

bool within_skew(std::int64_t ts, std::int64_t now) {
    // Both come from outside the host's control (the client's stamp, a clock that may read
    // anything); the difference is taken wide so that no value overflows.
    const __int128 diff = static_cast<__int128>(now) - static_cast<__int128>(ts);
    return diff <= UNLOCK_MAX_SKEW_SECS && diff >= -UNLOCK_MAX_SKEW_SECS;
}

} // namespace

std::string_view name(const PrivilegedRequest& r) {
    return std::holds_alternative<request::Power>(r) ? "power" : "unlock";
}

ReplayCheck replay_check(std::shared_ptr<state::AppState> state) {
    return
        [state = std::move(state)](std::string_view device_id, std::int64_t ts, std::int64_t now) {
            return state->check_unlock_replay(device_id, ts, now);
        };
}

PrivilegedVerdict decide(const PrivilegedRequest& req, const PrivilegedCtx& ctx,
                         std::int64_t now_unix) {
    const Perm needed = std::holds_alternative<request::Power>(req) ? Perm::Power : Perm::Unlock;
    if (!ctx.perms.contains(needed)) return verdict::Denied{needed};
    if (auto* p = std::get_if<request::Power>(&req)) return verdict::Power{p->action};

    const auto& u = std::get<request::Unlock>(req);
    if (!ctx.device_key) return verdict::Refused{};
    if (!within_skew(u.ts, now_unix)) return verdict::Refused{};
    const std::string text = quillmar_proto::pairing::unlock_text(ctx.session, u.ts);
    if (!quillmar_proto::crypto::verify_signature(*ctx.device_key, text, u.sig))
        return verdict::Refused{};
    if (!ctx.replay_check || !ctx.replay_check(ctx.device_id, u.ts, now_unix))
        return verdict::Refused{};
    return verdict::Unlock{};
}

bool is_cancellation(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

namespace {

using quillmar_input::system::unlock::UnlockOutcome;

void audit_power(state::AppState& state, const std::string& session, const std::string& device_id,
                 PowerAction action, bool ok) {
    state.audit.record(audit::Power{
        session, device_id, std::string(quillmar_proto::messages::common::wire_name(action)), ok});
}

// "error" when the backend failed.
void audit_unlock(state::AppState& state, const std::string& session, const std::string& device_id,
                  const std::optional<UnlockOutcome>& outcome) {
    const std::string text =
        outcome ? std::string(quillmar_input::system::unlock::to_string(*outcome)) : "error";
    state.audit.record(audit::Unlock{session, device_id, text});
}

} // namespace

ActionGate::Pass::~Pass() {
    if (of_) of_->leave();
}

std::optional<ActionGate::Pass> ActionGate::enter() {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    ++held_;
    return Pass(this);
}

bool ActionGate::open() const {
    std::lock_guard lk(mu_);
    return !closed_;
}

void ActionGate::leave() {
    bool last;
    {
        std::lock_guard lk(mu_);
        --held_;
        last = closed_ && held_ == 0;
    }
    if (last) released_.notify();
}

boost::asio::awaitable<bool> ActionGate::close(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (held_ == 0) co_return true;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
        (void)co_await quillmar_base::sync::with_timeout(released_.notified(), left);
    }
}

boost::asio::awaitable<bool> power(std::shared_ptr<state::AppState> state, std::string session,
                                   std::string device_id, PowerAction action,
                                   std::shared_ptr<const ActionGate> gate) {
    // The job owns what it audits: it outlives an aborted caller.
    auto job = [state, session, device_id, action, gate] {
        bool ok = false;
        try {
            if (!gate || gate->open()) ok = state->backend->power(action).has_value();
        } catch (...) {
            ok = false; // a backend that throws did not do the action
        }
        audit_power(*state, session, device_id, action, ok);
        return ok;
    };
    std::exception_ptr failure;
    try {
        co_return co_await quillmar_base::sync::spawn_blocking(std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    // Aborted while waiting: the job goes on and records what happened.
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    // The pool did not take the job: the action never ran.
    audit_power(*state, session, device_id, action, false);
    co_return false;
}

boost::asio::awaitable<std::optional<std::string>>
unlock(std::shared_ptr<state::AppState> state, std::string session, std::string device_id,
       std::shared_ptr<quillmar_input::injector::Injector> injector,
       std::shared_ptr<const ActionGate> gate) {
    auto job = [state, session, device_id, injector, gate] {
        std::optional<UnlockOutcome> outcome;
        try {
            if (!gate || gate->open())
                if (auto r = state->backend->unlock(*injector)) outcome = *r;
        } catch (...) {
            outcome.reset();
        }
        audit_unlock(*state, session, device_id, outcome);
        return outcome;
    };
    std::optional<UnlockOutcome> outcome;
    std::exception_ptr failure;
    try {
        outcome = co_await quillmar_base::sync::spawn_blocking(std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        audit_unlock(*state, session, device_id, std::nullopt);
    }
    if (!outcome) co_return std::string("denied");
    if (*outcome == UnlockOutcome::Typed) co_return std::nullopt;
    co_return std::string(quillmar_input::system::unlock::to_string(*outcome));
}

boost::asio::awaitable<std::optional<quillmar_proto::messages::ws::WsHostMsg>>
WsPrivileged::handle(PrivilegedRequest req, std::shared_ptr<state::AppState> state,
                     const Authed& authed) {
    namespace wh = quillmar_proto::messages::ws::host;
    using Reply = std::optional<quillmar_proto::messages::ws::WsHostMsg>;
    if (!bucket_.take(state->now())) co_return Reply();

    const ReplayCheck check = replay_check(state);
    static const state::sessions::SessionPerms NO_PERMS{{}};
    const PrivilegedCtx ctx{authed.perms ? *authed.perms : NO_PERMS, authed.session,
                            authed.device_id, check, authed.device_key};
    const std::string of(name(req));
    const auto v = decide(req, ctx, state->now_unix());

    if (auto* d = std::get_if<verdict::Denied>(&v)) co_return Reply(wh::Denied{of, d->perm});
    if (std::holds_alternative<verdict::Refused>(v))
        co_return Reply(wh::Result{of, false, std::string("denied")});
    if (auto* p = std::get_if<verdict::Power>(&v)) {
        const bool ok = co_await power(state, authed.session, authed.device_id, p->action);
        co_return Reply(
            wh::Result{of, ok, ok ? std::nullopt : std::optional<std::string>("failed")});
    }
    // A fresh injector for this request alone, released when the unlock is done.
    auto injector = state->backend->new_injector(state->displays());
    auto code = co_await unlock(state, authed.session, authed.device_id, std::move(injector));
    co_return Reply(wh::Result{of, !code.has_value(), std::move(code)});
}

} // namespace quillmar_host::session::privileged
