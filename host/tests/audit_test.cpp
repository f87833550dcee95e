#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "host/audit.h"
#include "host/util.h"
#include "platform/testing/temp_dir.h"
#include "proto/json.h"

namespace fs = std::filesystem;
using namespace quillmar_host;
using namespace quillmar_host::audit;
using quillmar_base::IpAddr;
using quillmar_base::log::CaptureSink;
using quillmar_platform::testing::slurp;
using quillmar_platform::testing::spit;
using quillmar_platform::testing::TempDir;

namespace {

IpAddr ip(const char* text) {
    return *IpAddr::parse(text);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// A log opened in a fresh folder.
struct FreshLog {
    TempDir dir;
    fs::path path = dir.path() / "audit.log";
    AuditLog log = AuditLog::open(path).value();
    std::vector<std::string> lines() const { return lines_of(slurp(path)); }
};

const std::string DEV = "0b9a2c1e-5f4d-4e3a-9c8b-7a6f5e4d3c2b";
const std::string SES = "7d3f0e2a-1b4c-4d5e-8f9a-0b1c2d3e4f5a";

} // namespace

TEST(AuditLine, EveryEventKind) {
    const std::pair<AuditEvent, std::string> cases[] = {
        {AgentStart{"AbCdEfGhIjKlMnOp"}, R"("ev":"agent_start","host_id":"AbCdEfGhIjKlMnOp")"},
        {AgentStop{}, R"("ev":"agent_stop")"},
        {PairWindowOpen{1700000300}, R"("ev":"pair_window_open","exp":1700000300)"},
        {PairRequest{ip("192.168.1.20"), "Ada's phone"},
         R"("ev":"pair_request","peer":"192.168.1.20","device_name":"Ada's phone")"},
        {PairBadMac{ip("fe80::1")}, R"("ev":"pair_bad_mac","peer":"fe80::1")"},
        {PairApproved{ip("::1"), DEV, "Phone", "window"},
         R"("ev":"pair_approved","peer":"::1","device_id":")" + DEV +
             R"(","device_name":"Phone","via":"window"})"},
        {PairDenied{ip("100.64.0.1"), "Phone", "queue_full", std::string(VIA_NONE)},
         R"("ev":"pair_denied","peer":"100.64.0.1","device_name":"Phone","reason":"queue_full","via":"none")"},
        {AuthOk{ip("127.0.0.1"), DEV, "Phone"},
         R"("ev":"auth_ok","peer":"127.0.0.1","device_id":")" + DEV + R"(","device_name":"Phone")"},
        {AuthFail{ip("::ffff:10.0.0.7"), "bad_signature"},
         R"("ev":"auth_fail","peer":"::ffff:10.0.0.7","reason":"bad_signature")"},
        {RateLimited{ip("2001:db8::42")}, R"("ev":"rate_limited","peer":"2001:db8::42")"},
        {SessionStart{ip("10.1.2.3"), SES, DEV, "Phone"},
         R"("ev":"session_start","peer":"10.1.2.3","session":")" + SES + R"(","device_id":")" +
             DEV + R"(","device_name":"Phone")"},
        {SessionEnd{SES, DEV, "client_bye", 18446744073709551615ull},
         R"("ev":"session_end","session":")" + SES + R"(","device_id":")" + DEV +
             R"(","reason":"client_bye","secs":18446744073709551615)"},
        {StreamStart{SES, 4294967295u, 1920, 1080, 60},
         R"("ev":"stream_start","session":")" + SES +
             R"(","display":4294967295,"w":1920,"h":1080,"fps":60)"},
        {Power{SES, DEV, "sleep", false}, R"("ev":"power","session":")" + SES +
                                              R"(","device_id":")" + DEV +
                                              R"(","action":"sleep","ok":false)"},
        {Unlock{SES, DEV, "not_locked"}, R"("ev":"unlock","session":")" + SES +
                                             R"(","device_id":")" + DEV +
                                             R"(","outcome":"not_locked")"},
        {Launch{SES, DEV, "com.apple.Safari", true},
         R"("ev":"launch","session":")" + SES + R"(","device_id":")" + DEV +
             R"(","bundle_id":"com.apple.Safari","ok":true)"},
        {Revoke{DEV, "Phone"},
         R"("ev":"revoke","device_id":")" + DEV + R"(","device_name":"Phone")"},
        {PermChange{DEV, {"view", "clipboard", "unlock"}},
         R"("ev":"perm_change","device_id":")" + DEV +
             R"(","perms":["view","clipboard","unlock"])"},
        {PermChange{DEV, {}}, R"("ev":"perm_change","device_id":")" + DEV + R"(","perms":[])"},
        {KillAll{3}, R"("ev":"kill_all","sessions":3)"},
        {Resume{}, R"("ev":"resume")"},
        {TailnetOnly{true}, R"("ev":"tailnet_only","on":true)"},
        {Kick{SES}, R"("ev":"kick","session":")" + SES + R"(")"},
    };
    for (const auto& [event, body] : cases) {
        std::string expected = R"({"ts":1700000000,)" + body;
        if (expected.back() != '}') expected += "}";
        EXPECT_EQ(format_line(event, 1700000000), expected + "\n");
    }
}

