/*
 * Keeps the paths in one static inside a function, guarded by a mutex. current returns a copy, and
 * each guard swaps in its paths and puts back the ones it replaced.
 */
#include "input/system/paths.h"

#include <mutex>
#include <utility>

namespace quillmar_input::system::paths {

namespace {
std::mutex mu;
SystemPaths& slot() {
    static SystemPaths paths;
    return paths;
}
} // namespace

SystemPaths current() {
    std::lock_guard lock(mu);
    return slot();
}

ScopedSystemPaths::ScopedSystemPaths(SystemPaths paths) {
    std::lock_guard lock(mu);
    previous_ = std::exchange(slot(), std::move(paths));
}

ScopedSystemPaths::~ScopedSystemPaths() {
    std::lock_guard lock(mu);
    // Puts back only what this guard replaced, so nested guards unwind correctly only when they
    // end in reverse order.
    slot() = std::move(previous_);
}

} // namespace quillmar_input::system::paths
