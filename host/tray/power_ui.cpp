/*
 * Reads the facts about this Mac that the menu shows and keeps the menu bar's keep-awake assertion
 * in step with the stored policy. System::read takes one snapshot: the time, the two grants from
 * read_grants, the first tailnet and LAN IPv4 addresses, whether Tailscale is installed, the power
 * source and the login item's state. keep_awake_wanted turns the policy and power source into a
 * yes or no, and Ui::sync_awake compares it with the held KeepAwake, acquiring or dropping one.
 * set_keep_awake only rewrites the stored policy; the assertion changes only when sync_awake runs.
 */
#include "host/tray/power_ui.h"

#include "base/log.h"
#include "host/netinfo.h"
#include "host/state.h"
#include "host/tray.h"
#include "host/tray/login.h"
#include "input/mac/permissions.h"
#include "input/system/power/mac.h"
#include "platform/coregraphics.h"
#include "proto/netfilter.h"

namespace quillmar_host::tray::power_ui {

namespace {
constexpr const char* TARGET = "quillmar_host::tray::power_ui";
namespace power = quillmar_input::system::power;
namespace nf = quillmar_proto::netfilter;
} // namespace

Grants read_grants() {
    return {quillmar_platform::coregraphics::preflight_screen_capture_access(),
            quillmar_input::mac::permissions::accessibility_trusted(false)};
}

void System::take_addresses(std::span<const quillmar_base::IpAddr> addrs) {
    // Cleared first so that an address gone since the last read leaves no stale value; an empty
    // span leaves both empty.
    tailscale_v4.reset();
    lan_v4.reset();
    for (const auto& ip : addrs) {
        if (!ip.is_v4()) continue;
        auto cls = nf::classify(ip);
        // The emptiness checks keep the first match in the list's order and ignore later addresses
        // of the same class; IPv6 addresses never count, even on the tailnet.
        if (cls == nf::PeerClass::Tailnet && !tailscale_v4) tailscale_v4 = ip;
        if (cls == nf::PeerClass::Lan && !lan_v4) lan_v4 = ip;
    }
}

System System::read() {
    System s;
    s.read_at = std::chrono::steady_clock::now();
    auto grants = read_grants();
    s.screen_recording = grants.screen_recording;
    s.accessibility = grants.accessibility;
    auto addrs = netinfo::local_addrs();
    s.take_addresses(addrs);
    s.tailscale_installed = netinfo::tailscale_installed();
    s.power_source = power::mac::power_source();
    s.login = login::state_of(login::service().get());
    return s;
}

bool keep_awake_wanted(std::pair<bool, bool> policy, PowerSource source) {
    auto [keep_awake, on_battery] = policy;
    // Worked cases: (true, false) gives true on Ac and false on battery; Unknown also fails the Ac
    // test, so it counts as battery; (true, true) gives true on any source; keep_awake false
    // always gives false.
    return keep_awake && (on_battery || source == PowerSource::Ac);
}

void set_keep_awake(state::AppState& app, KeepAwakeSwitch which) {
    // Both switches are read and both written back, so the one not flipped is saved with its
    // current value.
    auto [keep_awake, on_battery] = app.keep_awake_policy();
    if (which == KeepAwakeSwitch::KeepAwake)
        keep_awake = !keep_awake;
    else
        on_battery = !on_battery;
    auto saved = app.set_keep_awake_policy(keep_awake, on_battery);
    if (!saved)
        QLOG_WARN(TARGET, "could not save Keep Mac Awake", {"error", saved.error().to_string()});
}

} // namespace quillmar_host::tray::power_ui

namespace quillmar_host::tray {

void Ui::sync_awake(state::AppState& app) {
    using power_ui::TARGET;
    namespace power = quillmar_input::system::power;
    // When wanted and held already agree nothing happens, so repeated calls neither acquire again
    // nor log again.
    const bool wanted = power_ui::keep_awake_wanted(app.keep_awake_policy(), system.power_source);
    const auto source = power::debug_name(system.power_source);
    if (wanted && !keep_awake) {
        auto taken = power::mac::KeepAwake::acquire_kind(power::KeepAwakeKind::System,
                                                         power_ui::KEEP_AWAKE_REASON);
        if (!taken) {
            QLOG_WARN(TARGET, "keep-awake assertion failed", {"error", taken.error().to_string()});
            // Nothing is held after a failure, so the next call with the same policy tries to
            // acquire again.
            return;
        }
        keep_awake.emplace(std::move(*taken));
        QLOG_INFO(TARGET, "Keep Mac Awake", {"held", true}, {"source", source});
    } else if (!wanted && keep_awake) {
        // No separate release call is made: dropping the held KeepAwake is the only step taken to
        // end the assertion.
        keep_awake.reset();
        QLOG_INFO(TARGET, "Keep Mac Awake", {"held", false}, {"source", source});
    }
}

} // namespace quillmar_host::tray
