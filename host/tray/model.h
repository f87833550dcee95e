// What the menu bar shows, as plain values: a snapshot of the host's state taken on every pass of
// the event loop, and the menu entries built from it. The menu is rebuilt only when a new
// snapshot differs from the last applied one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ip.h"
#include "host/tray/power_ui.h"

namespace quillmar_host::state {
class AppState;
}

namespace quillmar_host::tray::model {

using power_ui::LoginState;
using power_ui::PowerSource;

struct SessionRow {
    std::string id;
    std::string device_name;
    bool via_local_network = true; // false for a peer on the tailnet
    friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

struct DeviceRow {
    std::string id;
    std::string name;
    friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

struct PendingRow {
    std::string code; // the six-digit code both sides show
    std::string device_name;
    std::uint64_t id = 0;
    friend bool operator==(const PendingRow&, const PendingRow&) = default;
};

struct Snapshot {
    std::vector<SessionRow> sessions; // oldest first
    std::vector<DeviceRow> devices;   // in store order
    std::vector<PendingRow> pending;  // in queue order
    bool screen_recording = false;
    bool accessibility = false;
    bool paused = false;
    bool tailnet_only = false;
    bool pairable = false;
    std::optional<quillmar_base::IpAddr> tailscale_v4;
    std::optional<quillmar_base::IpAddr> lan_v4;
    bool tailscale_installed = false;
    bool keep_awake = true;
    bool keep_awake_on_battery = false;
    PowerSource power_source = PowerSource::Unknown;
    LoginState login = LoginState::NotAvailable;

    // Reads the host's state (each part under its own lock, one at a time) and the system facts.
    static Snapshot read(state::AppState& app, const power_ui::System& system);

    // The first line of the menu and the tooltip.
    std::string status_line() const;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Whether a session's peer is on the local network rather than the tailnet.
bool via_local_network(const quillmar_base::IpAddr& peer);

// "123 456" for "123456": a space after the third character of a code of four or more
// characters (counted as characters, not bytes); shorter codes unchanged.
std::string sas_spaced(std::string_view code);

// The warning sign in its text presentation.
inline constexpr std::string_view WARNING = "\u26A0\uFE0E";

// ---- menu ids ----

// What choosing a menu item asks of the event loop.
enum class Action {
    Qr,
    Kick,
    KickAll,
    Quit,
    Pause,
    Resume,
    Tailnet,
    Revoke,
    Review,
    Login,
    About,
    PermScreen,
    PermAx,
    KeepAwake,
    KeepAwakeBattery,
};

struct ActionName {
    Action action;
    std::string_view name;
};

// The one table of menu ids, in the order of `Action`: the menu is built with these names and the
// event loop reads the chosen ones back through it. An item that names a session, a device or a
// request (Kick, Revoke, Review) has the id "<name>:<what it names>".
inline constexpr std::array<ActionName, 15> ACTIONS{{
    {Action::Qr, "qr"},
    {Action::Kick, "kick"},
    {Action::KickAll, "kickall"},
    {Action::Quit, "quit"},
    {Action::Pause, "pause"},
    {Action::Resume, "resume"},
    {Action::Tailnet, "tailnet"},
    {Action::Revoke, "revoke"},
    {Action::Review, "review"},
    {Action::Login, "login"},
    {Action::About, "about"},
    {Action::PermScreen, "perm-screen"},
    {Action::PermAx, "perm-ax"},
    {Action::KeepAwake, "keepawake"},
    {Action::KeepAwakeBattery, "keepawake-battery"},
}};

constexpr std::string_view name_of(Action action) {
    return ACTIONS[static_cast<std::size_t>(action)].name;
}

namespace detail {
// Each action at its own index, and no name twice: a chosen id then means one action only.
constexpr bool actions_sound() {
    for (std::size_t i = 0; i < ACTIONS.size(); ++i) {
        if (ACTIONS[i].action != static_cast<Action>(i)) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (ACTIONS[j].name == ACTIONS[i].name) return false;
    }
    return true;
}
static_assert(actions_sound());
} // namespace detail

// The id of an item that names nothing: the action's name.
std::string menu_id(Action action);
// The id of an item that names a session, a device or a request: "<name>:<arg>".
std::string menu_id(Action action, std::string_view arg);

// A chosen id read back: the action its part before the first ':' names, and what follows that
// ':' (empty when there is none).
struct Chosen {
    Action action;
    std::string_view arg;
    friend bool operator==(const Chosen&, const Chosen&) = default;
};
// None when the part before the first ':' is no name in ACTIONS.
std::optional<Chosen> read_menu_id(std::string_view id);

// ---- menu entries ----

struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
};
struct Separator {
    friend bool operator==(const Separator&, const Separator&) = default;
};
struct Item {
    std::string id;
    std::string title;
    bool enabled = true;
    friend bool operator==(const Item&, const Item&) = default;
};
struct CheckItem {
    std::string id;
    std::string title;
    bool enabled = true;
    bool checked = false;
    friend bool operator==(const CheckItem&, const CheckItem&) = default;
};
struct Submenu;
// "Quit Quillmar" with Command-Q.
struct Quit {
    static constexpr std::string_view ID = name_of(Action::Quit);
    static constexpr std::string_view TITLE = "Quit Quillmar";
    friend bool operator==(const Quit&, const Quit&) = default;
};

using Entry = std::variant<Text, Separator, Item, CheckItem, Submenu, Quit>;

struct Submenu {
    std::string title;
    std::vector<Entry> entries;
    friend bool operator==(const Submenu&, const Submenu&);
};

// A permission's line of the "Permissions" submenu.
CheckItem perm_row(std::string_view id, std::string_view name, bool granted);

// The whole menu for a snapshot, top to bottom.
std::vector<Entry> entries(const Snapshot& snapshot);

// The menu as indented text, one line per entry, for logs and tests:
//   "text: Ready", "---", "item qr [on]: Show Pairing Code…", "check tailnet [on] [x]: ...",
//   "submenu: Sessions" followed by its entries indented by two spaces, "quit: Quit Quillmar".
std::string debug_tree(const std::vector<Entry>& entries);

} // namespace quillmar_host::tray::model
