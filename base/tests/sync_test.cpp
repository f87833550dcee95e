#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "base/sync/blocking.h"
#include "base/sync/mpsc.h"
#include "base/sync/oneshot.h"
#include "base/sync/runtime.h"
#include "base/sync/task.h"
#include "base/sync/task_set.h"
#include "base/sync/watch.h"

using namespace quillmar_base::sync;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_awaitable);
}

// Lets the other tasks of a runtime make progress.
awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
}

// Counts how many live guards exist, to see that a stopped task releases what it holds.
struct Held {
    std::atomic<int>& n;
    explicit Held(std::atomic<int>& c) : n(c) { ++n; }
    ~Held() { --n; }
};

template <class T> T must(quillmar_base::Result<T, JoinError> r) {
    EXPECT_TRUE(r.has_value());
    return std::move(r).value();
}

} // namespace

// ---- bounded queue ----

TEST(Mpsc, TrySendTellsFullFromClosedAndReceiverDrainsFirst) {
    auto [tx, rx] = mpsc::channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    auto full = tx.try_send(3);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), mpsc::TrySendError::Full);

    rx.close(); // refuses further values, keeps what is queued
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(4).error(), mpsc::TrySendError::Closed);
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_EQ(*rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Closed);

    auto [tx2, rx2] = mpsc::channel<std::string>(4);
    EXPECT_EQ(rx2.try_recv().error(), mpsc::TryRecvError::Empty);
    { auto rx_gone = std::move(rx2); }
    EXPECT_TRUE(tx2.is_closed());
    EXPECT_EQ(tx2.try_send("x").error(), mpsc::TrySendError::Closed);
}

TEST(Mpsc, LastSenderGoneEndsTheQueueAfterWhatWasQueued) {
    Runtime rt(2);
    auto [tx, rx] = mpsc::channel<int>(8);
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx2.try_send(2));
    tx = {};
    auto got = rt.block_on(
        [](mpsc::Receiver<int>& rx, mpsc::Sender<int> last) -> awaitable<std::vector<int>> {
            std::vector<int> out;
            out.push_back(*co_await rx.recv());
            last = {}; // the last sender goes while one value is still queued
            while (auto v = co_await rx.recv())
                out.push_back(*v);
            co_return out;
        }(rx, std::move(tx2)));
    EXPECT_EQ(must(std::move(got)), (std::vector<int>{1, 2}));
}

TEST(Mpsc, SendWaitsForRoomAndBlockedSendersKeepTheirOrder) {
    Runtime rt(1); // one worker: the senders start in the order they were spawned
    auto [tx, rx] = mpsc::channel<int>(1);
    ASSERT_TRUE(tx.try_send(0));
    std::vector<JoinHandle<bool>> senders;
    for (int i = 1; i <= 3; ++i)
        senders.push_back(spawn(rt.executor(), tx.send(i)));
    EXPECT_EQ(tx.try_send(-1).error(), mpsc::TrySendError::Full);
    for (auto& s : senders)
        EXPECT_FALSE(s.is_finished());
    std::vector<int> got;
    for (int i = 0; i < 4; ++i)
        got.push_back(*rt.block_on(rx.recv()).value());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
    for (auto& s : senders)
        EXPECT_TRUE(must(s.join_blocking()));
}

TEST(Mpsc, DroppedReceiverReleasesBlockedSenders) {
    Runtime rt(2);
    auto [tx, rx] = mpsc::channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto blocked = spawn(rt.executor(), tx.send(2));
    EXPECT_FALSE(blocked.join_blocking_for(20ms).has_value());
    rx = {};
    EXPECT_FALSE(must(blocked.join_blocking()));
}

TEST(Mpsc, ReceiveWithTimeLimitLosesNothing) {
    Runtime rt(2);
    auto [tx, rx] = mpsc::channel<int>(4);
    auto first = rt.block_on(with_timeout(rx.recv(), 10ms));
    EXPECT_FALSE(must(std::move(first)).has_value()); // timed out, receive cancelled
    ASSERT_TRUE(tx.try_send(7));
    auto second = rt.block_on(with_timeout(rx.recv(), 5s));
    auto v = must(std::move(second));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(**v, 7);
}

