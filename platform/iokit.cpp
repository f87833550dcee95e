/*
 * Implements the Linux power-management model. Assertions and user-activity declarations live only
 * in an in-process map keyed by id, and the power source is read from the kernel's power-supply
 * folder. Every method that touches the map holds mu_. Ids come from next_id_, which only grows,
 * so the map's id order is also creation order. A user-activity assertion can be renewed through
 * declare_user_activity but not released through assertion_release, and copy_power_sources_info
 * reads the files afresh on each call without touching the map.
 */
#include "platform/iokit.h"

#include <fstream>
#include <system_error>

#include "base/log.h"

namespace quillmar_platform::iokit {

namespace {

constexpr const char* TARGET = "quillmar_platform::iokit";

// Returns the first line of a sysfs attribute with trailing newline, space and carriage-return
// characters stripped. A missing or unreadable file gives an empty string, which matches none of
// the values the callers compare against.
std::string read_attr(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

} // namespace

LinuxPowerManagement::LinuxPowerManagement(std::filesystem::path power_supply_dir)
    : supply_dir_(std::move(power_supply_dir)) {}

IOReturn LinuxPowerManagement::assertion_create_with_name(std::string_view type,
                                                          std::uint32_t level,
                                                          std::string_view name, AssertionId& id) {
    // Only the two sleep-preventing types are accepted, so assertions of type USER_IS_ACTIVE are
    // made only by declare_user_activity.
    if (type != PREVENT_USER_IDLE_DISPLAY_SLEEP && type != PREVENT_USER_IDLE_SYSTEM_SLEEP)
        return RETURN_BAD_ARGUMENT;
    if (level != ASSERTION_LEVEL_ON && level != ASSERTION_LEVEL_OFF) return RETURN_BAD_ARGUMENT;
    std::lock_guard lock(mu_);
    // Ids start at 0x1000 and rise by one per new assertion of either kind: the first two calls
    // get 0x1000 and 0x1001.
    AssertionId fresh = next_id_++;
    live_.emplace(fresh, Assertion{fresh, std::string(type), std::string(name), level, 0});
    id = fresh;
    QLOG_DEBUG(TARGET, "power assertion created", {"id", fresh}, {"type", type}, {"name", name});
    return RETURN_SUCCESS;
}

IOReturn LinuxPowerManagement::assertion_release(AssertionId id) {
    std::lock_guard lock(mu_);
    auto it = live_.find(id);
    // Unknown ids and user-activity assertions both answer RETURN_BAD_ARGUMENT; a user-activity
    // assertion can only be renewed.
    if (it == live_.end() || it->second.type == USER_IS_ACTIVE) return RETURN_BAD_ARGUMENT;
    live_.erase(it);
    QLOG_DEBUG(TARGET, "power assertion released", {"id", id});
    return RETURN_SUCCESS;
}

IOReturn LinuxPowerManagement::declare_user_activity(std::string_view reason, UserActiveType type,
                                                     AssertionId& id) {
    std::lock_guard lock(mu_);
    auto it = live_.find(id);
    // Renewal needs a live id of type USER_IS_ACTIVE. A released id, or the id of a sleep
    // assertion, falls through to a new declaration, whose id is written back over the caller's.
    if (id != NULL_ASSERTION && it != live_.end() && it->second.type == USER_IS_ACTIVE) {
        ++it->second.renewals;
        it->second.name = std::string(reason);
        QLOG_DEBUG(TARGET, "user activity renewed", {"id", id});
        return RETURN_SUCCESS;
    }
    AssertionId fresh = next_id_++;
    live_.emplace(fresh, Assertion{fresh, std::string(USER_IS_ACTIVE), std::string(reason),
                                   ASSERTION_LEVEL_ON, 0});
    id = fresh;
    QLOG_DEBUG(TARGET, "user activity declared", {"id", fresh},
               {"local", type == UserActiveType::Local});
    return RETURN_SUCCESS;
}

std::optional<PowerSourcesInfo> LinuxPowerManagement::copy_power_sources_info() {
    std::error_code ec;
    std::filesystem::directory_iterator it(supply_dir_, ec);
    if (ec) return std::nullopt;
    bool mains = false, battery = false, battery_discharging = false, ups_discharging = false;
    // A failed step leaves ec set and ends the scan; the sources read so far still decide the
    // result.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& dir = it->path();
        std::string type = read_attr(dir / "type");
        // USB supplies count as mains, and online must read exactly "1".
        if (type == "Mains" || type.starts_with("USB")) {
            mains = mains || read_attr(dir / "online") == "1";
        } else if (type == "Battery") {
            // Only present=0 skips a battery; a battery without a present file reads as an empty
            // string and is counted.
            if (read_attr(dir / "present") == "0") continue;
            battery = true;
            battery_discharging = battery_discharging || read_attr(dir / "status") == "Discharging";
        } else if (type == "UPS") {
            ups_discharging = ups_discharging || read_attr(dir / "status") == "Discharging";
        }
    }
    PowerSourcesInfo info;
    // Priority: online mains, then a discharging battery, then a discharging UPS, then a present
    // battery that is not discharging, which means external power and so AC. For example, mains
    // offline and a battery whose status is Discharging give Battery Power. With none of these,
    // providing_type stays empty.
    if (mains)
        info.providing_type = std::string(AC_POWER);
    else if (battery_discharging)
        info.providing_type = std::string(BATTERY_POWER);
    else if (ups_discharging)
        info.providing_type = std::string(UPS_POWER);
    else if (battery)
        info.providing_type = std::string(AC_POWER);
    return info;
}

std::vector<Assertion> LinuxPowerManagement::assertions() {
    std::lock_guard lock(mu_);
    std::vector<Assertion> out;
    out.reserve(live_.size());
    for (const auto& [id, a] : live_)
        out.push_back(a);
    return out;
}

Service<PowerManagement>& power_slot() {
    // The slot is made once per process, and its factory builds a LinuxPowerManagement over the
    // default power-supply folder.
    static Service<PowerManagement> slot([]() -> std::shared_ptr<PowerManagement> {
        return std::make_shared<LinuxPowerManagement>();
    });
    return slot;
}

} // namespace quillmar_platform::iokit
