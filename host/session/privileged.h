// The two requests that act on the Mac as a whole: power actions and remote unlock. Both reach
// the host on the WebSocket and on the "ctl" data channel and share one decision and one pair of
// actions; an unlock is only accepted signed by the paired device, fresh and never seen before.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "host/session/token_bucket.h"
#include "host/state/sessions.h"
#include "input/injector.h"
#include "proto/crypto.h"
#include "proto/messages/common.h"
#include "proto/messages/ws.h"

namespace quillmar_host::state {
class AppState;
}
namespace quillmar_host::session {
struct Authed;
}

namespace quillmar_host::session::privileged {

using quillmar_proto::crypto::DeviceKey;
using quillmar_proto::messages::common::Perm;
using quillmar_proto::messages::common::PowerAction;
using state::sessions::SharedPerms;

namespace request {
struct Power {
    PowerAction action = PowerAction::DisplaySleep;
};
struct Unlock {
    std::int64_t ts = 0; // unix seconds, chosen by the client
    std::string sig;     // base64url Ed25519 signature of the unlock text
};
} // namespace request

using PrivilegedRequest = std::variant<request::Power, request::Unlock>;

// "power" or "unlock": the "of" of every reply to the request.
std::string_view name(const PrivilegedRequest& r);

// Whether an unlock stamp is fresh for the device: (device id, ts, unix now) → accepted.
using ReplayCheck = std::function<bool(std::string_view, std::int64_t, std::int64_t)>;

// The replay check of the host: the device's replay cache in the state, which records the stamp.
ReplayCheck replay_check(std::shared_ptr<state::AppState> state);

// What the decision reads of the session.
struct PrivilegedCtx {
    const state::sessions::SessionPerms& perms;
    std::string_view session;
    std::string_view device_id;
    const ReplayCheck& replay_check;
    const std::optional<DeviceKey>& device_key;
};

namespace verdict {
struct Denied {
    Perm perm; // the permission the session lacks
};
struct Refused {}; // an unlock that failed a check
struct Power {
    PowerAction action;
};
struct Unlock {};
} // namespace verdict

using PrivilegedVerdict =
    std::variant<verdict::Denied, verdict::Refused, verdict::Power, verdict::Unlock>;

// An unlock stamp may differ from the host's clock by this much, either way.
inline constexpr std::int64_t UNLOCK_MAX_SKEW_SECS = 30;

// Permission first; for an unlock then the key, the clock skew and the signature, and only for a
// verified signature the replay check (so a forged request never uses up a stamp).
PrivilegedVerdict decide(const PrivilegedRequest& req, const PrivilegedCtx& ctx,
                         std::int64_t now_unix);

// True for the exception that a wait on the blocking pool ends with when the awaiting task is
// aborted (a stream stopped, a session ended), as opposed to a failure of the job: the job
// itself goes on regardless.
bool is_cancellation(const std::exception_ptr& e);

// Runs the power action on the blocking pool; true when it succeeded. The job audits what the
// backend did when the call returns, so an abort of the awaiting task (which then ends with the
// cancellation, recording nothing) never turns an action that ran into a failure.
boost::asio::awaitable<bool> power(std::shared_ptr<state::AppState> state, std::string session,
                                   std::string device_id, PowerAction action);

// Types the stored password through `injector` on the blocking pool; the job audits the outcome
// as `power` does. Nothing when the password was typed; otherwise "not_locked", "no_password" or
// "denied" (the backend failed).
boost::asio::awaitable<std::optional<std::string>>
unlock(std::shared_ptr<state::AppState> state, std::string session, std::string device_id,
       std::shared_ptr<quillmar_input::injector::Injector> injector);

// The WebSocket path's handler, one per session, with its own rate limit.
class WsPrivileged {
public:
    static constexpr double RATE = 20, BURST = 40;

    explicit WsPrivileged(TokenBucket::Instant now) : bucket_(RATE, BURST, now) {}

    // The reply to send, if any: nothing when the bucket is empty; "denied" without the
    // permission; "result" otherwise. An unlock types through a fresh injector of its own.
    boost::asio::awaitable<std::optional<quillmar_proto::messages::ws::WsHostMsg>>
    handle(PrivilegedRequest req, std::shared_ptr<state::AppState> state, const Authed& authed);

private:
    TokenBucket bucket_;
};

} // namespace quillmar_host::session::privileged
