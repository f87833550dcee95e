/*
 * Runs blocking jobs on a set of pool threads that grows as needed and is fed from one locked
 * queue. It also keeps a board for each Asio execution context, listing the jobs whose waiters are
 * parked on that context. A job enters the board when it parks a waiter and leaves once its result
 * is taken. When the context shuts down its services, the board closes and detaches whatever is
 * still on it.
 */
#include "base/sync/blocking.h"

#include <pthread.h>

#include <algorithm>

namespace quillmar_base::sync {

void set_thread_name(std::string_view name) {
    char buf[16];
    // Longer names are cut to 15 bytes, leaving room for the terminating NUL in the 16-byte
    // buffer.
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
    // Workers exit only once the queue is empty, so queued jobs finish before these joins return.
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
        // A thread is added only when queued jobs outnumber idle workers: with 2 idle and 3
        // queued, one more starts, up to max_threads_.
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
        // The job is destroyed before relocking, so what it captured is released without mu_ held.
        job.reset();
        lk.lock();
    }
}

namespace detail {

namespace {

// Keeps a context's board; the context's end (io_context's destructor) shuts it down before the
// context's scheduler goes, so the waiters dropped then can still be taken by it.
class BoardService final : public asio::execution_context::service {
public:
    using key_type = BoardService;
    static asio::execution_context::id id;

    explicit BoardService(asio::execution_context& ctx) : service(ctx) {}
    void shutdown() override { board->close(); }

    const std::shared_ptr<JobBoard> board = std::make_shared<JobBoard>();
};

asio::execution_context::id BoardService::id;

} // namespace

std::shared_ptr<JobBoard> JobBoard::of(asio::execution_context& ctx) {
    return asio::use_service<BoardService>(ctx).board;
}

bool JobBoard::enter(std::shared_ptr<ReportingJob> job) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    return true;
}

void JobBoard::leave(const ReportingJob* job) {
    {
        std::lock_guard lk(mu_);
        auto it =
            std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& j) { return j.get() == job; });
        // A job already removed by close() is ignored, and no one is notified.
        if (it == jobs_.end()) return;
        jobs_.erase(it);
    }
    cv_.notify_all();
}

std::size_t JobBoard::parked() const {
    std::lock_guard lk(mu_);
    return jobs_.size();
}

bool JobBoard::wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return jobs_.empty(); });
}

void JobBoard::close() {
    std::vector<std::shared_ptr<ReportingJob>> left;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        left.swap(jobs_);
    }
    cv_.notify_all();
    // Detaching happens after the board's lock is released, so no job's own lock is taken while
    // mu_ is held.
    for (auto& job : left)
        job->detach();
}

} // namespace detail

} // namespace quillmar_base::sync
