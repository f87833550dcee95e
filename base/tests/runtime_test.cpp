#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "base/sync/runtime.h"

using namespace quillmar_base::sync;

namespace {

// The threads of this process whose real user id is `uid`.
int threads_of_user(uid_t uid) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) != 0) continue;
            if (std::stoul(line.substr(4)) == uid) ++n;
            break;
        }
    }
    return n;
}

// Runs `body` on a thread of its own whose real and effective user id is a user no other
// process has, with the process allowed `tasks` tasks of that user (the thread itself is one):
// the kernel then refuses the next thread for real. Only that thread changes user (the raw
// call, not the library's, which would change every thread); root keeps its other threads free
// of the limit. Needs root.
void with_task_limit(rlim_t tasks, const std::function<void(uid_t)>& body) {
    const uid_t uid = 0x5a000000u + static_cast<uid_t>(getpid());
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NPROC, &before), 0);
    rlimit limited = before;
    limited.rlim_cur = tasks;
    ASSERT_EQ(setrlimit(RLIMIT_NPROC, &limited), 0);
    std::thread limited_thread([&] {
        // The saved user id stays root, so that the thread can come back.
        ASSERT_EQ(syscall(SYS_setresuid, uid, uid, 0), 0);
        body(uid);
        ASSERT_EQ(syscall(SYS_setresuid, 0, 0, 0), 0);
    });
    limited_thread.join();
    ASSERT_EQ(setrlimit(RLIMIT_NPROC, &before), 0);
}

} // namespace

TEST(Runtime, AStartThatCannotMakeItsThreadsJoinsTheOnesItMadeAndSaysWhy) {
    if (geteuid() != 0) GTEST_SKIP() << "a per-user thread limit binds only a user of its own";
    // This thread and three workers fit; a fourth does not.
    with_task_limit(4, [](uid_t uid) {
        ASSERT_EQ(threads_of_user(uid), 1);
        {
            auto fits = Runtime::start(3, "qm-limit-test");
            ASSERT_TRUE(fits) << fits.error().message();
            EXPECT_EQ((*fits)->workers(), 3u);
            EXPECT_EQ(threads_of_user(uid), 4);
            auto done = (*fits)->block_on([]() -> asio::awaitable<int> { co_return 7; }());
            EXPECT_EQ(done.value(), 7);
        }
        EXPECT_EQ(threads_of_user(uid), 1);

        // Three workers are made, the fourth is refused: the three are stopped and joined
        // before the error comes back, so none outlives the failed start.
        auto refused = Runtime::start(8, "qm-limit-test");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), std::errc::resource_unavailable_try_again);
        EXPECT_EQ(threads_of_user(uid), 1);

        EXPECT_THROW(Runtime(8, "qm-limit-test"), std::system_error);
        EXPECT_EQ(threads_of_user(uid), 1);
    });
}
