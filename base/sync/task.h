// Tasks: coroutines spawned on the runtime, each with a handle that can await its end (with or
// without a time limit, from a coroutine or a plain thread) and abort it.
//
// Each task runs on a strand of its own, and an abort is delivered on that strand as a terminal
// cancellation: the operation the task waits on ends with operation_aborted, the coroutine
// unwinds and its destructors release what it held. Dropping a handle does not stop the task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.h"
#include "base/sync/parked.h"

namespace quillmar_base::sync {

namespace asio = boost::asio;
using boost::system::error_code;

// Why a task gave no value: it was aborted, or it ended by an exception.
enum class JoinError : std::uint8_t { Cancelled, Panicked };

inline std::string_view to_string(JoinError e) {
    return e == JoinError::Cancelled ? "task cancelled" : "task failed";
}

template <class T> using JoinResult = Result<T, JoinError>;

namespace detail {

// Logs an exception that ended a task; in task.cpp so that this header stays free of logging.
void log_task_failure(std::exception_ptr e);

template <class T> class TaskState : public std::enable_shared_from_this<TaskState<T>> {
public:
    using Waiter = sync::detail::Parked<error_code, JoinResult<T>>;

    explicit TaskState(asio::any_io_executor strand) : strand_(std::move(strand)) {}

    const asio::any_io_executor& strand() const { return strand_; }
    asio::cancellation_slot slot() { return signal_.slot(); }

    void finish(JoinResult<T> r) {
        std::vector<Waiter> woken;
        {
            std::lock_guard lk(mu_);
            result_.emplace(std::move(r));
            woken.swap(waiters_);
        }
        cv_.notify_all();
        for (auto& w : woken)
            w.complete({}, *result_);
    }

    bool abort_requested() const {
        std::lock_guard lk(mu_);
        return abort_requested_;
    }

    void abort() {
        {
            std::lock_guard lk(mu_);
            if (result_ || abort_requested_) return;
            abort_requested_ = true;
        }
        // The signal belongs to the task's strand: emit it there, never from this thread.
        asio::post(strand_, [self = this->shared_from_this()] {
            self->signal_.emit(asio::cancellation_type::terminal);
        });
    }

    bool finished() const {
        std::lock_guard lk(mu_);
        return result_.has_value();
    }

    JoinResult<T> wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return result_.has_value(); });
        return *result_;
    }

    template <class Rep, class Period>
    std::optional<JoinResult<T>> wait_for(std::chrono::duration<Rep, Period> d) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, d, [&] { return result_.has_value(); })) return std::nullopt;
        return *result_;
    }

    template <class Handler> void start_join(Handler&& h) {
        std::uint64_t key;
        {
            std::lock_guard lk(mu_);
            key = ++keys_;
        }
        sync::detail::on_cancel(this->shared_from_this(), key, h);
        Waiter me(key, std::forward<Handler>(h));
        {
            std::lock_guard lk(mu_);
            if (!result_) {
                waiters_.push_back(std::move(me));
                return;
            }
        }
        me.complete({}, *result_);
    }

    void cancel(std::uint64_t key) {
        Waiter w;
        {
            std::lock_guard lk(mu_);
            w = sync::detail::take_parked(waiters_, key);
        }
        if (w) w.complete(asio::error::operation_aborted, err(JoinError::Cancelled));
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    asio::any_io_executor strand_;
    asio::cancellation_signal signal_;
    bool abort_requested_ = false;
    std::optional<JoinResult<T>> result_;
    std::uint64_t keys_ = 0;
    std::vector<Waiter> waiters_;
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            st->finish(JoinResult<void>{});
        } else {
            st->finish(co_await std::move(body));
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (st->abort_requested()) {
        st->finish(err(JoinError::Cancelled));
    } else {
        log_task_failure(failure);
        st->finish(err(JoinError::Panicked));
    }
}

} // namespace detail

template <class T> class JoinHandle {
public:
    JoinHandle() = default;

    // Asks the task to stop; it ends at its next wait, unwinding. A task that already ended
    // keeps its result.
    void abort() const {
        if (st_) st_->abort();
    }
    bool is_finished() const { return !st_ || st_->finished(); }
    bool valid() const { return static_cast<bool>(st_); }

    // Waits for the end. Signature void(error_code, JoinResult<T>); the error is only ever
    // operation_aborted, when the wait itself is cancelled (the task goes on).
    template <class Token = asio::use_awaitable_t<>> auto join(Token&& token = {}) const {
        return asio::async_initiate<Token, void(error_code, JoinResult<T>)>(
            [](auto handler, std::shared_ptr<detail::TaskState<T>> st) {
                st->start_join(std::move(handler));
            },
            token, st_);
    }

    // Waits at most `limit`; nullopt when the task is still running then (it goes on).
    template <class Rep, class Period>
    asio::awaitable<std::optional<JoinResult<T>>>
    join_for(std::chrono::duration<Rep, Period> limit) const {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto r = co_await (join() || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::get<0>(std::move(r));
        co_return std::nullopt;
    }

    // The same from a thread outside the runtime (never from one of its workers).
    JoinResult<T> join_blocking() const { return st_->wait(); }
    template <class Rep, class Period>
    std::optional<JoinResult<T>> join_blocking_for(std::chrono::duration<Rep, Period> limit) const {
        return st_->wait_for(limit);
    }

private:
    template <class U>
    friend JoinHandle<U> spawn(const asio::any_io_executor& ex, asio::awaitable<U> body);
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

    std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `body` on a strand of `ex`.
template <class T> JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
    auto st = std::make_shared<detail::TaskState<T>>(asio::make_strand(ex));
    asio::co_spawn(st->strand(), detail::run_task(st, std::move(body)),
                   asio::bind_cancellation_slot(st->slot(), [st](std::exception_ptr) {}));
    return JoinHandle<T>(st);
}

// Starts the coroutine that `f()` makes; f is kept alive until the coroutine ends, so a lambda
// may capture what the task owns.
template <class F>
requires std::is_invocable_v<F&>
auto spawn(const asio::any_io_executor& ex, F f) {
    using Aw = std::invoke_result_t<F&>;
    using T = typename Aw::value_type;
    return spawn<T>(ex, [](F f) -> asio::awaitable<T> { co_return co_await f(); }(std::move(f)));
}

// Runs `op` with a time limit: its value, or nullopt when the limit passed first (the operation
// is then cancelled).
template <class T, class Rep, class Period>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op,
                                               std::chrono::duration<Rep, Period> limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::nullopt;
}

// The same for an operation without a value: true when it ended within the limit.
template <class Rep, class Period>
asio::awaitable<bool> with_timeout(asio::awaitable<void> op,
                                   std::chrono::duration<Rep, Period> limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

} // namespace quillmar_base::sync
