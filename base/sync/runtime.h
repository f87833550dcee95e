// The async runtime: one multi-thread io_context and its worker threads.
#pragma once

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/sync/task.h"

namespace quillmar_base::sync {

class Runtime {
public:
    // `workers` 0 means one per processor.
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

    // Stops the workers; tasks still waiting are dropped with the context. Called by the
    // destructor.
    void shutdown();

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

} // namespace quillmar_base::sync