TEST(AuditLine, EscapesTextAndReplacesInvalidUtf8) {
    EXPECT_EQ(format_line(PairRequest{ip("192.168.1.2"), "say \"hi\"\nnow\\\x01"}, 5),
              "{\"ts\":5,\"ev\":\"pair_request\",\"peer\":\"192.168.1.2\","
              "\"device_name\":\"say \\\"hi\\\"\\nnow\\\\\\u0001\"}\n");
    EXPECT_EQ(format_line(Revoke{"id", "bad \xff\xfe end \xc3\xa9"}, 0),
              "{\"ts\":0,\"ev\":\"revoke\",\"device_id\":\"id\","
              "\"device_name\":\"bad \xef\xbf\xbd\xef\xbf\xbd end \xc3\xa9\"}\n");
}

TEST(AuditLog, AppendsOneLinePerEventWithMode0600) {
    TempDir dir;
    const fs::path path = dir.path() / "audit.log";
    spit(path, "{\"ts\":1,\"ev\":\"agent_stop\"}\n");
    ::chmod(path.c_str(), 0644);
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log);
    EXPECT_EQ(mode_of(path), 0600u);

    auto before = util::now_unix();
    log->record(TailnetOnly{true});
    log->record(Kick{"s"});
    auto after = util::now_unix();

    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"ts\":1,\"ev\":\"agent_stop\"}");
    auto doc = quillmar_proto::json::parse(lines[1]);
    ASSERT_TRUE(doc);
    auto obj = *doc->root().as_object();
    auto ts = *obj.required<std::int64_t>("ts");
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    EXPECT_EQ(lines[1], "{\"ts\":" + std::to_string(ts) + ",\"ev\":\"tailnet_only\",\"on\":true}");
    EXPECT_NE(lines[2].find("\"ev\":\"kick\",\"session\":\"s\"}"), std::string::npos);

    // A new file is created with mode 0600 too.
    auto fresh = AuditLog::open(dir.path() / "new.log");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(mode_of(dir.path() / "new.log"), 0600u);
}

TEST(AuditLog, OpenFailuresAreIo) {
    TempDir dir;
    for (const fs::path& p : {dir.path(), dir.path() / "missing" / "audit.log"}) {
        auto log = AuditLog::open(p);
        ASSERT_FALSE(log) << p;
        EXPECT_EQ(log.error().kind(), HostError::Kind::Io);
    }
}

// Sparse files stand for full logs.
TEST(AuditLog, RotatesAtTenMebibytes) {
    struct Case {
        std::uint64_t size;
        bool rotates;
    };
    for (const Case c : {Case{ROTATE_AT - 1, false}, Case{ROTATE_AT, true}}) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        const fs::path path = dir.path() / "audit.log";
        const fs::path rotated = dir.path() / "audit.log.1";
        spit(rotated, "the generation before\n");
        auto log = AuditLog::open(path);
        ASSERT_TRUE(log);
        ASSERT_EQ(::truncate(path.c_str(), off_t(c.size)), 0);

        log->record(Resume{});
        const std::string line = format_line(Resume{}, util::now_unix());
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(rotated), c.size);
            EXPECT_EQ(slurp(path).size(), line.size());
            EXPECT_NE(slurp(path).find("\"ev\":\"resume\"}\n"), std::string::npos);
            EXPECT_EQ(mode_of(path), 0600u);
        } else {
            EXPECT_EQ(fs::file_size(path), c.size + line.size());
            EXPECT_EQ(slurp(rotated), "the generation before\n");
        }
        // The next line goes to the current file either way.
        log->record(AgentStop{});
        EXPECT_EQ(lines_of(slurp(path)).back().find("{\"ts\":"), 0u);
        EXPECT_NE(lines_of(slurp(path)).back().find("agent_stop"), std::string::npos);
    }
}

