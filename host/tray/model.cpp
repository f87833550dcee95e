/*
 * Reads the host's state and the system facts into a Snapshot, and builds the ordered menu entries
 * from a Snapshot. `Snapshot::read` is the only function here that touches AppState. `entries` and
 * its helpers depend on the snapshot's values alone, so equal snapshots give equal menus. Item ids
 * are made with `menu_id` from the ACTIONS names and parsed back by `read_menu_id`, so both must
 * keep the "<name>:<arg>" form.
 */
#include "host/tray/model.h"

#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/utf8.h"
#include "host/state.h"
#include "proto/netfilter.h"

namespace quillmar_host::tray::model {

namespace netfilter = quillmar_proto::netfilter;
namespace utf8 = quillmar_base::utf8;

// Entries compare through the variant, so nested submenus are compared in full, down to every
// level.
bool operator==(const Submenu& a, const Submenu& b) {
    return a.title == b.title && a.entries == b.entries;
}

// Any class other than Tailnet counts as the local network.
bool via_local_network(const quillmar_base::IpAddr& peer) {
    return netfilter::classify(peer) != netfilter::PeerClass::Tailnet;
}

Snapshot Snapshot::read(state::AppState& app, const power_ui::System& system) {
    Snapshot s;
    for (auto& v : app.sessions())
        s.sessions.push_back({v.id, v.device_name, via_local_network(v.peer)});
    for (auto& d : app.device_list())
        s.devices.push_back({d.id, d.name});
    {
        // The lock lives only for this block. It is released before the remaining fields are read,
        // so no two parts of the state are locked at once.
        auto approvals = app.approvals.lock();
        for (auto& p : approvals->list(app.now()))
            s.pending.push_back({p.sas, p.device_name, p.id});
    }
    s.screen_recording = system.screen_recording;
    s.accessibility = system.accessibility;
    s.paused = app.paused.load();
    s.tailnet_only = app.tailnet_only();
    s.pairable = app.pairable();
    s.tailscale_v4 = system.tailscale_v4;
    s.lan_v4 = system.lan_v4;
    s.tailscale_installed = system.tailscale_installed;
    // `keep_awake_policy` yields both flags together, and they are unpacked in that order.
    std::tie(s.keep_awake, s.keep_awake_on_battery) = app.keep_awake_policy();
    s.power_source = system.power_source;
    s.login = system.login;
    return s;
}

// Checks run in priority order: any live session beats paused, paused beats a waiting request, and
// a waiting request beats a showing code. For example, no sessions, paused and one pending request
// gives "Paused: all access is blocked".
std::string Snapshot::status_line() const {
    if (sessions.size() == 1) return fmt::format("Live: {} is connected", sessions[0].device_name);
    if (sessions.size() >= 2) return fmt::format("Live: {} devices connected", sessions.size());
    if (paused) return "Paused: all access is blocked";
    if (!pending.empty()) return "Pairing request waiting";
    if (pairable) return "Pairing code is showing";
    return "Ready";
}

// Worked example: "123456" has six characters. Three decodes move `pos` to 3, giving "123 456",
// and "1234" gives "123 4". Splitting by decoded characters keeps a multi-byte character whole. A
// failed decode returns the code as it came.
std::string sas_spaced(std::string_view code) {
    if (utf8::count_chars(code) < 4) return std::string(code);
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i)
        if (!utf8::decode_next(code, pos)) return std::string(code);
    return fmt::format("{} {}", code.substr(0, pos), code.substr(pos));
}

std::string menu_id(Action action) {
    return std::string(name_of(action));
}

std::string menu_id(Action action, std::string_view arg) {
    return fmt::format("{}:{}", name_of(action), arg);
}

// "kick:abc" reads as Kick with arg "abc". For "qr", `find` gives npos, so the name is the whole
// id and the arg is empty. In "kick:a:b" only the first ':' splits, so the arg is "a:b". The arg
// is a view into `id`, so the caller's string must outlive the returned Chosen.
std::optional<Chosen> read_menu_id(std::string_view id) {
    const auto colon = id.find(':');
    const std::string_view name = id.substr(0, colon);
    const std::string_view arg =
        colon == std::string_view::npos ? std::string_view{} : id.substr(colon + 1);
    for (const auto& [action, known] : ACTIONS)
        if (known == name) return Chosen{action, arg};
    return std::nullopt;
}

