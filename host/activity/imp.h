// The process activity held while a remote session lives: latency-critical and user-initiated,
// so the system keeps the host's timers precise and does not nap it, while idle system sleep
// stays allowed (the display keep-awake is a power assertion of its own).
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "platform/foundation.h"

namespace quillmar_host::activity::imp {

inline constexpr quillmar_platform::foundation::ActivityOptions LATENCY_ACTIVITY_OPTIONS =
    quillmar_platform::foundation::ACTIVITY_LATENCY_CRITICAL |
    quillmar_platform::foundation::ACTIVITY_USER_INITIATED_ALLOWING_IDLE_SYSTEM_SLEEP;
static_assert(LATENCY_ACTIVITY_OPTIONS == 0xFF00EFFFFFull);

// Ends the activity when dropped.
class LatencyActivity {
public:
    static LatencyActivity begin(std::string_view reason);

    LatencyActivity(LatencyActivity&& o) noexcept
        : info_(std::move(o.info_)), token_(std::exchange(o.token_, 0)) {}
    LatencyActivity& operator=(LatencyActivity&&) = delete;
    LatencyActivity(const LatencyActivity&) = delete;
    ~LatencyActivity();

private:
    LatencyActivity(std::shared_ptr<quillmar_platform::foundation::ProcessInfo> info,
                    quillmar_platform::foundation::ActivityToken token)
        : info_(std::move(info)), token_(token) {}

    std::shared_ptr<quillmar_platform::foundation::ProcessInfo> info_;
    quillmar_platform::foundation::ActivityToken token_;
};

} // namespace quillmar_host::activity::imp
