// Foundation's process activities: the token by which a process tells the system that work is
// under way (keep timers precise, do not nap the process), begun with options and a reason and
// ended with the same token.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service.h"

namespace quillmar_platform::foundation {

// Activity option bits, as NSProcessInfo takes them.
using ActivityOptions = std::uint64_t;
inline constexpr ActivityOptions ACTIVITY_IDLE_DISPLAY_SLEEP_DISABLED = 1ull << 40;
inline constexpr ActivityOptions ACTIVITY_IDLE_SYSTEM_SLEEP_DISABLED = 1ull << 20;
inline constexpr ActivityOptions ACTIVITY_SUDDEN_TERMINATION_DISABLED = 1ull << 14;
inline constexpr ActivityOptions ACTIVITY_AUTOMATIC_TERMINATION_DISABLED = 1ull << 15;
inline constexpr ActivityOptions ACTIVITY_USER_INITIATED =
    0x00FFFFFFull | ACTIVITY_IDLE_SYSTEM_SLEEP_DISABLED;
inline constexpr ActivityOptions ACTIVITY_USER_INITIATED_ALLOWING_IDLE_SYSTEM_SLEEP =
    ACTIVITY_USER_INITIATED & ~ACTIVITY_IDLE_SYSTEM_SLEEP_DISABLED;
inline constexpr ActivityOptions ACTIVITY_LATENCY_CRITICAL = 0xFF00000000ull;

// The object that stands for one begun activity; 0 is none.
using ActivityToken = std::uint64_t;

struct Activity {
    ActivityToken token = 0;
    ActivityOptions options = 0;
    std::string reason;
};

class ProcessInfo {
public:
    virtual ~ProcessInfo() = default;
    // beginActivityWithOptions:reason: — the token to end it with.
    virtual ActivityToken begin_activity(ActivityOptions options, std::string_view reason) = 0;
    // endActivity: — ending a token that is not live does nothing.
    virtual void end_activity(ActivityToken token) = 0;
};

// The Linux model: activities are tracked in the process (the scheduler here has no app nap to
// hold off), listed for tests and logged at debug level.
class LinuxProcessInfo : public ProcessInfo {
public:
    ActivityToken begin_activity(ActivityOptions options, std::string_view reason) override;
    void end_activity(ActivityToken token) override;

    // The live activities, oldest first.
    std::vector<Activity> activities();

protected:
    std::mutex mu_;
    ActivityToken next_ = 0x5000;
    std::map<ActivityToken, Activity> live_;
};

Service<ProcessInfo>& process_info_slot();
// NSProcessInfo's processInfo.
inline std::shared_ptr<ProcessInfo> process_info() {
    return process_info_slot().get();
}

} // namespace quillmar_platform::foundation
