// A watch: one current value that a sender replaces and any number of receivers read or wait
// on. Each receiver remembers the version it has seen; `changed` waits for a newer one and also
// ends, with false, once the sender is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sync/handle.h"
#include "base/sync/parked.h"
#include "base/sync/task.h"

namespace quillmar_base::sync::watch {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

template <class T> class State : public std::enable_shared_from_this<State<T>> {
public:
    // Completes with (version, sender alive).
    using Waiter = sync::detail::Parked<error_code, std::uint64_t, bool>;

    explicit State(T init) : value_(std::move(init)) {}

    T get() const {
        std::lock_guard lk(mu_);
        return value_;
    }

    std::pair<T, std::uint64_t> get_versioned() const {
        std::lock_guard lk(mu_);
        return {value_, version_};
    }

    std::uint64_t version() const {
        std::lock_guard lk(mu_);
        return version_;
    }

    bool sender_alive() const {
        std::lock_guard lk(mu_);
        return tx_alive_;
    }

    void set(T v) {
        std::vector<Waiter> woken;
        std::uint64_t version;
        {
            std::lock_guard lk(mu_);
            value_ = std::move(v);
            version = ++version_;
            woken.swap(waiters_);
        }
        for (auto& w : woken)
            w.complete({}, version, true);
    }

    void drop_sender() {
        std::vector<Waiter> woken;
        std::uint64_t version;
        {
            std::lock_guard lk(mu_);
            tx_alive_ = false;
            version = version_;
            woken.swap(waiters_);
        }
        for (auto& w : woken)
            w.complete({}, version, false);
    }

    void add_receiver() {
        std::lock_guard lk(mu_);
        ++receivers_;
    }
    void drop_receiver() {
        std::lock_guard lk(mu_);
        --receivers_;
    }
    std::size_t receivers() const {
        std::lock_guard lk(mu_);
        return receivers_;
    }

    template <class Handler> void start_wait(Handler&& h, std::uint64_t seen) {
        std::uint64_t key;
        {
            std::lock_guard lk(mu_);
            key = ++keys_;
        }
        sync::detail::on_cancel(this->shared_from_this(), key, h);
        Waiter me(key, std::forward<Handler>(h));
        std::uint64_t version;
        bool alive;
        {
            std::lock_guard lk(mu_);
            version = version_;
            alive = tx_alive_;
            if (version_ == seen && tx_alive_) {
                waiters_.push_back(std::move(me));
                return;
            }
        }
        me.complete({}, version, version != seen || alive);
    }

    void cancel(std::uint64_t key) {
        Waiter w;
        {
            std::lock_guard lk(mu_);
            w = sync::detail::take_parked(waiters_, key);
        }
        if (w) w.complete(asio::error::operation_aborted, 0, false);
    }

private:
    mutable std::mutex mu_;
    T value_;
    std::uint64_t version_ = 0;
    bool tx_alive_ = true;
    std::size_t receivers_ = 0;
    std::uint64_t keys_ = 0;
    std::vector<Waiter> waiters_;
};

} // namespace detail

template <class T> class Receiver;

template <class T> class Sender {
public:
    explicit Sender(T init) : st_(std::make_shared<detail::State<T>>(std::move(init))) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Stores the value and wakes every waiting receiver, whether or not any receiver exists.
    void send(T value) { st_->set(std::move(value)); }
    T borrow() const { return st_->get(); }
    // A receiver that counts the current value as seen.
    Receiver<T> subscribe() const { return Receiver<T>(st_.shared(), st_->version()); }
    std::size_t receiver_count() const { return st_->receivers(); }

private:
    sync::detail::Handle<detail::State<T>, &detail::State<T>::drop_sender> st_;
};

template <class T> class Receiver {
public:
    Receiver(const Receiver& o) : st_(o.st_.shared()), seen_(o.seen_) { st_->add_receiver(); }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(const Receiver& o) {
        if (this != &o) *this = Receiver(o);
        return *this;
    }
    Receiver& operator=(Receiver&&) noexcept = default;

    T borrow() const { return st_->get(); }
    // Reads the value and marks it seen.
    T borrow_and_update() {
        auto [v, version] = st_->get_versioned();
        seen_ = version;
        return v;
    }
    bool has_changed() const { return st_->version() != seen_; }
    bool sender_alive() const { return st_->sender_alive(); }

    // Waits for a value newer than the last one seen and marks it seen: true; false once the
    // sender is gone and nothing newer is left to see.
    asio::awaitable<bool> changed() {
        auto token = asio::use_awaitable;
        auto [version, alive] =
            co_await asio::async_initiate<decltype(token), void(error_code, std::uint64_t, bool)>(
                [](auto handler, std::shared_ptr<detail::State<T>> st, std::uint64_t seen) {
                    st->start_wait(std::move(handler), seen);
                },
                token, st_.shared(), seen_);
        (void)alive; // a live sender only completes the wait with a newer version
        if (version == seen_) co_return false;
        seen_ = version;
        co_return true;
    }

    // `changed` within `limit`: nullopt when the time ran out first. Use this, not
    // with_timeout(changed()): a change that comes as the time runs out can complete the wait
    // that lost the race, which marks it seen, and the next wait would never see it.
    template <class Rep, class Period>
    asio::awaitable<std::optional<bool>> changed_within(std::chrono::duration<Rep, Period> limit) {
        const auto before = seen_;
        auto r = co_await sync::with_timeout(changed(), limit);
        if (!r && seen_ != before) co_return true;
        co_return r;
    }

private:
    friend class Sender<T>;
    Receiver(std::shared_ptr<detail::State<T>> st, std::uint64_t seen)
        : st_(std::move(st)), seen_(seen) {
        st_->add_receiver();
    }

    sync::detail::Handle<detail::State<T>, &detail::State<T>::drop_receiver> st_;
    std::uint64_t seen_ = 0;
};

template <class T> std::pair<Sender<T>, Receiver<T>> channel(T init) {
    Sender<T> tx(std::move(init));
    auto rx = tx.subscribe();
    return {std::move(tx), std::move(rx)};
}

} // namespace quillmar_base::sync::watch
