// Bounded waits for the tests: a wake-up that never comes fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "base/sync/runtime.h"
#include "base/sync/task.h"

namespace rtc_test {

// Generous: CI runs every test at once on two cores under a sanitizer.
inline constexpr std::chrono::seconds WAIT{30};

// The value of `op`, or nullopt (and a test failure) when it did not end within WAIT.
template <class T>
std::optional<T> within(quillmar_base::sync::Runtime& rt, boost::asio::awaitable<T> op) {
    auto r = rt.block_on(quillmar_base::sync::with_timeout(std::move(op), WAIT));
    if (!r || !*r) {
        ADD_FAILURE() << "nothing within " << WAIT.count() << " s";
        return std::nullopt;
    }
    return std::move(**r);
}

// The same for an operation without a value: true when it ended in time.
inline bool within(quillmar_base::sync::Runtime& rt, boost::asio::awaitable<void> op) {
    auto r = rt.block_on(quillmar_base::sync::with_timeout(std::move(op), WAIT));
    if (!r || !*r) {
        ADD_FAILURE() << "nothing within " << WAIT.count() << " s";
        return false;
    }
    return true;
}

} // namespace rtc_test
