/*
 * Tests two parts of the unlock path. KeychainPasswordStore reads the password item stored for
 * SERVICE under the account "unlock". unlock_if_locked is driven through a scripted System of lock
 * reads, a wake and a sleep. The keychain tests check the result and that each get makes exactly
 * one keychain call. The sequence tests check which steps ran and which events reached the
 * RecordingSink behind the Controller.
 */
#include <gtest/gtest.h>

#include <deque>

#include "base/log.h"
#include "input/controller.h"
#include "input/system/keychain.h"
#include "input/system/unlock.h"
#include "input/tests/support.h"
#include "platform/testing/keychain.h"
#include "platform/testing/temp_dir.h"

using namespace quillmar_input;
using namespace quillmar_input::test_support;
using namespace std::chrono_literals;
using quillmar_platform::testing::ScriptedKeychain;
using system::keychain::KeychainPasswordStore;
using system::unlock::UnlockOutcome;
namespace kc = quillmar_platform::keychain;

namespace {

constexpr auto SERVICE = "com.tovenk.quillmar.unlock";

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

RawEvent text(bool down, std::u16string_view units) {
    // RawEvent::Text keeps only a view of the units, so each string is stored here for the whole
    // run; adding to the back of a deque never moves its existing elements, so earlier views stay
    // valid.
    static std::deque<std::u16string> keep;
    keep.emplace_back(units);
    return RawEvent::Text{down, keep.back()};
}

// The outcome, or none for an error.
std::optional<UnlockOutcome> ok(const InputResult<UnlockOutcome>& r) {
    if (!r) return std::nullopt;
    return *r;
}

} // namespace

TEST(KeychainPasswordStoreTest, ReadsTheUnlockItem) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::uint8_t>> item;
        std::optional<kc::Status> status;
        std::optional<std::string> password; // when it succeeds
        std::string error;                   // when it fails
    } cases[] = {
        {"no item", std::nullopt, std::nullopt, std::nullopt, ""},
        {"a password", bytes("hunter2 ü"), std::nullopt, "hunter2 ü", ""},
        {"an empty password", bytes(""), std::nullopt, "", ""},
        {"not UTF-8", std::vector<std::uint8_t>{'p', 0xFF, 'w'}, std::nullopt, std::nullopt,
         "system call failed: unlock password is not UTF-8"},
        {"no keychain", bytes("pw"), kc::NOT_AVAILABLE, std::nullopt,
         "system call failed: keychain read failed (-25291)"},
        {"a damaged keychain", bytes("pw"), kc::INVALID_KEYCHAIN, std::nullopt,
         "system call failed: keychain read failed (-25295)"},
    };
    // Each case gets a fresh keychain. The extra "other" item checks that only the "unlock"
    // account is read, and next(Find, status) makes the lookup return that status even though an
    // item is stored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedKeychain keychain;
        if (c.item) keychain.put(SERVICE, "unlock", *c.item);
        if (c.status) keychain.next(ScriptedKeychain::Op::Find, *c.status);
        keychain.put(SERVICE, "other", bytes("not this one"));
        auto got = KeychainPasswordStore(keychain).get();
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), InputError::Kind::System);
            EXPECT_EQ(got.error().to_string(), c.error);
        } else {
            ASSERT_TRUE(got);
            // A missing item is a success holding nothing, which the "an empty password" case
            // keeps apart from a present but empty password.
            ASSERT_EQ(got->has_value(), c.password.has_value());
            if (c.password) {
                EXPECT_EQ((*got)->view(), *c.password);
            }
        }
        auto calls = keychain.calls();
        // The puts are not counted: exactly one lookup is expected, for SERVICE and "unlock",
        // whether the read succeeds or fails.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].service, SERVICE);
        EXPECT_EQ(calls[0].account, "unlock");
    }
}

TEST(KeychainPasswordStoreTest, ReadsTheKeychainFile) {
    quillmar_platform::testing::TempDir dir;
    kc::FileKeychain keychain(dir / "keychain");
    KeychainPasswordStore store(keychain);
    auto none = store.get();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    ASSERT_EQ(keychain.add_generic_password(SERVICE, "unlock", bytes("s3cret")), kc::SUCCESS);
    // The same store sees an item added after its first read, so get goes to the keychain each
    // time instead of keeping its first answer.
    auto got = store.get();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->view(), "s3cret");
}

