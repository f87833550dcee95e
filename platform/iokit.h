// IOKit power management: power assertions that keep the display or the system from idle sleep,
// the declaration of user activity that wakes the display, and the power sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service.h"

namespace quillmar_platform::iokit {

// IOKit return codes: 0 is success, the rest are 32-bit error patterns.
using IOReturn = std::int32_t;
inline constexpr IOReturn RETURN_SUCCESS = 0;
inline constexpr IOReturn RETURN_BAD_ARGUMENT = std::int32_t(0xE00002C2);
inline constexpr IOReturn RETURN_NOT_FOUND = std::int32_t(0xE00002F0);

using AssertionId = std::uint32_t;
inline constexpr AssertionId NULL_ASSERTION = 0;
inline constexpr std::uint32_t ASSERTION_LEVEL_OFF = 0;
inline constexpr std::uint32_t ASSERTION_LEVEL_ON = 255;

inline constexpr std::string_view PREVENT_USER_IDLE_DISPLAY_SLEEP = "PreventUserIdleDisplaySleep";
inline constexpr std::string_view PREVENT_USER_IDLE_SYSTEM_SLEEP = "PreventUserIdleSystemSleep";
// The type under which a declared user activity is listed.
inline constexpr std::string_view USER_IS_ACTIVE = "UserIsActive";

enum class UserActiveType : std::uint8_t { Local, Remote };

// Providing power source types.
inline constexpr std::string_view AC_POWER = "AC Power";
inline constexpr std::string_view BATTERY_POWER = "Battery Power";
inline constexpr std::string_view UPS_POWER = "UPS Power";

struct Assertion {
    AssertionId id = NULL_ASSERTION;
    std::string type;
    std::string name;
    std::uint32_t level = ASSERTION_LEVEL_OFF;
    // How often a user-activity assertion was declared again under its id.
    std::uint32_t renewals = 0;
};

// A snapshot of the power sources.
struct PowerSourcesInfo {
    std::optional<std::string> providing_type;
};
// The type of the source that powers the machine; none when the snapshot names none.
inline std::optional<std::string> providing_power_source_type(const PowerSourcesInfo& info) {
    return info.providing_type;
}

class PowerManagement {
public:
    virtual ~PowerManagement() = default;
    // On success stores the new assertion's id in `id`.
    virtual IOReturn assertion_create_with_name(std::string_view type, std::uint32_t level,
                                                std::string_view name, AssertionId& id) = 0;
    virtual IOReturn assertion_release(AssertionId id) = 0;
    // `id` carries the previous declaration's id in (0 for none) and the one in force out; a
    // declaration under a live id renews that assertion.
    virtual IOReturn declare_user_activity(std::string_view reason, UserActiveType type,
                                           AssertionId& id) = 0;
    // None when the machine reports no power-source information.
    virtual std::optional<PowerSourcesInfo> copy_power_sources_info() = 0;
};

// The Linux model. Assertions are tracked in the process (nothing on the machine stays awake for
// them) and listed for tests and the debug log. The power source is read from the kernel's
// power-supply class: a mains or USB supply that is online gives AC, a discharging battery gives
// battery, a discharging UPS gives UPS, a battery that is not discharging means external power;
// without that folder there is no information, and with nothing conclusive in it there is no
// providing type.
class LinuxPowerManagement : public PowerManagement {
public:
    explicit LinuxPowerManagement(
        std::filesystem::path power_supply_dir = "/sys/class/power_supply");

    IOReturn assertion_create_with_name(std::string_view type, std::uint32_t level,
                                        std::string_view name, AssertionId& id) override;
    IOReturn assertion_release(AssertionId id) override;
    IOReturn declare_user_activity(std::string_view reason, UserActiveType type,
                                   AssertionId& id) override;
    std::optional<PowerSourcesInfo> copy_power_sources_info() override;

    // The assertions in force, in the order they were made.
    std::vector<Assertion> assertions();

protected:
    std::filesystem::path supply_dir_;
    std::mutex mu_;
    AssertionId next_id_ = 0x1000;
    std::map<AssertionId, Assertion> live_;
};

Service<PowerManagement>& power_slot();
inline std::shared_ptr<PowerManagement> power() {
    return power_slot().get();
}

} // namespace quillmar_platform::iokit
