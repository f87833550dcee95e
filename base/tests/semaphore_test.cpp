/*
 * Tests a counting semaphore whose permits go back to it when reset or released, where only the
 * first release of a permit counts. Permits can also be given back from other threads after the
 * handle from make is gone.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/sync/semaphore.h"

namespace {

using quillmar_base::sync::Semaphore;

TEST(Semaphore, TriesNeverWaitAndDroppedPermitsComeBack) {
    auto sem = Semaphore::make(2);
    auto a = sem->try_acquire();
    auto b = sem->try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(sem->try_acquire());
    EXPECT_EQ(sem->available(), 0u);

    a.reset();
    EXPECT_EQ(sem->available(), 1u);
    auto c = sem->try_acquire();
    ASSERT_TRUE(c);

    // A moved permit is given back once, by its last holder.
    Semaphore::Permit moved = std::move(*b);
    b.reset();
    EXPECT_EQ(sem->available(), 0u);
    // The second release does nothing, so the count rises by one only.
    moved.release();
    moved.release();
    EXPECT_EQ(sem->available(), 1u);
}

TEST(Semaphore, PermitsOutliveTheirOwnerAndComeBackFromAnyThread) {
    std::vector<Semaphore::Permit> held;
    {
        auto sem = Semaphore::make(64);
        while (auto p = sem->try_acquire())
            held.push_back(std::move(*p));
        EXPECT_EQ(held.size(), 64u);
    }
    std::vector<std::thread> threads;
    // Each of the four threads releases every fourth permit, starting at its own index, so each
    // permit is released exactly once.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&held, t] {
            for (std::size_t i = std::size_t(t); i < held.size(); i += 4)
                held[i].release();
        });
    for (auto& th : threads)
        th.join();
}

} // namespace