TEST(AuditLog, FailuresAreLoggedAndTheEventDropped) {
    TempDir dir;
    const fs::path path = dir.path() / "audit.log";
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log);
    CaptureSink logs;

    // A directory where the rotated file must go: the rename fails and is tried again later.
    fs::create_directories(dir.path() / "audit.log.1" / "keep");
    ASSERT_EQ(::truncate(path.c_str(), off_t(ROTATE_AT)), 0);
    log->record(Kick{"lost-1"});
    log->record(Kick{"lost-2"});
    auto errors = logs.find("audit log write failed", "quillmar_host::audit");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].level, quillmar_base::log::Level::Error);
    EXPECT_EQ(errors[0].field("error")->rfind("io: ", 0), 0u);
    EXPECT_EQ(slurp(path).find("lost"), std::string::npos);

    fs::remove_all(dir.path() / "audit.log.1");
    log->record(Kick{"kept"});
    EXPECT_EQ(logs.find("audit log write failed").size(), 2u);
    EXPECT_EQ(fs::file_size(dir.path() / "audit.log.1"), ROTATE_AT);
    EXPECT_NE(slurp(path).find("\"session\":\"kept\""), std::string::npos);
}

TEST(AuditLog, RemovedFileKeepsReceivingLines) {
    TempDir dir;
    const fs::path path = dir.path() / "audit.log";
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log);
    // Keep a way to read the removed file.
    const fs::path link = dir.path() / "still-open";
    ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
    fs::remove(path);

    CaptureSink logs;
    log->record(Resume{});
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(logs.contains("audit log write failed"));
    EXPECT_NE(slurp(link).find("\"ev\":\"resume\""), std::string::npos);
}

TEST(AuditLog, LinesFromManyThreadsNeverInterleave) {
    TempDir dir;
    const fs::path path = dir.path() / "audit.log";
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log);
    constexpr int THREADS = 4, EACH = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i)
                log->record(PairRequest{IpAddr::v4(10, 0, 0, std::uint8_t(t)),
                                        std::string(300, char('a' + t))});
        });
    for (auto& th : threads)
        th.join();
    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), std::size_t(THREADS * EACH));
    for (const auto& line : lines)
        ASSERT_TRUE(quillmar_proto::json::parse(line)) << line;
}

namespace {

// Runs `body` on a thread of its own, in a mount namespace of its own, with a tmpfs of `size`
// bytes mounted at `at`; the mount goes with the thread. Why it could not be done, or nothing.
std::optional<std::string> with_small_tmpfs(const fs::path& at, std::size_t size,
                                            const std::function<void()>& body) {
    std::optional<std::string> why;
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        // Nothing mounted here reaches the rest of the machine.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("making / private: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + std::to_string(size) + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why = std::string("mounting a tmpfs: ") + std::strerror(errno);
            return;
        }
        body();
        ::umount2(at.c_str(), MNT_DETACH);
    }).join();
    return why;
}

// Fills the file system of `path` up to its last byte.
void fill(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, 'f');
    for (std::size_t want = chunk.size(); want > 0; want /= 2)
        while (::write(fd, chunk.data(), want) == ssize_t(want)) {
        }
    ::close(fd);
}

} // namespace

