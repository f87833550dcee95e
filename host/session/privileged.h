// The two requests that act on the Mac as a whole: power actions and remote unlock. Both reach
// the host on the WebSocket and on the "ctl" data channel and share one decision and one pair of
// actions; an unlock is only accepted signed by the paired device, fresh and never seen before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/sync/notify.h"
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

// The privileged actions of one stream, as the stream's end sees them. The person at the Mac
// least expects an action to take effect after the phone has gone, and the audit log must show
// a session's actions before its end. So the end closes the gate: an action whose job has not
// begun acting by then does not act (it is recorded as not done), none is taken up afresh, and
// the end waits, within a limit, for the actions under way to be recorded and answered.
class ActionGate {
public:
    // Held by an action from the moment it is taken up until its reply is sent.
    class Pass {
    public:
        Pass(Pass&& other) noexcept : of_(std::exchange(other.of_, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        ~Pass();

    private:
        friend class ActionGate;
        explicit Pass(ActionGate* of) : of_(of) {}
        ActionGate* of_;
    };

    // None once the gate is closed: the action is not taken up.
    std::optional<Pass> enter();
    // Asked by a job as it begins: false once the gate is closed.
    bool open() const;
    // Closes the gate, then waits until no pass is held or `limit` has passed; true when none is.
    boost::asio::awaitable<bool> close(std::chrono::steady_clock::duration limit);

private:
    void leave();

    mutable std::mutex mu_;
    bool closed_ = false;
    std::size_t held_ = 0;
    quillmar_base::sync::notify::Notify released_;
};

// How long a stream's end waits for its privileged actions under way: an unlock gives the
// display 400 ms to wake, then types.
inline constexpr std::chrono::seconds ACTIONS_LIMIT{2};

// Runs the power action on the blocking pool; true when it succeeded. The job audits what the
// backend did when the call returns, so an abort of the awaiting task (which then ends with the
// cancellation, recording nothing) never turns an action that ran into a failure. With a gate
// that is closed when the job begins, the action is not done, and recorded so.
boost::asio::awaitable<bool> power(std::shared_ptr<state::AppState> state, std::string session,
                                   std::string device_id, PowerAction action,
                                   std::shared_ptr<const ActionGate> gate = nullptr);

// Types the stored password through `injector` on the blocking pool; the job audits the outcome
// as `power` does. Nothing when the password was typed; otherwise "not_locked", "no_password" or
// "denied" (the backend failed, or the gate was closed when the job began: recorded as "error").
boost::asio::awaitable<std::optional<std::string>>
unlock(std::shared_ptr<state::AppState> state, std::string session, std::string device_id,
       std::shared_ptr<quillmar_input::injector::Injector> injector,
       std::shared_ptr<const ActionGate> gate = nullptr);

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
