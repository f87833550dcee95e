#include "input/system/power/mac.h"

#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "input/system/lock.h"
#include "input/system/paths.h"
#include "platform/process.h"

namespace quillmar_input::system::power::mac {

namespace io = quillmar_platform::iokit;
namespace process = quillmar_platform::process;

namespace {

constexpr const char* TARGET = "quillmar_input::system::power::mac";

// USER_ACTIVITY_ID: the one user-activity assertion of the process, renewed by every wake. The
// mutex is held across the system call, so wakes are serialised. A wake that fails halfway
// (an exception out of the call) leaves the id unknown: the flag then refuses later wakes.
struct UserActivity {
    std::mutex mu;
    io::AssertionId id = 0;
    bool poisoned = false;
};
UserActivity& user_activity() {
    static UserActivity ua;
    return ua;
}

// IOKit codes as written in messages: 0x and lower-case hex of the 32-bit pattern.
std::string hex_code(io::IOReturn rc) {
    return fmt::format("0x{:x}", std::uint32_t(rc));
}

InputResult<> run_pmset(const char* argument) {
    auto st = process::status({paths::current().pmset, {argument}});
    if (!st)
        return quillmar_base::err(
            InputError::system(fmt::format("pmset: {}", st.error().message())));
    if (!st->success())
        return quillmar_base::err(
            InputError::system(fmt::format("pmset exited with {}", st->to_string())));
    return {};
}

} // namespace

InputResult<> perform(PowerAction action) {
    QLOG_INFO(TARGET, "power action", {"action", debug_name(action)});
    switch (action) {
    case PowerAction::DisplaySleep:
        return run_pmset("displaysleepnow");
    case PowerAction::Sleep:
        return run_pmset("sleepnow");
    case PowerAction::Lock:
        return lock::lock_screen();
    case PowerAction::Wake:
        return wake();
    }
    return {};
}

InputResult<> wake() {
    constexpr std::string_view reason = "Quillmar remote wake";
    auto& ua = user_activity();
    std::lock_guard lock(ua.mu);
    if (ua.poisoned) return quillmar_base::err(InputError::poisoned());
    io::IOReturn rc;
    try {
        rc = io::power()->declare_user_activity(reason, io::UserActiveType::Local, ua.id);
    } catch (...) {
        ua.poisoned = true;
        return quillmar_base::err(InputError::poisoned());
    }
    if (rc != io::RETURN_SUCCESS)
        return quillmar_base::err(
            InputError::system(fmt::format("IOPMAssertionDeclareUserActivity: {}", hex_code(rc))));
    return {};
}

std::uint32_t user_activity_id() {
    auto& ua = user_activity();
    std::lock_guard lock(ua.mu);
    return ua.id;
}

PowerSource power_source() {
    auto info = io::power()->copy_power_sources_info();
    if (!info) return PowerSource::Unknown;
    auto type = io::providing_power_source_type(*info);
    if (!type) return PowerSource::Unknown;
    if (*type == io::AC_POWER) return PowerSource::Ac;
    if (*type == io::BATTERY_POWER || *type == io::UPS_POWER) return PowerSource::Battery;
    return PowerSource::Unknown;
}

InputResult<KeepAwake> KeepAwake::acquire_kind(KeepAwakeKind kind, std::string_view reason) {
    auto power = io::power();
    const std::string_view type = kind == KeepAwakeKind::Display
                                      ? io::PREVENT_USER_IDLE_DISPLAY_SLEEP
                                      : io::PREVENT_USER_IDLE_SYSTEM_SLEEP;
    io::AssertionId id = 0;
    io::IOReturn rc = power->assertion_create_with_name(type, io::ASSERTION_LEVEL_ON, reason, id);
    if (rc != io::RETURN_SUCCESS)
        return quillmar_base::err(
            InputError::system(fmt::format("IOPMAssertionCreateWithName: {}", hex_code(rc))));
    return KeepAwake(std::move(power), id);
}

KeepAwake& KeepAwake::operator=(KeepAwake&& other) noexcept {
    if (this != &other) {
        release();
        power_ = std::move(other.power_);
        id_ = other.id_;
    }
    return *this;
}

KeepAwake::~KeepAwake() {
    release();
}

void KeepAwake::release() {
    if (!power_) return;
    io::IOReturn rc = power_->assertion_release(id_);
    if (rc != io::RETURN_SUCCESS) QLOG_WARN(TARGET, "IOPMAssertionRelease failed", {"rc", rc});
    power_.reset();
}

} // namespace quillmar_input::system::power::mac
