/*
 * Tests the process helpers. status runs a program and returns its exit status, output also
 * captures stdout and stderr, and spawn returns a child handle with try_wait, signal and wait.
 * Programs are small shell scripts written into a temporary directory, and a program that cannot
 * start comes back as an error code.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/process.h"
#include "platform/testing/temp_dir.h"

namespace proc = quillmar_platform::process;
namespace t = quillmar_platform::testing;

namespace {
std::string script(const t::TempDir& dir, const std::string& name, const std::string& body) {
    auto p = dir / name;
    // The shell line and mode 0755 let the script be run directly as the program.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
}
} // namespace

TEST(Process, ExitStatusesAndTheirTexts) {
    t::TempDir dir;
    struct Case {
        std::string body;
        proc::ExitStatus expect;
        std::string text;
    };
    // kill $$ signals the script's own shell, so it ends by that signal, printed as "signal: N";
    // success holds only for exit 0.
    const std::vector<Case> cases = {
        {"exit 0", {proc::ExitStatus::Kind::Exited, 0}, "exit status: 0"},
        {"exit 1", {proc::ExitStatus::Kind::Exited, 1}, "exit status: 1"},
        {"exit 255", {proc::ExitStatus::Kind::Exited, 255}, "exit status: 255"},
        {"kill -9 $$", {proc::ExitStatus::Kind::Signaled, 9}, "signal: 9"},
        {"kill -TERM $$", {proc::ExitStatus::Kind::Signaled, SIGTERM}, "signal: 15"},
    };
    for (const auto& c : cases) {
        auto st = proc::status({script(dir, "s", c.body), {}, proc::Stdio::Null});
        ASSERT_TRUE(st) << c.body;
        EXPECT_EQ(*st, c.expect) << c.body;
        EXPECT_EQ(st->to_string(), c.text);
        EXPECT_EQ(st->success(), c.text == "exit status: 0");
    }
}

TEST(Process, AMissingOrNonExecutableProgramIsAnError) {
    t::TempDir dir;
    auto missing = proc::status({(dir / "nope").string(), {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    std::ofstream(dir / "plain") << "not a program\n";
    auto plain = proc::status({(dir / "plain").string(), {}});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().value(), EACCES);
}

TEST(Process, ArgumentsReachTheChildVerbatimAndOutputIsCaptured) {
    t::TempDir dir;
    auto prog =
        script(dir, "echo", R"(for a in "$@"; do printf '[%s]' "$a"; done; echo err >&2; exit 3)");
    // Each argument reaches the script unchanged with no shell between: $HOME is not expanded, the
    // text after the semicolon is not run, and the empty string stays an argument, shown as [].
    auto out = proc::output({prog, {"a b", "$HOME", "; rm -rf /", ""}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "[a b][$HOME][; rm -rf /][]");
    EXPECT_EQ(out->err, "err\n");
    EXPECT_EQ(out->status, (proc::ExitStatus{proc::ExitStatus::Kind::Exited, 3}));
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    t::TempDir dir;
    // 300000 bytes per stream is more than a pipe buffer holds, so reading one stream to its end
    // first would leave the child blocked writing the other; both must be drained together.
    auto prog = script(dir, "big", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2");
    auto out = proc::output({prog, {}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out.size(), 300000u);
    EXPECT_EQ(out->err.size(), 300000u);
}

TEST(Process, ADroppedChildIsReaped) {
    t::TempDir dir;
    // One child still running when dropped (reaped in the background), one already ended.
    for (const char* body : {"sleep 0.1", "exit 0"}) {
        pid_t pid;
        {
            auto child = proc::spawn({script(dir, "child", body), {}});
            ASSERT_TRUE(child);
            pid = child->pid();
            // The pause lets the second child end before it is dropped.
            if (std::string_view(body) == "exit 0") ::usleep(50000);
        } // dropped without waiting
        // A zombie still answers kill(pid, 0); a reaped child is gone (the test does not reap).
        int tries = 0;
        // Polls up to 1000 times, 2 ms apart, until background reaping removes the process.
        while (::kill(pid, 0) == 0 && tries++ < 1000)
            ::usleep(2000);
        EXPECT_EQ(::kill(pid, 0), -1) << body;
        EXPECT_EQ(errno, ESRCH) << body;
    }
}

TEST(Process, SignalAndWait) {
    t::TempDir dir;
    // exec makes sleep itself the child, so the signal reaches it rather than a shell.
    auto child = proc::spawn({script(dir, "slow", "exec sleep 30"), {}, proc::Stdio::Null});
    ASSERT_TRUE(child);
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    // While the child runs, try_wait succeeds with an empty result.
    EXPECT_FALSE(running->has_value());
    child->signal(SIGKILL);
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->to_string(), "signal: 9");
}