// A disk that fills up cuts writes short; what is left in the log is still one whole record per
// line, before and after space returns.
TEST(AuditLog, AFullDiskNeverLeavesHalfALine) {
    TempDir dir;
    const fs::path mnt = dir.path() / "small";
    fs::create_directories(mnt);
    const auto why = with_small_tmpfs(mnt, 1 << 20, [&] {
        const fs::path path = mnt / "audit.log";
        auto log = AuditLog::open(path);
        ASSERT_TRUE(log);
        CaptureSink logs;
        log->record(AuthOk{ip("192.168.1.20"), DEV, "before"});
        fill(mnt / "filler");
        // Long names, so that some record crosses into a page the file system no longer has.
        for (int i = 0; i < 8; ++i)
            log->record(PairRequest{ip("192.168.1.21"), "full-" + std::string(1500, 'x')});
        const auto failed = logs.find("audit log write failed", "quillmar_host::audit").size();
        EXPECT_GE(failed, 1u);
        std::printf("[ measured ] %zu of 8 records dropped on the full disk\n", failed);
        const std::string full = slurp(path);
        EXPECT_TRUE(full.ends_with("\n"));

        fs::remove(mnt / "filler");
        log->record(AuthOk{ip("192.168.1.20"), DEV, "after"});
        const std::string text = slurp(path);
        const auto lines = lines_of(text);
        EXPECT_TRUE(text.ends_with("\n"));
        std::size_t full_kept = 0;
        for (const auto& line : lines) {
            const auto parsed = nlohmann::json::parse(line, nullptr, false);
            ASSERT_TRUE(parsed.is_object() && parsed.contains("ev")) << line;
            if (parsed["ev"] == "pair_request") ++full_kept;
        }
        EXPECT_EQ(full_kept + failed, 8u);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_NE(lines.front().find("\"device_name\":\"before\""), std::string::npos);
        EXPECT_NE(lines.back().find("\"device_name\":\"after\""), std::string::npos);
    });
    if (why)
        GTEST_SKIP() << "cannot mount a small file system here (" << *why
                     << "); needs root or CAP_SYS_ADMIN";
}

// A refusal anyone can repeat at will is written once per address and reason a minute; the rest
// are counted, and the count is written when the minute is over, so a flood cannot push the
// earlier records out of the log.
TEST(AuditLog, RepeatedRefusalsFromOneAddressAreCounted) {
    TempDir dir;
    const fs::path path = dir.path() / "audit.log";
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log);
    using namespace std::chrono_literals;
    using std::chrono::milliseconds;
    const auto t0 = std::chrono::steady_clock::now();
    const auto refuse = [&](const char* peer, const std::string& name, const char* reason,
                            std::chrono::steady_clock::duration at) {
        log->record_refusal(PairRequest{ip(peer), name},
                            PairDenied{ip(peer), name, reason, std::string(VIA_NONE)}, t0 + at);
    };
    log->record(AuthOk{ip("192.168.1.20"), DEV, "signed in"});
    for (int i = 0; i < 500; ++i)
        refuse("10.0.0.9", "flood-" + std::to_string(i), "not_pairable", i * milliseconds(10));
    refuse("10.0.0.9", "paused-0", "paused", 5s);      // another reason
    refuse("10.0.0.8", "other-0", "not_pairable", 5s); // another address
    refuse("10.0.0.8", "other-1", "not_pairable", 6s);
    // The first window is over: its count, then the new refusal whole.
    refuse("10.0.0.9", "late", "not_pairable", REPEAT_WINDOW);
    // Stopping writes the counts of the windows still open.
    log->record(AgentStop{});

    struct Line {
        std::string ev, name;
        std::optional<std::uint64_t> repeats;
    };
    std::vector<Line> got;
    for (const auto& text : lines_of(slurp(path))) {
        const auto j = nlohmann::json::parse(text);
        Line l{j["ev"].get<std::string>(), j.value("device_name", ""), std::nullopt};
        if (j.contains("repeats")) l.repeats = j["repeats"].get<std::uint64_t>();
        got.push_back(l);
    }
    const std::vector<Line> want = {
        {"auth_ok", "signed in", {}},    {"pair_request", "flood-0", {}},
        {"pair_denied", "flood-0", {}},  {"pair_request", "paused-0", {}},
        {"pair_denied", "paused-0", {}}, {"pair_request", "other-0", {}},
        {"pair_denied", "other-0", {}},  {"pair_denied", "flood-499", 499},
        {"pair_request", "late", {}},    {"pair_denied", "late", {}},
        {"pair_denied", "other-1", 1},   {"agent_stop", "", {}},
    };
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].ev, want[i].ev) << i;
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].repeats, want[i].repeats) << i;
    }
    const auto summary = nlohmann::json::parse(lines_of(slurp(path))[7]);
    EXPECT_EQ(summary["peer"], "10.0.0.9");
    EXPECT_EQ(summary["reason"], "not_pairable");
    EXPECT_EQ(summary["via"], "none");
}

