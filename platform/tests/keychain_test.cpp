/*
 * Tests the file-backed keychain, the per-user keychain under HOME and a scripted in-memory
 * keychain. Items are keyed by service and account, and every call answers a keychain status code.
 * The file tests cover persistence across separate objects, permissions, damaged or misplaced
 * files, concurrent writers in forked processes and writers killed mid-update. The scripted
 * keychain queues one-shot or standing statuses per operation and logs every call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/keychain.h"
#include "platform/testing/keychain.h"

namespace fs = std::filesystem;
using namespace quillmar_platform::keychain;
using quillmar_platform::testing::ScriptedKeychain;

namespace {

// mkdtemp replaces the trailing XXXXXX of the template in place; the destructor removes the
// directory with everything under it.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qm-keychain-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

std::string text(const ItemData& d) {
    return {d.data(), d.data() + d.size()};
}

} // namespace

TEST(FileKeychain, ItemsByServiceAndAccountWithTheKeychainStatuses) {
    TempDir dir;
    // The sub directory does not exist yet, so the first write must create it; the checks at the
    // end expect it with mode 0700.
    FileKeychain kc(dir.path / "sub" / "keychain");
    ItemData data;
    // With no file yet, reads, updates and deletes answer ITEM_NOT_FOUND rather than an I/O error.
    EXPECT_EQ(kc.find_generic_password("svc", "a", &data), ITEM_NOT_FOUND);
    EXPECT_EQ(kc.update_generic_password("svc", "a", bytes("x")), ITEM_NOT_FOUND);
    EXPECT_EQ(kc.delete_generic_password("svc", "a"), ITEM_NOT_FOUND);

    EXPECT_EQ(kc.add_generic_password("svc", "a", bytes("one")), SUCCESS);
    EXPECT_EQ(kc.add_generic_password("svc", "a", bytes("two")), DUPLICATE_ITEM);
    EXPECT_EQ(kc.add_generic_password("svc", "b", bytes("bee")), SUCCESS);
    // The same account under another service is a separate item, and empty data is still stored.
    EXPECT_EQ(kc.add_generic_password("other", "a", bytes("")), SUCCESS);

    ASSERT_EQ(kc.find_generic_password("svc", "a", &data), SUCCESS);
    EXPECT_EQ(text(data), "one");
    EXPECT_EQ(kc.update_generic_password("svc", "a", bytes("uno")), SUCCESS);
    ASSERT_EQ(kc.find_generic_password("other", "a", &data), SUCCESS);
    EXPECT_TRUE(data.empty());
    // A null output pointer only checks that the item exists.
    EXPECT_EQ(kc.find_generic_password("svc", "a", nullptr), SUCCESS);

    // A second keychain object on the same file (another process, a restart) sees the items.
    FileKeychain again(kc.path());
    ASSERT_EQ(again.find_generic_password("svc", "a", &data), SUCCESS);
    EXPECT_EQ(text(data), "uno");
    EXPECT_EQ(again.delete_generic_password("svc", "a"), SUCCESS);
    // The delete made through the other object is seen here, so this object does not answer from
    // an earlier copy of the items.
    EXPECT_EQ(kc.find_generic_password("svc", "a", &data), ITEM_NOT_FOUND);
    ASSERT_EQ(kc.find_generic_password("svc", "b", &data), SUCCESS);
    EXPECT_EQ(text(data), "bee");

    struct stat st {};
    ASSERT_EQ(::stat(kc.path().c_str(), &st), 0);
    // Only the permission bits are compared: 0600 for the file, 0700 for its directory.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(kc.path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(FileKeychain, DamagedOrUnreachableFilesAnswerFailingStatuses) {
    TempDir dir;
    {
        std::ofstream(dir.path / "damaged") << "not a keychain";
        FileKeychain kc(dir.path / "damaged");
        // A file that does not parse is refused for writes too, so the write leaves it as it was.
        EXPECT_EQ(kc.find_generic_password("s", "a", nullptr), INVALID_KEYCHAIN);
        EXPECT_EQ(kc.add_generic_password("s", "a", bytes("x")), INVALID_KEYCHAIN);
    }
    {
        // A record cut short.
        FileKeychain kc(dir.path / "cut");
        ASSERT_EQ(kc.add_generic_password("s", "a", bytes("secret")), SUCCESS);
        // Dropping the last byte cuts the only record, which must be detected instead of read
        // past.
        fs::resize_file(kc.path(), fs::file_size(kc.path()) - 1);
        EXPECT_EQ(kc.find_generic_password("s", "a", nullptr), INVALID_KEYCHAIN);
    }
    {
        // A directory where the file must be.
        fs::create_directory(dir.path / "isdir");
        FileKeychain kc(dir.path / "isdir");
        EXPECT_EQ(kc.find_generic_password("s", "a", nullptr), IO_ERROR);
        EXPECT_EQ(kc.add_generic_password("s", "a", bytes("x")), IO_ERROR);
    }
    {
        // A file where the directory must be.
        std::ofstream(dir.path / "file") << "x";
        FileKeychain kc(dir.path / "file" / "keychain");
        EXPECT_EQ(kc.add_generic_password("s", "a", bytes("x")), IO_ERROR);
    }
}

TEST(FileKeychain, WritersInSeveralProcessesLoseNothing) {
    TempDir dir;
    const fs::path file = dir.path / "keychain";
    // Each child adds accounts c*100+i, so child 2's eighth item is "207" and no two children
    // share an account.
    constexpr int CHILDREN = 4, ITEMS = 10;
    std::vector<pid_t> pids;
    for (int c = 0; c < CHILDREN; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FileKeychain kc(file);
            // The child's exit status is its count of failed adds; _exit skips the test
            // framework's exit handlers in the forked copy.
            int bad = 0;
            for (int i = 0; i < ITEMS; ++i)
                bad += kc.add_generic_password("svc", std::to_string(c * 100 + i), bytes("v")) !=
                       SUCCESS;
            ::_exit(bad);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // All 40 items being present shows no writer's additions were overwritten by another's.
    FileKeychain kc(file);
    for (int c = 0; c < CHILDREN; ++c)
        for (int i = 0; i < ITEMS; ++i)
            EXPECT_EQ(kc.find_generic_password("svc", std::to_string(c * 100 + i), nullptr),
                      SUCCESS);
}

TEST(FileKeychain, AWriterKilledAtAnyMomentLeavesTheOldOrNewItemAndNoCopy) {
    TempDir dir;
    const fs::path file = dir.path / "keychain";
    FileKeychain kc(file);
    ASSERT_EQ(kc.add_generic_password("svc", "a", bytes("0")), SUCCESS);
    std::mt19937 rng(std::random_device{}());
    // Kill moments range from 0 to 3 ms after fork, so some land before the writer starts and
    // others during an update.
    std::uniform_int_distribution<long> moment_ns(0, 3'000'000);
    constexpr int ROUNDS = 40;
    for (int round = 0; round < ROUNDS; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FileKeychain writer(file);
            // The writer never returns; it keeps updating until the parent kills it.
            for (int i = 1;; ++i)
                (void)writer.update_generic_password("svc", "a", bytes(std::to_string(i)));
        }
        timespec moment{0, moment_ns(rng)}; // the random moment of the kill
        ::nanosleep(&moment, nullptr);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ItemData data;
        // Whatever the moment of the kill, the item must still read back non-empty: the old value
        // or one of the new ones.
        ASSERT_EQ(kc.find_generic_password("svc", "a", &data), SUCCESS) << "round " << round;
        EXPECT_FALSE(data.empty());
    }
    // The next call that may change the keychain takes away whatever half-written copy a kill
    // left, even when it finds nothing to change.
    EXPECT_EQ(kc.delete_generic_password("svc", "missing"), ITEM_NOT_FOUND);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the keychain and its lock file may remain; the lock file stays between calls.
    EXPECT_EQ(names, (std::vector<std::string>{"keychain", "keychain.lock"}));
}

TEST(UserKeychain, LivesUnderHomeAndIsUnavailableWithoutIt) {
    TempDir dir;
    const char* old = std::getenv("HOME");
    // saved copies HOME because the pointer getenv returned may be invalidated by the setenv calls
    // below.
    std::string saved = old ? old : "";

    ::setenv("HOME", dir.path.c_str(), 1);
    EXPECT_EQ(user_keychain_path(), dir.path / ".local/share/quillmar-keychain");
    EXPECT_EQ(user_keychain().add_generic_password("svc", "acct", bytes("pw")), SUCCESS);
    EXPECT_TRUE(fs::exists(dir.path / ".local/share/quillmar-keychain"));
    ItemData data;
    ASSERT_EQ(user_keychain().find_generic_password("svc", "acct", &data), SUCCESS);
    EXPECT_EQ(text(data), "pw");

    ::setenv("HOME", "", 1);
    // An empty HOME is treated like an unset one: both answer NOT_AVAILABLE.
    EXPECT_EQ(user_keychain().find_generic_password("svc", "acct", &data), NOT_AVAILABLE);
    ::unsetenv("HOME");
    EXPECT_EQ(user_keychain().add_generic_password("svc", "acct", bytes("pw")), NOT_AVAILABLE);

    // If HOME was unset at the start, it stays unset after the unsetenv above.
    if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(ScriptedKeychain, KeepsItemsAndAnswersScriptedStatuses) {
    ScriptedKeychain kc;
    ItemData data;
    EXPECT_EQ(kc.find_generic_password("s", "a", &data), ITEM_NOT_FOUND);
    EXPECT_EQ(kc.add_generic_password("s", "a", bytes("v")), SUCCESS);
    EXPECT_EQ(kc.add_generic_password("s", "a", bytes("w")), DUPLICATE_ITEM);

    // next scripts one answer for the next find only; the find after it reaches the stored item
    // again.
    kc.next(ScriptedKeychain::Op::Find, -25308);
    EXPECT_EQ(kc.find_generic_password("s", "a", &data), -25308);
    EXPECT_EQ(kc.find_generic_password("s", "a", &data), SUCCESS);
    EXPECT_EQ(text(data), "v");

    // always_all makes every operation answer this status; always with nullopt then lifts it for
    // deletes alone, so the delete below really removes the item.
    kc.always_all(-25291);
    EXPECT_EQ(kc.update_generic_password("s", "a", bytes("x")), -25291);
    EXPECT_EQ(kc.delete_generic_password("s", "a"), -25291);
    kc.always(ScriptedKeychain::Op::Delete, std::nullopt);
    EXPECT_EQ(kc.delete_generic_password("s", "a"), SUCCESS);
    EXPECT_EQ(kc.item_count(), 0u);
    // The log records each operation with its account and the status it answered, the last being
    // that delete.
    auto calls = kc.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().op, ScriptedKeychain::Op::Delete);
    EXPECT_EQ(calls.back().account, "a");
    EXPECT_EQ(calls.back().status, SUCCESS);
}
