// The data-channel dispatcher of one stream: turns the client's "ptr", "input" and "ctl" messages
// into input events, quick backend calls and the work its event loop carries out afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "host/backend.h"
#include "host/session/privileged.h"
#include "host/session/token_bucket.h"
#include "host/state/sessions.h"
#include "input/injector.h"
#include "proto/crypto.h"
#include "proto/messages/dc.h"
#include "rtc/channels.h"

namespace quillmar_host::session::dispatch {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using backend::AppInfo;
using backend::Backend;
using privileged::PrivilegedRequest;
using privileged::ReplayCheck;
using quillmar_input::injector::Injector;
using quillmar_proto::crypto::DeviceKey;
using quillmar_proto::messages::common::Perm;
using quillmar_proto::messages::common::PowerAction;
using quillmar_proto::messages::dc::CtlHostMsg;
using quillmar_rtc::channels::DataChannel;
using state::sessions::SharedPerms;

// Pointer and input messages share one bucket; "ctl" has its own.
inline constexpr double INPUT_RATE = 1000, INPUT_BURST = 1000;
inline constexpr double CTL_RATE = 20, CTL_BURST = 40;

// The pasteboard change count a stream last knew. The client's own write is recorded here in
// the same hold of the lock as the write itself, and the ticker compares under that lock, so a
// text the client wrote is never read back to it as a host change.
class ClipboardMark {
public:
    explicit ClipboardMark(std::int64_t seen = 0) : seen_(seen) {}

    // Runs `write` (returning the new count or an error) and records a count it returns.
    template <class F> auto record_write(F&& write) {
        std::lock_guard lk(mu_);
        auto r = write();
        if (r) seen_ = *r;
        return r;
    }
    // The ticker's check, in one hold of the lock: `count` reads the pasteboard's change count
    // and, when it differs from the mark, the count is recorded and `read` takes the text. A
    // count read before the lock could be older than a write of the client's that falls between
    // the read and the recording, move the mark back and send that write back as a host change.
    template <class C, class R> std::invoke_result_t<R&> changed(C&& count, R&& read) {
        std::lock_guard lk(mu_);
        const std::int64_t now = count();
        if (now == seen_) return {};
        seen_ = now;
        return read();
    }
    // True (and the count recorded) when `current` differs from the mark.
    bool update(std::int64_t current) {
        std::lock_guard lk(mu_);
        if (current == seen_) return false;
        seen_ = current;
        return true;
    }
    void set(std::int64_t count) {
        std::lock_guard lk(mu_);
        seen_ = count;
    }
    std::int64_t get() const {
        std::lock_guard lk(mu_);
        return seen_;
    }

private:
    mutable std::mutex mu_;
    std::int64_t seen_;
};

namespace action {
struct Send {
    CtlHostMsg message;
};
struct Keyframe {};
// The "setStream" members as received (after sanitising); absent ones keep their value.
struct SetStream {
    std::optional<std::uint32_t> display, fps, kbps, max_w, max_h;
};
struct Power {
    PowerAction action;
};
struct Unlock {};
struct ClipboardSeen {
    std::int64_t count;
};
struct Launch {
    std::string bundle_id;
    bool ok;
};
} // namespace action

// The work the event loop carries out after `handle`, in list order.
using Action = std::variant<action::Send, action::Keyframe, action::SetStream, action::Power,
                            action::Unlock, action::ClipboardSeen, action::Launch>;

// "result" for the request `of`: ok exactly when there is no code.
CtlHostMsg result(std::string_view of, std::optional<std::string_view> code = std::nullopt);

class Dispatcher {
public:
    struct Init {
        std::optional<DeviceKey> device_key;
        std::string session;
        std::string device_id;
        std::shared_ptr<Backend> backend;
        std::shared_ptr<Injector> injector;
        SharedPerms perms;
        ReplayCheck replay_check;
        std::uint32_t display = 0;
        // Shared with the stream's ticker; one of the dispatcher's own when none is given.
        std::shared_ptr<ClipboardMark> clipboard;
        // The wall clock of the unlock checks; the system's when empty.
        std::function<std::int64_t()> unix_now;
    };

    // Both buckets full at `now`, no app cache, no "denied" sent yet.
    Dispatcher(Init init, Instant now);

    // One message of a data channel. Never fails: what cannot be acted on is logged and dropped.
    std::vector<Action> handle(DataChannel channel, std::string_view text, Instant now);

    bool has(Perm p) const { return perms_->contains(p); }
    // A power or unlock request that passed the permission table and the "ctl" bucket.
    std::vector<Action> privileged(const PrivilegedRequest& req);

    std::uint32_t display() const { return display_; }
    void set_display(std::uint32_t id) { display_ = id; }
    const std::shared_ptr<Injector>& injector() const { return injector_; }
    const std::shared_ptr<ClipboardMark>& clipboard() const { return clipboard_; }
    const std::string& session() const { return session_; }
    const std::string& device_id() const { return device_id_; }
    // Messages dropped because they could not be read or failed their checks.
    std::uint64_t malformed() const { return malformed_; }

private:
    std::vector<Action> handle_pointer_or_input(DataChannel channel, std::string_view text,
                                                Instant now);
    std::vector<Action> handle_ctl(std::string_view text, Instant now);
    const std::vector<AppInfo>& installed();

    std::optional<DeviceKey> device_key_;
    std::string session_;
    std::string device_id_;
    std::optional<std::vector<AppInfo>> installed_;
    TokenBucket input_bucket_;
    TokenBucket ctl_bucket_;
    std::shared_ptr<Backend> backend_;
    std::shared_ptr<Injector> injector_;
    SharedPerms perms_;
    ReplayCheck replay_check_;
    std::uint32_t display_;
    bool denied_sent_ = false;
    std::shared_ptr<ClipboardMark> clipboard_;
    std::function<std::int64_t()> unix_now_;
    std::uint64_t malformed_ = 0;
};

} // namespace quillmar_host::session::dispatch