// Past the budget of refusals written a flood of them is counted, not written, so however many
// addresses it comes from it writes a bounded number of lines a minute; the counts go out when
// their minute is over.
TEST(AuditLog, RefusalsPastTheBudgetAreCountedTogether) {
    using namespace std::chrono_literals;
    FreshLog f;
    auto& log = f.log;
    const auto t0 = std::chrono::steady_clock::now();
    const auto refuse = [&](const IpAddr& peer, const char* reason, auto at) {
        log.record_refusal(PairRequest{peer, "x"},
                           PairDenied{peer, "x", reason, std::string(VIA_NONE)}, t0 + at);
    };
    const auto peer = [](std::size_t i) {
        return IpAddr::v4(10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i));
    };
    for (std::size_t i = 0; i < REFUSALS_WRITTEN; ++i)
        for (int twice = 0; twice < 2; ++twice)
            refuse(peer(i), "not_pairable", 1s);
    // Two lines for each address within the budget; none past it, whatever the reason.
    EXPECT_EQ(f.lines().size(), 2 * REFUSALS_WRITTEN);
    for (std::size_t i = REFUSALS_WRITTEN; i < REFUSALS_WRITTEN + 300; ++i)
        refuse(peer(i), "not_pairable", 2s);
    refuse(peer(5000), "paused", 3s);
    refuse(peer(5001), "paused", 4s);
    EXPECT_EQ(f.lines().size(), 2 * REFUSALS_WRITTEN);

    // Nothing is over a moment before the first window ends.
    log.close_expired(t0 + 1s + REPEAT_WINDOW - 1ms);
    EXPECT_EQ(f.lines().size(), 2 * REFUSALS_WRITTEN);
    log.close_expired(t0 + 2s + REPEAT_WINDOW);
    auto lines = f.lines();
    ASSERT_EQ(lines.size(), 3 * REFUSALS_WRITTEN + 1);
    const auto untracked = nlohmann::json::parse(lines.back());
    EXPECT_EQ(untracked["ev"], "pair_denied");
    // From 300 addresses: the line names none of them.
    EXPECT_FALSE(untracked.contains("peer"));
    EXPECT_EQ(untracked["peers"], 300);
    EXPECT_EQ(untracked["reason"], "not_pairable");
    EXPECT_EQ(untracked["untracked"], 300);
    EXPECT_FALSE(untracked.contains("repeats"));
    EXPECT_EQ(nlohmann::json::parse(lines[2 * REFUSALS_WRITTEN])["repeats"], 1);

    // The budget has room again: a new address is written whole; the paused count waits for its
    // own minute, or for the stop, which writes it before itself.
    refuse(peer(6000), "not_pairable", 2s + REPEAT_WINDOW);
    log.record(AgentStop{});
    lines = f.lines();
    ASSERT_EQ(lines.size(), 3 * REFUSALS_WRITTEN + 5);
    const auto tail = [&](std::size_t back) { return nlohmann::json::parse(lines.end()[-back]); };
    EXPECT_EQ(tail(4)["ev"], "pair_request");
    EXPECT_EQ(tail(4)["peer"], "10.0.23.112");
    EXPECT_EQ(tail(3)["ev"], "pair_denied");
    EXPECT_EQ(tail(2)["reason"], "paused");
    EXPECT_EQ(tail(2)["untracked"], 2);
    EXPECT_EQ(tail(2)["peers"], 2);
    EXPECT_FALSE(tail(2).contains("peer"));
    EXPECT_EQ(tail(1)["ev"], "agent_stop");
}

namespace {

// A count line as the tests compare it: the event, its peer and reason when it has them, and its
// counts.
std::string describe(const std::string& line) {
    const auto j = nlohmann::json::parse(line);
    std::string out = j["ev"].get<std::string>();
    for (const char* key : {"peer", "reason"})
        if (j.contains(key)) out += " " + j[key].get<std::string>();
    for (const char* key : {"repeats", "untracked", "peers", "peers_at_least"})
        if (j.contains(key)) out += std::string(" ") + key + "=" + j[key].dump();
    return out;
}

} // namespace

