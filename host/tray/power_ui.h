// The facts about this Mac that the menu and the windows show: permission grants, the login
// item, reachability, Tailscale and the power source, with the instant they were read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/ip.h"
#include "input/system/power.h"

namespace quillmar_host::state {
class AppState;
}

namespace quillmar_host::tray::power_ui {

using PowerSource = quillmar_input::system::power::PowerSource;

// The login item: not available, not registered, enabled, or waiting for approval in Settings.
enum class LoginState : std::uint8_t {
    NotAvailable = 0,
    NotRegistered = 1,
    Enabled = 2,
    NeedsApproval = 3
};

struct System {
    std::chrono::steady_clock::time_point read_at{};
    bool screen_recording = false;
    bool accessibility = false;
    std::optional<quillmar_base::IpAddr> tailscale_v4; // the first one in 100.64.0.0/10
    std::optional<quillmar_base::IpAddr> lan_v4;       // the first private IPv4 address
    bool tailscale_installed = false;
    PowerSource power_source = PowerSource::Unknown;
    LoginState login = LoginState::NotAvailable;

    // Every fact read now. Never fails: an unreadable address list gives no addresses.
    static System read();
    // The first tailnet and the first private LAN IPv4 address among `addrs`, in their order.
    void take_addresses(std::span<const quillmar_base::IpAddr> addrs);
};

struct Grants {
    bool screen_recording = false;
    bool accessibility = false;
};

// The Screen Recording and Accessibility grants as the system reports them now, without asking
// the user for either.
Grants read_grants();

// The reason under which the menu bar's system-sleep assertion is listed.
inline constexpr std::string_view KEEP_AWAKE_REASON = "Quillmar: Keep Mac Awake";

// Whether the system-sleep assertion is wanted for the policy (keep awake, also on battery) on
// that power source; an unknown source counts as battery.
bool keep_awake_wanted(std::pair<bool, bool> policy, PowerSource source);

// The two keep-awake switches of the menu.
enum class KeepAwakeSwitch : std::uint8_t { KeepAwake, OnBattery };

// Flips one switch of the stored policy and keeps the other; a failed save is logged and the new
// value still holds for this run.
void set_keep_awake(state::AppState& app, KeepAwakeSwitch which);

} // namespace quillmar_host::tray::power_ui
