/*
 * Checks the host's basic building blocks against fixed expectations: how each error kind prints,
 * how the data and log paths follow from HOME, how clock times become whole Unix seconds, and how
 * private files and directories are written, created and read. Each file-system test works in its
 * own TempDir. Several tests use fsutil::temp_path_for to predict the temporary name that
 * write_private stages a write under, so they can plant stale files or blocking directories there
 * before the call. Failures are produced by shaping the directory tree rather than by changing
 * permissions.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "host/error.h"
#include "host/fsutil.h"
#include "host/paths.h"
#include "host/util.h"
#include "platform/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace quillmar_host;
using error::HostError;
using error::IoError;
using quillmar_media::annexb::AnnexBError;
using quillmar_media::error::MediaError;
using quillmar_platform::testing::ScopedEnv;
using quillmar_platform::testing::slurp;
using quillmar_platform::testing::spit;
using quillmar_platform::testing::TempDir;
using quillmar_rtc::error::RtcError;

namespace {

// Returns only the permission bits of p, including setuid, setgid and sticky, for comparing with
// 0600 or 0700. A failed stat is reported as a test failure, and the zeroed struct then yields 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

} // namespace

// Each case builds a HostError from a different source type, some through implicit conversion from
// a subsystem's own error, and expects an exact kind and text. Every text starts with the kind's
// prefix and a colon, except Message, which prints its detail alone.
TEST(HostError, DisplaysEachKindWithItsPrefix) {
    struct Case {
        HostError error;
        HostError::Kind kind;
        std::string text;
    };
    // The OS-error cases show the form "message (os error N)", where N is the errno value the
    // error was built from.
    const Case cases[] = {
        {IoError::os(ENOENT), HostError::Kind::Io, "io: No such file or directory (os error 2)"},
        {IoError::other("failed to write whole buffer"), HostError::Kind::Io,
         "io: failed to write whole buffer"},
        {std::error_code(EACCES, std::system_category()), HostError::Kind::Io,
         "io: Permission denied (os error 13)"},
        {quillmar_proto::json::Error{"trailing characters", 1, 3}, HostError::Kind::Json,
         "json: trailing characters at line 1 column 3"},
        {HostError::json("not JSON"), HostError::Kind::Json, "json: not JSON"},
        {quillmar_proto::crypto::CryptoError::of(
             quillmar_proto::crypto::CryptoError::Kind::NoRandomness),
         HostError::Kind::Crypto, "crypto: system randomness unavailable"},
        {HostError::tls("bad key"), HostError::Kind::Tls, "tls: bad key"},
        {HostError::certificate("oops"), HostError::Kind::Certificate, "certificate: oops"},
        {HostError::keychain("read failed (-25308)"), HostError::Kind::Keychain,
         "keychain: read failed (-25308)"},
        {RtcError::closed(), HostError::Kind::Rtc, "rtc: session closed"},
        {MediaError::no_displays(), HostError::Kind::Media, "media: no displays available"},
        {quillmar_input::InputError::text_too_long(4097), HostError::Kind::Input,
         "input: text too long: 4097 chars (max 4096)"},
        {HostError::not_found("device abc"), HostError::Kind::NotFound, "not found: device abc"},
        {HostError::invalid("HOME is not set"), HostError::Kind::Invalid,
         "invalid: HOME is not set"},
        {HostError::control("agent not running"), HostError::Kind::Control,
         "control: agent not running"},
        {HostError::message("just this"), HostError::Kind::Message, "just this"},
    };
    // to_string and the fmt formatter must give identical text, so changing one without the other
    // shows up here.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
    // detail() is the text after the prefix. io() exposes the underlying error code and is
    // non-null for an Io error built from an errno.
    EXPECT_EQ(HostError::not_found("device abc").detail(), "device abc");
    ASSERT_NE(HostError(IoError::os(EISDIR)).io(), nullptr);
    EXPECT_EQ(HostError(IoError::os(EISDIR)).io()->code.value(), EISDIR);
}

// from_env only derives paths from HOME; the last check shows that nothing is created on disk.
TEST(Paths, FromHome) {
    {
        ScopedEnv home("HOME", "/Users/ada");
        auto p = paths::Paths::from_env();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->data_dir, fs::path("/Users/ada/Library/Application Support/Quillmar"));
        EXPECT_EQ(p->log_dir, fs::path("/Users/ada/Library/Logs/Quillmar"));
        EXPECT_EQ(p->devices_file(),
                  fs::path("/Users/ada/Library/Application Support/Quillmar/devices.json"));
        EXPECT_EQ(p->audit_file(), fs::path("/Users/ada/Library/Logs/Quillmar/audit.log"));
        EXPECT_FALSE(fs::exists("/Users/ada"));
    }
    // An empty HOME, an unset HOME and one holding bytes that are not valid UTF-8 are all rejected
    // with the same message.
    for (std::optional<std::string> value :
         {std::optional<std::string>(""), std::optional<std::string>(),
          std::optional<std::string>("/home/\xff\xfe")}) {
        ScopedEnv home("HOME", value);
        auto p = paths::Paths::from_env();
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().to_string(), "invalid: HOME is not set");
    }
}

// unix_seconds truncates to the whole second and clamps times before the epoch to 0. So 1999 ms
// gives 1, and both 5 s and 1 ms before the epoch give 0. now_unix is bracketed by std::time
// readings taken just before and after it.
TEST(Util, UnixSeconds) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(util::unix_seconds(epoch - seconds(5)), 0);
    EXPECT_EQ(util::unix_seconds(epoch - milliseconds(1)), 0);
    EXPECT_EQ(util::unix_seconds(epoch + milliseconds(1999)), 1);
    EXPECT_EQ(util::unix_seconds(epoch + seconds(1700000000)), 1700000000);
    auto before = std::time(nullptr);
    auto now = util::now_unix();
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::time(nullptr));
}

// write_private leaves mode 0600 even after the existing file was widened to 0644, and it accepts
// empty text and binary bytes alike.
TEST(WritePrivate, ReplacesTheFileAtomicallyWithMode0600) {
    TempDir dir;
    const fs::path target = dir.path() / "devices.json";
    ASSERT_TRUE(fsutil::write_private(target, std::string_view("first")));
    EXPECT_EQ(slurp(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);

    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(fsutil::write_private(target, std::string_view("")));
    EXPECT_EQ(slurp(target), "");
    EXPECT_EQ(mode_of(target), 0600u);

    const std::vector<std::uint8_t> binary = {0, 1, 2, 0xff};
    ASSERT_TRUE(fsutil::write_private(target, binary));
    // The explicit length 4 is needed so the std::string keeps the embedded zero byte.
    EXPECT_EQ(slurp(target), std::string("\0\1\2\xff", 4));
    // Only the target is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // The temporary name is the target's name with a leading dot, the process id and ".tmp", in
    // the same directory; for devices.json under pid 1234 it is .devices.json.1234.tmp.
    EXPECT_EQ(fsutil::temp_path_for(target),
              dir.path() / (".devices.json." + std::to_string(::getpid()) + ".tmp"));
}

// An empty path and the root have no parent directory to stage a temporary file in, so
// write_private refuses them with an Invalid error.
TEST(WritePrivate, PathsWithoutParentAndRelativeNames) {
    for (const char* p : {"", "/"}) {
        auto r = fsutil::write_private(p, std::string_view("x"));
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().to_string(), "invalid: path has no parent");
    }
    // A bare file name has the current directory as its parent.
    TempDir dir;
    // The working directory is changed only around the call and restored before any assertion, so
    // a failing ASSERT cannot leave later tests running inside the temporary directory.
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    auto r = fsutil::write_private("settings.json", std::string_view("{}"));
    fs::current_path(cwd);
    ASSERT_TRUE(r);
    EXPECT_EQ(slurp(dir.path() / "settings.json"), "{}");
}

// Only the temporary file carrying this process's pid is cleared before writing. A same-pattern
// file with another pid is left untouched.
TEST(WritePrivate, LeftoverTemporaryFiles) {
    TempDir dir;
    const fs::path target = dir.path() / "devices.json";
    const fs::path mine = fsutil::temp_path_for(target);
    const fs::path other = dir.path() / ".devices.json.999999999.tmp";
    spit(mine, "stale");
    spit(other, "someone else's");
    ASSERT_TRUE(fsutil::write_private(target, std::string_view("new")));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_EQ(slurp(other), "someone else's");
}

// Root ignores file modes, so failures are made with the file system's structure instead.
TEST(WritePrivate, FailuresLeaveTheOldFile) {
    TempDir dir;
    {
        // The parent is missing: nothing is created.
        auto r = fsutil::write_private(dir.path() / "missing" / "f", std::string_view("x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), HostError::Kind::Io);
        EXPECT_EQ(r.error().io()->code.value(), ENOENT);
        // The missing parent is not created along the way.
        EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    }
    {
        // The temporary name is taken by a directory that cannot be removed: creation fails.
        const fs::path target = dir.path() / "a.json";
        spit(target, "old");
        // A directory with contents at the temporary name is not cleared the way a stale file is,
        // so creating the temporary file fails with EEXIST and the old target stays intact.
        fs::create_directories(fsutil::temp_path_for(target) / "x");
        auto r = fsutil::write_private(target, std::string_view("new"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().io()->code.value(), EEXIST);
        EXPECT_EQ(slurp(target), "old");
        // Clears the blocker so the next block starts from a plain directory.
        fs::remove_all(fsutil::temp_path_for(target));
    }
    {
        // The target is a non-empty directory: the rename fails, the temporary file stays, and
        // the next write of the same path removes it.
        const fs::path target = dir.path() / "b.json";
        // Renaming a file over a non-empty directory fails. The staged temporary file keeps the
        // new bytes until a later write_private of the same target clears it first.
        fs::create_directories(target / "inside");
        auto r = fsutil::write_private(target, std::string_view("new"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), HostError::Kind::Io);
        EXPECT_TRUE(fs::is_directory(target / "inside"));
        EXPECT_EQ(slurp(fsutil::temp_path_for(target)), "new");
        fs::remove_all(target);
        ASSERT_TRUE(fsutil::write_private(target, std::string_view("again")));
        EXPECT_EQ(slurp(target), "again");
        EXPECT_FALSE(fs::exists(fsutil::temp_path_for(target)));
    }
}

// create_private_dir creates any missing parents and, when the directory already exists with wider
// bits, narrows it back to 0700.
TEST(PrivateDir, CreatesParentsAndNarrowsTheMode) {
    TempDir dir;
    const fs::path d = dir.path() / "Library" / "Application Support" / "Quillmar";
    ASSERT_TRUE(fsutil::create_private_dir(d));
    EXPECT_EQ(mode_of(d), 0700u);
    ::chmod(d.c_str(), 0755);
    ASSERT_TRUE(fsutil::create_private_dir(d));
    EXPECT_EQ(mode_of(d), 0700u);

    spit(dir.path() / "file", "x");
    // A regular file in the middle of the path makes creation fail with an Io error rather than
    // Invalid.
    auto r = fsutil::create_private_dir(dir.path() / "file" / "sub");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), HostError::Kind::Io);
}

// read_file returns a nested result. The outer result fails only on real I/O errors, while a
// missing file is a success holding an empty optional; reading a directory fails with EISDIR.
TEST(ReadFile, MissingIsNothingAndOtherFailuresAreIo) {
    TempDir dir;
    auto missing = fsutil::read_file(dir.path() / "nope");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    spit(dir.path() / "f", "abc");
    auto got = fsutil::read_file(dir.path() / "f");
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), "abc");
    auto isdir = fsutil::read_file(dir.path());
    ASSERT_FALSE(isdir);
    EXPECT_EQ(isdir.error().io()->code.value(), EISDIR);
}
