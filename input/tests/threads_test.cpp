/*
 * Checks that spawn_detached names each thread. Read back inside the thread, the name is the one
 * given, cut to 15 bytes: "quillmar-momentum" becomes "quillmar-moment".
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <memory>

#include "input/threads.h"

using namespace quillmar_input;

TEST(Threads, SpawnedThreadsCarryTheProductWordCutToFifteenBytes) {
    for (auto [name, want] : {std::pair{"quillmar-momentum", "quillmar-moment"},
                              std::pair{"quillmar-app-switch", "quillmar-app-sw"}}) {
        // The promise is shared so that the detached thread can still set it after this
        // iteration's locals are gone.
        auto seen = std::make_shared<std::promise<std::string>>();
        auto named = seen->get_future();
        auto failed = threads::spawn_detached(name, [seen] {
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            seen->set_value(buf);
        });
        ASSERT_FALSE(failed);
        EXPECT_EQ(named.get(), want);
    }
}