TEST(Mpsc, ManyProducersOnThreadsAndTasks) {
    Runtime rt(4);
    constexpr int THREADS = 4, TASKS = 4, EACH = 500;
    auto [tx, rx] = mpsc::channel<std::pair<int, int>>(8);
    auto consumer =
        spawn(rt.executor(), [rx = std::move(rx)]() mutable -> awaitable<std::vector<int>> {
            std::vector<int> last(THREADS + TASKS, -1);
            while (auto v = co_await rx.recv()) {
                auto [who, n] = *v;
                if (n != last[who] + 1) co_return std::vector<int>{}; // order per producer broken
                last[who] = n;
            }
            co_return last;
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, tx = tx] {
            for (int i = 0; i < EACH; ++i)
                ASSERT_TRUE(tx.send({t, i}, asio::use_future).get()); // a plain thread waits too
        });
    }
    std::vector<JoinHandle<void>> tasks;
    for (int k = 0; k < TASKS; ++k) {
        tasks.push_back(spawn(rt.executor(), [k, tx = tx]() mutable -> awaitable<void> {
            for (int i = 0; i < EACH; ++i) {
                bool ok = co_await tx.send({THREADS + k, i});
                if (!ok) co_return;
            }
        }));
    }
    tx = {};
    for (auto& t : threads)
        t.join();
    for (auto& t : tasks)
        EXPECT_TRUE(t.join_blocking());
    auto last = must(consumer.join_blocking());
    EXPECT_EQ(last, std::vector<int>(THREADS + TASKS, EACH - 1));
}

// ---- one-shot ----

TEST(Oneshot, ValueBeforeOrAfterTheWaitAndSenderSeesTheReceiverGo) {
    Runtime rt(2);
    {
        auto [tx, rx] = oneshot::channel<std::string>();
        EXPECT_FALSE(tx.is_closed());
        EXPECT_TRUE(tx.send("early"));
        EXPECT_EQ(*must(rt.block_on(rx.recv())), "early");
    }
    {
        auto [tx, rx] = oneshot::channel<std::string>();
        auto waiter = spawn(rt.executor(), [rx = std::move(rx)]() mutable { return rx.recv(); });
        EXPECT_FALSE(waiter.join_blocking_for(10ms).has_value());
        EXPECT_TRUE(tx.send("late"));
        EXPECT_EQ(*must(waiter.join_blocking()), "late");
        EXPECT_FALSE(tx.send("again"));
    }
    {
        auto [tx, rx] = oneshot::channel<int>();
        auto waiter = spawn(rt.executor(), [rx = std::move(rx)]() mutable { return rx.recv(); });
        tx = {}; // dropped without sending
        EXPECT_FALSE(must(waiter.join_blocking()).has_value());
    }
    {
        auto [tx, rx] = oneshot::channel<int>();
        rx = {};
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(1));
    }
    {
        // A waiter that gives up leaves the receiver alive until it is dropped.
        auto [tx, rx] = oneshot::channel<int>();
        auto gave_up = rt.block_on(with_timeout(rx.recv(), 5ms));
        EXPECT_FALSE(must(std::move(gave_up)).has_value());
        EXPECT_FALSE(tx.is_closed());
        rx.close();
        EXPECT_TRUE(tx.is_closed());
    }
}

// ---- watch ----

TEST(Watch, SubscribersSeeChangesAndTheSenderGoing) {
    Runtime rt(2);
    watch::Sender<bool> tx(false);
    tx.send(true); // stored even though nobody listens
    EXPECT_TRUE(tx.borrow());
    auto a = tx.subscribe();
    EXPECT_FALSE(a.has_changed()); // the current value counts as seen
    auto b = a;
    EXPECT_EQ(tx.receiver_count(), 2u);

    auto wait_a = spawn(rt.executor(), [a]() mutable -> awaitable<std::pair<bool, bool>> {
        bool changed = co_await a.changed();
        co_return std::pair{changed, a.borrow()};
    });
    auto wait_b =
        spawn(rt.executor(), [b]() mutable -> awaitable<bool> { co_return co_await b.changed(); });
    EXPECT_FALSE(wait_a.join_blocking_for(10ms).has_value());
    tx.send(false);
    EXPECT_EQ(must(wait_a.join_blocking()), (std::pair{true, false}));
    EXPECT_TRUE(must(wait_b.join_blocking()));

    // A change made before the wait is not missed; after the sender goes, waits end with false.
    tx.send(true);
    EXPECT_TRUE(a.has_changed());
    EXPECT_TRUE(must(rt.block_on(a.changed())));
    auto ends =
        spawn(rt.executor(), [a]() mutable -> awaitable<bool> { co_return co_await a.changed(); });
    { auto gone = std::move(tx); }
    EXPECT_FALSE(must(ends.join_blocking()));
    EXPECT_FALSE(a.sender_alive());
}

