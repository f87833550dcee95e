// The async runtime: one multi-thread io_context and its worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/result.h"
#include "base/sync/task.h"

namespace quillmar_base::sync {

// How long a runtime's end waits for the blocking jobs whose results come back to it.
inline constexpr std::chrono::seconds JOBS_LIMIT{2};

class Runtime {
public:
    // Starts the runtime with `workers` threads, 0 meaning one per processor. When a thread
    // cannot be made (the process or user is at its thread limit), the workers already started
    // are stopped and joined and the system's error is returned.
    static Result<std::unique_ptr<Runtime>, std::error_code>
    start(std::size_t workers = 0, std::string thread_name = "quillmar-rt");

    // The same start for tests and tools, where a runtime that cannot start is a fatal fault:
    // throws std::system_error after joining the workers already started.
    explicit Runtime(std::size_t workers = 0, std::string thread_name = "quillmar-rt");
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return ctx_.get_executor(); }
    asio::io_context& context() { return ctx_; }
    std::size_t workers() const { return threads_.size(); }

    // Runs `body` to its end from a thread outside the runtime.
    template <class T> JoinResult<T> block_on(asio::awaitable<T> body) {
        return spawn(executor(), std::move(body)).join_blocking();
    }

    // Waits, at most `jobs_limit`, for the blocking jobs whose results come back here (so that
    // what they started is seen through), then stops the workers; tasks still waiting are
    // dropped with the context, and a job still running completes into nothing. Called by the
    // destructor; only the first call waits.
    void shutdown(std::chrono::steady_clock::duration jobs_limit = JOBS_LIMIT);

private:
    struct Unstarted {};
    Runtime(Unstarted, std::size_t workers);
    // Makes the worker threads; on a failure, stops and joins those already made.
    std::error_code start_workers(std::size_t workers, const std::string& thread_name);

    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

} // namespace quillmar_base::sync
