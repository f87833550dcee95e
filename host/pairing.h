// The two steps of pairing a new device on the host: the pairing window, which holds a fresh
// secret for 300 s, and the approvals, where an accepted request waits for the user's decision.
// Both have no lock of their own; the application state keeps each behind its own mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "base/sync/oneshot.h"
#include "host/error.h"
#include "proto/pairing.h"
#include "proto/secret.h"

namespace quillmar_host::pairing {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using quillmar_base::IpAddr;
using quillmar_proto::SecretBuffer;
using quillmar_proto::pairing::PairSecret;

inline constexpr std::chrono::seconds WINDOW_LIFETIME{300};
inline constexpr std::chrono::seconds DECISION_LIMIT{60};
inline constexpr std::size_t MAX_PENDING = 4;

// Who or what decided a pairing request.
enum class DecisionSource : std::uint8_t {
    Window,       // the approval window's Approve or Deny button
    WindowClosed, // the approval window was closed without a decision
    Cli,          // the deny command
    Timeout,      // no decision within 60 s
    PhoneLeft,    // the client's connection ended while it waited
    Paused,       // all access was paused
    Quit,         // the menu bar exited while the request was pending
};

// "window", "window_closed", "cli", "timeout", "phone_left", "paused", "quit": the audit "via".
std::string_view name(DecisionSource source);

struct Decision {
    bool approved = false;
    DecisionSource source = DecisionSource::Timeout;

    friend bool operator==(const Decision&, const Decision&) = default;
};

// Closed, or open with its secret and expiry. The secret is wiped whenever the window is replaced
// or closed.
class PairingWindow {
public:
    struct Opened {
        SecretBuffer secret;      // a copy, wiped when released
        std::int64_t exp;         // unix seconds
        std::uint64_t generation; // see generation()
    };

    // Opens the window with a fresh secret, replacing an open one. A failing random source
    // returns its Crypto error and leaves the window as it was.
    error::HostResult<Opened> open(Instant now, std::int64_t now_unix);
    // The same with the secret (or the random source's failure) given.
    error::HostResult<Opened>
    open_with(quillmar_base::Result<PairSecret, quillmar_proto::crypto::CryptoError> fresh,
              Instant now, std::int64_t now_unix);
    // Wipes the secret and closes the window; nothing when it is closed.
    void close() { open_.reset(); }

    bool is_open() const { return open_.has_value(); }
    // The open window's secret, for checking a pairing request's MAC.
    const PairSecret* secret() const { return open_ ? &open_->secret : nullptr; }
    std::optional<std::int64_t> exp() const;
    std::optional<Instant> expires() const;
    // Which opening the open window is: 1 for the first, one more for each since. A code shown
    // on screen tells by it whether it is still the open window's.
    std::optional<std::uint64_t> generation() const;
    // Open, and `now` lies before the expiry.
    bool is_live(Instant now) const { return open_ && now < open_->expires; }

private:
    struct Open {
        PairSecret secret;
        std::int64_t exp;
        Instant expires;
        std::uint64_t generation;
    };
    std::optional<Open> open_;
    std::uint64_t openings_ = 0;
};

// One pairing request waiting for a decision. It is live while its handshake still holds the
// receiving end of `tx`.
struct Pending {
    std::string sas;
    std::string device_name;
    std::string device_os;
    Instant created;
    std::uint64_t id = 0;
    quillmar_base::sync::oneshot::Sender<Decision> tx;
    IpAddr peer;

    bool live() const { return !tx.is_closed(); }
};

struct PendingView {
    std::string sas;
    std::string device_name;
    std::string device_os;
    std::uint64_t id = 0;
    std::uint64_t age_secs = 0;
    IpAddr peer;

    friend bool operator==(const PendingView&, const PendingView&) = default;
};

class Approvals {
public:
    // Queues a request: dead requests are dropped first; with 4 live ones nothing is queued.
    // Ids start at 1 and are never reused.
    std::optional<std::pair<std::uint64_t, quillmar_base::sync::oneshot::Receiver<Decision>>>
    add(std::string sas, std::string device_name, std::string device_os, IpAddr peer, Instant now);

    // The live requests, oldest first, with their ages at `now`.
    std::vector<PendingView> list(Instant now) const;

    // Removes the request at `index` (found in pending() under the same hold of the lock) and
    // sends it the decision. An approval 60 s or more after the request is sent as a denial with
    // the source Timeout instead. Returns the device name when the handshake received the
    // decision as given; nothing when it had gone or the approval came too late.
    std::optional<std::string> finish(std::size_t index, bool approved, DecisionSource source,
                                      Instant now);

    // Removes the request with this id without deciding it (its handshake stopped waiting on its
    // own); nothing when it is gone already.
    void withdraw(std::uint64_t id);

    // Removes every request and denies each with that source (Paused, or Quit at the host's end).
    void deny_all(DecisionSource source);

    // Every queued request, oldest first, dead ones included.
    const std::vector<Pending>& pending() const { return pending_; }
    // The position in pending() of the request with this id.
    std::optional<std::size_t> position(std::uint64_t id) const;

private:
    std::vector<Pending> pending_;
    std::uint64_t next_id_ = 0;
};

// The pairing handshakes answering a request: each holds one from just before its request is
// queued until the phone has the answer on the wire and the outcome is in the audit log. The
// host's end waits for them, within a limit, so that no phone is cut off without its answer and no
// request is left without an outcome.
class Answering {
public:
    class Hold {
    public:
        Hold(Hold&& other) noexcept : of_(std::exchange(other.of_, nullptr)) {}
        Hold& operator=(Hold&&) = delete;
        ~Hold();

    private:
        friend class Answering;
        explicit Hold(Answering* of) : of_(of) {}
        Answering* of_;
    };

    Hold hold();
    std::size_t held() const;
    // Runs `sweep` now and again after each change (a hold taken or given back), until none is
    // held (true) or `deadline` passes (false). Blocks the calling thread, which must not be one
    // a handshake needs.
    bool wait_idle(Instant deadline, const std::function<void()>& sweep);

private:
    void changed(int by);
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::size_t held_ = 0;
    std::uint64_t changes_ = 0;
};

} // namespace quillmar_host::pairing