namespace {

class FakeStore final : public system::unlock::PasswordStore {
public:
    std::optional<std::string> password;
    std::optional<InputError> error;
    int reads = 0;
    // Every call counts as a read, even one that fails. A set error wins over a set password, and
    // an unset password is a success with no value.
    InputResult<std::optional<quillmar_proto::SecretBuffer>> get() override {
        ++reads;
        if (error) return quillmar_base::err(*error);
        if (!password) return std::optional<quillmar_proto::SecretBuffer>{};
        return std::optional(quillmar_proto::SecretBuffer::copy_of(*password));
    }
};

// The Mac as the sequence sees it: lock states read in turn (the last repeats), wakes and sleeps
// recorded.
class UnlockTest : public ::testing::Test {
protected:
    system::unlock::System system() {
        // Reads take the front of locked and pop it only while more than one state remains, so
        // {true, false} reads true, then false, then false again.
        return {[this] {
                    ++lock_reads;
                    bool v = locked.front();
                    if (locked.size() > 1) locked.pop_front();
                    return v;
                },
                [this]() -> InputResult<> {
                    ++wakes;
                    if (wake_error) return quillmar_base::err(*wake_error);
                    return {};
                },
                [this](types::Duration d) { slept.push_back(d); }};
    }
    InputResult<UnlockOutcome> unlock() {
        return system::unlock::unlock_if_locked(injector, store, system());
    }

    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    controller::Controller injector{sink};
    FakeStore store;
    std::deque<bool> locked{true};
    int lock_reads = 0;
    int wakes = 0;
    std::optional<InputError> wake_error;
    std::vector<types::Duration> slept;
};

} // namespace

TEST_F(UnlockTest, NotLockedReadsNoPassword) {
    locked = {false};
    store.password = "pw";
    EXPECT_EQ(ok(unlock()), UnlockOutcome::NotLocked);
    EXPECT_EQ(store.reads, 0);
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(sink->events.empty());
}

TEST_F(UnlockTest, NoPasswordWakesNothing) {
    // Uses the default locked {true} with no password set: the store is read once, and the
    // sequence stops before waking or sleeping.
    EXPECT_EQ(ok(unlock()), UnlockOutcome::NoPassword);
    EXPECT_EQ(store.reads, 1);
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(slept.empty());
    EXPECT_TRUE(sink->events.empty());
}

TEST_F(UnlockTest, AScreenThatUnlocksWhileWakingGetsNothingTyped) {
    // Locked at the first read and unlocked at the second: after one wake and a 400 ms sleep the
    // lock is read again, and the now unlocked screen gets no text.
    locked = {true, false};
    store.password = "pw";
    EXPECT_EQ(ok(unlock()), UnlockOutcome::NotLocked);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(slept, std::vector<types::Duration>{400ms});
    EXPECT_EQ(lock_reads, 2);
    EXPECT_TRUE(sink->events.empty());
}

TEST_F(UnlockTest, TypesThePasswordAndReturnAfterReleasingWhatIsHeld) {
    quillmar_base::log::CaptureSink logs;
    store.password = "pw\u00e9";
    ASSERT_TRUE(injector.key(0x700E1, true, 0)); // the session holds Left Shift
    // take() clears the Left Shift press so that only the events of unlock are compared below.
    sink->take();
    EXPECT_EQ(ok(unlock()), UnlockOutcome::Typed);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(slept, std::vector<types::Duration>{400ms});
    // The held key is released first. The whole password then goes as one text event down and up,
    // since three units fit in one chunk, and then one key is pressed and released.
    EXPECT_EQ(sink->take(),
              (std::vector<RawEvent>{key(56, false), text(true, u"pw\u00e9"),
                                     text(false, u"pw\u00e9"), key(36, true), key(36, false)}));
    EXPECT_TRUE(logs.contains("unlock password typed", "quillmar_input::system::unlock"));
}

TEST_F(UnlockTest, ErrorsEndTheSequence) {
    store.password = "pw";
    store.error = InputError::system("keychain read failed (-25291)");
    auto r = unlock();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *store.error);
    EXPECT_EQ(wakes, 0);

    store.error.reset();
    wake_error = InputError::system("IOPMAssertionDeclareUserActivity: 0xe00002c2");
    r = unlock();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *wake_error);
    EXPECT_TRUE(slept.empty());
    EXPECT_TRUE(sink->events.empty());

    // The Return press fails: the text stays typed, the error comes back.
    wake_error.reset();
    // The failing post is counted from the sink's running post count, so the posts of the earlier
    // runs in this test do not shift it.
    sink->fail_posts = {sink->posts + 3};
    r = unlock();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InputError::event_post());
    EXPECT_EQ(sink->take(), (std::vector<RawEvent>{text(true, u"pw"), text(false, u"pw")}));
}
