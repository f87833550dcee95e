#include "host/server/pair.h"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "host/notify.h"
#include "host/server/conn.h"
#include "host/server/link.h"
#include "host/state.h"
#include "proto/crypto.h"
#include "proto/pairing.h"

namespace quillmar_host::server::pair {

namespace {

constexpr const char* TARGET = "quillmar_host::server::pair";

namespace ws = quillmar_proto::messages::ws;
using pairing::Decision;
using pairing::DecisionSource;
using quillmar_proto::messages::common::Perm;
using quillmar_proto::messages::common::PermSet;

const PermSet NEW_DEVICE_PERMS{Perm::View, Perm::Control};

// A refusal made before anything was checked, which the client can repeat at once and at will:
// recorded through the audit log's repeat count (one address cannot flood the log with it), then
// answered "pair_denied".
asio::awaitable<void> refuse_unchecked(link::Link& link, state::AppState& state, const IpAddr& peer,
                                       const std::string& device_name, std::string_view reason) {
    state.audit.record_refusal(
        audit::PairRequest{peer, device_name},
        audit::PairDenied{peer, device_name, std::string(reason), std::string(audit::VIA_NONE)},
        state.now());
    (void)co_await link.error("pair_denied");
}

} // namespace

quillmar_base::Result<std::string, Refusal> check(state::AppState& state, std::string_view nonce,
                                                  const PairRequest& req) {
    using quillmar_base::err;
    auto window = state.pairing_window.lock();
    if (!window->is_open()) return err(Refusal::NotPairable);
    if (!window->is_live(state.now())) {
        window->close();
        return err(Refusal::NotPairable);
    }
    if (!quillmar_proto::crypto::parse_public_key(req.dev_pub)) return err(Refusal::Invalid);
    const auto& id = state.identity;
    if (!window->secret()->verify_pair_mac(id.fingerprint, id.cert_fingerprint, req.dev_pub, nonce,
                                           req.mac))
        return err(Refusal::Invalid);
    std::string code = window->secret()->sas(req.dev_pub, nonce);
    // One window serves one successful pairing.
    window->close();
    return code;
}

asio::awaitable<void> deny(link::Link& link, state::AppState& state, const IpAddr& peer,
                           std::string_view device_name, std::string_view reason,
                           std::string_view via) {
    state.audit.record(
        audit::PairDenied{peer, std::string(device_name), std::string(reason), std::string(via)});
    (void)co_await link.error("pair_denied");
}

asio::awaitable<std::optional<Decision>> approve(link::Link& link, state::AppState& state,
                                                 const IpAddr& peer, const PairRequest& req,
                                                 const std::string& code,
                                                 std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto added = state.approvals.lock()->add(code, req.dev_name, req.dev_os, peer, state.now());
    if (!added) co_return std::nullopt;
    auto [id, decision] = std::move(*added);
    if (state.shutdown.borrow()) {
        // The host is stopping: whoever answers the waiting requests at its end may have looked
        // before this one was queued.
        state.approvals.lock()->withdraw(id);
        QLOG_INFO(TARGET, "pairing decided", {"device", req.dev_name}, {"approve", false},
                  {"via", pairing::name(DecisionSource::Quit)});
        co_return Decision{false, DecisionSource::Quit};
    }

    if (state.config.notify)
        notify::notify("Quillmar pairing request",
                       fmt::format("{} wants to pair. Code {}", req.dev_name, code));
    QLOG_INFO(TARGET,
              "pairing request waiting for approval (SAS shown in tray / `quillmar-host approve`)",
              {"device", req.dev_name});

    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (decision.recv() || timer.async_wait(asio::use_awaitable) || link.next());
    Decision result;
    switch (first.index()) {
    case 0: {
        auto given = std::get<0>(std::move(first));
        // A sender dropped without a decision: the menu bar went away.
        result = given ? *given : Decision{false, DecisionSource::Quit};
        break;
    }
    case 1:
        result = Decision{false, DecisionSource::Timeout};
        break;
    default:
        // Whatever the client sent (or its leaving) ends the wait; the message is dropped.
        result = Decision{false, DecisionSource::PhoneLeft};
        break;
    }
    state.approvals.lock()->withdraw(id);
    QLOG_INFO(TARGET, "pairing decided", {"device", req.dev_name}, {"approve", result.approved},
              {"via", pairing::name(result.source)});
    co_return result;
}

asio::awaitable<std::optional<std::string>> finish(link::Link& link, state::AppState& state,
                                                   const IpAddr& peer, std::string_view nonce,
                                                   const PairRequest& req, DecisionSource source) {
    devices::Device device{util::new_uuid(), req.dev_name,     req.dev_os,  req.dev_pub,
                           NEW_DEVICE_PERMS, state.now_unix(), std::nullopt};
    auto added = state.devices.lock()->add(device.clone());
    if (!added) {
        QLOG_ERROR(TARGET, "could not store paired device", {"error", added.error().to_string()});
        co_await deny(link, state, peer, req.dev_name, "store_failed", audit::VIA_NONE);
        co_return std::nullopt;
    }
    state.audit.record(
        audit::PairApproved{peer, device.id, device.name, std::string(pairing::name(source))});
    const auto& identity = state.identity.identity;
    ws::WsHostMsg paired = ws::host::Paired{
        device.id, identity.public_key_b64(),
        quillmar_proto::pairing::sign_paired(identity, req.dev_pub, nonce), NEW_DEVICE_PERMS};
    (void)co_await link.send(std::move(paired));
    co_return device.id;
}

asio::awaitable<std::optional<std::string>> handle(link::Link& link,
                                                   std::shared_ptr<state::AppState> state,
                                                   const ConnInfo& info, std::string_view nonce,
                                                   PairRequest req) {
    const IpAddr& peer = info.peer;
    if (co_await conn::refuse_if_banned(link, *state, peer)) co_return std::nullopt;
    if (state->paused.load()) {
        co_await refuse_unchecked(link, *state, peer, req.dev_name, "paused");
        co_return std::nullopt;
    }
    auto code = check(*state, nonce, req);
    if (!code && code.error() == Refusal::NotPairable) {
        co_await refuse_unchecked(link, *state, peer, req.dev_name, "not_pairable");
        co_return std::nullopt;
    }
    if (!code) {
        const auto failure = conn::record_failure(*state, peer);
        state->audit.record_failure(
            {audit::PairRequest{peer, req.dev_name}, audit::PairBadMac{peer}},
            failure == conn::Failure::Untracked, state->now());
        (void)co_await link.error(failure == conn::Failure::Counted ? "unauthorized"
                                                                    : "rate_limited");
        co_return std::nullopt;
    }
    state->audit.record(audit::PairRequest{peer, req.dev_name});
    ws::WsHostMsg pending = ws::host::PairPending{*code};
    (void)co_await link.send(std::move(pending));

    // Held until the phone has its answer: the host's end waits for it.
    auto answering = state->pairing_answers.hold();
    auto decision = co_await approve(link, *state, peer, req, *code);
    if (!decision || !decision->approved) {
        if (!decision)
            co_await deny(link, *state, peer, req.dev_name, "too_many_pending", audit::VIA_NONE);
        else
            co_await deny(link, *state, peer, req.dev_name, "denied_or_timeout",
                          pairing::name(decision->source));
        // A denial ends the connection: it is closed, its answer written, before the hold is
        // given back, so that the host's end finds nothing of it still running.
        co_await link.close();
        co_return std::nullopt;
    }
    auto device = co_await finish(link, *state, peer, nonce, req, decision->source);
    // The phone goes on to authenticate on this link; "paired" is on the wire first.
    (void)co_await link.flush();
    co_return device;
}

} // namespace quillmar_host::server::pair