// A loop that waits for a stop with a time limit, as the host's periodic tasks do: the stop comes
// at every point of the wait, including as its time runs out, and must always end the loop.
TEST(Watch, AChangeAsTheTimeRunsOutIsNeverLost) {
    Runtime rt(4);
    int stuck = 0;
    for (int i = 0; i < 1000; ++i) {
        watch::Sender<bool> tx(false);
        auto loop = spawn(rt.executor(), [rx = tx.subscribe()]() mutable -> awaitable<void> {
            while (!co_await rx.changed_within(std::chrono::microseconds(200))) {
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(i % 500));
        tx.send(true);
        if (!loop.join_blocking_for(2s)) ++stuck;
    }
    EXPECT_EQ(stuck, 0) << "loops that never saw the stop, of 1000";
}

// ---- tasks ----

TEST(Task, JoinWithTimeLimitAndFromPlainThreads) {
    Runtime rt(2);
    auto [go_tx, go_rx] = oneshot::channel<int>();
    auto task = spawn(rt.executor(), [rx = std::move(go_rx)]() mutable -> awaitable<int> {
        auto v = co_await rx.recv();
        co_return v.value_or(-1) * 2;
    });
    auto early = rt.block_on(task.join_for(10ms));
    EXPECT_FALSE(must(std::move(early)).has_value()); // still running, not stopped
    EXPECT_FALSE(task.is_finished());
    go_tx.send(21);
    auto late = must(rt.block_on(task.join_for(5s)));
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->value(), 42);
    EXPECT_EQ(task.join_blocking().value(), 42);
}

TEST(Task, AbortUnwindsAndReleasesWhatTheTaskHolds) {
    Runtime rt(2);
    std::atomic<int> held{0};
    auto [tx, rx] = mpsc::channel<int>(1);
    auto task = spawn(rt.executor(), [&held, rx = std::move(rx)]() mutable -> awaitable<void> {
        Held guard(held);
        while (co_await rx.recv()) {
        }
    });
    while (held.load() == 0)
        std::this_thread::sleep_for(1ms);
    task.abort();
    auto r = task.join_blocking();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), JoinError::Cancelled);
    EXPECT_EQ(held.load(), 0);
    // The receiver went with the task: the queue is closed for its sender.
    EXPECT_TRUE(tx.is_closed());

    // A task that already ended keeps its result.
    auto done = spawn(rt.executor(), []() -> awaitable<int> { co_return 5; });
    EXPECT_EQ(done.join_blocking().value(), 5);
    done.abort();
    EXPECT_EQ(done.join_blocking().value(), 5);

    // A busy task stops at its next wait.
    auto busy = spawn(rt.executor(), [&held]() -> awaitable<void> {
        Held guard(held);
        for (;;)
            co_await yield();
    });
    while (held.load() == 0)
        std::this_thread::sleep_for(1ms);
    busy.abort();
    EXPECT_EQ(busy.join_blocking().error(), JoinError::Cancelled);
    EXPECT_EQ(held.load(), 0);
}

TEST(Task, AnExceptionEndsTheTaskAsFailed) {
    Runtime rt(1);
    auto bad = spawn(rt.executor(), []() -> awaitable<void> {
        co_await yield();
        throw std::runtime_error("boom");
    });
    EXPECT_EQ(bad.join_blocking().error(), JoinError::Panicked);
}

TEST(Task, ManyTasksAbortedWhileOthersFinish) {
    Runtime rt(4);
    std::atomic<int> held{0};
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 200; ++i) {
        tasks.push_back(spawn(rt.executor(), [&held, i]() -> awaitable<void> {
            Held guard(held);
            co_await sleep_for(std::chrono::milliseconds(i % 2 ? 10000 : i % 7));
        }));
    }
    for (int i = 0; i < 200; i += 2)
        tasks[i + 1].abort();
    int cancelled = 0;
    for (auto& t : tasks) {
        auto r = t.join_blocking();
        if (!r) cancelled += r.error() == JoinError::Cancelled;
    }
    EXPECT_EQ(cancelled, 100);
    EXPECT_EQ(held.load(), 0);
}

// A server's tasks waited for as a whole: the wait ends when the last one has, tasks started
// meanwhile included, and never later than its deadline; ended tasks are not kept.
TEST(TaskSet, WaitsForEveryTaskWithinItsDeadline) {
    Runtime rt(2);
    TaskSet set;
    std::vector<oneshot::Sender<int>> release;
    auto start = [&] {
        auto [tx, rx] = oneshot::channel<int>();
        release.push_back(std::move(tx));
        set.spawn(rt.executor(),
                  [rx = std::move(rx)]() mutable -> awaitable<void> { (void)co_await rx.recv(); });
    };
    for (int i = 0; i < 3; ++i)
        start();
    EXPECT_EQ(set.running(), 3u);
    EXPECT_FALSE(must(rt.block_on(set.join_until(std::chrono::steady_clock::now() + 20ms))));
    EXPECT_EQ(set.running(), 3u); // left running, not stopped

    release[0].send(0);
    auto waiting = spawn(rt.executor(), set.join_until(std::chrono::steady_clock::now() + 30s));
    release[1].send(0);
    start(); // a fourth, started while the set is waited for
    release[2].send(0);
    EXPECT_FALSE(waiting.join_blocking_for(50ms)); // the newcomer still runs
    release[3].send(0);
    EXPECT_TRUE(must(waiting.join_blocking()));
    EXPECT_EQ(set.running(), 0u);
    EXPECT_TRUE(must(rt.block_on(set.join_until(std::chrono::steady_clock::now()))));
}

