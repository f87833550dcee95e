// A wake-up for one waiter: `notify` wakes the task waiting in `notified`, or, when none waits,
// keeps one permit that the next wait (or `try_take`) consumes at once. Several notifications
// before a wait merge into one permit. A waiter woken by a notification it then loses to a
// cancellation leaves the permit taken; callers that re-check their sources after every wait
// lose nothing by that.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sync/parked.h"

namespace quillmar_base::sync::notify {

namespace detail {
class NotifyState : public std::enable_shared_from_this<NotifyState> {
public:
    using Waiter = sync::detail::Parked<boost::system::error_code>;

    void notify() {
        Waiter w;
        {
            std::lock_guard lk(mu_);
            if (waiter_) {
                w = std::move(waiter_);
            } else {
                permit_ = true;
                return;
            }
        }
        w.complete({});
    }
    bool try_take() {
        std::lock_guard lk(mu_);
        const bool had = permit_;
        permit_ = false;
        return had;
    }
    template <class Handler> void start_wait(Handler&& h) {
        std::uint64_t key;
        {
            std::lock_guard lk(mu_);
            key = ++keys_;
        }
        sync::detail::on_cancel(shared_from_this(), key, h);
        Waiter me(key, std::forward<Handler>(h));
        {
            std::lock_guard lk(mu_);
            if (!permit_) {
                waiter_ = std::move(me); // one waiter at a time: a second replaces the first
                return;
            }
            permit_ = false;
        }
        me.complete({});
    }
    void cancel(std::uint64_t key) {
        Waiter w;
        {
            std::lock_guard lk(mu_);
            if (waiter_ && waiter_.key() == key) w = std::move(waiter_);
        }
        if (w) w.complete(boost::asio::error::operation_aborted);
    }

private:
    std::mutex mu_;
    bool permit_ = false;
    std::uint64_t keys_ = 0;
    Waiter waiter_;
};
} // namespace detail

class Notify {
public:
    Notify() : st_(std::make_shared<detail::NotifyState>()) {}

    void notify() const { st_->notify(); }
    // Consumes a kept permit without waiting; false when there was none.
    bool try_take() const { return st_->try_take(); }
    // Waits for a notification. Signature void(error_code); the error is only ever
    // operation_aborted, on cancellation.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto notified(Token&& token = {}) const {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [](auto handler, std::shared_ptr<detail::NotifyState> st) {
                st->start_wait(std::move(handler));
            },
            token, st_);
    }

private:
    std::shared_ptr<detail::NotifyState> st_;
};

} // namespace quillmar_base::sync::notify
