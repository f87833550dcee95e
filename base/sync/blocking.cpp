#include "base/sync/blocking.h"

#include <pthread.h>

namespace quillmar_base::sync {

void set_thread_name(std::string_view name) {
    char buf[16];
    const std::size_t n = std::min(name.size(), sizeof buf - 1);
    name.copy(buf, n);
    buf[n] = '\0';
    (void)pthread_setname_np(pthread_self(), buf);
}

BlockingPool::BlockingPool(std::size_t max_threads, std::string thread_name)
    : max_threads_(max_threads ? max_threads : 1), name_(std::move(thread_name)) {}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        t.join();
}

BlockingPool& BlockingPool::shared() {
    // Never destroyed: a job still blocked at exit must not hold up the process.
    static BlockingPool* pool = new BlockingPool();
    return *pool;
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lk(mu_);
    return threads_.size();
}

void BlockingPool::push(std::unique_ptr<JobBase> job) {
    {
        std::lock_guard lk(mu_);
        jobs_.push_back(std::move(job));
        if (idle_ < jobs_.size() && threads_.size() < max_threads_)
            threads_.emplace_back([this] { worker(); });
    }
    cv_.notify_one();
}

void BlockingPool::worker() {
    set_thread_name(name_);
    std::unique_lock lk(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return; // stopping, nothing left
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job->run();
        job.reset();
        lk.lock();
    }
}

} // namespace quillmar_base::sync
