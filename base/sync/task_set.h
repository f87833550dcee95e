// A set of tasks that their owner waits for as a whole: a server that starts a task per client
// knows at its end which of them still run, and gives them all one bounded wait, so that none is
// left behind to lose its last work when the runtime goes.
//
// The set keeps the handle of every task until the task has ended (finished ones are let go at
// the next start), so it holds no more than the tasks that run. Drop it before the runtime its
// tasks run on.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/sync/task.h"

namespace quillmar_base::sync {

class TaskSet {
public:
    // Starts the coroutine that `f()` makes, as sync::spawn does, and keeps its handle.
    template <class F> void spawn(const asio::any_io_executor& ex, F f) {
        auto handle = sync::spawn(ex, std::move(f));
        std::lock_guard lk(mu_);
        std::erase_if(tasks_, [](const JoinHandle<void>& t) { return t.is_finished(); });
        tasks_.push_back(std::move(handle));
    }

    // The tasks that have not ended yet.
    std::size_t running() const {
        std::lock_guard lk(mu_);
        return std::size_t(std::count_if(tasks_.begin(), tasks_.end(),
                                         [](const auto& t) { return !t.is_finished(); }));
    }

    // Waits until every task of the set has ended, those started meanwhile included (true), or
    // until `deadline` (false; the rest go on).
    asio::awaitable<bool> join_until(std::chrono::steady_clock::time_point deadline) const {
        for (;;) {
            std::vector<JoinHandle<void>> left;
            {
                std::lock_guard lk(mu_);
                for (const auto& t : tasks_)
                    if (!t.is_finished()) left.push_back(t);
            }
            if (left.empty()) co_return true;
            for (const auto& t : left) {
                const auto now = std::chrono::steady_clock::now();
                if (t.is_finished()) continue;
                if (now >= deadline) co_return false;
                (void)co_await t.join_for(deadline - now);
            }
        }
    }

private:
    mutable std::mutex mu_;
    std::vector<JoinHandle<void>> tasks_;
};

} // namespace quillmar_base::sync
