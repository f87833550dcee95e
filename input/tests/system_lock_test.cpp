/*
 * Exercises lock::lock_screen, power::mac::perform(Lock) and lock::is_screen_locked.
 * ScopedSystemPaths picks which library the lock path loads. StubFramework opens that same library
 * and reads or sets its result and call counters. When the library's lock function exists and
 * returns zero, it is called and no keys are posted. Otherwise a single warning is logged and a
 * six-event key shortcut is posted through the shared virtual desktop. If creating one of those
 * events fails, the sequence stops, the keys already pressed are released and event_post is
 * returned. is_screen_locked is driven through scripted session dictionaries or the virtual
 * desktop.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "base/log.h"
#include "input/system/lock.h"
#include "input/system/paths.h"
#include "input/system/power.h"
#include "input/system/power/mac.h"
#include "platform/coregraphics.h"
#include "platform/testing/coregraphics.h"
#include "platform/virtual_desktop.h"

namespace lock = quillmar_input::system::lock;
namespace paths = quillmar_input::system::paths;
namespace cg = quillmar_platform::coregraphics;
namespace plist = quillmar_platform::plist;
using quillmar_input::InputError;
using quillmar_input::InputResult;
using quillmar_input::sink::RawEvent;

namespace {

// This exact text must be logged once, at Warn level, on every fallback, and never when the
// framework lock succeeds.
constexpr const char* WARNING = "SACLockScreenImmediate unavailable; falling back to Ctrl+Cmd+Q";

// The stand-in framework's controls: what its lock function returns and how often it ran.
struct StubFramework {
    // The handle stays open for the object's lifetime so the two counters found by dlsym stay
    // valid. The constructor zeroes both counters, so each test starts with no calls and a zero
    // result.
    void* handle = ::dlopen(QUILLMAR_TEST_LOGIN_LIB, RTLD_LAZY | RTLD_LOCAL);
    int* result = static_cast<int*>(::dlsym(handle, "quillmar_stub_result"));
    int* calls = static_cast<int*>(::dlsym(handle, "quillmar_stub_calls"));
    StubFramework() {
        *result = 0;
        *calls = 0;
    }
    ~StubFramework() { ::dlclose(handle); }
};

// Holds only the parts of a posted event that these tests compare. The defaulted == lets whole
// sequences be checked with EXPECT_EQ.
struct KeyPost {
    std::int64_t key;
    cg::EventType type;
    cg::EventFlags flags;
    friend bool operator==(const KeyPost&, const KeyPost&) = default;
};

std::vector<KeyPost> key_posts(const std::vector<cg::PostedEvent>& posted) {
    std::vector<KeyPost> out;
    for (const auto& e : posted)
        out.push_back({e.key, e.type, e.flags});
    return out;
}

constexpr auto DOWN = cg::EventType::KeyDown;
constexpr auto UP = cg::EventType::KeyUp;
// Three keys are pressed in order and released in reverse. Each event carries the flags as they
// stand after it: 0x40000 after the first press, 0x140000 while all three are held, then back down
// to 0.
const std::vector<KeyPost> SHORTCUT = {
    {59, DOWN, 0x40000}, {55, DOWN, 0x140000}, {12, DOWN, 0x140000},
    {12, UP, 0x140000},  {55, UP, 0x40000},    {59, UP, 0},
};

// Resets the shared virtual desktop on entry and on exit, so posted events, held keys and lock
// state from one case cannot leak into the next.
struct Desktop {
    cg::VirtualDesktop& vd = cg::virtual_desktop();
    Desktop() { vd.reset(); }
    ~Desktop() { vd.reset(); }
};

} // namespace

TEST(LockScreen, TheFrameworksLockFunctionIsUsedWhenItIsThere) {
    Desktop desktop;
    StubFramework stub;
    quillmar_base::log::CaptureSink logs;
    paths::ScopedSystemPaths scoped({paths::PMSET, QUILLMAR_TEST_LOGIN_LIB});
    ASSERT_TRUE(lock::lock_screen());
    ASSERT_TRUE(quillmar_input::system::power::mac::perform(
        quillmar_input::system::power::PowerAction::Lock));
    // Both calls reach the library's lock function, once through lock_screen and once through
    // perform(Lock), so the counter reads 2.
    EXPECT_EQ(*stub.calls, 2);
    // No key events appear because the framework call succeeded.
    EXPECT_TRUE(desktop.vd.posted().empty());
    EXPECT_FALSE(logs.contains(WARNING));
}

TEST(LockScreen, FallsBackToTheShortcutWhenTheFrameworkCannotLock) {
    StubFramework stub;
    stub.result[0] = 1; // the function is there but fails
    const std::string cases[] = {
        paths::LOGIN_FRAMEWORK,        // missing, as on this machine
        QUILLMAR_TEST_LOGIN_NOSYM_LIB, // loads, but has no lock function
        QUILLMAR_TEST_LOGIN_LIB,       // has it, and it returns non-zero
    };
    // Each path gets a fresh desktop and a fresh log capture, so the six events and the single
    // warning are checked per case.
    for (const auto& path : cases) {
        Desktop desktop;
        quillmar_base::log::CaptureSink logs;
        paths::ScopedSystemPaths scoped({paths::PMSET, path});
        ASSERT_TRUE(lock::lock_screen()) << path;
        EXPECT_EQ(key_posts(desktop.vd.posted()), SHORTCUT) << path;
        EXPECT_TRUE(desktop.vd.keys_down().empty());
        auto warned = logs.find(WARNING, "quillmar_input::system::lock");
        ASSERT_EQ(warned.size(), 1u) << path;
        EXPECT_EQ(warned[0].level, quillmar_base::log::Level::Warn);
        EXPECT_TRUE(warned[0].fields.empty());
    }
    // Only the last path reaches the lock function, so across all three cases the counter ends at
    // one.
    EXPECT_EQ(*stub.calls, 1);
}

TEST(LockScreen, AFailedPostStopsTheSequenceAndReleasesWhatWasPressed) {
    // Creation n fails (1-based); the keys pressed before it are released, best effort, and the
    // error is returned.
    struct Case {
        std::size_t fail;
        std::vector<KeyPost> posted;
    };
    // For example, with fail = 3 the first two keys are down when the third creation fails. Only
    // their two ups follow, in reverse order, with the flags falling from 0x40000 to 0.
    const std::vector<Case> cases = {
        {1, {}}, // nothing pressed, nothing more posted
        {2, {{59, DOWN, 0x40000}, {59, UP, 0}}},
        {3, {{59, DOWN, 0x40000}, {55, DOWN, 0x140000}, {55, UP, 0x40000}, {59, UP, 0}}},
        {4, SHORTCUT}, // the failed Q up is tried once more among the releases
        {6, SHORTCUT}, // likewise the last Control up
    };
    for (const auto& c : cases) {
        Desktop desktop;
        quillmar_platform::testing::ScriptedCoreGraphics scripted;
        scripted.fail_creation(c.fail);
        paths::ScopedSystemPaths scoped({paths::PMSET, paths::LOGIN_FRAMEWORK});
        auto r = lock::lock_screen();
        ASSERT_FALSE(r) << c.fail;
        EXPECT_EQ(r.error(), InputError::event_post());
        EXPECT_EQ(r.error().to_string(), "event post failed: CGEvent creation returned null");
        EXPECT_EQ(key_posts(desktop.vd.posted()), c.posted) << c.fail;
        // Whichever creation failed, no key is left held on the desktop.
        EXPECT_TRUE(desktop.vd.keys_down().empty()) << c.fail;
    }
}

TEST(IsScreenLocked, OnlyATrueBooleanUnderTheKeyMeansLocked) {
    using quillmar_platform::testing::ScriptedCoreGraphics;
    const plist::Value yes{true};
    struct Case {
        std::optional<cg::SessionDictionary> session;
        bool locked;
    };
    // Only a bool true under CGSSessionScreenIsLocked counts as locked. False, the integer 1, the
    // string "true", an unrelated key, an empty dictionary or no session all read as unlocked.
    const std::vector<Case> cases = {
        {std::nullopt, false}, // no graphical session
        {cg::SessionDictionary{}, false},
        {cg::SessionDictionary{{"kCGSSessionOnConsoleKey", yes}}, false},
        {cg::SessionDictionary{{"CGSSessionScreenIsLocked", plist::Value{false}}}, false},
        {cg::SessionDictionary{{"CGSSessionScreenIsLocked", plist::Value{std::int64_t(1)}}}, false},
        {cg::SessionDictionary{{"CGSSessionScreenIsLocked", plist::Value{std::string("true")}}},
         false},
        {cg::SessionDictionary{{"kCGSSessionOnConsoleKey", yes}, {"CGSSessionScreenIsLocked", yes}},
         true},
    };
    for (const auto& c : cases) {
        ScriptedCoreGraphics scripted;
        scripted.set_session_dictionary(c.session);
        EXPECT_EQ(lock::is_screen_locked(), c.locked);
    }
}

TEST(IsScreenLocked, TheVirtualDesktopLocksOnTheShortcut) {
    Desktop desktop;
    EXPECT_FALSE(lock::is_screen_locked());
    paths::ScopedSystemPaths scoped({paths::PMSET, paths::LOGIN_FRAMEWORK});
    // Posting the shortcut marks the virtual desktop as locked. The next lines clear that flag and
    // then the graphical session, and check each change is read back.
    ASSERT_TRUE(lock::lock_screen());
    EXPECT_TRUE(lock::is_screen_locked());
    desktop.vd.set_screen_locked(false);
    EXPECT_FALSE(lock::is_screen_locked());
    desktop.vd.set_graphical_session(false);
    // Without a graphical session there is no session dictionary at all.
    EXPECT_FALSE(cg::copy_current_session_dictionary());
}
