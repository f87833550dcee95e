// The move-only owner of a shared queue state that the senders and receivers of the sync family
// are built on: it tells the state when it lets go (destroyed, assigned over, or released), so
// the other side can see it gone.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include "base/sync/parked.h"

namespace quillmar_base::sync::detail {

// `Drop` is the member function of `State` called once when this handle lets go.
template <class State, void (State::*Drop)()> class Handle {
public:
    Handle() = default;
    explicit Handle(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            release();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { release(); }

    void release() {
        if (st_) {
            ((*st_).*Drop)();
            st_.reset();
        }
    }
    // Gives up the state without telling it: the caller takes over what letting go means.
    std::shared_ptr<State> take() { return std::move(st_); }

    State* operator->() const { return st_.get(); }
    explicit operator bool() const { return static_cast<bool>(st_); }
    const std::shared_ptr<State>& shared() const { return st_; }

private:
    std::shared_ptr<State> st_;
};

// Starts a receive of a `T` on `st`: `State::start_recv(handler)` parks it. With no state (a
// default-made receiver) it completes at once with nothing, as a closed channel does.
template <class T, class State, class Token>
auto initiate_recv(Token&& token, std::shared_ptr<State> st) {
    using boost::system::error_code;
    return boost::asio::async_initiate<Token, void(error_code, std::optional<T>)>(
        [](auto handler, std::shared_ptr<State> st) {
            if (st) {
                st->start_recv(std::move(handler));
            } else {
                Parked<error_code, std::optional<T>>(0, std::move(handler))
                    .complete({}, std::nullopt);
            }
        },
        token, std::move(st));
}

} // namespace quillmar_base::sync::detail
