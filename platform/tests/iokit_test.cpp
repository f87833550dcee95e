/*
 * Tests the power-management layer in two forms. The Linux implementation keeps sleep assertions
 * in memory and reads power sources from a power-supply directory tree; a scripted fake is
 * installed as the global power() object. Assertion tests check id uniqueness, release and
 * argument checks, and user activity is renewed under one id. Each power-source case builds its
 * own temporary tree and compares the providing type derived from it.
 */
#include <gtest/gtest.h>

#include "platform/iokit.h"
#include "platform/testing/iokit.h"
#include "platform/testing/plist_files.h"
#include "platform/testing/temp_dir.h"

namespace io = quillmar_platform::iokit;
namespace t = quillmar_platform::testing;

TEST(LinuxPowerManagement, AssertionsAreTrackedUntilReleased) {
    // The path is only read for power sources, so a missing directory does not affect assertions.
    io::LinuxPowerManagement pm("/nonexistent");
    io::AssertionId a = 0, b = 0;
    ASSERT_EQ(pm.assertion_create_with_name(io::PREVENT_USER_IDLE_DISPLAY_SLEEP,
                                            io::ASSERTION_LEVEL_ON, "one", a),
              io::RETURN_SUCCESS);
    ASSERT_EQ(pm.assertion_create_with_name(io::PREVENT_USER_IDLE_SYSTEM_SLEEP,
                                            io::ASSERTION_LEVEL_ON, "two", b),
              io::RETURN_SUCCESS);
    EXPECT_NE(a, b);
    EXPECT_NE(a, io::NULL_ASSERTION);
    ASSERT_EQ(pm.assertions().size(), 2u);
    EXPECT_EQ(pm.assertions()[1].name, "two");

    EXPECT_EQ(pm.assertion_release(a), io::RETURN_SUCCESS);
    EXPECT_EQ(pm.assertion_release(a), io::RETURN_BAD_ARGUMENT); // already gone
    ASSERT_EQ(pm.assertions().size(), 1u);
    EXPECT_EQ(pm.assertions()[0].id, b);

    io::AssertionId c = 0;
    EXPECT_EQ(pm.assertion_create_with_name("NoSuchType", io::ASSERTION_LEVEL_ON, "x", c),
              io::RETURN_BAD_ARGUMENT);
    // 7 is not an accepted level, so the create fails and adds nothing.
    EXPECT_EQ(pm.assertion_create_with_name(io::PREVENT_USER_IDLE_SYSTEM_SLEEP, 7, "x", c),
              io::RETURN_BAD_ARGUMENT);
}

TEST(LinuxPowerManagement, UserActivityIsRenewedUnderItsId) {
    io::LinuxPowerManagement pm("/nonexistent");
    io::AssertionId id = 0;
    ASSERT_EQ(pm.declare_user_activity("wake", io::UserActiveType::Local, id), io::RETURN_SUCCESS);
    const io::AssertionId first = id;
    // Declaring again with the id from the first call renews that assertion in place: the id
    // stays, the list keeps one entry and it counts one renewal.
    ASSERT_EQ(pm.declare_user_activity("wake", io::UserActiveType::Local, id), io::RETURN_SUCCESS);
    EXPECT_EQ(id, first);
    ASSERT_EQ(pm.assertions().size(), 1u);
    EXPECT_EQ(pm.assertions()[0].type, io::USER_IS_ACTIVE);
    EXPECT_EQ(pm.assertions()[0].renewals, 1u);
    EXPECT_EQ(pm.assertion_release(first), io::RETURN_BAD_ARGUMENT); // the system ends it
}

TEST(LinuxPowerManagement, PowerSourceFromThePowerSupplyClass) {
    struct Supply {
        std::string name, type, attr, value;
    };
    struct Case {
        std::vector<Supply> supplies;
        std::optional<std::string> expect;
    };
    // Each case writes <supply>/type and one attribute, each ending in a newline the reader must
    // trim. An online mains supply gives AC, and offline mains with a discharging battery gives
    // battery power. A full battery alone or an online USB supply counts as AC, and a discharging
    // UPS gives UPS power.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{{"AC", "Mains", "online", "1"}, {"BAT0", "Battery", "status", "Charging"}}, "AC Power"},
        {{{"AC", "Mains", "online", "0"}, {"BAT0", "Battery", "status", "Discharging"}},
         "Battery Power"},
        {{{"BAT0", "Battery", "status", "Full"}}, "AC Power"},
        {{{"ups", "UPS", "status", "Discharging"}}, "UPS Power"},
        {{{"usb", "USB", "online", "1"}}, "AC Power"},
    };
    for (const auto& c : cases) {
        t::TempDir dir;
        std::filesystem::create_directories(dir.path());
        for (const auto& s : c.supplies) {
            t::write_file(dir / s.name / "type", s.type + "\n");
            t::write_file(dir / s.name / s.attr, s.value + "\n");
        }
        io::LinuxPowerManagement pm(dir.path());
        auto info = pm.copy_power_sources_info();
        ASSERT_TRUE(info);
        EXPECT_EQ(io::providing_power_source_type(*info), c.expect);
    }
    // A missing root gives no info at all, unlike the empty tree above, which gives info with no
    // providing type.
    EXPECT_FALSE(io::LinuxPowerManagement("/nonexistent").copy_power_sources_info());
}

TEST(FakePowerManagement, ScriptedFailures) {
    t::ScopedFakePower scoped;
    auto pm = io::power();
    // The scripted status fails creates without recording anything; passing 0 afterwards lets the
    // next create succeed.
    scoped.fake->fail_create(io::RETURN_NOT_FOUND);
    io::AssertionId id = 0;
    EXPECT_EQ(pm->assertion_create_with_name(io::PREVENT_USER_IDLE_DISPLAY_SLEEP,
                                             io::ASSERTION_LEVEL_ON, "x", id),
              io::RETURN_NOT_FOUND);
    EXPECT_TRUE(scoped.fake->assertions().empty());
    scoped.fake->fail_create(0);
    ASSERT_EQ(pm->assertion_create_with_name(io::PREVENT_USER_IDLE_DISPLAY_SLEEP,
                                             io::ASSERTION_LEVEL_ON, "x", id),
              io::RETURN_SUCCESS);
    // A scripted release failure leaves the assertion in the fake's list.
    scoped.fake->fail_release(io::RETURN_BAD_ARGUMENT);
    EXPECT_EQ(pm->assertion_release(id), io::RETURN_BAD_ARGUMENT);
    EXPECT_EQ(scoped.fake->assertions().size(), 1u);
    // The fake reports no power sources until set_power_sources gives it some.
    EXPECT_FALSE(pm->copy_power_sources_info());
    scoped.fake->set_power_sources(io::PowerSourcesInfo{"UPS Power"});
    EXPECT_EQ(pm->copy_power_sources_info()->providing_type, "UPS Power");
}
