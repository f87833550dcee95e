/*
 * Tests the tray's pure model: a Snapshot of host state goes through entries() into menu entries,
 * debug_tree renders them as indented text, and whole menus or single lines of that text are
 * compared with the expected text. idle() builds the usual base state, and each test changes only
 * the fields it is about. Other tests check status_line's order of rules, sas_spaced grouping,
 * perm_row, the round trip from menu_id to read_menu_id, how via_local_network sorts peer
 * addresses, and Snapshot equality.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "host/tray/model.h"

using namespace quillmar_host::tray::model;
using quillmar_base::IpAddr;

namespace {

// The parsed optional is dereferenced without a check, so callers pass only address literals that
// parse.
IpAddr ip(const char* text) {
    return *IpAddr::parse(text);
}

// A Mac on Wi-Fi and the tailnet, both permissions granted, keep-awake on mains power, one
// paired phone: the base the typical states below change.
Snapshot idle() {
    // Fields not set here keep their defaults. The Idle tree shows what those are: not paused, not
    // pairable, no sessions or pending requests, and Tailnet Only and Also on Battery unchecked.
    Snapshot s;
    s.devices = {{"dev-1", "Jane's iPhone"}};
    s.screen_recording = true;
    s.accessibility = true;
    s.lan_v4 = ip("192.168.1.20");
    s.tailscale_v4 = ip("100.101.102.103");
    s.tailscale_installed = true;
    s.keep_awake = true;
    s.power_source = PowerSource::Ac;
    s.login = LoginState::NotRegistered;
    return s;
}

// The part of every menu below the reachability lines while nothing there changes.
const std::string TAIL = R"(item pause [on]: Pause All Access…
check tailnet [on] [ ]: Tailnet Only
check keepawake [on] [x]: Keep Mac Awake
check keepawake-battery [on] [ ]: Also on Battery
---
submenu: Permissions
  check perm-screen [on] [x]: Screen Recording: Allowed
  check perm-ax [on] [x]: Accessibility: Allowed
check login [on] [ ]: Open at Login
---
item about [on]: About Quillmar
quit: Quit Quillmar
)";

// In the rendered text each line is a kind and an optional id, then [on]/[off] for enabled and
// [x]/[ ] for checked, then the title. Submenu children are indented two spaces, and "---" marks a
// separator.
std::string tree(const Snapshot& s) {
    return debug_tree(entries(s));
}

} // namespace

// This menu has no "Pairing Requests" block between the status line and the QR item, because that
// block only appears while a request is pending.
TEST(MenuTree, Idle) {
    EXPECT_EQ(tree(idle()), R"(text: Ready
---
item qr [on]: Show Pairing Code…
submenu: Sessions
  text: No live sessions
submenu: Paired Devices
  text: Revoking unpairs a device
  item revoke:dev-1 [on]: Revoke Jane's iPhone…
---
text: Reachable over: Wi-Fi 192.168.1.20  ·  Tailscale 100.101.102.103
)" + TAIL);
}

// With no devices, each submenu still gets a placeholder line, so neither submenu is ever empty.
TEST(MenuTree, FreshInstallWithNothingPaired) {
    Snapshot s = idle();
    s.devices.clear();
    const std::string t = tree(s);
    EXPECT_NE(t.find("submenu: Sessions\n  text: No live sessions\n"), std::string::npos) << t;
    EXPECT_NE(t.find("submenu: Paired Devices\n  text: No paired devices\n"), std::string::npos)
        << t;
    // The status line ignores the device list, so an empty list still reads "Ready".
    EXPECT_EQ(s.status_line(), "Ready");
}

// Being pairable changes both the status text and the QR item's title to "(open)", but the QR item
// stays enabled so its window can be brought back.
TEST(MenuTree, PairingOpen) {
    Snapshot s = idle();
    s.pairable = true;
    EXPECT_EQ(tree(s), R"(text: Pairing code is showing
---
item qr [on]: Show Pairing Code (open)…
submenu: Sessions
  text: No live sessions
submenu: Paired Devices
  text: Revoking unpairs a device
  item revoke:dev-1 [on]: Revoke Jane's iPhone…
---
text: Reachable over: Wi-Fi 192.168.1.20  ·  Tailscale 100.101.102.103
)" + TAIL);
}

// The review id uses the pending entry's numeric id (7), not its code, and the code "123456" is
// shown spaced by sas_spaced. A session whose third field is false is labelled "tailnet". A live
// session outranks the pending request in the status line.
TEST(MenuTree, PendingApprovalWhileASessionIsLive) {
    Snapshot s = idle();
    s.pairable = true;
    s.sessions = {{"5f0c6a1e-0000-4000-8000-000000000001", "Jane's iPhone", false}};
    s.pending = {{"123456", "Tom's iPad", 7}};
    EXPECT_EQ(tree(s), R"(text: Live: Jane's iPhone is connected
---
text: Pairing Requests
item review:7 [on]: Review “Tom's iPad”  123 456…
---
item qr [on]: Show Pairing Code (open)…
submenu: Sessions (1)
  text: Jane's iPhone  ·  tailnet
  item kick:5f0c6a1e-0000-4000-8000-000000000001 [on]: Disconnect Jane's iPhone
submenu: Paired Devices
  text: Revoking unpairs a device
  item revoke:dev-1 [on]: Revoke Jane's iPhone…
---
text: Reachable over: Wi-Fi 192.168.1.20  ·  Tailscale 100.101.102.103
)" + TAIL);

    // With the session gone, the pending request wins the status line even though pairable is also
    // set.
    s.sessions.clear();
    EXPECT_EQ(s.status_line(), "Pairing request waiting");
}

// The submenu title shows the count, and "Disconnect All" follows a separator. With the single
// session above it does not appear. Two or more sessions are counted in the status line rather
// than named.
TEST(MenuTree, TwoLiveSessions) {
    Snapshot s = idle();
    s.devices.push_back({"dev-2", "Office iPad"});
    s.sessions = {{"s-1", "Jane's iPhone", true}, {"s-2", "Office iPad", false}};
    EXPECT_EQ(tree(s), R"(text: Live: 2 devices connected
---
item qr [on]: Show Pairing Code…
submenu: Sessions (2)
  text: Jane's iPhone  ·  local network
  item kick:s-1 [on]: Disconnect Jane's iPhone
  text: Office iPad  ·  tailnet
  item kick:s-2 [on]: Disconnect Office iPad
  ---
  item kickall [on]: Disconnect All
submenu: Paired Devices
  text: Revoking unpairs a device
  item revoke:dev-1 [on]: Revoke Jane's iPhone…
  item revoke:dev-2 [on]: Revoke Office iPad…
---
text: Reachable over: Wi-Fi 192.168.1.20  ·  Tailscale 100.101.102.103
)" + TAIL);
}

// Pausing disables the QR item and swaps "pause" for "resume" in the same place; revoke items stay
// enabled. This is why the expected text spells out the tail instead of reusing TAIL.
TEST(MenuTree, Paused) {
    Snapshot s = idle();
    s.paused = true;
    EXPECT_EQ(tree(s), R"(text: Paused: all access is blocked
---
item qr [off]: Show Pairing Code…
submenu: Sessions
  text: No live sessions
submenu: Paired Devices
  text: Revoking unpairs a device
  item revoke:dev-1 [on]: Revoke Jane's iPhone…
---
text: Reachable over: Wi-Fi 192.168.1.20  ·  Tailscale 100.101.102.103
item resume [on]: Resume Access
check tailnet [on] [ ]: Tailnet Only
check keepawake [on] [x]: Keep Mac Awake
check keepawake-battery [on] [ ]: Also on Battery
---
submenu: Permissions
  check perm-screen [on] [x]: Screen Recording: Allowed
  check perm-ax [on] [x]: Accessibility: Allowed
check login [on] [ ]: Open at Login
---
item about [on]: About Quillmar
quit: Quit Quillmar
)");
}

// Reachability lists only Wi-Fi, and a warning line follows because Tailnet Only would refuse
// every connection without a tailnet address.
TEST(MenuTree, TailnetOnlyWithTailscaleOff) {
    Snapshot s = idle();
    s.tailnet_only = true;
    s.tailscale_v4.reset();
    EXPECT_EQ(tree(s), R"(text: Ready
---
item qr [on]: Show Pairing Code…
submenu: Sessions
  text: No live sessions
submenu: Paired Devices
  text: Revoking unpairs a device
  item revoke:dev-1 [on]: Revoke Jane's iPhone…
---
text: Reachable over: Wi-Fi 192.168.1.20
text: ⚠︎ Tailnet Only is on, but Tailscale is off: no device can connect
item pause [on]: Pause All Access…
check tailnet [on] [x]: Tailnet Only
check keepawake [on] [x]: Keep Mac Awake
check keepawake-battery [on] [ ]: Also on Battery
---
submenu: Permissions
  check perm-screen [on] [x]: Screen Recording: Allowed
  check perm-ax [on] [x]: Accessibility: Allowed
check login [on] [ ]: Open at Login
---
item about [on]: About Quillmar
quit: Quit Quillmar
)");
}

// On battery without the battery option, Keep Mac Awake stays checked but gains "(paused on
// battery)". One missing permission retitles the Permissions submenu with a warning. NotAvailable
// disables the login item.
TEST(MenuTree, KeepAwakeOnBatteryWithPermissionsMissing) {
    Snapshot s = idle();
    s.power_source = PowerSource::Battery;
    s.accessibility = false;
    s.login = LoginState::NotAvailable;
    EXPECT_EQ(tree(s), R"(text: Ready
---
item qr [on]: Show Pairing Code…
submenu: Sessions
  text: No live sessions
submenu: Paired Devices
  text: Revoking unpairs a device
  item revoke:dev-1 [on]: Revoke Jane's iPhone…
---
text: Reachable over: Wi-Fi 192.168.1.20  ·  Tailscale 100.101.102.103
item pause [on]: Pause All Access…
check tailnet [on] [ ]: Tailnet Only
check keepawake [on] [x]: Keep Mac Awake (paused on battery)
check keepawake-battery [on] [ ]: Also on Battery
---
submenu: ⚠︎ Permissions Needed
  check perm-screen [on] [x]: Screen Recording: Allowed
  check perm-ax [on] [ ]: ⚠︎ Accessibility: Not Allowed. Open Settings…
check login [off] [ ]: Open at Login (install the app first)
---
item about [on]: About Quillmar
quit: Quit Quillmar
)");
}

// Each case pins the two keep-awake lines. Unknown power is treated like battery. When keep-awake
// is off, the battery item is disabled but still shows its stored check: the case false, true, Ac
// renders "[off] [x]".
TEST(MenuTree, KeepAwakeLines) {
    struct Case {
        bool keep_awake, on_battery;
        PowerSource source;
        const char* keep_line;
        const char* battery_line;
    } cases[] = {
        {true, false, PowerSource::Battery,
         "check keepawake [on] [x]: Keep Mac Awake (paused on battery)",
         "check keepawake-battery [on] [ ]: Also on Battery"},
        {true, false, PowerSource::Unknown,
         "check keepawake [on] [x]: Keep Mac Awake (paused on battery)",
         "check keepawake-battery [on] [ ]: Also on Battery"},
        {true, true, PowerSource::Battery, "check keepawake [on] [x]: Keep Mac Awake",
         "check keepawake-battery [on] [x]: Also on Battery"},
        {true, false, PowerSource::Ac, "check keepawake [on] [x]: Keep Mac Awake",
         "check keepawake-battery [on] [ ]: Also on Battery"},
        {false, false, PowerSource::Battery, "check keepawake [on] [ ]: Keep Mac Awake",
         "check keepawake-battery [off] [ ]: Also on Battery"},
        {false, true, PowerSource::Ac, "check keepawake [on] [ ]: Keep Mac Awake",
         "check keepawake-battery [off] [x]: Also on Battery"},
    };
    for (const auto& c : cases) {
        Snapshot s = idle();
        s.keep_awake = c.keep_awake;
        s.keep_awake_on_battery = c.on_battery;
        s.power_source = c.source;
        const std::string t = tree(s);
        // The two lines are searched as one string, so they must also be adjacent and in this
        // order.
        EXPECT_NE(t.find(std::string(c.keep_line) + "\n" + c.battery_line + "\n"),
                  std::string::npos)
            << t;
    }
}

// The first line lists the Wi-Fi and Tailscale addresses present, or warns of no network. A second
// line appears only without a tailnet address. Tailnet Only gives the connect warning; otherwise
// it depends on whether Tailscale is installed: "off: same Wi-Fi only" if it is, the install hint
// if it is not.
TEST(MenuTree, ReachabilityLines) {
    struct Case {
        const char* lan;
        const char* tailnet;
        bool tailnet_only, installed;
        const char* lines;
    } cases[] = {
        {"192.168.1.20", nullptr, false, true,
         "text: Reachable over: Wi-Fi 192.168.1.20\ntext: Tailscale is off: same Wi-Fi only\n"},
        {"192.168.1.20", nullptr, false, false,
         "text: Reachable over: Wi-Fi 192.168.1.20\n"
         "text: Wi-Fi only. For outside the house, install Tailscale\n"},
        {nullptr, "100.64.0.9", false, true, "text: Reachable over: Tailscale 100.64.0.9\n"},
        {nullptr, nullptr, false, false,
         "text: ⚠︎ Not reachable: no network\n"
         "text: Wi-Fi only. For outside the house, install Tailscale\n"},
        {nullptr, nullptr, true, true,
         "text: ⚠︎ Not reachable: no network\n"
         "text: ⚠︎ Tailnet Only is on, but Tailscale is off: no device can connect\n"},
    };
    for (const auto& c : cases) {
        Snapshot s = idle();
        s.lan_v4 = c.lan ? std::optional(ip(c.lan)) : std::nullopt;
        s.tailscale_v4 = c.tailnet ? std::optional(ip(c.tailnet)) : std::nullopt;
        s.tailnet_only = c.tailnet_only;
        s.tailscale_installed = c.installed;
        const std::string t = tree(s);
        // The match is anchored between the separator and the pause item, so any extra or missing
        // reachability line fails the case.
        EXPECT_NE(t.find(std::string("---\n") + c.lines + "item pause"), std::string::npos) << t;
    }
}

// NeedsApproval keeps the item enabled but unchecked, with a suffix sending the person to
// Settings.
TEST(MenuTree, LoginStates) {
    struct Case {
        LoginState state;
        const char* line;
    } cases[] = {
        {LoginState::NotAvailable, "check login [off] [ ]: Open at Login (install the app first)"},
        {LoginState::NotRegistered, "check login [on] [ ]: Open at Login"},
        {LoginState::Enabled, "check login [on] [x]: Open at Login"},
        {LoginState::NeedsApproval, "check login [on] [ ]: Open at Login: Allow in Settings…"},
    };
    for (const auto& c : cases) {
        Snapshot s = idle();
        s.login = c.state;
        // A separator always follows the login item, so this anchor catches a wrong title suffix.
        EXPECT_NE(tree(s).find(std::string(c.line) + "\n---\n"), std::string::npos) << c.line;
    }
}

// Rules are tried in order: live sessions, then paused, then a pending request, then pairable,
// else "Ready". For example, 1 session with everything else set still reads "Live: Phone 1 is
// connected".
TEST(StatusLine, FirstRuleThatApplies) {
    struct Case {
        std::size_t sessions;
        bool paused;
        bool pending;
        bool pairable;
        const char* line;
    } cases[] = {
        {0, false, false, false, "Ready"},
        {0, false, false, true, "Pairing code is showing"},
        {0, false, true, true, "Pairing request waiting"},
        {0, true, true, true, "Paused: all access is blocked"},
        {1, true, true, true, "Live: Phone 1 is connected"},
        {1, false, false, false, "Live: Phone 1 is connected"},
        {2, false, false, false, "Live: 2 devices connected"},
        {4, true, true, true, "Live: 4 devices connected"},
    };
    for (const auto& c : cases) {
        // This starts from a default Snapshot rather than idle(), so only the four fields set
        // below can affect the line.
        Snapshot s;
        for (std::size_t i = 1; i <= c.sessions; ++i)
            s.sessions.push_back({"s" + std::to_string(i), "Phone " + std::to_string(i), true});
        s.paused = c.paused;
        if (c.pending) s.pending = {{"123456", "Tom's iPad", 1}};
        s.pairable = c.pairable;
        EXPECT_EQ(s.status_line(), c.line);
    }
}

// sas_spaced inserts one space after the first three characters and leaves the rest whole, as in
// "1234567" becoming "123 4567". Strings of three characters or fewer come back unchanged. "ééééé"
// is 10 bytes but 5 characters, so it splits as "ééé éé".
TEST(SasSpaced, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"123456", "123 456"},
        {"1234", "123 4"},
        {"123", "123"},
        {"12", "12"},
        {"", ""},
        {"ééééé", "ééé éé"}, // characters, not bytes
        {"日本語です", "日本語 です"},
        {"1234567", "123 4567"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sas_spaced(c.in), c.out) << c.in;
}

// The fields after the id are the title, enabled and checked. A missing grant is still enabled, so
// choosing the row can open Settings, but it is unchecked and warns in its title.
TEST(PermRow, GrantedAndNot) {
    EXPECT_EQ(perm_row("perm-screen", "Screen Recording", true),
              (CheckItem{"perm-screen", "Screen Recording: Allowed", true, true}));
    EXPECT_EQ(perm_row("perm-ax", "Accessibility", false),
              (CheckItem{"perm-ax", "\u26A0\uFE0E Accessibility: Not Allowed. Open Settings…", true,
                         false}));
}

// Every id the menu is built with reads back as the action it was made for, with what it names.
TEST(MenuId, EveryActionReadsBack) {
    // A bare menu_id reads back with an empty argument. With an argument the id is name, ':' and
    // the argument. Reading splits at the first ':', so "dev-1:x" keeps its own colon.
    for (const auto& [action, name] : ACTIONS) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_menu_id(menu_id(action)), (Chosen{action, ""}));
        const std::string named = menu_id(action, "dev-1:x");
        EXPECT_EQ(named, std::string(name) + ":dev-1:x");
        EXPECT_EQ(read_menu_id(named), (Chosen{action, "dev-1:x"}));
    }
}

// What the event loop is handed is split at the first ':' and the name looked up whole.
TEST(MenuId, ReadingChosenIds) {
    // The parser accepts any argument text. Rejecting an empty or unreadable argument is the
    // loop's job, and the loop logs such ids as unknown.
    struct Case {
        std::string_view id;
        std::optional<Chosen> chosen;
        const char* why;
    } cases[] = {
        {"kick:", Chosen{Action::Kick, ""}, "the argument may be empty; the loop refuses it"},
        {"kick", Chosen{Action::Kick, ""}, "no ':' at all reads as an empty argument"},
        {"review:+7", Chosen{Action::Review, "+7"}, "the argument is passed on as written"},
        {"qr:extra", Chosen{Action::Qr, "extra"}, "an argument where none is wanted is ignored"},
        {"keepawake-battery", Chosen{Action::KeepAwakeBattery, ""}, "not taken for keepawake"},
        {"keepawake", Chosen{Action::KeepAwake, ""}, "nor the other way round"},
        {"fly", std::nullopt, "not a name"},
        {"", std::nullopt, "empty"},
        {":7", std::nullopt, "no name before the ':'"},
        {"Quit", std::nullopt, "names are compared exactly"},
        {"kic:7", std::nullopt, "a prefix is not a name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_menu_id(c.id), c.chosen) << c.id << ": " << c.why;
    // Ties the quit item's fixed id to the action name, so choosing Quit reads back as
    // Action::Quit.
    EXPECT_EQ(Quit::ID, name_of(Action::Quit));
}

TEST(SessionRow, TailnetPeersAreNotLocal) {
    EXPECT_FALSE(via_local_network(ip("100.64.0.1")));
    EXPECT_FALSE(via_local_network(ip("100.127.255.254")));
    EXPECT_FALSE(via_local_network(ip("fd7a:115c:a1e0::5")));
    EXPECT_TRUE(via_local_network(ip("100.128.0.1")));
    EXPECT_TRUE(via_local_network(ip("192.168.1.30")));
    EXPECT_TRUE(via_local_network(ip("fe80::1")));
    EXPECT_TRUE(via_local_network(ip("127.0.0.1")));
}

// Equality reaches into the nested pending entries, including their numeric id: the same code and
// name with ids 7 and 8 still differ.
TEST(Snapshot, ComparesFieldByField) {
    Snapshot a = idle(), b = idle();
    EXPECT_EQ(a, b);
    b.pending = {{"123456", "Tom's iPad", 7}};
    EXPECT_NE(a, b);
    a.pending = {{"123456", "Tom's iPad", 8}};
    EXPECT_NE(a, b);
    a.pending[0].id = 7;
    EXPECT_EQ(a, b);
    b.login = LoginState::Enabled;
    EXPECT_NE(a, b);
}
