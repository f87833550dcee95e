/*
 * Tests Notify, which keeps at most one pending wake-up: a notify with no waiter stores it, a
 * second merges into it, and notified consumes it, so try_take then finds nothing.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "base/sync/notify.h"
#include "base/sync/runtime.h"

namespace qsync = quillmar_base::sync;
namespace asio = boost::asio;

TEST(Notify, KeepsOneWakeUpForTheNextWait) {
    qsync::Runtime rt(1);
    quillmar_base::sync::notify::Notify n;
    EXPECT_FALSE(n.try_take());
    n.notify();
    n.notify(); // merges with the first
    auto r = rt.block_on([](quillmar_base::sync::notify::Notify n) -> asio::awaitable<bool> {
        co_await n.notified();
        co_return n.try_take();
    }(n));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST(Notify, WakesAWaiterAndHonoursTimeouts) {
    qsync::Runtime rt(2);
    quillmar_base::sync::notify::Notify n;
    auto timed_out = rt.block_on(qsync::with_timeout(n.notified(), std::chrono::milliseconds(5)));
    ASSERT_TRUE(timed_out);
    EXPECT_FALSE(*timed_out);
    // The waiter may start after notify is called; the stored wake-up still ends its wait.
    auto waiter = qsync::spawn(rt.executor(), n.notified());
    n.notify();
    EXPECT_TRUE(waiter.join_blocking());
}
