// A bounded queue with many senders and one receiver, usable from coroutines and plain threads.
//
// - `send` waits for room; `try_send` never waits and tells a full queue from a closed one.
// - The queue closes for senders when the receiver is dropped or closes it; it closes for the
//   receiver when the last sender is dropped. In both cases the receiver first drains what is
//   already queued, and only then sees the end (`recv` gives nullopt).
// - Waiting operations complete on the waiter's own executor and honour per-operation
//   cancellation (so "the first of" a receive and a timer works).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.h"
#include "base/sync/handle.h"
#include "base/sync/parked.h"

namespace quillmar_base::sync::mpsc {

namespace asio = boost::asio;
using boost::system::error_code;

enum class TrySendError : std::uint8_t { Full, Closed };
enum class TryRecvError : std::uint8_t { Empty, Closed };

inline std::string_view to_string(TrySendError e) {
    return e == TrySendError::Full ? "queue full" : "queue closed";
}
inline std::string_view to_string(TryRecvError e) {
    return e == TryRecvError::Empty ? "queue empty" : "queue closed";
}

namespace detail {

template <class T> class State : public std::enable_shared_from_this<State<T>> {
public:
    using RecvWaiter = sync::detail::Parked<error_code, std::optional<T>>;
    using SendWaiter = sync::detail::Parked<error_code, bool>;

    explicit State(std::size_t capacity) : cap_(capacity ? capacity : 1) {}

    std::size_t capacity() const { return cap_; }

    std::size_t size() const {
        std::lock_guard lk(mu_);
        return items_.size();
    }

    bool closed_for_send() const {
        std::lock_guard lk(mu_);
        return rx_closed_;
    }

    void add_sender() {
        std::lock_guard lk(mu_);
        ++senders_;
    }

    void drop_sender() {
        RecvWaiter rx;
        {
            std::lock_guard lk(mu_);
            if (--senders_ == 0 && rx_waiter_) rx = std::move(rx_waiter_);
        }
        if (rx) rx.complete({}, std::nullopt);
    }

    // The receiver is gone (drop) or refuses further items (close). A dropped receiver takes
    // the queued items with it.
    // The receiver let go: nothing queued will ever be read.
    void drop_receiver() { close_rx(true); }

    void close_rx(bool drop) {
        std::vector<Blocked> blocked;
        std::deque<T> items;
        RecvWaiter rx;
        {
            std::lock_guard lk(mu_);
            rx_closed_ = true;
            rx = std::move(rx_waiter_); // a receiver is never parked while items wait
            blocked.assign(std::make_move_iterator(tx_waiters_.begin()),
                           std::make_move_iterator(tx_waiters_.end()));
            tx_waiters_.clear();
            if (drop) items.swap(items_);
        }
        for (auto& b : blocked)
            b.waiter.complete({}, false);
        if (rx) rx.complete({}, std::nullopt);
    }

    Result<void, TrySendError> try_send(T&& v) {
        RecvWaiter rx;
        {
            std::lock_guard lk(mu_);
            if (rx_closed_) return err(TrySendError::Closed);
            if (rx_waiter_) {
                rx = std::move(rx_waiter_);
            } else if (tx_waiters_.empty() && items_.size() < cap_) {
                items_.push_back(std::move(v));
                return {};
            } else {
                return err(TrySendError::Full);
            }
        }
        rx.complete({}, std::optional<T>(std::move(v)));
        return {};
    }

    template <class Handler> void start_send(Handler&& h, T&& v) {
        const std::uint64_t key = next_key();
        sync::detail::on_cancel(this->shared_from_this(), key, h);
        SendWaiter me(key, std::forward<Handler>(h));
        RecvWaiter rx;
        bool sent;
        {
            std::lock_guard lk(mu_);
            if (rx_closed_) {
                sent = false;
            } else if (rx_waiter_) {
                rx = std::move(rx_waiter_);
                sent = true;
            } else if (tx_waiters_.empty() && items_.size() < cap_) {
                items_.push_back(std::move(v));
                sent = true;
            } else {
                tx_waiters_.push_back(Blocked{std::move(v), std::move(me)});
                return;
            }
        }
        if (rx) rx.complete({}, std::optional<T>(std::move(v)));
        me.complete({}, sent);
    }

    Result<T, TryRecvError> try_recv() {
        SendWaiter unblocked;
        std::optional<T> v;
        {
            std::lock_guard lk(mu_);
            if (items_.empty()) {
                if (senders_ == 0 || rx_closed_) return err(TryRecvError::Closed);
                return err(TryRecvError::Empty);
            }
            v = pop(unblocked);
        }
        if (unblocked) unblocked.complete({}, true);
        return std::move(*v);
    }

    template <class Handler> void start_recv(Handler&& h) {
        const std::uint64_t key = next_key();
        sync::detail::on_cancel(this->shared_from_this(), key, h);
        RecvWaiter me(key, std::forward<Handler>(h));
        SendWaiter unblocked;
        std::optional<T> v;
        {
            std::lock_guard lk(mu_);
            if (!items_.empty()) {
                v = pop(unblocked);
            } else if (senders_ != 0 && !rx_closed_ && !rx_waiter_) {
                rx_waiter_ = std::move(me);
                return;
            }
            // Otherwise closed and drained (or a second concurrent receive, which a single
            // receiver never makes): the end.
        }
        if (unblocked) unblocked.complete({}, true);
        me.complete({}, std::move(v));
    }

    void cancel(std::uint64_t key) {
        RecvWaiter rx;
        std::optional<Blocked> tx;
        {
            std::lock_guard lk(mu_);
            if (rx_waiter_ && rx_waiter_.key() == key) {
                rx = std::move(rx_waiter_);
            } else {
                for (auto it = tx_waiters_.begin(); it != tx_waiters_.end(); ++it) {
                    if (it->waiter.key() == key) {
                        tx.emplace(std::move(*it));
                        tx_waiters_.erase(it);
                        break;
                    }
                }
            }
        }
        if (rx) rx.complete(asio::error::operation_aborted, std::nullopt);
        if (tx) tx->waiter.complete(asio::error::operation_aborted, false);
    }

private:
    struct Blocked {
        T item;
        SendWaiter waiter;
    };

    std::uint64_t next_key() {
        std::lock_guard lk(mu_);
        return ++keys_;
    }

    // Takes the oldest item and lets the oldest blocked sender in. Called with the lock held.
    T pop(SendWaiter& unblocked) {
        T v = std::move(items_.front());
        items_.pop_front();
        if (!tx_waiters_.empty()) {
            items_.push_back(std::move(tx_waiters_.front().item));
            unblocked = std::move(tx_waiters_.front().waiter);
            tx_waiters_.pop_front();
        }
        return v;
    }

    mutable std::mutex mu_;
    const std::size_t cap_;
    std::deque<T> items_;
    std::size_t senders_ = 1;
    bool rx_closed_ = false;
    std::uint64_t keys_ = 0;
    RecvWaiter rx_waiter_;
    std::deque<Blocked> tx_waiters_;
};

} // namespace detail

template <class T> class Sender;
template <class T> class Receiver;
template <class T> std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// The sending side; copies are further senders of the same queue. A default-constructed sender
// belongs to no queue and reads as closed.
template <class T> class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_.shared()) {
        if (st_) st_->add_sender();
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(const Sender& o) {
        if (this != &o) *this = Sender(o);
        return *this;
    }
    Sender& operator=(Sender&&) noexcept = default;

    // Waits for room; completes with true once the value is queued, false when the queue is
    // closed (the value is dropped). Signature void(error_code, bool); the error is only ever
    // operation_aborted, on cancellation.
    template <class Token = asio::use_awaitable_t<>> auto send(T value, Token&& token = {}) const {
        return asio::async_initiate<Token, void(error_code, bool)>(
            [](auto handler, std::shared_ptr<detail::State<T>> st, T v) {
                if (st) {
                    st->start_send(std::move(handler), std::move(v));
                } else {
                    sync::detail::Parked<error_code, bool>(0, std::move(handler))
                        .complete({}, false);
                }
            },
            token, st_.shared(), std::move(value));
    }

    Result<void, TrySendError> try_send(T value) const {
        if (!st_) return err(TrySendError::Closed);
        return st_->try_send(std::move(value));
    }

    // True once the receiver is gone or has closed the queue.
    bool is_closed() const { return !st_ || st_->closed_for_send(); }
    std::size_t capacity() const { return st_ ? st_->capacity() : 0; }
    bool same_queue(const Sender& o) const { return st_.shared() == o.st_.shared(); }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

    sync::detail::Handle<detail::State<T>, &detail::State<T>::drop_sender> st_;
};

// The one receiving side. Dropping it closes the queue and drops what was queued.
template <class T> class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // The next value, or nullopt once the queue is closed and drained. Signature
    // void(error_code, std::optional<T>); the error is only ever operation_aborted.
    template <class Token = asio::use_awaitable_t<>> auto recv(Token&& token = {}) {
        return sync::detail::initiate_recv<T>(std::forward<Token>(token), st_.shared());
    }

    Result<T, TryRecvError> try_recv() {
        if (!st_) return err(TryRecvError::Closed);
        return st_->try_recv();
    }

    // Refuses further values; what is queued can still be received.
    void close() {
        if (st_) st_->close_rx(false);
    }

    std::size_t size() const { return st_ ? st_->size() : 0; }
    std::size_t capacity() const { return st_ ? st_->capacity() : 0; }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}

    sync::detail::Handle<detail::State<T>, &detail::State<T>::drop_receiver> st_;
};

// A queue with room for `capacity` values (at least 1).
template <class T> std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto st = std::make_shared<detail::State<T>>(capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

} // namespace quillmar_base::sync::mpsc