// Failed sign-ins and pairings have a budget of their own: a flood of them from any number of
// addresses writes FAILURES_WRITTEN attempts whole a minute, each with the lines that go with it,
// and counts the rest, failures and locks alike, by kind and reason. A burst of free refusals
// before them takes none of their places.
TEST(AuditLog, FailedAttemptsPastTheBudgetAreCountedNotWritten) {
    using namespace std::chrono_literals;
    FreshLog f;
    auto& log = f.log;
    const auto t0 = std::chrono::steady_clock::now();
    const auto peer = [](std::size_t i) {
        return IpAddr::v4(10, 7, std::uint8_t(i >> 8), std::uint8_t(i));
    };
    for (std::size_t i = 0; i < REFUSALS_WRITTEN + 4; ++i)
        log.record_refusal(PairRequest{peer(500 + i), "x"},
                           PairDenied{peer(500 + i), "x", "not_pairable", std::string(VIA_NONE)},
                           t0);
    EXPECT_EQ(f.lines().size(), 2 * REFUSALS_WRITTEN);
    for (std::size_t i = 1; i < FAILURES_WRITTEN; ++i)
        log.record_failure({AuthFail{peer(i), "bad_credentials"}}, false, t0 + 1s);
    // The last place: a peer locked by this failure, written with its rate_limited.
    log.record_failure({AuthFail{peer(99), "bad_credentials"}, RateLimited{peer(99)}}, false,
                       t0 + 2s);
    const std::size_t written = 2 * REFUSALS_WRITTEN + (FAILURES_WRITTEN - 1) + 2;
    EXPECT_EQ(f.lines().size(), written);
    for (std::size_t i = 0; i < 300; ++i)
        log.record_failure(
            {AuthFail{peer(1000 + i), "bad_credentials"}, RateLimited{peer(1000 + i)}}, false,
            t0 + 3s);
    for (std::size_t i = 0; i < 5; ++i)
        log.record_failure({PairRequest{peer(2000 + i), "y"}, PairBadMac{peer(2000 + i)}}, false,
                           t0 + 4s);
    // One address guessing until it is locked: its failures have a line of their own reason,
    // which names it; its lock is counted with the others'.
    for (std::size_t i = 0; i < 4; ++i)
        log.record_failure({AuthFail{peer(3000), "malformed"}}, false, t0 + 5s);
    log.record_failure({AuthFail{peer(3000), "malformed"}, RateLimited{peer(3000)}}, false,
                       t0 + 5s);
    EXPECT_EQ(f.lines().size(), written);

    log.close_expired(t0 + 3s + REPEAT_WINDOW);
    // A new window: an attempt is written whole again.
    log.record_failure({PairRequest{peer(4000), "w"}, PairBadMac{peer(4000)}}, false,
                       t0 + 5s + REPEAT_WINDOW);
    log.record(AgentStop{});
    std::vector<std::string> got;
    for (const auto& line : f.lines())
        got.push_back(describe(line));
    std::vector<std::string> want;
    for (std::size_t i = 0; i < REFUSALS_WRITTEN; ++i) {
        want.push_back("pair_request " + peer(500 + i).to_string());
        want.push_back("pair_denied " + peer(500 + i).to_string() + " not_pairable");
    }
    for (std::size_t i = 1; i < FAILURES_WRITTEN; ++i)
        want.push_back("auth_fail " + peer(i).to_string() + " bad_credentials");
    want.push_back("auth_fail 10.7.0.99 bad_credentials");
    want.push_back("rate_limited 10.7.0.99");
    want.push_back("pair_denied not_pairable untracked=4 peers=4");
    want.push_back("auth_fail bad_credentials untracked=300 peers=300");
    want.push_back("rate_limited untracked=301 peers=301");
    // The new attempt first writes the counts whose window it finds over.
    want.push_back("pair_bad_mac untracked=5 peers=5");
    want.push_back("auth_fail 10.7.11.184 malformed untracked=5");
    want.push_back("pair_request " + peer(4000).to_string());
    want.push_back("pair_bad_mac " + peer(4000).to_string());
    want.push_back("agent_stop");
    EXPECT_EQ(got, want);
}