// The row is always enabled, whether granted or not, and its check mark mirrors `granted`.
CheckItem perm_row(std::string_view id, std::string_view name, bool granted) {
    return {std::string(id),
            granted ? fmt::format("{}: Allowed", name)
                    : fmt::format("{} {}: Not Allowed. Open Settings…", WARNING, name),
            true, granted};
}

namespace {

// A middle dot with two spaces on each side. It separates the parts of a session row and of the
// reachability line.
constexpr std::string_view DOT = "  \u00B7  ";

// The count appears in the title only when there are sessions. Each session adds a text row and a
// "kick:<session id>" item. "Disconnect All" appears only with two or more sessions, and an empty
// list gets a placeholder line instead.
Submenu sessions_menu(const Snapshot& s) {
    Submenu m{s.sessions.empty() ? "Sessions" : fmt::format("Sessions ({})", s.sessions.size()),
              {}};
    for (auto& row : s.sessions) {
        m.entries.push_back(Text{fmt::format("{}{}{}", row.device_name, DOT,
                                             row.via_local_network ? "local network" : "tailnet")});
        m.entries.push_back(
            Item{menu_id(Action::Kick, row.id), fmt::format("Disconnect {}", row.device_name)});
    }
    if (s.sessions.size() >= 2) {
        m.entries.push_back(Separator{});
        m.entries.push_back(Item{menu_id(Action::KickAll), "Disconnect All"});
    }
    if (s.sessions.empty()) m.entries.push_back(Text{"No live sessions"});
    return m;
}

// With devices, a hint line comes first, then one "revoke:<device id>" item per device. Without
// devices, only the placeholder is shown.
Submenu devices_menu(const Snapshot& s) {
    Submenu m{"Paired Devices", {}};
    if (s.devices.empty()) {
        m.entries.push_back(Text{"No paired devices"});
        return m;
    }
    m.entries.push_back(Text{"Revoking unpairs a device"});
    for (auto& d : s.devices)
        m.entries.push_back(Item{menu_id(Action::Revoke, d.id), fmt::format("Revoke {}…", d.name)});
    return m;
}

// With both addresses, the Wi-Fi part comes first and the two parts are joined by DOT. With
// neither, a warning line replaces the list.
std::string reachability(const Snapshot& s) {
    if (!s.lan_v4 && !s.tailscale_v4) return fmt::format("{} Not reachable: no network", WARNING);
    std::vector<std::string> parts;
    if (s.lan_v4) parts.push_back(fmt::format("Wi-Fi {}", *s.lan_v4));
    if (s.tailscale_v4) parts.push_back(fmt::format("Tailscale {}", *s.tailscale_v4));
    return fmt::format("Reachable over: {}", fmt::join(parts, DOT));
}

// Only NotAvailable disables the item. NeedsApproval breaks out to the final return, which also
// serves any value outside the four cases.
CheckItem login_item(LoginState state) {
    switch (state) {
    case LoginState::NotAvailable:
        return {menu_id(Action::Login), "Open at Login (install the app first)", false, false};
    case LoginState::NotRegistered:
        return {menu_id(Action::Login), "Open at Login", true, false};
    case LoginState::Enabled:
        return {menu_id(Action::Login), "Open at Login", true, true};
    case LoginState::NeedsApproval:
        break;
    }
    return {menu_id(Action::Login), "Open at Login: Allow in Settings…", true, false};
}

} // namespace

