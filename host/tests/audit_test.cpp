#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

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
