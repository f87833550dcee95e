/*
 * Tests the synthetic source's pacing, updates and failure handling on a fake clock. The clock's
 * time moves only when the producer sleeps or the test advances it, which makes every timestamp
 * exact. Collector decodes each frame's index from a barcode drawn in the top luma rows, so
 * dropped frames show up as gaps in the index. Scripted CoreVideo fakes make pool creation, buffer
 * creation or locking fail, and the tests check the logs and the frames that still arrive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "media/synthetic.h"
#include "platform/testing/corevideo.h"

using namespace quillmar_media;
using synthetic::SyntheticSource;
namespace cv = quillmar_platform::corevideo;
using std::chrono::nanoseconds;

namespace {

// Time that moves only when the producer sleeps or a frame's work is simulated.
class FakeClock final : public synthetic::Clock {
public:
    nanoseconds now() override { return nanoseconds(t_.load()); }
    // The loop only ever moves time forward. If another thread has already advanced past the
    // deadline, it exits leaving the time unchanged. A failed compare_exchange_weak reloads cur
    // and retries.
    void sleep_until(nanoseconds deadline) override {
        std::int64_t cur = t_.load();
        while (deadline.count() > cur && !t_.compare_exchange_weak(cur, deadline.count())) {
        }
        sleeps_.fetch_add(1);
    }
    void advance(nanoseconds d) { t_.fetch_add(d.count()); }
    int sleeps() const { return sleeps_.load(); }

private:
    // The clock starts at 10^12 ns, yet the tests see first timestamps of 0, so timestamps are
    // measured from the source's start.
    std::atomic<std::int64_t> t_{1'000'000'000'000};
    std::atomic<int> sleeps_{0};
};

struct Seen {
    std::uint64_t index;
    nanoseconds pts;
    std::size_t width, height;
};

// Collects frames; the sink may simulate work or hold the producer at a chosen frame.
struct Collector {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Seen> frames;
    std::size_t want = 0;
    std::function<void(std::size_t)> on_frame;

    source::FrameSink sink() {
        return [this](frame::VideoFrame f) {
            std::size_t n;
            {
                std::lock_guard lock(mu);
                n = frames.size();
                // Frames beyond want are dropped without decoding, and on_frame is not called for
                // them.
                if (n >= want) return;
                // The barcode in the top rows says which frame this is.
                f.buffer->lock_base_address(cv::LOCK_READ_ONLY);
                const std::uint8_t* luma = f.buffer->base_address_of_plane(0);
                std::uint64_t idx = 0;
                // Bit i is read at the middle of an 8-pixel cell on row 4, with luma above 125
                // meaning set. Reading stops at 32 bits or at the first cell past the width, so a
                // frame 64 pixels wide yields 8 bits.
                for (int i = 0; i < 32 && 8 * (i + 1) <= int(f.buffer->width()); ++i)
                    if (luma[4 * f.buffer->bytes_per_row_of_plane(0) + 8 * i + 4] > 125)
                        idx |= std::uint64_t(1) << i;
                f.buffer->unlock_base_address(cv::LOCK_READ_ONLY);
                frames.push_back({idx, f.pts, f.buffer->width(), f.buffer->height()});
                cv.notify_all();
            }
            // Called outside the lock and with the frame's position, so a hook that blocks holds
            // only the producer, not wait().
            if (on_frame) on_frame(n);
        };
    }
    bool wait(std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return frames.size() >= n; });
    }
};

config::SourceConfig cfg(std::uint32_t fps, std::uint32_t mw = 1920, std::uint32_t mh = 1080) {
    return {std::nullopt, fps, mw, mh};
}

} // namespace

TEST(SyntheticPacing, NoDriftOverTenThousandFrames) {
    auto clock = std::make_shared<FakeClock>();
    Collector c;
    c.want = 10000;
    // Each frame's work takes 3 ms; the schedule must not slip by it.
    c.on_frame = [&](std::size_t) { clock->advance(std::chrono::milliseconds(3)); };
    // A width of 256 is 32 cells of 8 pixels.
    SyntheticSource src(256, 16, clock); // wide enough for all 32 bits of the barcode
    ASSERT_TRUE(src.start(cfg(60), c.sink()));
    ASSERT_TRUE(c.wait(10000));
    ASSERT_TRUE(src.stop());
    // 10^9 / 60 truncates to 16666666 ns. Every timestamp must equal k times that, so the 3 ms
    // spent per frame never accumulates.
    const nanoseconds period(1000000000 / 60);
    for (std::size_t k = 0; k < 10000; ++k) {
        ASSERT_EQ(c.frames[k].pts, period * std::int64_t(k)) << k;
        ASSERT_EQ(c.frames[k].index, k);
    }
}

TEST(SyntheticPacing, FallingBehindRestartsTheScheduleWithoutABurst) {
    auto clock = std::make_shared<FakeClock>();
    Collector c;
    c.want = 6;
    c.on_frame = [&](std::size_t n) {
        // The stall comes at the third frame, stamped 200 ms. The next frame comes at 200 + 250 =
        // 450 ms rather than a catch-up run at 300 and 400 ms, and the spacing then returns to 100
        // ms.
        if (n == 2) clock->advance(std::chrono::milliseconds(250)); // a long stall
    };
    SyntheticSource src(64, 36, clock);
    ASSERT_TRUE(src.start(cfg(10), c.sink()));
    ASSERT_TRUE(c.wait(6));
    ASSERT_TRUE(src.stop());
    using std::chrono::milliseconds;
    std::vector<nanoseconds> pts;
    for (auto& f : c.frames)
        pts.push_back(f.pts);
    EXPECT_EQ(pts,
              (std::vector<nanoseconds>{milliseconds(0), milliseconds(100), milliseconds(200),
                                        milliseconds(450), milliseconds(550), milliseconds(650)}));
}

TEST(SyntheticPacing, Periods) {
    using synthetic::Producer;
    // A rate of 0 is treated like 1 fps, and every period truncates to whole nanoseconds.
    EXPECT_EQ(Producer::period(0), std::chrono::seconds(1));
    EXPECT_EQ(Producer::period(1), std::chrono::seconds(1));
    EXPECT_EQ(Producer::period(2), std::chrono::milliseconds(500));
    EXPECT_EQ(Producer::period(60), nanoseconds(16666666));
    EXPECT_EQ(Producer::period(30), nanoseconds(33333333));
    EXPECT_EQ(Producer::period(120), nanoseconds(8333333));
}

TEST(SyntheticSource, UpdateTakesEffectFromTheNextFrame) {
    auto clock = std::make_shared<FakeClock>();
    Collector c;
    c.want = 8;
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool held = false, released = false;
    // Holds the producer inside the sink at the fourth frame until the test releases it.
    c.on_frame = [&](std::size_t n) {
        if (n != 3) return;
        std::unique_lock lock(gate_mu);
        held = true;
        gate_cv.notify_all();
        gate_cv.wait(lock, [&] { return released; });
    };
    SyntheticSource src(1280, 720, clock);
    EXPECT_EQ(src.output_size(), std::nullopt);
    auto u = src.update(cfg(30));
    ASSERT_FALSE(u);
    EXPECT_EQ(to_string(u.error()), "source state: not running");
    ASSERT_TRUE(src.start(cfg(60, 640, 640), c.sink()));
    // A nominal 1280 × 720 fitted into 640 × 640 keeps the 16:9 aspect: 640 × 360.
    EXPECT_EQ(src.output_size(), (std::pair{640u, 360u}));
    auto again = src.start(cfg(60), c.sink());
    ASSERT_FALSE(again);
    EXPECT_EQ(to_string(again.error()), "source state: already running");
    {
        std::unique_lock lock(gate_mu);
        gate_cv.wait(lock, [&] { return held; });
    }
    // The producer is blocked in the sink while the update applies, so the change lands at a known
    // frame.
    ASSERT_TRUE(src.update({7u, 30, 320, 320})); // the display is ignored
    EXPECT_EQ(src.output_size(), (std::pair{320u, 180u}));
    {
        std::lock_guard lock(gate_mu);
        released = true;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(c.wait(8));
    ASSERT_TRUE(src.stop());
    EXPECT_EQ(src.output_size(), std::nullopt);
    ASSERT_TRUE(src.stop());
    const auto& f = c.frames;
    EXPECT_EQ(f[3].width, 640u);
    EXPECT_EQ(f[4].width, 320u);
    EXPECT_EQ(f[4].height, 180u);
    // Frame 4 already has the new size, but its time was scheduled with the old 1/60 s period; the
    // 1/30 s spacing begins from frame 5.
    EXPECT_EQ(f[4].pts - f[3].pts, nanoseconds(1000000000 / 60)); // paced before the update
    EXPECT_EQ(f[5].pts - f[4].pts, nanoseconds(1000000000 / 30));
    // The index keeps counting across the update.
    EXPECT_EQ(f[7].index, 7u);
}

TEST(SyntheticSource, TinyNominalSizeAndSlowRates) {
    auto clock = std::make_shared<FakeClock>();
    Collector c;
    c.want = 3;
    SyntheticSource src(0, 0, clock);
    ASSERT_TRUE(src.start(cfg(0), c.sink()));
    ASSERT_TRUE(c.wait(3));
    // 0 × 0 is taken as 2 × 2, which fits to the encoder's smallest size.
    EXPECT_EQ(src.output_size(), (std::pair{16u, 16u}));
    ASSERT_TRUE(src.stop());
    // A rate of 0 gives a one-second period.
    EXPECT_EQ(c.frames[1].pts - c.frames[0].pts, std::chrono::seconds(1));
}

TEST(SyntheticSource, PoolAndBufferFailures) {
    quillmar_base::log::CaptureSink logs;
    {
        quillmar_platform::testing::ScopedCoreVideo video;
        video.fake->fail_pools(-6662);
        auto clock = std::make_shared<FakeClock>();
        Collector c;
        c.want = 1;
        SyntheticSource src(64, 64, clock);
        ASSERT_TRUE(src.start(cfg(30), c.sink()));
        // Waits until the producer has tried to create its pool.
        while (video.fake->pool_attempts() < 1) {
            std::this_thread::yield();
        }
        // The thread ends by itself; the source stays running until stopped.
        EXPECT_TRUE(src.output_size());
        ASSERT_TRUE(src.stop());
        EXPECT_TRUE(c.frames.empty());
        // Exactly one failure record is logged, under the synthetic target, carrying the OSStatus.
        auto failed = logs.find("synthetic pool creation failed", "quillmar_media::synthetic");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(*failed[0].field("error"), "CVPixelBufferPoolCreate failed (OSStatus -6662)");
    }
    {
        quillmar_platform::testing::ScopedCoreVideo video;
        // The second buffer request fails with -6662.
        video.fake->fail_buffer(2, -6662);
        auto clock = std::make_shared<FakeClock>();
        Collector c;
        c.want = 3;
        SyntheticSource src(64, 64, clock);
        ASSERT_TRUE(src.start(cfg(30), c.sink()));
        ASSERT_TRUE(c.wait(3));
        ASSERT_TRUE(src.stop());
        // The second frame is dropped; the index counts it all the same.
        EXPECT_EQ(c.frames[1].index, 2u);
        // The dropped frame's slot is skipped, so the two delivered frames sit two periods apart.
        EXPECT_EQ(c.frames[1].pts - c.frames[0].pts, 2 * nanoseconds(1000000000 / 30));
        auto dropped = logs.find("synthetic frame dropped");
        ASSERT_FALSE(dropped.empty());
        EXPECT_EQ(*dropped[0].field("error"),
                  "CVPixelBufferPoolCreatePixelBuffer failed (OSStatus -6662)");
        EXPECT_EQ(video.fake->pools_created(), 1u); // the pool is kept while the size holds
        ASSERT_TRUE(video.fake->last_pool());
        EXPECT_EQ(video.fake->last_pool()->pixel_format, 875704438u);
        EXPECT_TRUE(video.fake->last_pool()->iosurface_backed);
    }
    logs.clear();
    // Two cases: buffers with one plane, which are rejected as not NV12, and a lock that fails
    // with -6660. Each must drop frames and log its own text.
    for (auto [planes, lock, text] :
         {std::tuple{std::optional<std::size_t>(1), 0, "invalid config: pixel buffer is not NV12"},
          std::tuple{std::optional<std::size_t>(), -6660,
                     "CVPixelBufferLockBaseAddress failed (OSStatus -6660)"}}) {
        quillmar_platform::testing::ScopedCoreVideo video;
        video.fake->planes_per_buffer(planes);
        video.fake->fail_locks(lock);
        auto clock = std::make_shared<FakeClock>();
        Collector c;
        c.want = 1;
        SyntheticSource src(64, 64, clock);
        ASSERT_TRUE(src.start(cfg(30), c.sink()));
        // Two sleeps mean the producer has gone round its loop, so a drop has had the chance to be
        // logged.
        while (clock->sleeps() < 2) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(src.stop());
        EXPECT_TRUE(c.frames.empty());
        auto dropped = logs.find("synthetic frame dropped");
        ASSERT_FALSE(dropped.empty());
        EXPECT_EQ(*dropped[0].field("error"), text);
        logs.clear();
    }
}

TEST(SyntheticSource, AThrowingSinkEndsTheThreadAndStopSaysSo) {
    auto clock = std::make_shared<FakeClock>();
    // The flag is held by a shared_ptr copied into the sink, so the sink never refers to a local
    // variable of the test body.
    auto thrown = std::make_shared<std::atomic<bool>>(false);
    SyntheticSource src(64, 64, clock);
    ASSERT_TRUE(src.start(cfg(30), [thrown](frame::VideoFrame) {
        thrown->store(true);
        throw std::runtime_error("boom");
    }));
    while (!thrown->load()) {
        std::this_thread::yield();
    }
    auto r = src.stop();
    ASSERT_FALSE(r);
    // Stop reports the thrown exception as a capture failure, and the source returns to idle.
    EXPECT_EQ(to_string(r.error()), "capture failed: synthetic thread panicked");
    EXPECT_TRUE(src.stop()); // idle again
}