// The request block appears only when requests are pending. Each Review id carries the request id
// in decimal, for example "review:42".
std::vector<Entry> entries(const Snapshot& s) {
    std::vector<Entry> out;
    out.push_back(Text{s.status_line()});
    out.push_back(Separator{});
    if (!s.pending.empty()) {
        out.push_back(Text{"Pairing Requests"});
        for (auto& p : s.pending)
            out.push_back(Item{
                menu_id(Action::Review, std::to_string(p.id)),
                fmt::format("Review \u201C{}\u201D  {}\u2026", p.device_name, sas_spaced(p.code))});
        out.push_back(Separator{});
    }
    // The pairing-code item is disabled while access is paused.
    out.push_back(Item{menu_id(Action::Qr),
                       s.pairable ? "Show Pairing Code (open)…" : "Show Pairing Code…", !s.paused});
    out.push_back(sessions_menu(s));
    out.push_back(devices_menu(s));
    out.push_back(Separator{});
    out.push_back(Text{reachability(s)});
    // These hints appear only without a Tailscale address. With Tailnet Only on, the warning wins,
    // since then nothing can connect.
    if (!s.tailscale_v4) {
        if (s.tailnet_only)
            out.push_back(Text{fmt::format(
                "{} Tailnet Only is on, but Tailscale is off: no device can connect", WARNING)});
        else if (s.tailscale_installed)
            out.push_back(Text{"Tailscale is off: same Wi-Fi only"});
        else
            out.push_back(Text{"Wi-Fi only. For outside the house, install Tailscale"});
    }
    if (s.paused)
        out.push_back(Item{menu_id(Action::Resume), "Resume Access"});
    else
        out.push_back(Item{menu_id(Action::Pause), "Pause All Access…"});
    out.push_back(CheckItem{menu_id(Action::Tailnet), "Tailnet Only", true, s.tailnet_only});
    // Example: keep_awake on, power source Battery and on-battery off gives "(paused on battery)".
    // An Unknown power source also counts as not on AC.
    bool paused_on_battery =
        s.keep_awake && s.power_source != PowerSource::Ac && !s.keep_awake_on_battery;
    out.push_back(
        CheckItem{menu_id(Action::KeepAwake),
                  paused_on_battery ? "Keep Mac Awake (paused on battery)" : "Keep Mac Awake", true,
                  s.keep_awake});
    // "Also on Battery" can be toggled only while Keep Mac Awake is on.
    out.push_back(CheckItem{menu_id(Action::KeepAwakeBattery), "Also on Battery", s.keep_awake,
                            s.keep_awake_on_battery});
    out.push_back(Separator{});
    bool both = s.screen_recording && s.accessibility;
    out.push_back(
        Submenu{both ? "Permissions" : fmt::format("{} Permissions Needed", WARNING),
                {perm_row(name_of(Action::PermScreen), "Screen Recording", s.screen_recording),
                 perm_row(name_of(Action::PermAx), "Accessibility", s.accessibility)}});
    out.push_back(login_item(s.login));
    out.push_back(Separator{});
    out.push_back(Item{menu_id(Action::About), "About Quillmar"});
    out.push_back(Quit{});
    return out;
}

namespace {

// Each depth adds two spaces of indent. A submenu's entries recurse at depth + 1 into the same
// output string.
void tree(const std::vector<Entry>& entries, int depth, std::string& out) {
    std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    auto flag = [](bool on) { return on ? "on" : "off"; };
    for (auto& e : entries) {
        out += indent;
        std::visit(quillmar_base::overloaded{
                       [&](const Text& t) { out += fmt::format("text: {}\n", t.text); },
                       [&](const Separator&) { out += "---\n"; },
                       [&](const Item& i) {
                           out += fmt::format("item {} [{}]: {}\n", i.id, flag(i.enabled), i.title);
                       },
                       [&](const CheckItem& c) {
                           out += fmt::format("check {} [{}] [{}]: {}\n", c.id, flag(c.enabled),
                                              c.checked ? "x" : " ", c.title);
                       },
                       [&](const Submenu& m) {
                           out += fmt::format("submenu: {}\n", m.title);
                           tree(m.entries, depth + 1, out);
                       },
                       [&](const Quit&) { out += fmt::format("quit: {}\n", Quit::TITLE); }},
                   e);
    }
}

} // namespace

std::string debug_tree(const std::vector<Entry>& entries) {
    std::string out;
    tree(entries, 0, out);
    return out;
}

} // namespace quillmar_host::tray::model
