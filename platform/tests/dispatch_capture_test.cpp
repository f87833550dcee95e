/*
 * Tests a serial dispatch queue and the screen-capture model running on the shared virtual
 * desktop. The queue test checks FIFO order, the worker thread's name, a nested sync call, and
 * that dropping the last reference still runs queued blocks. The capture test sets displays and
 * permission on the desktop singleton and reads shareable content through an asynchronous
 * callback. It then checks how filters and stream configurations are validated.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/coregraphics.h"
#include "platform/dispatch.h"
#include "platform/screencapture.h"
#include "platform/virtual_desktop.h"

using namespace quillmar_platform;

TEST(Dispatch, ASerialQueueRunsBlocksInOrderOnItsNamedThread) {
    auto q = dispatch::Queue::create_serial("co.tovenk.quillmar.capture",
                                            dispatch::Qos::UserInteractive);
    EXPECT_EQ(q->label(), "co.tovenk.quillmar.capture");
    EXPECT_EQ(q->qos(), dispatch::Qos::UserInteractive);
    std::vector<int> order;
    std::string name;
    // The sync call below queues behind these blocks, so when it returns they have run in
    // submission order, 0 through 99.
    for (int i = 0; i < 100; ++i)
        q->async([&order, i] { order.push_back(i); });
    q->sync([&] {
        char buf[16] = {};
        // Linux thread names hold at most 15 characters plus the terminator, so the expected name
        // below is the label cut to its first 15 characters.
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        EXPECT_TRUE(q->is_current());
        q->sync([&] { order.push_back(100); }); // from its own block: runs at once
    });
    EXPECT_FALSE(q->is_current());
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; ++i)
        EXPECT_EQ(order[std::size_t(i)], i);
    EXPECT_EQ(name, "co.tovenk.quill");
    // Released with blocks queued: they still run.
    int late = 0;
    for (int i = 0; i < 10; ++i)
        q->async([&late] { ++late; });
    // late lives on this stack and is checked right after, so the queue must have run all ten
    // blocks before reset returns.
    q.reset();
    EXPECT_EQ(late, 10);
}

TEST(ScreenCapture, TheModelChecksPermissionAndParameters) {
    auto& desktop = coregraphics::virtual_desktop();
    desktop.reset();
    screencapture::VirtualScreen model;
    struct Got {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<screencapture::ShareableContent> content;
        std::optional<screencapture::Error> error;
    };
    auto read = [&] {
        // The callback shares ownership of the state, so it stays valid on whatever thread the
        // callback runs; the done flag lets the wait return even if the callback finished before
        // the wait began.
        auto g = std::make_shared<Got>();
        model.get_shareable_content([g](auto c, auto e) {
            std::lock_guard lock(g->mu);
            g->content = std::move(c);
            g->error = std::move(e);
            g->done = true;
            g->cv.notify_all();
        });
        std::unique_lock lock(g->mu);
        g->cv.wait(lock, [&] { return g->done; });
        return g;
    };
    desktop.set_displays({{2, {{0, 0}, {1512, 982}}, 2.0, true}, {5, {{1512, 0}, {800, 600}}}});
    auto ok = read();
    ASSERT_TRUE(ok->content);
    ASSERT_EQ(ok->content->displays.size(), 2u);
    EXPECT_EQ(ok->content->displays[0]->display_id, 2u);
    EXPECT_EQ(ok->content->displays[0]->width, 1512u);
    EXPECT_EQ(ok->content->displays[1]->frame.origin.x, 1512);
    desktop.set_screen_capture_access(false);
    auto denied = read();
    EXPECT_FALSE(denied->content);
    ASSERT_TRUE(denied->error);
    EXPECT_EQ(denied->error->code, screencapture::ERROR_USER_DECLINED);
    desktop.set_screen_capture_access(true);

    auto filter = model.make_display_filter(ok->content->displays[1], {});
    ASSERT_TRUE(filter);
    EXPECT_FALSE(model.make_display_filter(nullptr, {}));
    screencapture::StreamConfiguration bad;
    EXPECT_FALSE(model.create_stream(*filter, bad)); // no size
    bad.width = 64;
    bad.height = 64;
    bad.pixel_format = corevideo::fourcc('y', 'u', 'v', 's');
    EXPECT_FALSE(model.create_stream(*filter, bad));
    screencapture::StreamConfiguration good;
    good.width = 64;
    good.height = 48;
    auto stream = model.create_stream(*filter, good);
    ASSERT_TRUE(stream);
    std::mutex mu;
    std::condition_variable cv;
    // The outer optional marks that the callback ran; the inner one is its error, empty on
    // success, so a single optional could not tell these apart.
    std::optional<std::optional<screencapture::Error>> stopped;
    (*stream)->stop_capture([&](std::optional<screencapture::Error> e) {
        std::lock_guard lock(mu);
        stopped = std::move(e);
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped.has_value(); });
    ASSERT_TRUE(*stopped); // stopping a stream that never started is an error
    EXPECT_EQ((*stopped)->code, screencapture::ERROR_ATTEMPT_TO_STOP_STREAM_STATE);
    desktop.reset();
}
