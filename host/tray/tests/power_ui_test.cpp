/*
 * Tests the menu bar's power and login logic. The keep-awake tests drive Ui::sync_awake over a
 * host state in a fresh home. They read the system-sleep assertions that the fake power service
 * holds, and the "Keep Mac Awake" log lines that record each change. Other tests check how System
 * picks tailnet and LAN addresses and reads the power source and login state. The login-item tests
 * check bundle detection, the mapping from service status to LoginState, and what toggle does for
 * each status, including failed registrations.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "host/control/tests/fixture.h"
#include "host/tests/state_support.h"
#include "host/tray.h"
#include "host/tray/login.h"
#include "host/tray/power_ui.h"
#include "platform/testing/iokit.h"
#include "platform/testing/servicemanagement.h"

namespace {

using namespace quillmar_host;
using namespace quillmar_host::tray;
namespace io = quillmar_platform::iokit;
namespace sm = quillmar_platform::servicemanagement;
namespace t = quillmar_platform::testing;
using power_ui::KeepAwakeSwitch;
using power_ui::LoginState;
using power_ui::PowerSource;
using quillmar_base::IpAddr;
using quillmar_base::log::CaptureSink;

// Log target of the power_ui lines that changes() and the warning checks filter on.
constexpr const char* POWER_UI = "quillmar_host::tray::power_ui";

// The menu bar's state over a host state in a fresh home, with the power assertions of a fake.
class KeepAwakeTest : public control::test::HostFixture {
protected:
    // The system-sleep assertions in force.
    std::vector<io::Assertion> held() {
        std::vector<io::Assertion> out;
        for (auto& a : power.fake->assertions())
            if (a.type == io::PREVENT_USER_IDLE_SYSTEM_SLEEP) out.push_back(a);
        return out;
    }
    // The "held" field of every "Keep Mac Awake" line so far, with its source.
    std::vector<std::string> changes() {
        std::vector<std::string> out;
        // Each change is logged once, so this list is the sequence of take and release events, for
        // example "true Ac" then "false Battery".
        for (auto& r : logs.find("Keep Mac Awake", POWER_UI))
            out.push_back(*r.field("held") + " " + *r.field("source"));
        return out;
    }
    // Stands in for one refresh: the system facts are set first, because sync_awake decides from
    // ui.system together with the stored policy.
    void pass(PowerSource source) {
        ui.system.power_source = source;
        ui.sync_awake(st());
    }

    t::ScopedFakePower power;
    CaptureSink logs;
    Ui ui;
};

struct AwakeCase {
    const char* name;
    // The pair is keep_awake then keep_awake_on_battery.
    std::optional<std::pair<bool, bool>> policy; // none: nothing stored
    PowerSource source;
    bool held;
};

TEST_F(KeepAwakeTest, AssertionFollowsPolicyAndPowerSource) {
    // By the table, the assertion is held only when keep-awake is on and either the source is AC
    // or Also on Battery is on. An unknown source counts as not AC, so "on, also on battery,
    // unknown" is held while "unset, unknown source" is not.
    const AwakeCase cases[] = {
        {"unset on AC", std::nullopt, PowerSource::Ac, true},
        {"unset on battery", std::nullopt, PowerSource::Battery, false},
        {"unset, unknown source", std::nullopt, PowerSource::Unknown, false},
        {"on, also on battery, on battery", std::pair{true, true}, PowerSource::Battery, true},
        {"on, also on battery, unknown source", std::pair{true, true}, PowerSource::Unknown, true},
        {"on, also on battery, on AC", std::pair{true, true}, PowerSource::Ac, true},
        {"off on AC", std::pair{false, false}, PowerSource::Ac, false},
        {"off, also on battery, on battery", std::pair{false, true}, PowerSource::Battery, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An unset policy is checked as (true, false), so nothing stored behaves like keep-awake
        // on, but not on battery.
        EXPECT_EQ(power_ui::keep_awake_wanted(c.policy.value_or(std::pair{true, false}), c.source),
                  c.held);
        {
            auto s = st().settings.lock();
            // Each field is stored only when the case has a policy; otherwise both are cleared, so
            // the state falls back to its defaults.
            s->keep_awake = c.policy ? std::optional(c.policy->first) : std::nullopt;
            s->keep_awake_on_battery = c.policy ? std::optional(c.policy->second) : std::nullopt;
        }
        // Cleared before the pass, so changes() shows only the lines this case logged.
        logs.clear();
        pass(c.source);
        ASSERT_EQ(held().size(), c.held ? 1u : 0u);
        EXPECT_EQ(ui.keep_awake.has_value(), c.held);
        if (c.held) {
            EXPECT_EQ(held()[0].name, "Quillmar: Keep Mac Awake");
            EXPECT_EQ(held()[0].level, io::ASSERTION_LEVEL_ON);
            EXPECT_EQ(
                changes(),
                (std::vector<std::string>{
                    "true " + std::string(quillmar_input::system::power::debug_name(c.source))}));
        } else {
            // Each case starts with no handle, so a case that should not hold anything has nothing
            // to release and logs no line.
            EXPECT_TRUE(changes().empty());
        }
        // A second pass changes nothing.
        pass(c.source);
        EXPECT_EQ(held().size(), c.held ? 1u : 0u);
        // Clears the handle, so the next case starts without one.
        ui.keep_awake.reset();
    }
}

TEST_F(KeepAwakeTest, FollowsUnpluggingAndTheMenuSwitches) {
    pass(PowerSource::Ac);
    ASSERT_EQ(held().size(), 1u);
    const auto first = held()[0].id;

    // Unplugging releases the assertion on the next pass, and the release is logged as "false
    // Battery".
    pass(PowerSource::Battery); // unplugged
    EXPECT_TRUE(held().empty());
    EXPECT_EQ(changes(), (std::vector<std::string>{"true Ac", "false Battery"}));

    // "Also on Battery" while on battery takes the assertion at once.
    power_ui::set_keep_awake(st(), KeepAwakeSwitch::OnBattery);
    EXPECT_EQ(st().keep_awake_policy(), std::pair(true, true));
    ui.sync_awake(st());
    ASSERT_EQ(held().size(), 1u);
    EXPECT_NE(held()[0].id, first);

    // Keep-awake off releases it and keeps "Also on Battery" as it was.
    power_ui::set_keep_awake(st(), KeepAwakeSwitch::KeepAwake);
    EXPECT_EQ(st().keep_awake_policy(), std::pair(false, true));
    ui.sync_awake(st());
    EXPECT_TRUE(held().empty());
    EXPECT_FALSE(logs.contains("could not save Keep Mac Awake"));

    // Both switches reached settings.json: a state made afresh from the same home reads them.
    auto reread = settings::Settings::load(st().paths.settings_file());
    EXPECT_EQ(reread.keep_awake, std::optional(false));
    EXPECT_EQ(reread.keep_awake_on_battery, std::optional(true));

    // Dropping the menu bar's state releases a held assertion.
    power_ui::set_keep_awake(st(), KeepAwakeSwitch::KeepAwake);
    ui.sync_awake(st());
    ASSERT_EQ(held().size(), 1u);
    { Ui gone = std::move(ui); }
    EXPECT_TRUE(held().empty());
}

TEST_F(KeepAwakeTest, FailedAssertionIsRetriedOnTheNextPass) {
    // Makes every assertion create fail with that error until it is reset to 0.
    power.fake->fail_create(io::RETURN_NOT_FOUND);
    pass(PowerSource::Ac);
    pass(PowerSource::Ac);
    EXPECT_FALSE(ui.keep_awake);
    auto failed = logs.find("keep-awake assertion failed", POWER_UI);
    // The failure leaves ui.keep_awake empty, so each pass tries again and logs its own warning.
    // No change line is logged because nothing was taken.
    ASSERT_EQ(failed.size(), 2u); // one WARN a pass
    EXPECT_EQ(failed[0].level, quillmar_base::log::Level::Warn);
    // The error field carries the failing return code in hex.
    EXPECT_NE(failed[0].field("error")->find("0xe00002f0"), std::string::npos)
        << *failed[0].field("error");
    EXPECT_TRUE(changes().empty());

    power.fake->fail_create(0);
    // With creation working again, the next pass takes the assertion and logs one change.
    pass(PowerSource::Ac);
    EXPECT_EQ(held().size(), 1u);
    EXPECT_EQ(changes(), (std::vector<std::string>{"true Ac"}));
}

TEST_F(KeepAwakeTest, FailedSaveIsLoggedAndTheChoiceHoldsForThisRun) {
    test_support::block_saves(st().paths.settings_file());
    power_ui::set_keep_awake(st(), KeepAwakeSwitch::KeepAwake);
    auto warned = logs.find("could not save Keep Mac Awake", POWER_UI);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_FALSE(warned[0].field("error")->empty());
    // The toggle takes effect in memory, so the default (true, false) becomes (false, false),
    // while the file still has no keep_awake value.
    EXPECT_EQ(st().keep_awake_policy(), std::pair(false, false));
    auto on_disk = settings::Settings::load(st().paths.settings_file());
    EXPECT_EQ(on_disk.keep_awake, std::nullopt); // the file is as it was
}

// ---- the system facts ----

TEST(SystemStatus, AddressesPickTheFirstTailnetAndLanIpv4) {
    struct Case {
        std::vector<const char*> addrs;
        const char* tailnet; // "" for none
        const char* lan;
    };
    const Case cases[] = {
        {{}, "", ""},
        {{"127.0.0.1", "169.254.3.4", "8.8.8.8"}, "", ""},
        {{"127.0.0.1", "192.168.1.20", "10.0.0.7", "100.101.102.103"},
         "100.101.102.103",
         "192.168.1.20"},
        {{"172.15.0.1", "172.16.0.1", "172.31.255.1"}, "", "172.16.0.1"},
        {{"100.63.255.255", "100.128.0.1", "100.64.0.1"}, "100.64.0.1", ""},
        // IPv6 addresses, tailnet and ULA or link-local alike, are never taken.
        {{"fd7a:115c:a1e0::1", "fe80::1", "::ffff:192.168.0.9", "10.9.8.7"}, "", "10.9.8.7"},
    };
    for (const auto& c : cases) {
        std::vector<IpAddr> addrs;
        for (auto a : c.addrs)
            addrs.push_back(*IpAddr::parse(a));
        power_ui::System s;
        // Set beforehand so that the empty-list case shows an earlier value is cleared, not kept.
        s.tailscale_v4 = IpAddr::parse("100.64.9.9"); // replaced by what the list holds
        s.take_addresses(addrs);
        SCOPED_TRACE(c.addrs.empty() ? "empty" : c.addrs.front());
        EXPECT_EQ(s.tailscale_v4 ? s.tailscale_v4->to_string() : "", c.tailnet);
        EXPECT_EQ(s.lan_v4 ? s.lan_v4->to_string() : "", c.lan);
    }
}

TEST(SystemStatus, ReadTakesPowerSourceAndLoginFromTheSystem) {
    t::ScopedFakePower power;
    t::ScopedFakeServiceManagement services;
    services.fake->service->set_status(sm::Status::Enabled);
    const struct {
        std::optional<io::PowerSourcesInfo> info;
        PowerSource source;
    } cases[] = {
        {io::PowerSourcesInfo{std::string(io::AC_POWER)}, PowerSource::Ac},
        {io::PowerSourcesInfo{std::string(io::BATTERY_POWER)}, PowerSource::Battery},
        {io::PowerSourcesInfo{std::nullopt}, PowerSource::Unknown},
        {std::nullopt, PowerSource::Unknown},
    };
    for (const auto& c : cases) {
        power.fake->set_power_sources(c.info);
        const auto before = std::chrono::steady_clock::now();
        auto s = power_ui::System::read();
        // read_at is stamped during read, so it is never earlier than the time taken just before
        // it.
        EXPECT_GE(s.read_at, before);
        EXPECT_EQ(s.power_source, c.source);
        // The test program does not run from an app bundle, so its login item is not available
        // even though the service is enabled.
        EXPECT_EQ(s.login, LoginState::NotAvailable);
    }
}

// ---- the login item ----

TEST(LoginItem, OnlyAnExecutableInsideAnAppBundleHasOne) {
    const struct {
        const char* path;
        bool bundle;
    } cases[] = {
        {"/Applications/Quillmar.app/Contents/MacOS/quillmar-host", true},
        {"/Applications/Q.app/Contents/MacOS/quillmar-host", true},
        {"/Applications/.app/Contents/MacOS/quillmar-host", false}, // nothing before ".app"
        {"/Applications/Quillmar/Contents/MacOS/quillmar-host", false},
        {"/Applications/Quillmar.app/Contents/Resources/quillmar-host", false},
        {"/Applications/Quillmar.app/Content/MacOS/quillmar-host", false},
        {"/work/build/asan/host/quillmar-host", false},
        {"Contents/MacOS/quillmar-host", false},
        {"", false},
    };
    t::ScopedFakeServiceManagement services;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(login::in_app_bundle(c.path), c.bundle);
        // service_at gives a service for exactly the paths that in_app_bundle accepts.
        EXPECT_EQ(login::service_at(c.path) != nullptr, c.bundle);
    }
    // A system without the app-service class has no login item, even in a bundle.
    services.fake->remove_class(true);
    EXPECT_EQ(login::service_at(cases[0].path), nullptr);
}

TEST(LoginItem, StateIsTheStatusMovedUpByOne) {
    t::FakeAppService service;
    const struct {
        sm::Status status;
        LoginState state;
    } cases[] = {
        {sm::Status::NotRegistered, LoginState::NotRegistered},
        {sm::Status::Enabled, LoginState::Enabled},
        {sm::Status::RequiresApproval, LoginState::NeedsApproval},
        {sm::Status::NotFound, LoginState::NotAvailable},
        {sm::Status(7), LoginState::NotAvailable},
    };
    for (const auto& c : cases) {
        service.set_status(c.status);
        EXPECT_EQ(login::state_of(&service), c.state) << static_cast<int>(c.status);
    }
    // A null service, as service_at gives outside a bundle, is NotAvailable too.
    EXPECT_EQ(login::state_of(nullptr), LoginState::NotAvailable);
}

TEST(LoginItem, ToggleActsByStatus) {
    const struct {
        sm::Status before;
        std::vector<std::string> calls;
        std::uint64_t panes_opened;
        LoginState after;
    } cases[] = {
        {sm::Status::NotRegistered, {"register"}, 0, LoginState::Enabled},
        {sm::Status::Enabled, {"unregister"}, 0, LoginState::NotRegistered},
        // Waiting for approval: registering again would not help, Settings is where it is allowed.
        {sm::Status::RequiresApproval, {}, 1, LoginState::NeedsApproval},
        {sm::Status::NotFound, {}, 0, LoginState::NotAvailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.before));
        t::ScopedFakeServiceManagement services;
        auto& service = *services.fake->service;
        service.set_status(c.before);
        CaptureSink logs;
        login::toggle(&service);
        EXPECT_EQ(service.calls(), c.calls);
        EXPECT_EQ(services.fake->login_items_opened(), c.panes_opened);
        EXPECT_EQ(login::state_of(&service), c.after);
        // A successful toggle logs no warning.
        EXPECT_FALSE(logs.contains("open at login"));
    }
    // Without a service (outside an app bundle) nothing happens.
    t::ScopedFakeServiceManagement services;
    login::toggle(nullptr);
    EXPECT_EQ(services.fake->login_items_opened(), 0u);
}

TEST(LoginItem, RefusedRegistrationIsLoggedWithItsDescription) {
    const sm::Error denied{std::string(sm::ERROR_DOMAIN), sm::error_code::LAUNCH_DENIED_BY_USER,
                           "The user denied the login item."};
    const sm::Error internal{std::string(sm::ERROR_DOMAIN), sm::error_code::INTERNAL_FAILURE,
                             "An internal failure has occurred."};
    const struct {
        sm::Status before;
        bool fail_register; // else unregister
        const sm::Error* error;
    } cases[] = {
        {sm::Status::NotRegistered, true, &denied},
        {sm::Status::Enabled, false, &internal},
    };
    for (const auto& c : cases) {
        t::FakeAppService service;
        service.set_status(c.before);
        if (c.fail_register)
            service.fail_register(*c.error);
        else
            service.fail_unregister(*c.error);
        CaptureSink logs;
        login::toggle(&service);
        auto warned = logs.find("open at login", "quillmar_host::tray::login");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, quillmar_base::log::Level::Warn);
        EXPECT_EQ(*warned[0].field("error"), c.error->localized_description);
        // A failed register or unregister leaves the status where it was.
        EXPECT_EQ(service.status(), c.before); // nothing changed
    }
}

} // namespace
