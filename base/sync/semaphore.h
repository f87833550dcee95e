// A counting semaphore whose permits are only ever tried for, never waited on: a caller that finds
// none left turns its work away at once. A permit gives its unit back when it is dropped, from
// any thread, also after the semaphore's own owner is gone.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sync/handle.h"

namespace quillmar_base::sync {

class Semaphore : public std::enable_shared_from_this<Semaphore> {
    void give_back() {
        std::lock_guard lk(mu_);
        ++available_;
    }

public:
    class Permit {
    public:
        // Gives the unit back now rather than when dropped.
        void release() { h_.release(); }

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<Semaphore> sem) : h_(std::move(sem)) {}
        detail::Handle<Semaphore, &Semaphore::give_back> h_;
    };

    // Permits are handed out with a share of the semaphore, so it is only made on the heap.
    static std::shared_ptr<Semaphore> make(std::size_t permits) {
        return std::shared_ptr<Semaphore>(new Semaphore(permits));
    }

    // One permit, or nullopt when every permit is out.
    std::optional<Permit> try_acquire() {
        {
            std::lock_guard lk(mu_);
            if (available_ == 0) return std::nullopt;
            --available_;
        }
        return Permit(shared_from_this());
    }

    std::size_t available() const {
        std::lock_guard lk(mu_);
        return available_;
    }

private:
    explicit Semaphore(std::size_t permits) : available_(permits) {}

    mutable std::mutex mu_;
    std::size_t available_;
};

} // namespace quillmar_base::sync
