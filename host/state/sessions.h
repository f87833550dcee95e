// The live-session registry's entry and listing row, and the pieces a session shares with it:
// its permission set and its bye queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/ip.h"
#include "base/sync/mpsc.h"
#include "proto/messages/common.h"

namespace quillmar_host::state::sessions {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using quillmar_base::IpAddr;
using quillmar_proto::messages::common::ByeReason;
using quillmar_proto::messages::common::Perm;
using quillmar_proto::messages::common::PermSet;

// Room in a session's bye queue; a reason offered to a full queue is lost.
inline constexpr std::size_t BYE_QUEUE_CAPACITY = 2;
// Live sessions at most; a handshake refuses the next one as "busy".
inline constexpr std::size_t MAX_LIVE_SESSIONS = 4;

// A session's permission set, shared between the registry (which replaces it when the device's
// permissions change) and the session's dispatcher (which reads it for every request).
class SessionPerms {
public:
    explicit SessionPerms(PermSet perms) : perms_(perms) {}

    PermSet get() const {
        std::shared_lock lock(mu_);
        return perms_;
    }
    bool contains(Perm p) const {
        std::shared_lock lock(mu_);
        return perms_.contains(p);
    }
    void set(PermSet perms) {
        std::unique_lock lock(mu_);
        perms_ = perms;
    }

private:
    mutable std::shared_mutex mu_;
    PermSet perms_;
};

using SharedPerms = std::shared_ptr<SessionPerms>;
using ByeSender = quillmar_base::sync::mpsc::Sender<ByeReason>;
using ByeReceiver = quillmar_base::sync::mpsc::Receiver<ByeReason>;

// A new bye queue: the registry's entry keeps the sender, the session loop reads the receiver.
std::pair<ByeSender, ByeReceiver> bye_queue();

// One live session, from the "ok" of its authentication until its loop ends.
struct SessionEntry {
    std::string id; // version-4 UUID, lower-case hyphenated
    std::string device_id;
    std::string device_name;
    Instant started;
    SharedPerms perms;
    ByeSender bye;
    std::int64_t started_unix = 0;
    IpAddr peer;

    // Puts the reason on the bye queue without waiting; a full or closed queue loses it.
    void offer(ByeReason reason) const { (void)bye.try_send(reason); }
};

// One row of the session listing.
struct SessionView {
    std::string id;
    std::string device_id;
    std::string device_name;
    std::int64_t started_unix = 0;
    std::uint64_t secs = 0; // whole seconds since the start, on the monotonic clock
    IpAddr peer;

    friend bool operator==(const SessionView&, const SessionView&) = default;
};

} // namespace quillmar_host::state::sessions
