// One process-wide instance of a platform service, replaceable for tests.
//
// The Mac-facing code reaches each macOS service through a process-wide accessor (the general
// pasteboard, the shared workspace, power management, ...). On Linux the accessor hands out the
// stand-in's working model, made on first use; a test installs a double in its place for as long
// as it needs it. Holders keep a shared reference, so a value made through one instance (a power
// assertion, say) is released through that same instance even after it was replaced.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quillmar_platform {

template <class T> class Service {
public:
    using Factory = std::shared_ptr<T> (*)();

    explicit Service(Factory make_default) : make_default_(make_default) {}
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::shared_ptr<T> get() {
        std::lock_guard lock(mu_);
        if (!current_) current_ = make_default_();
        return current_;
    }

    // Installs `next` (null: the default model again, made afresh on next use) and returns what
    // was installed before.
    std::shared_ptr<T> replace(std::shared_ptr<T> next) {
        std::lock_guard lock(mu_);
        std::swap(current_, next);
        return next;
    }

private:
    Factory make_default_;
    std::mutex mu_;
    std::shared_ptr<T> current_;
};

// Installs a service instance for the life of the guard, then puts back the one it replaced.
template <class T> class ScopedService {
public:
    ScopedService(Service<T>& slot, std::shared_ptr<T> instance)
        : slot_(slot), previous_(slot.replace(std::move(instance))) {}
    ~ScopedService() { slot_.replace(std::move(previous_)); }
    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;

private:
    Service<T>& slot_;
    std::shared_ptr<T> previous_;
};

} // namespace quillmar_platform
