// A one-shot channel: one value, sent once, received once. The sender can tell whether the
// receiver still exists, which is how a producer learns that nobody waits any more.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.h"
#include "base/sync/handle.h"
#include "base/sync/parked.h"

namespace quillmar_base::sync::oneshot {

namespace asio = boost::asio;
using boost::system::error_code;

enum class TryRecvError : std::uint8_t { Empty, Closed };

namespace detail {

template <class T> class State : public std::enable_shared_from_this<State<T>> {
public:
    using Waiter = sync::detail::Parked<error_code, std::optional<T>>;

    // False when the receiver is gone (the value is dropped).
    bool send(T&& v) {
        Waiter w;
        {
            std::lock_guard lk(mu_);
            tx_alive_ = false;
            if (!rx_alive_) return false;
            if (waiter_) {
                w = std::move(waiter_);
            } else {
                value_.emplace(std::move(v));
                return true;
            }
        }
        w.complete({}, std::optional<T>(std::move(v)));
        return true;
    }

    void drop_sender() {
        Waiter w;
        {
            std::lock_guard lk(mu_);
            if (!tx_alive_) return;
            tx_alive_ = false;
            w = std::move(waiter_);
        }
        if (w) w.complete({}, std::nullopt);
    }

    void drop_receiver() {
        std::optional<T> v;
        {
            std::lock_guard lk(mu_);
            rx_alive_ = false;
            v.swap(value_);
        }
    }

    bool receiver_gone() const {
        std::lock_guard lk(mu_);
        return !rx_alive_;
    }

    Result<T, TryRecvError> try_recv() {
        std::lock_guard lk(mu_);
        if (value_) {
            T v = std::move(*value_);
            value_.reset();
            return v;
        }
        return err(tx_alive_ ? TryRecvError::Empty : TryRecvError::Closed);
    }

    template <class Handler> void start_recv(Handler&& h) {
        std::uint64_t key;
        {
            std::lock_guard lk(mu_);
            key = ++keys_;
        }
        sync::detail::on_cancel(this->shared_from_this(), key, h);
        Waiter me(key, std::forward<Handler>(h));
        std::optional<T> v;
        {
            std::lock_guard lk(mu_);
            if (value_) {
                v.swap(value_);
            } else if (tx_alive_ && !waiter_) {
                waiter_ = std::move(me);
                return;
            }
        }
        me.complete({}, std::move(v));
    }

    void cancel(std::uint64_t key) {
        Waiter w;
        {
            std::lock_guard lk(mu_);
            if (!waiter_ || waiter_.key() != key) return;
            w = std::move(waiter_);
        }
        w.complete(asio::error::operation_aborted, std::nullopt);
    }

private:
    mutable std::mutex mu_;
    bool tx_alive_ = true;
    bool rx_alive_ = true;
    std::optional<T> value_;
    std::uint64_t keys_ = 0;
    Waiter waiter_;
};

} // namespace detail

template <class T> class Sender;
template <class T> class Receiver;
template <class T> std::pair<Sender<T>, Receiver<T>> channel();

template <class T> class Sender {
public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Delivers the value; true when the receiver still existed. A sender sends at most once:
    // later calls return false.
    bool send(T value) {
        if (!st_) return false;
        auto st = st_.take();
        return st->send(std::move(value));
    }

    // True when the receiver is gone (or this sender has already sent).
    bool is_closed() const { return !st_ || st_->receiver_gone(); }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

    sync::detail::Handle<detail::State<T>, &detail::State<T>::drop_sender> st_;
};

template <class T> class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The value, or nullopt when the sender was dropped without sending. Signature
    // void(error_code, std::optional<T>); the error is only ever operation_aborted.
    template <class Token = asio::use_awaitable_t<>> auto recv(Token&& token = {}) {
        return sync::detail::initiate_recv<T>(std::forward<Token>(token), st_.shared());
    }

    Result<T, TryRecvError> try_recv() {
        if (!st_) return err(TryRecvError::Closed);
        return st_->try_recv();
    }

    // Stops waiting for good: the sender sees the channel closed from now on.
    void close() { st_.release(); }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

    sync::detail::Handle<detail::State<T>, &detail::State<T>::drop_receiver> st_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> channel() {
    auto st = std::make_shared<detail::State<T>>();
    return {Sender<T>(st), Receiver<T>(st)};
}

} // namespace quillmar_base::sync::oneshot
