/*
 * Exercises the macOS host backend: backend selection, app listing and launch, clipboard, power
 * actions, keep-awake assertions, input injectors, screen unlock and use from many threads. Most
 * tests install scoped fakes for the workspace, pasteboard, power management, keychain or virtual
 * desktop before building a MacBackend, then drive its public methods. After each scenario the
 * backend's per-action counters are compared with a Counts value built by only(). Many tests
 * assume the counters start at zero for a freshly built backend and rise once per call, whether
 * the call succeeds or fails.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "host/backend.h"
#include "host/backend/mac.h"
#include "input/system/keychain.h"
#include "input/system/paths.h"
#include "platform/coregraphics.h"
#include "platform/testing/iokit.h"
#include "platform/testing/keychain.h"
#include "platform/testing/pasteboard.h"
#include "platform/testing/plist_files.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/workspace.h"
#include "platform/virtual_desktop.h"

using namespace quillmar_host;
using namespace std::chrono_literals;
using backend::Counts;
using backend::UnlockOutcome;
using backend::mac::MacBackend;
namespace cg = quillmar_platform::coregraphics;
namespace pt = quillmar_platform::testing;
namespace in = quillmar_input;
using quillmar_proto::messages::common::PowerAction;

namespace {

// Positions in the Counts array, in the same order as backend::COUNTER_KEYS; Launch is 9, which
// matches the "launch" check in the selection test.
enum Index : std::size_t {
    MouseMoves,
    MouseButtons,
    Scrolls,
    Keys,
    KeyUps,
    TextEvents,
    Power,
    Unlock,
    ClipboardSet,
    Launch
};

// Starts from an all-zero Counts and sets only the listed slots, so only({{Launch, 1}}) is zero
// everywhere except index 9; a repeated index keeps the last value.
Counts only(std::initializer_list<std::pair<Index, std::uint64_t>> set) {
    Counts c{};
    for (auto [i, v] : set)
        c[i] = v;
    return c;
}

// Copies the characters as raw bytes with no terminator, the form the scripted keychain stores.
std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

std::size_t posted(cg::EventType type) {
    return cg::virtual_desktop().count(type);
}

} // namespace

// A new backend from select() must be the Mac one and report every counter as zero.
TEST(BackendSelect, MakesTheMacBackendWithZeroedCounters) {
    auto b = backend::select();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->kind(), "macos");
    EXPECT_NE(dynamic_cast<MacBackend*>(b.get()), nullptr);
    EXPECT_EQ(b->counts(), Counts{});
    EXPECT_EQ(backend::COUNTER_KEYS[9], "launch");
}

TEST(MacBackendApps, AFailedLaunchCountsAndNothingElse) {
    MacBackend b;
    // With an empty installed list the id cannot be resolved, so the launch fails as an Input
    // error yet still bumps the Launch counter.
    auto r = b.launch({}, "com.example.absent");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::HostError::Kind::Input);
    EXPECT_EQ(r.error().to_string(), "input: app not installed: com.example.absent");
    EXPECT_EQ(b.counts(), only({{Launch, 1}}));
}

TEST(MacBackendApps, ListsLaunchesAndReportsRunningApps) {
    quillmar_platform::testing::TempDir home;
    // HOME points at the temp dir so the installed-app scan finds the Notes.app bundle written
    // below.
    quillmar_platform::testing::ScopedEnv env("HOME", home.path().string());
    pt::write_file(
        home.path() / "Applications/Notes.app/Contents/Info.plist",
        pt::xml_plist({{"CFBundleIdentifier", "com.example.notes"}, {"CFBundleName", "Notes"}}));
    pt::ScopedFakeWorkspace ws;
    ws.fake->set_running({{"com.example.a", "Alpha"},
                          {"com.example.b", std::nullopt},
                          {std::nullopt, "No id"},
                          {"com.example.agent", "Agent",
                           quillmar_platform::workspace::ActivationPolicy::Accessory}});
    MacBackend b;
    // The expected list drops the entry with no bundle id and the Accessory-policy agent, and
    // shows a nameless app under its bundle id.
    EXPECT_EQ(b.running_apps(),
              (std::vector<backend::AppEntry>{{"com.example.a", "Alpha"},
                                              {"com.example.b", "com.example.b"}}));

    auto installed = b.installed_apps();
    auto notes = std::find_if(installed.begin(), installed.end(),
                              [](const auto& a) { return a.id == "com.example.notes"; });
    ASSERT_NE(notes, installed.end());
    EXPECT_EQ(notes->name, "Notes");
    ASSERT_TRUE(b.launch(installed, "com.example.notes"));
    ASSERT_EQ(ws.fake->opened().size(), 1u);

    // A refused open still counts, so two launch calls leave Launch at 2 despite one failure.
    ws.fake->refuse_opens(true);
    auto refused = b.launch(installed, "com.example.notes");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "input: system call failed: could not open com.example.notes");
    EXPECT_EQ(b.counts(), only({{Launch, 2}}));
}

TEST(MacBackendClipboard, WritesReadsAndCountsOnlySuccess) {
    pt::ScopedFakePasteboard pb;
    MacBackend b;
    auto before = b.clipboard_change_count();
    // clipboard_set returns the pasteboard change count taken after the write, which must differ
    // from the earlier count and equal a fresh read.
    auto count = b.clipboard_set("from the phone");
    ASSERT_TRUE(count);
    EXPECT_NE(*count, before);
    EXPECT_EQ(*count, b.clipboard_change_count()); // read after the write
    EXPECT_EQ(b.clipboard_get(), "from the phone");
    EXPECT_EQ(b.counts(), only({{ClipboardSet, 1}}));

    // Another application's write after ours shows in the next count.
    pb.fake->external_write("the Mac's own");
    EXPECT_NE(b.clipboard_change_count(), *count);
    EXPECT_EQ(b.clipboard_get(), "the Mac's own");

    // The refused write is not counted, so ClipboardSet stays at 1, and because the pasteboard was
    // cleared before the failed write, nothing can be read back.
    pb.fake->refuse_writes(true);
    auto refused = b.clipboard_set("refused");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), error::HostError::Kind::Input);
    EXPECT_EQ(refused.error().to_string(),
              "input: system call failed: NSPasteboard setString failed");
    EXPECT_EQ(b.counts(), only({{ClipboardSet, 1}}));
    EXPECT_EQ(b.clipboard_get(), std::nullopt); // the failed write left it empty
}

namespace {

// A pasteboard that notices when one writer's clear-and-write overlaps another's.
class OverlapPasteboard final : public quillmar_platform::pasteboard::MemoryPasteboard {
public:
    // Number of writers currently between clear_contents and set_string; a second writer arriving
    // while it is non-zero sets overlapped.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    std::int64_t clear_contents() override {
        // fetch_add returns the prior value, so any non-zero result means another writer's
        // clear-and-write is still in progress; the yield widens that window.
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        return MemoryPasteboard::clear_contents();
    }
    bool set_string(std::string_view text, std::string_view type) override {
        std::this_thread::yield();
        bool ok = MemoryPasteboard::set_string(text, type);
        // Leaves the critical section only after the write, so the check depends on the backend
        // calling clear_contents before set_string.
        inside.fetch_sub(1);
        return ok;
    }
};

} // namespace

// Four threads each write 200 times, giving 800 counted writes; overlapped must stay false, so the
// backend has to serialize each clear-and-write pair.
TEST(MacBackendClipboard, ConcurrentWritesNeverInterleave) {
    auto pb = std::make_shared<OverlapPasteboard>();
    quillmar_platform::ScopedService<quillmar_platform::pasteboard::Pasteboard> installed(
        quillmar_platform::pasteboard::general_slot(), pb);
    MacBackend b;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                ASSERT_TRUE(b.clipboard_set("writer " + std::to_string(t)));
                (void)b.clipboard_get();
                (void)b.counts();
            }
        });
    for (auto& w : writers)
        w.join();
    EXPECT_FALSE(pb->overlapped);
    EXPECT_EQ(b.counts()[ClipboardSet], 800u);
}

TEST(MacBackendPower, CountsEveryCallWhateverItsOutcome) {
    quillmar_platform::testing::TempDir dir;
    auto pmset = dir.path() / "pmset";
    std::ofstream(pmset) << "#!/bin/sh\nexit 1\n";
    ::chmod(pmset.c_str(), 0755);
    in::system::paths::ScopedSystemPaths paths(
        {pmset.string(), in::system::paths::LOGIN_FRAMEWORK});
    auto power = std::make_shared<pt::FakePowerManagement>();
    quillmar_platform::ScopedService<quillmar_platform::iokit::PowerManagement> iokit(
        quillmar_platform::iokit::power_slot(), power);
    MacBackend b;

    // Sleep goes through pmset and fails, while Wake goes through IOKit user activity and succeeds
    // until fail_user_activity is armed.
    auto slept = b.power(PowerAction::Sleep);
    ASSERT_FALSE(slept);
    EXPECT_EQ(slept.error().to_string(),
              "input: system call failed: pmset exited with exit status: 1");
    ASSERT_TRUE(b.power(PowerAction::Wake));
    power->fail_user_activity(quillmar_platform::iokit::RETURN_BAD_ARGUMENT);
    auto woke = b.power(PowerAction::Wake);
    ASSERT_FALSE(woke);
    EXPECT_EQ(woke.error().to_string(),
              "input: system call failed: IOPMAssertionDeclareUserActivity: 0xe00002c2");
    // All three calls count toward Power whatever their outcome.
    EXPECT_EQ(b.counts(), only({{Power, 3}}));
}

TEST(MacBackendKeepAwake, HoldsADisplayAssertionUntilDropped) {
    auto power = std::make_shared<pt::FakePowerManagement>();
    quillmar_platform::ScopedService<quillmar_platform::iokit::PowerManagement> iokit(
        quillmar_platform::iokit::power_slot(), power);
    MacBackend b;
    // Each call holds its own display assertion, and resetting a handle releases only that one, so
    // the held count goes 2, 1, 0.
    auto first = b.keep_awake();
    auto second = b.keep_awake();
    ASSERT_TRUE(first && second);
    auto held = power->assertions();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].type, "PreventUserIdleDisplaySleep");
    EXPECT_EQ(held[0].name, "Quillmar remote session");
    EXPECT_EQ(held[0].level, 255u);
    first.reset();
    EXPECT_EQ(power->assertions().size(), 1u);
    second.reset();
    EXPECT_TRUE(power->assertions().empty());

    quillmar_base::log::CaptureSink logs;
    // When assertion creation fails, keep_awake returns null instead of an error and logs a single
    // warning whose error field carries the failing call and code.
    power->fail_create(quillmar_platform::iokit::RETURN_NOT_FOUND);
    EXPECT_EQ(b.keep_awake(), nullptr);
    auto warn = logs.find("keep-awake assertion failed", "quillmar_host::backend::mac");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(*warn[0].field("error"),
              "system call failed: IOPMAssertionCreateWithName: 0xe00002f0");
}

TEST(MacBackendInjectors, EachIsFreshAndCountsWhatItPosts) {
    cg::virtual_desktop().reset();
    MacBackend b;
    // Two calls must give distinct injectors, since each tracks only the keys and buttons it
    // pressed itself.
    auto session = b.new_injector({});
    auto stream = b.new_injector({});
    ASSERT_TRUE(session && stream);
    EXPECT_NE(session, stream);

    ASSERT_TRUE(stream->move_abs(1, 0.5, 0.5));
    ASSERT_TRUE(stream->click(in::types::Button::Left, 2));
    ASSERT_TRUE(stream->scroll({0, 3, quillmar_proto::messages::common::ScrollPhase::Changed,
                                quillmar_proto::messages::common::ScrollUnit::Line}));
    ASSERT_TRUE(session->key(0x700E1, true, 0)); // Shift held by the session's injector
    ASSERT_TRUE(stream->type_text("hi"));
    // Each releases only what it pressed itself.
    ASSERT_TRUE(stream->release_all());
    // After the stream's release_all, the session's key is still held; resetting the session
    // injector releases it.
    EXPECT_EQ(cg::virtual_desktop().keys_down(), std::vector<cg::KeyCode>{56});
    session.reset();
    EXPECT_TRUE(cg::virtual_desktop().keys_down().empty());

    // click(Left, 2) posts four button events; the single key down is the session's, and its
    // release on reset is the one KeyUp; type_text posts two text events.
    EXPECT_EQ(b.counts(), only({{MouseMoves, 1},
                                {MouseButtons, 4},
                                {Scrolls, 1},
                                {Keys, 1},
                                {KeyUps, 1},
                                {TextEvents, 2}}));
}

namespace {

// The Mac backend over the virtual desktop and power management, with the unlock password in a
// scripted keychain and the 400 ms wait in the test's hands.
class MacBackendUnlock : public ::testing::Test {
protected:
    // The sleep hook records each requested wait and, if unlocks_while_waking is set, unlocks the
    // virtual screen during it, mimicking a user unlocking mid-wait.
    MacBackendUnlock() {
        cg::virtual_desktop().reset();
        auto system = in::system::unlock::System::mac();
        system.sleep = [this](in::types::Duration d) {
            waits.push_back(d);
            if (unlocks_while_waking) cg::virtual_desktop().set_screen_locked(false);
        };
        // power and iokit are declared before b, so the fake power management is already installed
        // when the backend is built, and it outlives the backend on teardown.
        b = std::make_unique<MacBackend>(MacBackend::Options{
            std::make_shared<in::system::keychain::KeychainPasswordStore>(keychain), system});
        injector = b->new_injector({});
    }
    ~MacBackendUnlock() override { cg::virtual_desktop().reset(); }

    void store(std::vector<std::uint8_t> password) {
        // Stores the password under the service and account the unlock path reads.
        keychain.put("com.tovenk.quillmar.unlock", "unlock", std::move(password));
    }
    std::size_t keychain_reads() { return keychain.calls().size(); }

    std::shared_ptr<pt::FakePowerManagement> power = std::make_shared<pt::FakePowerManagement>();
    quillmar_platform::ScopedService<quillmar_platform::iokit::PowerManagement> iokit{
        quillmar_platform::iokit::power_slot(), power};
    pt::ScriptedKeychain keychain;
    bool unlocks_while_waking = false;
    std::vector<in::types::Duration> waits;
    std::unique_ptr<MacBackend> b;
    std::shared_ptr<backend::Injector> injector;
};

} // namespace

// When the screen is not locked, unlock returns before reading the keychain or waking the display,
// but the call still counts.
TEST_F(MacBackendUnlock, NotLockedDoesNotReadTheKeychainButCounts) {
    store(bytes("pw"));
    auto r = b->unlock(*injector);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, UnlockOutcome::NotLocked);
    EXPECT_EQ(in::system::unlock::to_string(*r), "not_locked");
    EXPECT_EQ(keychain_reads(), 0u);
    EXPECT_TRUE(power->activity_ids_in().empty());
    EXPECT_EQ(b->counts(), only({{Unlock, 1}}));
}

// A locked screen causes one keychain read; with no password stored it stops there, neither waking
// nor waiting.
TEST_F(MacBackendUnlock, LockedWithoutAPasswordWakesNothing) {
    cg::virtual_desktop().set_screen_locked(true);
    auto r = b->unlock(*injector);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, UnlockOutcome::NoPassword);
    EXPECT_EQ(in::system::unlock::to_string(*r), "no_password");
    EXPECT_EQ(keychain_reads(), 1u);
    EXPECT_TRUE(power->activity_ids_in().empty());
    EXPECT_TRUE(waits.empty());
}

// After waking and the 400 ms wait the lock state is checked again; the screen unlocked during the
// wait, so the result is NotLocked and nothing is posted.
TEST_F(MacBackendUnlock, AScreenUnlockedDuringTheWaitGetsNothingTyped) {
    cg::virtual_desktop().set_screen_locked(true);
    store(bytes("pw"));
    unlocks_while_waking = true;
    auto before = cg::virtual_desktop().posted_total();
    auto r = b->unlock(*injector);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, UnlockOutcome::NotLocked);
    EXPECT_EQ(power->activity_ids_in().size(), 1u); // woken
    EXPECT_EQ(waits, std::vector<in::types::Duration>{400ms});
    EXPECT_EQ(cg::virtual_desktop().posted_total(), before);
}

TEST_F(MacBackendUnlock, TypesThePasswordAndReturnIntoALockedScreen) {
    cg::virtual_desktop().set_screen_locked(true);
    store(bytes("correct horse"));
    // A button held by the session must be released before the password is typed, which gives the
    // first two posted events.
    ASSERT_TRUE(injector->button(in::types::Button::Left, true)); // held by the session
    auto r = b->unlock(*injector);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, UnlockOutcome::Typed);
    EXPECT_EQ(in::system::unlock::to_string(*r), "typed");
    EXPECT_EQ(waits, std::vector<in::types::Duration>{400ms});
    EXPECT_EQ(power->activity_ids_in().size(), 1u);

    auto events = cg::virtual_desktop().posted();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].type, cg::EventType::LeftMouseDown);
    EXPECT_EQ(events[1].type, cg::EventType::LeftMouseUp); // released before typing
    EXPECT_EQ(events[2].type, cg::EventType::KeyDown);
    // The whole password is sent as one key-down/key-up pair carrying 13 UTF-16 units, the length
    // of "correct horse".
    EXPECT_EQ(events[2].unicode_units, 13u);
    EXPECT_EQ(events[3].type, cg::EventType::KeyUp);
    EXPECT_EQ(events[4].type, cg::EventType::KeyDown);
    EXPECT_EQ(events[4].key, 36); // Return
    EXPECT_EQ(events[5].type, cg::EventType::KeyUp);
    EXPECT_EQ(events[5].key, 36);
    // The counts are two button events for the held button and its release, two text events, one
    // Return down and up, and one Unlock.
    EXPECT_EQ(b->counts(),
              only({{MouseButtons, 2}, {Keys, 1}, {KeyUps, 1}, {TextEvents, 2}, {Unlock, 1}}));
}

TEST_F(MacBackendUnlock, ErrorsAreInputErrorsAndStillCount) {
    cg::virtual_desktop().set_screen_locked(true);
    // 0xC3 followed by 0x28 is not a valid UTF-8 sequence, so the password is rejected before any
    // wake.
    store({'p', 0xC3, 0x28}); // not UTF-8
    auto r = b->unlock(*injector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::HostError::Kind::Input);
    EXPECT_EQ(r.error().to_string(), "input: system call failed: unlock password is not UTF-8");
    EXPECT_TRUE(power->activity_ids_in().empty());

    // Scripts the next keychain find to fail, and its status code appears in the error text.
    keychain.next(pt::ScriptedKeychain::Op::Find, -25293);
    r = b->unlock(*injector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "input: system call failed: keychain read failed (-25293)");

    store(bytes("pw"));
    // The wake failure ends the unlock before the 400 ms wait, so waits stays empty; all three
    // failed calls count toward Unlock.
    power->fail_user_activity(quillmar_platform::iokit::RETURN_BAD_ARGUMENT);
    r = b->unlock(*injector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "input: system call failed: IOPMAssertionDeclareUserActivity: 0xe00002c2");
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(b->counts(), only({{Unlock, 3}}));
}

// Sessions, the blocking pool and the control executor use one backend at once.
TEST(MacBackendConcurrency, CountersAndInjectorsFromManyThreads) {
    cg::virtual_desktop().reset();
    pt::ScopedFakePasteboard pb;
    auto b = backend::select();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each thread uses its own injector against the one shared backend, so counters and
            // the pasteboard are updated from four threads at once.
            auto injector = b->new_injector({});
            for (int i = 0; i < 50; ++i) {
                ASSERT_TRUE(injector->move_rel(1, 1));
                ASSERT_TRUE(b->clipboard_set("x"));
                (void)b->launch({}, "com.example.absent");
                (void)b->counts();
                (void)b->is_locked();
                (void)b->clipboard_change_count();
            }
        });
    for (auto& t : threads)
        t.join();
    // Four threads times 50 iterations gives 200 for each counted action; the launches of an
    // absent app fail but are still counted.
    EXPECT_EQ(b->counts(), only({{MouseMoves, 200}, {ClipboardSet, 200}, {Launch, 200}}));
}
