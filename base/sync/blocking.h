// The blocking pool: plain threads for work that blocks (media start and stop, power actions,
// child processes), kept apart from the runtime's workers. `spawn_blocking` hands a function to
// the pool and gives an awaitable of its result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sync/parked.h"

namespace quillmar_base::sync {

namespace asio = boost::asio;
using boost::system::error_code;

// Names the calling thread, cut to the 15 bytes Linux allows; a failure is ignored.
void set_thread_name(std::string_view name);

// Threads are started as jobs arrive, up to `max_threads`, and kept until the pool is destroyed;
// jobs beyond that wait in order. Destruction runs the queued jobs, then joins the threads.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 64, std::string thread_name = "quillmar-block");
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // The process-wide pool (never destroyed).
    static BlockingPool& shared();

    template <class F> void submit(F&& f) {
        push(std::make_unique<Job<std::decay_t<F>>>(std::forward<F>(f)));
    }

    std::size_t threads() const;

private:
    struct JobBase {
        virtual ~JobBase() = default;
        virtual void run() = 0;
    };
    template <class F> struct Job final : JobBase {
        explicit Job(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };

    void push(std::unique_ptr<JobBase> job);
    void worker();

    const std::size_t max_threads_;
    const std::string name_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<JobBase>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

namespace detail {

// A job whose waiter is parked on an execution context, as that context's end sees it.
class ReportingJob {
public:
    virtual ~ReportingJob() = default;
    // The context is going: the waiter is dropped now, while the context can still take it, and
    // the job's outcome, whenever it comes, goes nowhere.
    virtual void detach() = 0;
};

// The blocking jobs whose waiters are parked on one execution context (one per context, kept by
// a service of the context). The context's end detaches those still running, so that none of
// them completes into a context that is gone.
class JobBoard {
public:
    static std::shared_ptr<JobBoard> of(asio::execution_context& ctx);

    // False once the context has ended: the job has nowhere to report.
    bool enter(std::shared_ptr<ReportingJob> job);
    void leave(const ReportingJob* job);
    std::size_t parked() const;
    // Blocks the calling thread (never one of the context's) until no waiter is parked or
    // `deadline` passes; true when none is.
    bool wait_idle(std::chrono::steady_clock::time_point deadline);
    // Detaches every job still parked; later ones are refused.
    void close();

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    std::vector<std::shared_ptr<ReportingJob>> jobs_;
};

template <class R>
class BlockingJob final : public ReportingJob, public std::enable_shared_from_this<BlockingJob<R>> {
public:
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

    void set(std::variant<std::monostate, Value, std::exception_ptr> out) {
        std::lock_guard lk(mu_);
        out_ = std::move(out);
        // Completed under the lock: a context that detaches this job waits here until the
        // completion has let go of the context.
        if (waiter_) {
            auto w = std::move(waiter_);
            w.complete({});
        }
    }

    template <class Handler> void start_wait(Handler&& h) {
        std::uint64_t key;
        {
            std::lock_guard lk(mu_);
            key = ++keys_;
        }
        on_cancel(this->shared_from_this(), key, h);
        auto ex = asio::get_associated_executor(h, asio::system_executor());
        auto board = JobBoard::of(asio::query(ex, asio::execution::context));
        // The job stays on the board until its coroutine has taken the result, so that the
        // context's end, which waits for the board, sees that through as well.
        auto resume =
            asio::bind_executor(ex, [h = std::forward<Handler>(h),
                                     self = this->shared_from_this()](error_code ec) mutable {
                std::move(h)(ec);
                self->taken();
            });
        Parked<error_code> me(key, std::move(resume));
        {
            std::lock_guard lk(mu_);
            if (out_.index() == 0) {
                // A context already at its end takes no waiter: it is dropped with `me`.
                if (board->enter(this->shared_from_this())) {
                    waiter_ = std::move(me);
                    board_ = std::move(board);
                }
                return;
            }
        }
        me.complete({});
    }

    void cancel(std::uint64_t key) {
        std::lock_guard lk(mu_);
        if (!waiter_ || waiter_.key() != key) return;
        auto w = std::move(waiter_);
        w.complete(asio::error::operation_aborted);
    }

    void detach() override {
        Parked<error_code> w;
        {
            std::lock_guard lk(mu_);
            w = std::move(waiter_);
            board_.reset();
        }
    }

    R take() {
        std::lock_guard lk(mu_);
        if (out_.index() == 2) std::rethrow_exception(std::get<2>(out_));
        if constexpr (!std::is_void_v<R>) return std::move(std::get<1>(out_));
    }

private:
    // Called on the context once the waiter's handler has run.
    void taken() {
        std::shared_ptr<JobBoard> board;
        {
            std::lock_guard lk(mu_);
            board = std::move(board_);
        }
        if (board) board->leave(this);
    }

    std::mutex mu_;
    std::variant<std::monostate, Value, std::exception_ptr> out_;
    std::uint64_t keys_ = 0;
    Parked<error_code> waiter_;
    std::shared_ptr<JobBoard> board_; // from parking until the result is taken
};

} // namespace detail

// Runs `f` on `pool` and resumes the awaiting coroutine with its result on the coroutine's own
// executor. An exception from `f` is rethrown there. Cancelling the wait does not stop `f`, so
// `f` must own what it uses; nor does the end of the coroutine's execution context, after which
// the result is dropped.
template <class F>
auto spawn_blocking(BlockingPool& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Job = detail::BlockingJob<R>;
    auto job = std::make_shared<Job>();
    pool.submit([job, f = std::move(f)]() mutable {
        using Out = std::variant<std::monostate, typename Job::Value, std::exception_ptr>;
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                job->set(Out(std::in_place_index<1>));
            } else {
                job->set(Out(std::in_place_index<1>, f()));
            }
        } catch (...) {
            job->set(Out(std::in_place_index<2>, std::current_exception()));
        }
    });
    auto token = asio::use_awaitable;
    co_await asio::async_initiate<decltype(token), void(error_code)>(
        [](auto handler, std::shared_ptr<Job> j) { j->start_wait(std::move(handler)); }, token,
        job);
    co_return job->take();
}

// The same on the process-wide pool.
template <class F> auto spawn_blocking(F f) {
    return spawn_blocking(BlockingPool::shared(), std::move(f));
}

} // namespace quillmar_base::sync
