// Test pieces for the input library's background threads: a sink that may be posted to from
// several threads, a clock several threads may read, a sleep the test releases step by step, and
// a thread starter whose threads the test joins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "input/sink.h"
#include "input/threads.h"
#include "input/types.h"

namespace quillmar_input::test_support {

using namespace std::chrono_literals;

// Records every successful post; chosen posts (1-based over all calls) fail. Text events are not
// recorded (the threads under test post none).
class LockedSink final : public sink::EventSink {
public:
    InputResult<> post(const sink::RawEvent& e) override {
        std::lock_guard lock(mu_);
        ++posts_;
        if (fail_posts_.count(posts_)) return quillmar_base::err(InputError::event_post());
        if (fail_from_ && posts_ >= fail_from_) return quillmar_base::err(InputError::event_post());
        events_.push_back(e);
        cv_.notify_all();
        return {};
    }
    std::optional<types::DisplayRect> display_bounds(std::uint32_t) override {
        return types::DisplayRect{0, 0, 1920, 1080};
    }
    std::uint32_t main_display() override { return 1; }
    InputResult<types::Point> cursor_location() override { return types::Point{100, 100}; }

    void fail_post(std::size_t n) {
        std::lock_guard lock(mu_);
        fail_posts_.insert(n);
    }
    // Every post from the n-th call on fails.
    void fail_from(std::size_t n) {
        std::lock_guard lock(mu_);
        fail_from_ = n;
    }
    std::vector<sink::RawEvent> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<sink::RawEvent> take() {
        std::lock_guard lock(mu_);
        return std::exchange(events_, {});
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return events_.size();
    }
    // Waits (at most 10 s) until at least n events were recorded.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::size_t posts_ = 0;
    std::set<std::size_t> fail_posts_;
    std::size_t fail_from_ = 0;
    std::vector<sink::RawEvent> events_;
};

class SharedClock {
public:
    types::Clock fn() {
        return [this] { return types::Instant(types::Duration(now_.load())); };
    }
    types::Instant now() const { return types::Instant(types::Duration(now_.load())); }
    void advance(types::Duration d) { now_ += d.count(); }

private:
    std::atomic<types::Duration::rep> now_{types::Duration(std::chrono::hours(1)).count()};
};

// Each sleep records its duration and waits until the test grants a wake-up (or opens the gate
// for good). The test can wait until a number of sleeps have begun.
class GatedSleep {
public:
    threads::Sleep fn() {
        return [this](types::Duration d) { sleep(d); };
    }
    // Waits (at most 10 s) until n sleeps have begun in all.
    bool wait_sleeping(std::size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return slept_.size() >= n; });
    }
    // Lets one sleeper (now or later) wake up.
    void release(std::size_t n = 1) {
        std::lock_guard lock(mu_);
        permits_ += n;
        cv_.notify_all();
    }
    // Every sleep from now on returns at once.
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    std::vector<types::Duration> slept() const {
        std::lock_guard lock(mu_);
        return slept_;
    }

private:
    void sleep(types::Duration d) {
        std::unique_lock lock(mu_);
        slept_.push_back(d);
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_ || permits_ > 0; });
        if (!open_) --permits_;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<types::Duration> slept_;
    std::size_t permits_ = 0;
    bool open_ = false;
};

// Starts real threads and keeps them so that the test can join them; optionally refuses.
class Threads {
public:
    ~Threads() { join(); }
    threads::Spawn fn() {
        return [this](std::string_view name,
                      std::function<void()> body) -> std::optional<std::string> {
            std::lock_guard lock(mu_);
            names_.emplace_back(name);
            if (refuse_) return std::string("Resource temporarily unavailable");
            threads_.emplace_back(std::move(body));
            return std::nullopt;
        };
    }
    void refuse(bool r) {
        std::lock_guard lock(mu_);
        refuse_ = r;
    }
    // Joins every thread started so far.
    void join() {
        std::vector<std::thread> ts;
        {
            std::lock_guard lock(mu_);
            ts = std::move(threads_);
            threads_.clear();
        }
        for (auto& t : ts)
            t.join();
    }
    // The names of every start asked for, refused ones included.
    std::vector<std::string> names() const {
        std::lock_guard lock(mu_);
        return names_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<std::string> names_;
    bool refuse_ = false;
};

inline threads::Sleep no_sleep() {
    return [](types::Duration) {};
}

} // namespace quillmar_input::test_support