// Failures of peers the failure limiter has no room for are counted by kind and reason, one line
// each when the window is over.
TEST(AuditLog, UntrackedFailuresAreCountedByKindAndReason) {
    using namespace std::chrono_literals;
    FreshLog f;
    auto& log = f.log;
    const auto t0 = std::chrono::steady_clock::now();
    log.record(AuthOk{ip("192.168.1.20"), DEV, "signed in"});
    const struct {
        AuditEvent event;
        int times;
    } cases[] = {
        {AuthFail{ip("10.9.0.1"), "bad_credentials"}, 400},
        {AuthFail{ip("10.9.0.2"), "malformed"}, 3},
        {PairBadMac{ip("10.9.0.3")}, 7},
        {AuthFail{ip("10.9.0.4"), "bad_credentials"}, 1},
    };
    for (const auto& c : cases)
        for (int i = 0; i < c.times; ++i)
            log.record_failure({c.event}, true, t0 + i * 10ms);
    log.record(AuthOk{ip("192.168.1.21"), DEV, "signed in"});
    EXPECT_EQ(f.lines().size(), 2u);

    log.close_expired(t0 + REPEAT_WINDOW);
    // A failure after the window opens a new one, written at the stop.
    log.record_failure({AuthFail{ip("10.9.0.5"), "bad_credentials"}}, true, t0 + REPEAT_WINDOW);
    log.record(AgentStop{});
    std::vector<std::string> got;
    for (const auto& text : f.lines())
        got.push_back(text.substr(text.find("\"ev\"")));
    const std::vector<std::string> want = {
        R"("ev":"auth_ok","peer":"192.168.1.20","device_id":")" + DEV +
            R"(","device_name":"signed in"})",
        R"("ev":"auth_ok","peer":"192.168.1.21","device_id":")" + DEV +
            R"(","device_name":"signed in"})",
        R"("ev":"pair_bad_mac","peer":"10.9.0.3","untracked":7})",
        R"("ev":"auth_fail","reason":"bad_credentials","untracked":401,"peers":2})",
        R"("ev":"auth_fail","peer":"10.9.0.2","reason":"malformed","untracked":3})",
        R"("ev":"auth_fail","peer":"10.9.0.5","reason":"bad_credentials","untracked":1})",
        R"("ev":"agent_stop"})",
    };
    EXPECT_EQ(got, want);
}

// A count line names an address only when everything it counts came from that address; otherwise
// it says how many addresses it covers, exactly up to PEERS_COUNTED and as a lower bound past it.
TEST(AuditLog, CountLinesNameAnAddressOnlyWhenAllCameFromIt) {
    using namespace std::chrono_literals;
    const auto many = [](std::size_t n, std::size_t times = 1) {
        std::vector<IpAddr> out;
        for (std::size_t t = 0; t < times; ++t)
            for (std::size_t i = 0; i < n; ++i)
                out.push_back(IpAddr::v4(10, 8, std::uint8_t(i >> 8), std::uint8_t(i)));
        return out;
    };
    const auto auth_fail = [](IpAddr p) -> AuditEvent { return AuthFail{p, "bad_credentials"}; };
    const auto locked = [](IpAddr p) -> AuditEvent { return RateLimited{p}; };
    const auto bad_mac = [](IpAddr p) -> AuditEvent { return PairBadMac{p}; };
    const IpAddr a = ip("10.9.0.1"), b = ip("10.9.0.2");
    std::vector<IpAddr> cap_and_one_known = many(PEERS_COUNTED + 1);
    cap_and_one_known.push_back(a);
    const struct {
        const char* name;
        std::function<AuditEvent(IpAddr)> event;
        std::vector<IpAddr> from;
        std::string want; // the line after "ev"
    } cases[] = {
        {"one address, many times",
         auth_fail,
         {a, a, a, a, a, a, a},
         R"("auth_fail","peer":"10.9.0.1","reason":"bad_credentials","untracked":7)"},
        {"two addresses",
         auth_fail,
         {a, b, a, b, a},
         R"("auth_fail","reason":"bad_credentials","untracked":5,"peers":2)"},
        {"one lock", locked, {ip("fe80::1")}, R"("rate_limited","peer":"fe80::1","untracked":1)"},
        {"two addresses of one /64 network",
         locked,
         {ip("2001:db8::1"), ip("2001:db8::2")},
         R"("rate_limited","untracked":2,"peers":2)"},
        {"as many addresses as are told apart, twice over", bad_mac, many(PEERS_COUNTED, 2),
         R"("pair_bad_mac","untracked":2048,"peers":1024)"},
        {"one address more", bad_mac, many(PEERS_COUNTED + 1),
         R"("pair_bad_mac","untracked":1025,"peers_at_least":1025)"},
        {"past the cap, then one seen before", bad_mac, cap_and_one_known,
         R"("pair_bad_mac","untracked":1026,"peers_at_least":1025)"},
        {"refusals",
         [](IpAddr p) -> AuditEvent {
             return PairDenied{p, "x", "paused", std::string(VIA_NONE)};
         },
         {a, b, ip("10.9.0.3")},
         R"("pair_denied","device_name":"x","reason":"paused","via":"none","untracked":3,"peers":3)"},
    };
    static_assert(PEERS_COUNTED == 1024, "the table's counts assume it");
    for (const auto& c : cases) {
        FreshLog f;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < c.from.size(); ++i)
            f.log.record_failure({c.event(c.from[i])}, true, t0 + i * 1us);
        f.log.record(AgentStop{});
        const auto lines = f.lines();
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_EQ(lines[0].substr(lines[0].find("\"ev\":") + 5), c.want + "}") << c.name;
    }
}

