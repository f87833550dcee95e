// Completion handlers parked by the queues, the one-shot, the watch and the task handles until
// another thread (or another task) completes them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>

namespace quillmar_base::sync::detail {

namespace asio = boost::asio;

// One waiting operation: its handler and the work it keeps alive on the handler's executor.
// complete() never runs the handler inline: it posts it to the handler's own executor, so that
// a sender on any thread can wake a coroutine without running it on the sender's stack.
template <class... Args> class Parked {
public:
    Parked() = default;

    template <class Handler>
    explicit Parked(std::uint64_t key, Handler&& h)
        : key_(key), work_(asio::prefer(asio::get_associated_executor(h, asio::system_executor()),
                                        asio::execution::outstanding_work.tracked)),
          handler_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

    Parked(Parked&&) noexcept = default;
    Parked& operator=(Parked&&) noexcept = default;

    std::uint64_t key() const { return key_; }
    explicit operator bool() const { return static_cast<bool>(handler_); }

    void complete(Args... args) {
        auto work = std::move(work_);
        asio::post(work, [h = std::move(handler_), ... a = std::move(args)]() mutable {
            h->invoke(std::move(a)...);
        });
    }

private:
    // Type-erased by hand: asio's any_completion_handler of this version mishandles move
    // assignment.
    struct Base {
        virtual ~Base() = default;
        virtual void invoke(Args... args) = 0;
    };
    template <class H> struct Impl final : Base {
        template <class U> explicit Impl(U&& u) : h(std::forward<U>(u)) {}
        void invoke(Args... args) override { std::move(h)(std::move(args)...); }
        H h;
    };

    std::uint64_t key_ = 0;
    asio::any_io_executor work_;
    std::unique_ptr<Base> handler_;
};

// Removes and returns the waiter parked under `key` in `waiters`; an empty one when none is (it
// completed before the cancellation arrived). The caller holds the lock guarding `waiters`.
template <class Waiters>
typename Waiters::value_type take_parked(Waiters& waiters, std::uint64_t key) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->key() == key) {
            auto w = std::move(*it);
            waiters.erase(it);
            return w;
        }
    }
    return {};
}

template <class State> struct Canceller {
    std::shared_ptr<State> state;
    std::uint64_t key;

    Canceller(std::shared_ptr<State> s, std::uint64_t k) : state(std::move(s)), key(k) {}
    void operator()(asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) state->cancel(key);
    }
};

// Connects the handler's cancellation slot, if it has one, to `cancel(key)` on the shared state.
// The state's cancel() looks the key up under its own lock, so a cancellation that arrives after
// the operation completed finds nothing and does nothing.
template <class State, class Handler>
void on_cancel(const std::shared_ptr<State>& state, std::uint64_t key, Handler& h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (!slot.is_connected()) return;
    slot.template emplace<Canceller<State>>(state, key);
}

} // namespace quillmar_base::sync::detail
