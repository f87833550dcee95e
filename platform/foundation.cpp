/*
 * Tracks live activities in a map keyed by token under one mutex, and logs each begin and end at
 * debug level after the lock is released.
 */
#include "platform/foundation.h"

#include "base/log.h"

namespace quillmar_platform::foundation {

namespace {
constexpr std::string_view TARGET = "quillmar_platform::foundation";
}

ActivityToken LinuxProcessInfo::begin_activity(ActivityOptions options, std::string_view reason) {
    ActivityToken token;
    {
        std::lock_guard lock(mu_);
        // Tokens count up from 0x5000, so they start above the 0 that means none. Because the map
        // is ordered by token, activities() lists the oldest first.
        token = next_++;
        live_.emplace(token, Activity{token, options, std::string(reason)});
    }
    QLOG_DEBUG(TARGET, "activity begun", {"token", token}, {"options", options},
               {"reason", reason});
    return token;
}

void LinuxProcessInfo::end_activity(ActivityToken token) {
    bool ended;
    {
        std::lock_guard lock(mu_);
        // erase returns the number of entries removed, so ending an unknown or already-ended token
        // logs nothing.
        ended = live_.erase(token) != 0;
    }
    if (ended) QLOG_DEBUG(TARGET, "activity ended", {"token", token});
}

std::vector<Activity> LinuxProcessInfo::activities() {
    std::lock_guard lock(mu_);
    // The activities are copied out under the lock, so callers get a snapshot.
    std::vector<Activity> out;
    for (const auto& [token, a] : live_)
        out.push_back(a);
    return out;
}

Service<ProcessInfo>& process_info_slot() {
    static Service<ProcessInfo> slot(
        []() -> std::shared_ptr<ProcessInfo> { return std::make_shared<LinuxProcessInfo>(); });
    return slot;
}

} // namespace quillmar_platform::foundation