// Whatever the mix and the number of addresses, every failure and every lock sent is in the log,
// written whole or counted, and the log stays a few dozen lines a minute.
TEST(AuditLog, EveryFailureAndLockIsWrittenOrCounted) {
    using namespace std::chrono_literals;
    FreshLog f;
    auto& log = f.log;
    const auto t0 = std::chrono::steady_clock::now();
    std::map<std::string, std::uint64_t> sent;
    constexpr int MINUTES = 3;
    const auto steps = MINUTES * REPEAT_WINDOW / 100ms + 5;
    for (int step = 0; step < steps; ++step) {
        const auto now = t0 + step * 100ms;
        // A crowd of 100 addresses, one of which is locked by each fifth of its failures.
        const IpAddr crowd = IpAddr::v4(10, 1, 0, std::uint8_t(step % 100));
        if (step % 500 >= 400) {
            log.record_failure({AuthFail{crowd, "bad_credentials"}, RateLimited{crowd}}, false,
                               now);
            ++sent["rate_limited"];
        } else {
            log.record_failure({AuthFail{crowd, "bad_credentials"}}, false, now);
        }
        ++sent["auth_fail"];
        // Free refusals, now and then from one address, now and then from new ones.
        const IpAddr asker = IpAddr::v4(10, 2, std::uint8_t(step / 256), std::uint8_t(step));
        const IpAddr from = step % 3 == 0 ? ip("10.3.0.1") : asker;
        log.record_refusal(
            PairRequest{from, "x"},
            PairDenied{from, "x", step % 7 ? "not_pairable" : "paused", std::string(VIA_NONE)},
            now);
        ++sent["pair_denied"];
        if (step % 11 == 0) {
            log.record_failure({PairRequest{asker, "y"}, PairBadMac{asker}}, false, now);
            ++sent["pair_bad_mac"];
        }
        // Peers the failure limiter had no room for.
        if (step % 13 == 0) {
            log.record_failure({AuthFail{asker, "malformed"}}, true, now);
            ++sent["auth_fail"];
        }
        if (step % 600 == 0) log.close_expired(now);
    }
    log.record(AgentStop{});

    std::map<std::string, std::uint64_t> recorded;
    const auto lines = f.lines();
    for (const auto& line : lines) {
        const auto j = nlohmann::json::parse(line);
        // A count line stands for the events it counts, itself one of them.
        recorded[j["ev"]] += j.contains("untracked") ? j["untracked"].get<std::uint64_t>()
                             : j.contains("repeats") ? j["repeats"].get<std::uint64_t>()
                                                     : 1;
    }
    for (const auto& [ev, n] : sent)
        EXPECT_EQ(recorded[ev], n) << ev;
    // Per minute: the attempts written whole (up to two lines each), the refusals written whole
    // (two lines each) and their repeat counts, and a line per kind and reason counted.
    const std::size_t per_minute = 2 * FAILURES_WRITTEN + 3 * REFUSALS_WRITTEN + 10;
    EXPECT_LE(lines.size(), (MINUTES + 1) * per_minute);
    EXPECT_GT(lines.size(), MINUTES * (FAILURES_WRITTEN + REFUSALS_WRITTEN));
}
