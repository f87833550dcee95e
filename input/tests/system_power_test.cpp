/*
 * Exercises power::mac. perform runs pmset with one argument per sleep action and logs each action
 * by its debug name. pmset failures turn into exact System error texts. wake keeps a single
 * user-activity assertion and renews it on later calls. power_source maps the providing source
 * type. Each KeepAwake guard owns one assertion until it is destroyed. ScopedSystemPaths points
 * pmset at a temporary shell script, and ScopedFakePower installs a power-management fake for the
 * scope.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "base/log.h"
#include "input/system/paths.h"
#include "input/system/power.h"
#include "input/system/power/mac.h"
#include "platform/testing/iokit.h"
#include "platform/testing/plist_files.h"
#include "platform/testing/temp_dir.h"

namespace power = quillmar_input::system::power;
namespace mac = quillmar_input::system::power::mac;
namespace paths = quillmar_input::system::paths;
namespace io = quillmar_platform::iokit;
namespace t = quillmar_platform::testing;
using power::PowerAction;
using power::PowerSource;
using quillmar_input::InputError;

namespace {

// A stand-in for pmset: a shell script that records its arguments and ends as told.
std::string pmset_script(const t::TempDir& dir, const std::string& ending) {
    // The script appends its arguments as one line to the calls file in dir, then runs ending.
    // With "exit 1", a Sleep run appends "sleepnow" and exits with status 1. The 0755 mode is what
    // lets perform execute it.
    auto p = dir / "pmset";
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> '" << (dir / "calls").string() << "'\n"
                     << ending << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
}

// Returns the whole calls file, with one line per pmset run in call order.
std::string calls(const t::TempDir& dir) {
    std::ifstream in(dir / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(Perform, SleepActionsRunPmsetWithTheirArgument) {
    t::TempDir dir;
    paths::ScopedSystemPaths scoped({pmset_script(dir, "exit 0"), paths::LOGIN_FRAMEWORK});
    quillmar_base::log::CaptureSink logs;
    ASSERT_TRUE(mac::perform(PowerAction::DisplaySleep));
    ASSERT_TRUE(mac::perform(PowerAction::Sleep));
    // DisplaySleep passes displaysleepnow and Sleep passes sleepnow, one line per run.
    EXPECT_EQ(calls(dir), "displaysleepnow\nsleepnow\n");
    auto logged = logs.find("power action", "quillmar_input::system::power::mac");
    ASSERT_EQ(logged.size(), 2u);
    // The action field carries debug_name of the action, in the order the actions ran.
    EXPECT_EQ(*logged[0].field("action"), "DisplaySleep");
    EXPECT_EQ(*logged[1].field("action"), "Sleep");
}

TEST(Perform, PmsetFailuresCarryTheirExactTexts) {
    struct Case {
        std::string ending; // empty: no program at the path
        std::string text;
    };
    // The script kills itself with signal 9, which is reported as a signal rather than as an exit
    // status. The last case has no program at the path, so the error text ends with the system
    // error string after "pmset:".
    const Case cases[] = {
        {"exit 1", "system call failed: pmset exited with exit status: 1"},
        {"exit 77", "system call failed: pmset exited with exit status: 77"},
        {"kill -9 $$", "system call failed: pmset exited with signal: 9"},
        {"", "system call failed: pmset: No such file or directory"},
    };
    for (const auto& c : cases) {
        t::TempDir dir;
        std::string path =
            c.ending.empty() ? (dir / "pmset").string() : pmset_script(dir, c.ending);
        paths::ScopedSystemPaths scoped({path, paths::LOGIN_FRAMEWORK});
        // Sleep and DisplaySleep go through the same pmset failure path and must produce the same
        // text.
        for (auto action : {PowerAction::Sleep, PowerAction::DisplaySleep}) {
            auto r = mac::perform(action);
            ASSERT_FALSE(r) << c.ending;
            EXPECT_EQ(r.error().kind(), InputError::Kind::System);
            EXPECT_EQ(r.error().to_string(), c.text);
        }
    }
}

TEST(Wake, RenewsOneUserActivityAssertion) {
    t::ScopedFakePower power;
    ASSERT_TRUE(mac::perform(PowerAction::Wake));
    const auto first = mac::user_activity_id();
    EXPECT_NE(first, 0u);
    ASSERT_TRUE(mac::wake());
    // The id the first wake got is handed to the second, which renews it.
    auto ins = power.fake->activity_ids_in();
    ASSERT_EQ(ins.size(), 2u);
    EXPECT_EQ(ins[1], first);
    EXPECT_EQ(mac::user_activity_id(), first);
    auto live = power.fake->assertions();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].name, "Quillmar remote wake");
    // There is still one live assertion, renewed once: the first wake created it and the second
    // renewed it.
    EXPECT_EQ(live[0].renewals, 1u);
}

TEST(Wake, AFailingCodeIsWrittenInHex) {
    t::ScopedFakePower power;
    // The IOReturn is printed as unsigned 32-bit hex. So 5 gives 0x5, and -1 gives 0xffffffff, its
    // two's-complement bit pattern.
    const std::pair<io::IOReturn, std::string> cases[] = {
        {io::RETURN_BAD_ARGUMENT,
         "system call failed: IOPMAssertionDeclareUserActivity: 0xe00002c2"},
        {5, "system call failed: IOPMAssertionDeclareUserActivity: 0x5"},
        {-1, "system call failed: IOPMAssertionDeclareUserActivity: 0xffffffff"},
    };
    for (const auto& [rc, text] : cases) {
        power.fake->fail_user_activity(rc);
        auto r = mac::wake();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), text);
    }
}

TEST(WakeConcurrency, WakesFromManyThreadsKeepOneAssertion) {
    t::ScopedFakePower power;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] {
            for (int j = 0; j < 20; ++j)
                EXPECT_TRUE(mac::wake());
        });
    for (auto& th : threads)
        th.join();
    auto live = power.fake->assertions();
    ASSERT_EQ(live.size(), 1u);
    // 8 threads of 20 wakes make 160 calls. The first creates the assertion and the other 159
    // renew it, so a single assertion with 159 renewals means no concurrent call created a second
    // one.
    EXPECT_EQ(live[0].renewals, 159u);
}

TEST(PowerSource, FromTheProvidingSourceType) {
    t::ScopedFakePower power;
    EXPECT_EQ(mac::power_source(), PowerSource::Unknown); // no information at all
    // Only the exact "AC Power" gives Ac. "Battery Power" and "UPS Power" both give Battery. A
    // different case, a trailing space, an empty string or no type at all gives Unknown.
    const std::pair<std::optional<std::string>, PowerSource> cases[] = {
        {std::nullopt, PowerSource::Unknown},
        {"AC Power", PowerSource::Ac},
        {"Battery Power", PowerSource::Battery},
        {"UPS Power", PowerSource::Battery},
        {"ac power", PowerSource::Unknown},
        {"AC Power ", PowerSource::Unknown},
        {"", PowerSource::Unknown},
    };
    for (const auto& [type, expect] : cases) {
        power.fake->set_power_sources(io::PowerSourcesInfo{type});
        EXPECT_EQ(mac::power_source(), expect) << type.value_or("<none>");
    }
}

TEST(PowerSource, TheLinuxModelReadsThePowerSupplyFolder) {
    t::TempDir dir;
    t::write_file(dir / "AC" / "type", "Mains\n");
    t::write_file(dir / "AC" / "online", "0\n");
    t::write_file(dir / "BAT0" / "type", "Battery\n");
    t::write_file(dir / "BAT0" / "status", "Discharging\n");
    quillmar_platform::ScopedService<io::PowerManagement> model(
        io::power_slot(), std::make_shared<io::LinuxPowerManagement>(dir.path()));
    // With AC offline and BAT0 discharging in the folder, the Linux model installed in power_slot
    // reports Battery.
    EXPECT_EQ(mac::power_source(), PowerSource::Battery);
}

TEST(KeepAwake, EachGuardOwnsOneAssertionUntilDropped) {
    t::ScopedFakePower power;
    auto a = mac::KeepAwake::acquire_kind(power::KeepAwakeKind::Display, "Quillmar remote session");
    auto b = mac::KeepAwake::acquire_kind(power::KeepAwakeKind::Display, "Quillmar remote session");
    auto c = mac::KeepAwake::acquire_kind(power::KeepAwakeKind::System, "Quillmar: Keep Mac Awake");
    ASSERT_TRUE(a && b && c);
    auto live = power.fake->assertions();
    // Two guards of the same kind and name are still two separate assertions. Display maps to
    // PreventUserIdleDisplaySleep at level 255, and System maps to PreventUserIdleSystemSleep.
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live[0].type, "PreventUserIdleDisplaySleep");
    EXPECT_EQ(live[0].name, "Quillmar remote session");
    EXPECT_EQ(live[0].level, 255u);
    EXPECT_EQ(live[2].type, "PreventUserIdleSystemSleep");
    EXPECT_EQ(live[2].name, "Quillmar: Keep Mac Awake");

    // b's id is taken first, so the test can check that b's assertion becomes the first live one
    // once a is dropped.
    const auto b_id = b->id();
    {
        auto dropped = std::move(*a); // moving hands the assertion over; the moved-from owns none
    }
    live = power.fake->assertions();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].id, b_id);

    // Dropped on another thread.
    std::thread([g = std::move(*c)]() mutable { auto local = std::move(g); }).join();
    EXPECT_EQ(power.fake->assertions().size(), 1u);
}

TEST(KeepAwake, ARefusedAssertionIsAnErrorAndAFailedReleaseOnlyAWarning) {
    t::ScopedFakePower power;
    quillmar_base::log::CaptureSink logs;
    power.fake->fail_create(io::RETURN_NOT_FOUND);
    auto refused = mac::KeepAwake::acquire_kind(power::KeepAwakeKind::Display, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "system call failed: IOPMAssertionCreateWithName: 0xe00002f0");
    EXPECT_TRUE(power.fake->assertions().empty());

    power.fake->fail_create(0);
    {
        auto g = mac::KeepAwake::acquire_kind(power::KeepAwakeKind::System, "x");
        ASSERT_TRUE(g);
        power.fake->fail_release(io::RETURN_BAD_ARGUMENT);
    }
    // A release that fails inside the destructor cannot return an error. It is logged once as a
    // warning, with rc in decimal.
    auto warned = logs.find("IOPMAssertionRelease failed", "quillmar_input::system::power::mac");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("rc"), std::to_string(io::RETURN_BAD_ARGUMENT));
}

TEST(KeepAwake, AGuardIsReleasedWhereItWasMade) {
    std::shared_ptr<t::FakePowerManagement> first;
    std::optional<mac::KeepAwake> guard;
    {
        t::ScopedFakePower power;
        first = power.fake;
        auto g = mac::KeepAwake::acquire_kind(power::KeepAwakeKind::Display, "x");
        ASSERT_TRUE(g);
        guard.emplace(std::move(*g));
    }
    t::ScopedFakePower other;
    // The guard was made under the first fake, so resetting it releases there and empties the
    // first fake's list, even though another fake is now installed.
    guard.reset();
    EXPECT_TRUE(first->assertions().empty());
}

TEST(PowerVocabulary, DebugNamesAndWireValues) {
    using W = quillmar_proto::messages::common::PowerAction;
    EXPECT_EQ(power::debug_name(PowerAction::DisplaySleep), "DisplaySleep");
    EXPECT_EQ(power::debug_name(PowerAction::Wake), "Wake");
    // Each wire value maps to the action of the same name.
    EXPECT_EQ(power::from_wire(W::DisplaySleep), PowerAction::DisplaySleep);
    EXPECT_EQ(power::from_wire(W::Sleep), PowerAction::Sleep);
    EXPECT_EQ(power::from_wire(W::Lock), PowerAction::Lock);
    EXPECT_EQ(power::from_wire(W::Wake), PowerAction::Wake);
}
