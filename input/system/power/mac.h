// Putting the display or the Mac to sleep, waking the display, the power source, and power
// assertions that keep the display or the system from idle sleep.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "input/error.h"
#include "input/system/power.h"
#include "platform/iokit.h"

namespace quillmar_input::system::power::mac {

// DisplaySleep and Sleep run pmset and wait for it to exit; Lock locks the screen; Wake wakes the
// display.
InputResult<> perform(PowerAction action);

// Declares local user activity so that the display wakes. Every wake renews the one process-wide
// user-activity assertion (USER_ACTIVITY_ID); the system ends it on its own.
InputResult<> wake();

// The id of the process-wide user-activity assertion, 0 before the first wake.
std::uint32_t user_activity_id();

// What powers the Mac; Unknown when the system does not say.
PowerSource power_source();

// Owns one power assertion and releases it when dropped, on any thread.
class KeepAwake {
public:
    static InputResult<KeepAwake> acquire_kind(KeepAwakeKind kind, std::string_view reason);

    KeepAwake(KeepAwake&& other) noexcept = default;
    KeepAwake& operator=(KeepAwake&& other) noexcept;
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;
    ~KeepAwake();

    quillmar_platform::iokit::AssertionId id() const { return id_; }

private:
    KeepAwake(std::shared_ptr<quillmar_platform::iokit::PowerManagement> power,
              quillmar_platform::iokit::AssertionId id)
        : power_(std::move(power)), id_(id) {}
    void release();

    // The service the assertion was made with: it is released there even if the process-wide
    // service was replaced in between.
    std::shared_ptr<quillmar_platform::iokit::PowerManagement> power_;
    quillmar_platform::iokit::AssertionId id_ = 0;
};

} // namespace quillmar_input::system::power::mac
