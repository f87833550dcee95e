/*
 * Builds the io_context and its worker threads: both public ways in construct through the
 * Unstarted constructor, then start_workers. The work guard keeps each worker's run() going while
 * the queue is empty, and shutdown waits for the blocking-job board, drops the guard, stops the
 * context and joins the threads.
 */
#include "base/sync/runtime.h"

#include <algorithm>

#include "base/log.h"
#include "base/sync/blocking.h"

namespace quillmar_base::sync {

namespace {

constexpr std::string_view TARGET = "quillmar_base::sync::runtime";

std::size_t worker_count(std::size_t workers) {
    // hardware_concurrency may itself report 0, so at least one worker is made.
    return workers ? workers : std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

Runtime::Runtime(Unstarted, std::size_t workers)
    : ctx_(int(worker_count(workers))), guard_(ctx_.get_executor()) {}

Runtime::Runtime(std::size_t workers, std::string thread_name) : Runtime(Unstarted{}, workers) {
    if (auto ec = start_workers(worker_count(workers), thread_name))
        throw std::system_error(ec, "starting the runtime's workers");
}

Result<std::unique_ptr<Runtime>, std::error_code> Runtime::start(std::size_t workers,
                                                                 std::string thread_name) {
    // Plain new, because the Unstarted constructor is private and std::make_unique cannot reach
    // it.
    std::unique_ptr<Runtime> rt(new Runtime(Unstarted{}, workers));
    if (auto ec = rt->start_workers(worker_count(workers), thread_name)) return err(ec);
    return rt;
}

std::error_code Runtime::start_workers(std::size_t workers, const std::string& thread_name) {
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            // thread_name is copied in, since the referenced string ends with this call.
            threads_.emplace_back([this, thread_name] {
                set_thread_name(thread_name);
                ctx_.run();
            });
        } catch (const std::system_error& e) {
            // Left running, the workers would outlive a runtime that reports it never started.
            shutdown();
            return e.code();
        }
    }
    return {};
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown(std::chrono::steady_clock::duration jobs_limit) {
    // Without workers nothing could take a job's result.
    if (!threads_.empty()) {
        auto jobs = detail::JobBoard::of(ctx_);
        if (!jobs->wait_idle(std::chrono::steady_clock::now() + jobs_limit))
            QLOG_WARN(TARGET, "blocking jobs outlived the runtime", {"jobs", jobs->parked()});
    }
    // Without resetting the guard first, run() would never return and join would hang.
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    // With threads_ empty, a later shutdown, such as the destructor's, skips the job wait.
    threads_.clear();
}

} // namespace quillmar_base::sync