// ---- blocking pool ----

TEST(Blocking, RunsOffTheRuntimeAndResumesWithTheResult) {
    Runtime rt(2);
    BlockingPool pool(2, "quillmar-test");
    auto r = rt.block_on([](BlockingPool& pool) -> awaitable<std::pair<bool, std::string>> {
        auto me = std::this_thread::get_id();
        auto there = co_await spawn_blocking(pool, [] {
            std::this_thread::sleep_for(5ms);
            return std::this_thread::get_id();
        });
        auto text = co_await spawn_blocking(pool, [] { return std::string("done"); });
        co_return std::pair{there != me, text};
    }(pool));
    EXPECT_EQ(must(std::move(r)), (std::pair{true, std::string("done")}));

    auto thrown = rt.block_on([](BlockingPool& pool) -> awaitable<bool> {
        try {
            co_await spawn_blocking(pool, []() -> int { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }(pool));
    EXPECT_TRUE(must(std::move(thrown)));

    // Giving up on a slow job does not stop it; its result is dropped.
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto gave_up = rt.block_on(with_timeout(spawn_blocking(pool, [gate] { gate.wait(); }), 5ms));
    EXPECT_FALSE(must(std::move(gave_up)));
    release.set_value();
    EXPECT_LE(pool.threads(), 2u);
}

// Waits, within a limit, until the context has the waiter of one blocking job parked.
bool one_job_parked(asio::execution_context& ctx) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (detail::JobBoard::of(ctx)->parked() != 1) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(Blocking, ARuntimeEndsAfterItsJobsAndOneThatOutlivesItCompletesIntoNothing) {
    BlockingPool pool(2, "quillmar-test");
    std::atomic<int> held{0};

    // A job that ends while the runtime's end waits: its task still takes the result.
    {
        std::promise<void> release;
        auto gate = release.get_future().share();
        std::atomic<bool> taken{false};
        auto rt = std::make_unique<Runtime>(2);
        spawn(rt->executor(), [&pool, gate, &taken, &held]() -> awaitable<void> {
            Held guard(held);
            auto job = [gate] {
                gate.wait();
                return true;
            };
            taken = co_await spawn_blocking(pool, std::move(job));
        });
        ASSERT_TRUE(one_job_parked(rt->context()));
        std::thread ending([&] { rt->shutdown(30s); });
        release.set_value();
        ending.join();
        EXPECT_TRUE(taken);
        EXPECT_EQ(held.load(), 0);
    }

    // A job that outlives the limit: the runtime ends without it, the task waiting for it goes
    // with the runtime, and the job, when it ends, has nowhere to report.
    std::promise<void> release;
    auto gate = release.get_future().share();
    auto rt = std::make_unique<Runtime>(2);
    spawn(rt->executor(), [&pool, gate, &held]() -> awaitable<void> {
        Held guard(held);
        auto job = [gate] { gate.wait(); };
        co_await spawn_blocking(pool, std::move(job));
        ADD_FAILURE() << "resumed after its runtime ended";
    });
    ASSERT_TRUE(one_job_parked(rt->context()));
    rt->shutdown(1ms);
    rt.reset();
    EXPECT_EQ(held.load(), 0);
    release.set_value(); // the pool's end, below, waits for the job

    // A context that ends just as its job completes (the last work it counted is the job's): the
    // context's end waits until the completion has let go of it.
    for (int i = 0; i < 200; ++i) {
        asio::io_context ctx;
        bool got = false;
        asio::co_spawn(
            ctx,
            [&]() -> awaitable<void> { got = co_await spawn_blocking(pool, [] { return true; }); },
            asio::detached);
        ctx.run();
        ASSERT_TRUE(got);
    }
}

TEST(Blocking, SharedPoolRunsManyJobsAtOnce) {
    Runtime rt(2);
    std::vector<JoinHandle<int>> tasks;
    for (int i = 0; i < 32; ++i)
        tasks.push_back(spawn(rt.executor(), spawn_blocking([i] { return i * i; })));
    int sum = 0;
    for (auto& t : tasks)
        sum += t.join_blocking().value();
    int want = 0;
    for (int i = 0; i < 32; ++i)
        want += i * i;
    EXPECT_EQ(sum, want);
}
