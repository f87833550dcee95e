/*
 * Checks that notifications start a given program with a fixed AppleScript in -e arguments,
 * passing title and body only as trailing arguments. A Recorder shell script stands in for
 * osascript and hands its arguments back through a FIFO. The cleaning rules are also checked:
 * control characters are removed, a title with nothing left becomes "Unknown device", and the body
 * is cut to 200 characters. A program that cannot start produces only a log record.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "host/notify.h"
#include "platform/testing/temp_dir.h"

using namespace quillmar_host;
using quillmar_platform::testing::TempDir;

namespace {

// A program in osascript's place that writes its arguments, each ended by a NUL byte, into a
// FIFO; the test reads them from there as soon as the child has run.
struct Recorder {
    TempDir dir;
    std::string program = (dir.path() / "osascript").string();
    std::string fifo = (dir.path() / "args").string();

    Recorder() {
        // The FIFO is created before the script is written. The script's redirection then blocks
        // until next() opens the read end.
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // printf ends every argument with a NUL, so arguments containing newlines or quotes
        // survive intact.
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" << fifo << "'\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }

    // The arguments of the next run, read until the child closes the FIFO (at most 10 s).
    std::vector<std::string> next() {
        // O_NONBLOCK keeps open from waiting for a writer, and poll then bounds the wait at 10 s.
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        std::string all;
        char buf[4096];
        bool writer_seen = false;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // A zero read ends the loop only after data has arrived or poll has reported a
            // hang-up. Before either, a zero read just means the child has not opened the FIFO
            // yet.
            if (n > 0) {
                all.append(buf, std::size_t(n));
                writer_seen = true;
            } else if (n == 0 && writer_seen) {
                break;
            } else if (n == 0 && (p.revents & POLLHUP)) {
                break;
            }
        }
        ::close(fd);
        std::vector<std::string> args;
        std::size_t start = 0;
        // The text is split at each NUL. Every argument ends with one, so no trailing fragment is
        // lost.
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] == '\0') {
                args.push_back(all.substr(start, i - start));
                start = i + 1;
            }
        }
        return args;
    }
};

// Title and body become argv items 1 and 2 of the run handler.
std::vector<std::string> script_args(std::string title, std::string body) {
    return {"-e",
            "on run argv",
            "-e",
            "display notification (item 2 of argv) with title (item 1 of argv)",
            "-e",
            "end run",
            std::move(title),
            std::move(body)};
}

} // namespace

// Quotes, backslashes and "end run" pass through unchanged because they are never part of the
// script. A title made only of control characters becomes "Unknown device", and the body loses its
// control characters, including U+0085.
TEST(Notify, TitleAndBodyReachTheScriptAsArgumentsOnly) {
    Recorder rec;
    const std::string long_body(300, 'x');
    const struct {
        std::string title, body;
        std::string shown_title, shown_body;
    } cases[] = {
        {"Quillmar pairing request", "Phone wants to pair. Code 004217", "Quillmar pairing request",
         "Phone wants to pair. Code 004217"},
        {"\"quoted\" \\ 'title'", "say \"hi\" \\ end run", "\"quoted\" \\ 'title'",
         "say \"hi\" \\ end run"},
        {"\x01\x02\x7f", "line\nfeed\ttab\r\x7f\u0085é", "Unknown device", "linefeedtabé"},
        {"T", long_body, "T", std::string(200, 'x')},
    };
    for (const auto& c : cases) {
        notify::notify_with(rec.program, c.title, c.body);
        EXPECT_EQ(rec.next(), script_args(c.shown_title, c.shown_body)) << c.title;
    }
}

// 250 two-byte characters are cut to 200 characters, which is 400 bytes, not 200 bytes.
TEST(Notify, BodyIsCutByCharactersNotBytes) {
    std::string body;
    for (int i = 0; i < 250; ++i)
        body += "é";
    std::string cut;
    for (int i = 0; i < 200; ++i)
        cut += "é";
    EXPECT_EQ(notify::clean_body(body), cut);
    EXPECT_EQ(notify::clean_body(""), "");
}

// A program that cannot start yields one "notification failed" record with an error field and
// nothing else.
TEST(Notify, AProgramThatCannotStartIsLoggedOnly) {
    quillmar_base::log::CaptureSink sink;
    TempDir dir;
    notify::notify_with((dir.path() / "missing").string(), "t", "b");
    auto recs = sink.find("notification failed", "quillmar_host::notify");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].field("error"), nullptr);
    // On this machine osascript is absent, so the real path takes the same way.
    if (!std::filesystem::exists(notify::OSASCRIPT)) {
        // The real path must add a second failure record.
        notify::notify("t", "b");
        EXPECT_EQ(sink.find("notification failed").size(), 2u);
    }
}
