/*
 * Runs each serial queue on its own thread, which takes blocks from a deque guarded by one mutex
 * and condition variable. Both the queue and its thread share the state, so the thread can outlive
 * the queue.
 */
#include "platform/dispatch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/sync/blocking.h"

namespace quillmar_platform::dispatch {

struct Queue::State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> blocks;
    bool closing = false;
    std::thread thread;
    std::thread::id id;

    void run(std::string label) {
        quillmar_base::sync::set_thread_name(label);
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return closing || !blocks.empty(); });
            // The loop returns only when closing is set and the deque is empty, so blocks queued
            // before the destructor still run.
            if (blocks.empty()) return; // closing and drained
            auto block = std::move(blocks.front());
            blocks.pop_front();
            // The lock is released while the block runs, so other threads, and the block itself,
            // can queue more blocks.
            lock.unlock();
            block();
            block = nullptr; // what the block held goes before the next one runs
            lock.lock();
        }
    }
};

Queue::Queue(std::string label, Qos qos)
    : label_(std::move(label)), qos_(qos), state_(std::make_shared<State>()) {}

std::shared_ptr<Queue> Queue::create_serial(std::string label, Qos qos) {
    std::shared_ptr<Queue> q(new Queue(std::move(label), qos));
    auto state = q->state_;
    // The lock is held while the thread starts, so the id is stored before is_current, which takes
    // the same lock, can read it.
    std::lock_guard lock(state->mu);
    state->thread = std::thread([state, label = q->label_] { state->run(label); });
    state->id = state->thread.get_id();
    return q;
}

Queue::~Queue() {
    {
        std::lock_guard lock(state_->mu);
        state_->closing = true;
    }
    state_->cv.notify_all();
    // Joining from the queue's own thread would fail, so a queue released from its own block
    // detaches instead.
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach(); // the thread holds the state and ends by itself
    } else if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

void Queue::async(std::function<void()> block) {
    {
        std::lock_guard lock(state_->mu);
        state_->blocks.push_back(std::move(block));
    }
    state_->cv.notify_one();
}

void Queue::sync(const std::function<void()>& block) {
    if (is_current()) {
        block();
        return;
    }
    std::mutex mu;
    std::condition_variable cv;
    // The block captures these locals by reference. Waiting for done keeps them alive until the
    // block has run, and notifying under the lock keeps cv alive until notify_one returns.
    bool done = false;
    async([&] {
        block();
        std::lock_guard lock(mu);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
}

bool Queue::is_current() const {
    std::lock_guard lock(state_->mu);
    return state_->id == std::this_thread::get_id();
}

} // namespace quillmar_platform::dispatch
