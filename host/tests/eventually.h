// A bounded wait for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace quillmar_host::test_support {

// Waits, polling, until `done` holds or `limit` passes; returns the last value of `done`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace quillmar_host::test_support
