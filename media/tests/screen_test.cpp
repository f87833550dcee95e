/*
 * Tests the macOS screen source and display listing against a virtual desktop, which is reset
 * before and after each test. Scripted CoreGraphics and ScreenCapture fakes inject one-shot
 * failures and record the capture calls made, so a test can check both error text and call order.
 * Frames collects what a source delivers under a mutex, keeping only the newest frames plus a
 * running count and the name of the delivering thread. The tests cover listing, start and update
 * errors, output sizing, pacing, cursor drawing, the guarantee that no frame arrives after stop,
 * and a full run through the encoding pipeline.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "media/pipeline.h"
#include "media/platform/macos/displays.h"
#include "media/platform/macos/screen.h"
#include "platform/testing/coregraphics.h"
#include "platform/testing/screencapture.h"
#include "platform/virtual_desktop.h"

using namespace quillmar_media;
using error::MediaError;
using platform::macos::displays::list_displays;
using platform::macos::screen::ScreenSource;
namespace cg = quillmar_platform::coregraphics;
namespace cv = quillmar_platform::corevideo;
using quillmar_platform::testing::ScopedScreenCapture;
using quillmar_platform::testing::ScriptedCoreGraphics;
using Op = quillmar_platform::testing::ScriptedScreenCapture::Op;

namespace {

// Resetting in both SetUp and TearDown means every test starts from the default desktop: one 1920
// × 1080 display with id 1. The first assertion of the listing test relies on that.
class DesktopTest : public ::testing::Test {
protected:
    cg::VirtualDesktop& desktop = cg::virtual_desktop();
    void SetUp() override { desktop.reset(); }
    void TearDown() override { desktop.reset(); }
};

// The Retina case: a built-in 1512 × 982 point panel at 3024 × 1964 pixels and an external
// 1920 × 1080 display, which is the main one.
void lay_out_retina(cg::VirtualDesktop& desktop) {
    // The last field marks the built-in panel, which the listing names "Built-in Display". Its
    // pixel size is its point size times the scale: 1512 × 2 = 3024 and 982 × 2 = 1964.
    desktop.set_displays(
        {{7, {{0, 0}, {1920, 1080}}, 1.0, false}, {3, {{-1512, 0}, {1512, 982}}, 2.0, true}});
}

struct Frames {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<frame::VideoFrame> got;
    // Only the newest frames are kept: the stream skips frames while the client holds as many
    // as its queue depth.
    std::size_t keep = 2;
    std::size_t count = 0;
    std::string thread;
    // The thread name is read before the lock is taken, so it names the thread that calls the
    // sink.
    source::FrameSink sink() {
        return [this](frame::VideoFrame f) {
            // Sixteen bytes hold at most 15 name bytes plus the terminator, matching the 15-byte
            // name the rate test expects.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lock(mu);
            thread = name;
            ++count;
            got.push_back(std::move(f));
            // count keeps rising while got is trimmed. With keep = 2, after the third frame got
            // holds frames 2 and 3 but count is 3, so wait() counts every delivery rather than the
            // retained ones.
            if (got.size() > keep) got.erase(got.begin());
            cv.notify_all();
        };
    }
    // Returns false after ten seconds, so a stalled source fails the test instead of hanging it.
    bool wait(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    }
};

// Fields in order are the display (none means the main one), the rate, and the largest output
// width and height.
config::SourceConfig cfg(std::optional<std::uint32_t> display, std::uint32_t fps = 30,
                         std::uint32_t mw = 1920, std::uint32_t mh = 1080) {
    return {display, fps, mw, mh};
}

} // namespace

TEST_F(DesktopTest, ListDisplaysOnLaidOutDesktops) {
    using display::DisplayInfo;
    auto one = list_displays();
    ASSERT_TRUE(one);
    // The default desktop lists as a single main display named after its id.
    EXPECT_EQ(*one, (std::vector<DisplayInfo>{{"Display 1", 1.0, 1, 1920, 1080, true}}));

    lay_out_retina(desktop);
    auto two = list_displays();
    ASSERT_TRUE(two);
    // The built-in panel is reported in pixels, not points, and the non-built-in display is named
    // "Display <id>".
    EXPECT_EQ(*two, (std::vector<DisplayInfo>{{"Display 7", 1.0, 7, 1920, 1080, true},
                                              {"Built-in Display", 2.0, 3, 3024, 1964, false}}));

    // The built-in panel as the main display is listed first, whatever the system's order.
    desktop.set_displays({{3, {{0, 0}, {1512, 982}}, 2.0, true},
                          {9, {{1512, 0}, {2560, 1440}}, 1.0, false},
                          {5, {{0, 982}, {1800, 1012.5}}, 1.7777, false}});
    auto three = list_displays();
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 3u);
    EXPECT_EQ((*three)[0].name, "Built-in Display");
    EXPECT_TRUE((*three)[0].is_main);
    EXPECT_EQ((*three)[1].id, 9u);
    // The scale is rounded to two places, not copied from the layout's 1.7777.
    EXPECT_EQ((*three)[2].scale, 1.78); // 3200 / 1800 = 1.7777...
    // 3200 is the nearest whole number to 1800 × 1.7777 = 3199.86.
    EXPECT_EQ((*three)[2].width, 3200u);
}

TEST_F(DesktopTest, ListDisplaysWhenTheSystemFailsOrHasNoMode) {
    ScriptedCoreGraphics cg;
    // A mode whose pixel sizes are zero gives no pixel width, so the listing uses the display's
    // own width.
    cg.set_display_mode(1, cg::DisplayMode{1920, 1080, 0, 0});
    auto fallback = list_displays();
    ASSERT_TRUE(fallback);
    EXPECT_EQ((*fallback)[0].width, 1920u); // the display's own width
    // With no mode at all, the listing still reports the display's own height.
    cg.set_display_mode(1, std::nullopt);
    EXPECT_EQ((*list_displays())[0].height, 1080u);
    // Once the display list itself fails, the OSStatus is carried into the error text.
    cg.fail_display_list(1001);
    auto failed = list_displays();
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_string(failed.error()), "CGGetActiveDisplayList failed (OSStatus 1001)");
}

TEST_F(DesktopTest, StartOnAMissingDisplayOrWithoutPermission) {
    ScopedScreenCapture sck;
    ScreenSource src;
    Frames f;
    auto missing = src.start(cfg(9u), f.sink());
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()), "display 9 not found");
    // A failed start leaves no output size behind.
    EXPECT_EQ(src.output_size(), std::nullopt);

    desktop.set_screen_capture_access(false);
    sck.fake->clear_calls();
    auto denied = src.start(cfg(std::nullopt), f.sink());
    ASSERT_FALSE(denied);
    EXPECT_EQ(to_string(denied.error()), "screen recording permission not granted");
    EXPECT_TRUE(sck.fake->calls().empty()); // checked before any capture call

    // A failing content read while the permission is there is a capture error.
    desktop.set_screen_capture_access(true);
    // The scripted failures are one-shot: the next start gets past the content read and fails at
    // Start instead, and the start after that succeeds.
    sck.fake->fail_content({-3802, "the content went away"});
    auto failed = src.start(cfg(std::nullopt), f.sink());
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_string(failed.error()), "capture failed: the content went away");
    sck.fake->fail(Op::Start, {-3802, "could not start"});
    auto start = src.start(cfg(std::nullopt), f.sink());
    ASSERT_FALSE(start);
    EXPECT_EQ(to_string(start.error()), "capture failed: could not start");
    // After a failed start the source is idle and may start again.
    ASSERT_TRUE(src.start(cfg(std::nullopt), f.sink()));
    auto again = src.start(cfg(std::nullopt), f.sink());
    ASSERT_FALSE(again);
    // A second start while capturing is refused without disturbing the running capture, which the
    // following stop then ends.
    EXPECT_EQ(to_string(again.error()), "source state: already running");
    ASSERT_TRUE(src.stop());
}

TEST_F(DesktopTest, FramesArriveAtTheConfiguredSizeAndRateOnTheCaptureQueue) {
    quillmar_base::log::CaptureSink logs;
    ScreenSource src;
    Frames f;
    // A 3840 × 2160 display capped at 1920 × 1080 comes out at exactly the cap, as the output size
    // shows.
    desktop.set_displays({{1, {{0, 0}, {3840, 2160}}, 1.0, false}});
    ASSERT_TRUE(src.start(cfg(std::nullopt, 20, 1920, 1080), f.sink()));
    EXPECT_EQ(src.output_size(), (std::pair{1920u, 1080u}));
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.wait(11));
    auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(src.stop());
    // Eleven frames at 20 fps span at least half a second.
    EXPECT_GE(took, std::chrono::milliseconds(450));
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.thread, "co.tovenk.quill"); // the queue's label, cut to 15 bytes
    for (const auto& fr : f.got) {
        EXPECT_EQ(fr.buffer->width(), 1920u);
        EXPECT_EQ(fr.buffer->height(), 1080u);
        EXPECT_EQ(fr.buffer->pixel_format(), cv::PIXEL_FORMAT_NV12_VIDEO_RANGE);
    }
    // got holds only the last two frames, and their timestamps must increase.
    EXPECT_GT(f.got[1].pts, f.got[0].pts);
    // Exactly one start record, carrying the output width and rate, and a stop record.
    auto started = logs.find("screen capture started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(*started[0].field("width"), "1920");
    EXPECT_EQ(*started[0].field("fps"), "20");
    EXPECT_TRUE(logs.contains("screen capture stopped"));
}

TEST_F(DesktopTest, TheCursorIsDrawnWherePostedEventsLeftIt) {
    ScreenSource src;
    Frames f;
    // 1920 × 1080 points captured at 960 × 540: one pixel per two points.
    ASSERT_TRUE(src.start(cfg(std::nullopt, 60, 960, 540), f.sink()));
    // The point (400, 300) becomes pixel (200, 150) in the half-size output.
    auto move =
        cg::create_mouse_event(cg::EventType::MouseMoved, {400, 300}, cg::MouseButton::Left);
    ASSERT_TRUE(move);
    cg::post(cg::EventTap::Hid, *move);
    std::size_t seen;
    {
        std::lock_guard lock(f.mu);
        seen = f.count;
    }
    // The count is sampled first, and three further frames are awaited, so the newest retained
    // frame was rendered after the event.
    ASSERT_TRUE(f.wait(seen + 3)); // frames rendered after the move
    ASSERT_TRUE(src.stop());
    std::lock_guard lock(f.mu);
    auto& buf = *f.got.back().buffer;
    // Plane memory may only be read while locked; the unlock at the end pairs with this lock.
    ASSERT_EQ(buf.lock_base_address(cv::LOCK_READ_ONLY), cv::SUCCESS);
    const std::uint8_t* luma = buf.base_address_of_plane(0);
    // Rows are addressed by bytes_per_row rather than the width, because rows may be padded.
    auto y = [&](int x, int row) {
        return luma[std::size_t(row) * buf.bytes_per_row_of_plane(0) + x];
    };
    // In video-range NV12, luma 16 is black and 235 is white, so the cursor's dark edge sits at
    // the hot spot and its white fill lies just inside.
    EXPECT_EQ(y(200, 150), 16);        // the edge at the hot spot
    EXPECT_EQ(y(202, 152), 235);       // inside the cursor
    // A point far from the cursor matches a corner pixel and is not cursor white.
    EXPECT_EQ(y(600, 400), y(10, 10)); // elsewhere the background
    EXPECT_NE(y(600, 400), 235);
    buf.unlock_base_address(cv::LOCK_READ_ONLY);
}

TEST_F(DesktopTest, UpdateAndStop) {
    quillmar_base::log::CaptureSink logs;
    ScopedScreenCapture sck;
    lay_out_retina(desktop);
    ScreenSource src;
    Frames f;
    // Update before start is rejected as a state error.
    auto before = src.update(cfg(std::nullopt));
    ASSERT_FALSE(before);
    EXPECT_EQ(to_string(before.error()), "source state: not running");
    ASSERT_TRUE(src.start(cfg(std::nullopt, 30), f.sink()));
    // Start reads the content, builds a filter for the main display 7, creates the stream at the
    // capped size, and starts it.
    EXPECT_EQ(sck.fake->calls(),
              (std::vector<std::string>{"content", "filter 7", "stream 1920x1080", "start"}));
    // The same display, size and rate: no capture call, but the update is logged.
    sck.fake->clear_calls();
    ASSERT_TRUE(src.update(cfg(std::nullopt, 30)));
    // The content is still read on every update, even when nothing changes.
    EXPECT_EQ(sck.fake->calls(), std::vector<std::string>{"content"});
    EXPECT_EQ(logs.find("screen capture updated").size(), 1u);
    // Another rate: a new configuration only.
    sck.fake->clear_calls();
    ASSERT_TRUE(src.update(cfg(std::nullopt, 60, 1280, 720)));
    // A new rate or size sends only a new configuration; the filter is kept.
    EXPECT_EQ(sck.fake->calls(), (std::vector<std::string>{"content", "config 1280x720@60"}));
    EXPECT_EQ(src.output_size(), (std::pair{1280u, 720u}));
    // Another display: the filter, then the configuration.
    sck.fake->clear_calls();
    // Display 3 is 3024 × 1964 pixels. Fitting it into 1920 × 1920 fills the width, and 1920 ×
    // 1964 / 3024 ≈ 1246.98 is reported as 1246.
    ASSERT_TRUE(src.update(cfg(3u, 60, 1920, 1920)));
    EXPECT_EQ(sck.fake->calls(), (std::vector<std::string>{"content", "filter 3", "filter-update 3",
                                                           "config 1920x1246@60"}));
    EXPECT_EQ(src.output_size(), (std::pair{1920u, 1246u}));
    // A failed configuration keeps the source capturing with what it had.
    sck.fake->fail(Op::UpdateConfiguration, {-3810, "no new configuration"});
    auto failed = src.update(cfg(3u, 30, 1920, 1920));
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_string(failed.error()), "capture failed: no new configuration");
    EXPECT_EQ(src.output_size(), (std::pair{1920u, 1246u}));
    auto gone = src.update(cfg(11u));
    ASSERT_FALSE(gone);
    // An unknown display fails with display_not_found, carrying the requested id.
    EXPECT_EQ(gone.error(), MediaError::display_not_found(11));
    // Stop twice; a failed stop still leaves the source idle.
    sck.fake->fail(Op::Stop, {-3808, "stop refused"});
    auto stopped = src.stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(to_string(stopped.error()), "capture failed: stop refused");
    // Even though stop failed, the source drops its output size and becomes idle, so the second
    // stop succeeds.
    EXPECT_EQ(src.output_size(), std::nullopt);
    EXPECT_TRUE(src.stop());
}

// The handler's queue against stop: once stop returns no frame reaches the sink, with frames
// being delivered as fast as the display refreshes.
TEST_F(DesktopTest, NoFrameAfterStop) {
    // The race is repeated over five rounds, each with a fresh source, to give a late frame more
    // chances to show up.
    for (int round = 0; round < 5; ++round) {
        ScreenSource src;
        std::atomic<bool> stopped{false};
        std::atomic<int> late{0}, frames{0};
        // 120 fps at a small size keeps frames arriving quickly while stop runs.
        ASSERT_TRUE(src.start(cfg(std::nullopt, 120, 320, 320), [&](frame::VideoFrame) {
            if (stopped.load()) late.fetch_add(1);
            frames.fetch_add(1);
        }));
        // Waiting for two frames ensures the stream is really delivering before stop races it.
        while (frames.load() < 2) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(src.stop());
        // The flag is set only after stop has returned, so any sink call that sees it counts as a
        // frame after stop.
        stopped = true;
        auto at = frames.load();
        // Stopping an idle source succeeds, and the frame count must not move across it.
        ASSERT_TRUE(src.stop());
        EXPECT_EQ(late.load(), 0);
        EXPECT_EQ(frames.load(), at);
    }
}

// The whole path: the screen source feeding the pipeline and the real encoder.
TEST_F(DesktopTest, ThePipelineEncodesTheScreen) {
    // The owned ScreenSource is handed to the pipeline together with the H.264 encoder factory.
    auto made = pipeline::MediaPipeline::start_with_encoder(std::make_unique<ScreenSource>(),
                                                            {std::nullopt, 640, 640, 30, 1000},
                                                            pipeline::h264_factory);
    ASSERT_TRUE(made) << to_string(made.error());
    auto [pipe, rx] = std::move(made).value();
    std::optional<frame::EncodedFrame> first;
    // Polls the receiver, yielding between tries, until the first encoded frame arrives.
    while (!first) {
        auto f = rx.try_recv();
        if (f)
            first = std::move(f).value();
        else
            std::this_thread::yield();
    }
    ASSERT_TRUE(pipe->stop());
    // The first encoded frame must be a keyframe. At 640 × 360 it is the default 1920 × 1080
    // desktop fitted to a width of 640.
    EXPECT_TRUE(first->keyframe);
    EXPECT_EQ(first->width, 640u);
    EXPECT_EQ(first->height, 360u);
}
