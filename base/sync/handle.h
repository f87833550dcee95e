// The move-only owner of a shared queue state that the senders and receivers of the sync family
// are built on: it tells the state when it lets go (destroyed, assigned over, or released), so
// the other side can see it gone.
#pragma once

#include <memory>
#include <utility>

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

} // namespace quillmar_base::sync::detail
