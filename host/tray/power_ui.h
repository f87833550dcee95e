// The facts about this Mac that the menu and the windows show: permission grants, the login
// item, reachability, Tailscale and the power source, with the instant they were read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/ip.h"
#include "input/system/power.h"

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
};

struct Grants {
    bool screen_recording = false;
    bool accessibility = false;
};

// The Screen Recording and Accessibility grants as the system reports them now, without asking
// the user for either.
Grants read_grants();

} // namespace quillmar_host::tray::power_ui
