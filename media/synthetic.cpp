/*
 * Produces a synthetic test source: a thread draws a numbered test pattern into NV12 buffers from
 * a pixel pool and paces them on a Clock. start builds the shared state (a stop flag, settings
 * behind a mutex, a panic flag) and spawns a thread running a Producer. update replaces the
 * settings under the mutex, and the producer copies them once per frame, rebuilding its pool when
 * the size changes. stop raises the flag, joins the thread and reports whether it threw.
 */
#include "media/synthetic.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "base/sync/blocking.h"
#include "media/pattern.h"

namespace quillmar_media::synthetic {

namespace cv = quillmar_platform::corevideo;
using error::MediaError;
using quillmar_base::err;
using quillmar_base::Result;

namespace {

constexpr const char* TARGET = "quillmar_media::synthetic";

class MonotonicClock final : public Clock {
public:
    // Time since the monotonic clock's epoch, the same base sleep_until reads its deadline
    // against.
    std::chrono::nanoseconds now() override {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
    void sleep_until(std::chrono::nanoseconds deadline) override {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadline);
        timespec ts{static_cast<time_t>(secs.count()),
                    static_cast<long>((deadline - secs).count())};
        // An absolute deadline makes resuming after a signal simply a matter of calling again.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
};

Result<void, MediaError> make_frame(const platform::macos::pixel::PixelPool& pool,
                                    std::uint64_t index, Clock& clock,
                                    std::chrono::nanoseconds origin,
                                    const source::FrameSink& sink) {
    auto made = pool.buffer();
    if (!made) return err(std::move(made).error());
    cv::PixelBufferRef buf = std::move(made).value();
    // NV12 has two planes; any other layout is rejected before locking.
    if (buf->plane_count() != 2) return err(MediaError::invalid_config("pixel buffer is not NV12"));
    // Once locked, the base address is unlocked on every path, including the failure just below.
    cv::Return r = buf->lock_base_address(0);
    if (r != cv::SUCCESS) return err(MediaError::os_status("CVPixelBufferLockBaseAddress", r));
    auto view = platform::macos::pixel::nv12_view(*buf);
    if (!view.luma || !view.chroma) {
        buf->unlock_base_address(0);
        return err(MediaError::os_status("CVPixelBufferGetBaseAddressOfPlane", 0));
    }
    pattern::draw_test_pattern(view, index);
    buf->unlock_base_address(0);
    const auto captured = clock.now();
    // Times are relative to the run's origin, so the first frame is near zero; a negative
    // difference is clamped.
    auto pts = captured - origin;
    if (pts.count() < 0) pts = std::chrono::nanoseconds(0);
    // With the index that the barcode carries, this lets a receiver measure the frame's latency
    // from the moment it was drawn.
    QLOG_TRACE(TARGET, "synthetic frame", {"index", index}, {"captured_ns", captured.count()},
               {"pts_ns", pts.count()});
    // The sink runs on the producer thread and receives the buffer by move.
    sink(frame::VideoFrame{std::move(buf), pts});
    return {};
}

} // namespace

std::shared_ptr<Clock> monotonic_clock() {
    // One instance for the whole process, created on first use.
    static auto clock = std::make_shared<MonotonicClock>();
    return clock;
}

// ---- Producer ----

Producer::Producer(std::shared_ptr<std::mutex> settings_mu, std::shared_ptr<Settings> settings,
                   std::shared_ptr<std::atomic<bool>> stop_flag, source::FrameSink sink,
                   std::shared_ptr<Clock> clock)
    : settings_mu_(std::move(settings_mu)), settings_(std::move(settings)),
      stop_flag_(std::move(stop_flag)), sink_(std::move(sink)), clock_(std::move(clock)) {}

// Rates of 0 and 1 both give one second; 30 fps gives 33,333,333 ns by integer division.
std::chrono::nanoseconds Producer::period(std::uint32_t fps) {
    if (fps < 2) return std::chrono::seconds(1);
    return std::chrono::nanoseconds(1000000000 / fps);
}

void Producer::run() {
    const auto origin = clock_->now();
    auto deadline = origin;
    std::uint64_t index = 0;
    // A stop requested before the first frame produces nothing.
    if (stop_flag_->load(std::memory_order_acquire)) return;
    for (;;) {
        Settings s;
        {
            // The settings are copied under the lock so that an update cannot change them partway
            // through a frame.
            std::lock_guard lock(*settings_mu_);
            s = *settings_;
        }
        // The pool is rebuilt only when the size changes; a rate change only alters pacing.
        if (!pool_ || pool_->width() != s.width || pool_->height() != s.height) {
            pool_.reset();
            auto made = platform::macos::pixel::PixelPool::create(s.width, s.height);
            // A failed pool ends the producer thread, while the source stays marked running until
            // stop.
            if (!made) {
                QLOG_ERROR(TARGET, "synthetic pool creation failed", {"error", made.error()});
                return;
            }
            pool_.emplace(std::move(made).value());
        }
        auto made = make_frame(*pool_, index, *clock_, origin, sink_);
        // A failed frame is logged and skipped; the index and pacing go on as if it had been sent.
        if (!made) QLOG_WARN(TARGET, "synthetic frame dropped", {"error", made.error()});

        // Deadlines accumulate from the origin, so the time spent drawing does not push the
        // schedule: at 30 fps they fall at 33.3 ms, 66.7 ms and so on.
        deadline += period(s.fps);
        auto now = clock_->now();
        if (now >= deadline) {
            // Behind schedule: start again from now rather than catch up in a burst.
            deadline = now;
        } else {
            clock_->sleep_until(deadline);
        }
        ++index;
        // The flag is checked only after the sleep, so stop can wait up to one period: about a
        // second at 1 fps.
        if (stop_flag_->load(std::memory_order_acquire)) break;
    }
    // The pool is released on the producer thread before it exits.
    pool_.reset();
}

// ---- SyntheticSource ----

SyntheticSource::SyntheticSource(std::uint32_t width, std::uint32_t height,
                                 std::shared_ptr<Clock> clock)
    : src_width_(std::max<std::uint32_t>(width, 2)),
      src_height_(std::max<std::uint32_t>(height, 2)), clock_(std::move(clock)) {}

// A source destroyed while running stops here; a failure is only logged.
SyntheticSource::~SyntheticSource() {
    auto stopped = stop();
    if (!stopped) QLOG_WARN(TARGET, "synthetic source stop failed", {"error", stopped.error()});
}

Settings SyntheticSource::settings_for(const config::SourceConfig& config) const {
    // The size is fitted from the source dimensions within the config's limits, and the rate is
    // clamped.
    auto [w, h] = config::fit_resolution(src_width_, src_height_, config.max_width,
                                         config.max_height, config.fps);
    return {w, h, config::clamp_fps(config.fps)};
}

source::Status SyntheticSource::start(const config::SourceConfig& config, source::FrameSink sink) {
    if (running_) return err(MediaError::source_state("already running"));
    // Everything is built before the thread is spawned, and running_ is set only after the spawn
    // succeeds, so a failed spawn leaves the source stopped.
    Running r;
    r.stop_flag = std::make_shared<std::atomic<bool>>(false);
    r.settings_mu = std::make_shared<std::mutex>();
    r.settings = std::make_shared<Settings>(settings_for(config));
    r.panicked = std::make_shared<std::atomic<bool>>(false);
    auto producer =
        std::make_shared<Producer>(r.settings_mu, r.settings, r.stop_flag, std::move(sink), clock_);
    try {
        // The thread holds its own shares of the producer and the panic flag, so both outlive the
        // source's copy.
        r.thread = std::thread([producer, panicked = r.panicked] {
            quillmar_base::sync::set_thread_name("quillmar-synthetic");
            try {
                producer->run();
            } catch (...) {
                // An exception is recorded rather than left to terminate the process, and stop
                // reports it.
                panicked->store(true, std::memory_order_release);
            }
        });
    } catch (const std::system_error& e) {
        // std::thread throws std::system_error when it cannot start a thread.
        return err(MediaError::capture(fmt::format("spawn: {}", e.what())));
    }
    running_ = std::move(r);
    return {};
}

source::Status SyntheticSource::update(const config::SourceConfig& config) {
    Settings next = settings_for(config);
    if (!running_) return err(MediaError::source_state("not running"));
    // The producer picks up the new settings at its next frame; output_size reports them at once.
    std::lock_guard lock(*running_->settings_mu);
    *running_->settings = next;
    return {};
}

source::Status SyntheticSource::stop() {
    if (!running_) return {};
    // running_ is cleared before the join, so a second stop returns success immediately.
    Running r = std::move(*running_);
    running_.reset();
    r.stop_flag->store(true, std::memory_order_release);
    if (r.thread.joinable()) r.thread.join();
    if (r.panicked->load(std::memory_order_acquire))
        return err(MediaError::capture("synthetic thread panicked"));
    return {};
}

std::optional<source::Size> SyntheticSource::output_size() const {
    if (!running_) return std::nullopt;
    std::lock_guard lock(*running_->settings_mu);
    // Reports the requested size, which can run ahead of the frames still being delivered at the
    // old one.
    return std::pair{running_->settings->width, running_->settings->height};
}

} // namespace quillmar_media::synthetic
