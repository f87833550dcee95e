/*
 * Simulates screen capture of one display by rendering NV12 frames on a per-stream thread and
 * handing each frame as a sample to the registered outputs. VirtualStream keeps its filter,
 * configuration, outputs and run flags under one mutex. start_capture launches the thread, which
 * wakes once per frame interval, copies that state under the lock, and then renders and delivers
 * without holding it. stop_capture and the destructor both go through end_thread, which raises
 * stopping_, wakes the thread and joins it. Completion handlers passed to the stream and to
 * get_shareable_content are posted to the serial completion_queue.
 */
#include "platform/screencapture.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/sync/blocking.h"
#include "platform/appkit.h"
#include "platform/virtual_desktop.h"
#include "platform/window_server.h"

namespace quillmar_platform::screencapture {

namespace {

constexpr const char* TARGET = "quillmar_platform::screencapture";
constexpr std::size_t MAX_SIDE = 16384;

// Used for the presentation time stamps that deliver builds with a timescale of 1e9.
std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Posting instead of calling keeps the handler off the caller's stack, even on error paths taken
// while mu_ is held. A null handler is dropped.
void complete(Completion done, std::optional<Error> error) {
    if (!done) return;
    completion_queue().async(
        [done = std::move(done), error = std::move(error)]() mutable { done(std::move(error)); });
}

// BT.709, video range.
struct Yuv {
    std::uint8_t y, cb, cr;
};
// Clamps each input to [0,1], takes the BT.709 luma, then scales to video range: Y spans 16 to 235
// and chroma is centred at 128 with a span of 224. White (1,1,1) gives Y 235 with Cb and Cr 128;
// black gives 16, 128, 128.
Yuv to_yuv(double r, double g, double b) {
    r = std::clamp(r, 0.0, 1.0), g = std::clamp(g, 0.0, 1.0), b = std::clamp(b, 0.0, 1.0);
    double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    auto u8 = [](double v) { return std::uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
    return {u8(16 + 219 * y), u8(128 + 224 * (b - y) / 1.8556), u8(128 + 224 * (r - y) / 1.5748)};
}

const Yuv BACKGROUND = to_yuv(0.16, 0.24, 0.36);
// Both cursor values are luma only, so the cursor keeps the chroma of whatever lies under it.
constexpr std::uint8_t CURSOR_FILL = 235;
constexpr std::uint8_t CURSOR_EDGE = 16;

// Fills the pixel rectangle [x0, x1) × [y0, y1) of a locked NV12 buffer.
void fill(corevideo::PixelBuffer& b, long x0, long y0, long x1, long y1, Yuv c) {
    // Clamping lets window rectangles that reach past the frame be drawn in part. A rectangle that
    // is empty after clamping writes nothing.
    const long w = long(b.width()), h = long(b.height());
    x0 = std::clamp(x0, 0L, w), x1 = std::clamp(x1, 0L, w);
    y0 = std::clamp(y0, 0L, h), y1 = std::clamp(y1, 0L, h);
    if (x0 >= x1 || y0 >= y1) return;
    std::uint8_t* luma = b.base_address_of_plane(0);
    std::uint8_t* chroma = b.base_address_of_plane(1);
    const std::size_t ls = b.bytes_per_row_of_plane(0), cs = b.bytes_per_row_of_plane(1);
    for (long y = y0; y < y1; ++y)
        std::fill_n(luma + std::size_t(y) * ls + std::size_t(x0), std::size_t(x1 - x0), c.y);
    // NV12 keeps one interleaved Cb,Cr pair per 2×2 luma block. Starting at half the first
    // coordinate and ending at half the last, rounded up, covers every block the rectangle
    // touches, so partly covered edge blocks take the new colour. For x0=3 and x1=6, k runs over 1
    // and 2, which are luma columns 2 to 5.
    for (long r = y0 / 2; r < (y1 + 1) / 2; ++r) {
        std::uint8_t* row = chroma + std::size_t(r) * cs;
        for (long k = x0 / 2; k < (x1 + 1) / 2; ++k) {
            row[2 * k] = c.cb;
            row[2 * k + 1] = c.cr;
        }
    }
}

// Works like fill but writes only the luma plane. It has no early return: the max keeps an
// inverted column range from giving a negative count, and an inverted row range simply skips the
// loop.
void fill_luma(corevideo::PixelBuffer& b, long x0, long y0, long x1, long y1, std::uint8_t v) {
    const long w = long(b.width()), h = long(b.height());
    x0 = std::clamp(x0, 0L, w), x1 = std::clamp(x1, 0L, w);
    y0 = std::clamp(y0, 0L, h), y1 = std::clamp(y1, 0L, h);
    std::uint8_t* luma = b.base_address_of_plane(0);
    const std::size_t ls = b.bytes_per_row_of_plane(0);
    for (long y = y0; y < y1; ++y)
        std::fill_n(luma + std::size_t(y) * ls + std::size_t(x0),
                    std::size_t(std::max(x1 - x0, 0L)), v);
}

class VirtualStream final : public Stream {
public:
    // The constructor does not validate its inputs; create_stream checks them with invalid before
    // it constructs a stream.
    VirtualStream(ContentFilter filter, StreamConfiguration config)
        : filter_(std::move(filter)), config_(config) {}

    ~VirtualStream() override { end_thread(); }

    std::optional<Error> add_stream_output(OutputType type, OutputHandler handler,
                                           dispatch::QueueRef queue) override {
        // Handlers for any other output type are accepted but dropped. A null queue makes deliver
        // call the handler directly on the capture thread.
        if (!handler) return Error{ERROR_INVALID_PARAMETER, "The output handler is missing."};
        std::lock_guard lock(mu_);
        if (type == OutputType::Screen) outputs_.push_back({std::move(handler), std::move(queue)});
        return std::nullopt;
    }

    // The thread is created while mu_ is held, so run blocks on the lock until this scope ends.
    // Because end_thread moves thread_ out, the stream can be started again after a stop.
    void start_capture(Completion done) override {
        {
            std::lock_guard lock(mu_);
            if (capturing_) {
                complete(std::move(done),
                         Error{ERROR_FAILED_TO_START, "The stream is already capturing."});
                return;
            }
            capturing_ = true;
            stopping_ = false;
            thread_ = std::thread([this] { run(); });
        }
        // filter_display locks mu_ itself, and std::mutex is not recursive, so this call must come
        // after the locked scope.
        QLOG_DEBUG(TARGET, "capture started", {"display_id", filter_display()});
        complete(std::move(done), std::nullopt);
    }

    // The display is checked before locking. run copies filter_ on every tick, so the new filter
    // applies from the next frame.
    void update_content_filter(ContentFilter filter, Completion done) override {
        if (!filter.display) {
            complete(std::move(done), Error{ERROR_INVALID_PARAMETER, "The filter has no display."});
            return;
        }
        std::lock_guard lock(mu_);
        if (!capturing_) {
            complete(std::move(done),
                     Error{ERROR_ATTEMPT_TO_UPDATE_FILTER_STATE, "The stream is not capturing."});
            return;
        }
        filter_ = std::move(filter);
        complete(std::move(done), std::nullopt);
    }

    // The same check as create_stream applies. A change of size makes render rebuild its pool on
    // the next frame.
    void update_configuration(StreamConfiguration config, Completion done) override {
        if (auto bad = invalid(config)) {
            complete(std::move(done), bad);
            return;
        }
        std::lock_guard lock(mu_);
        if (!capturing_) {
            complete(std::move(done),
                     Error{ERROR_ATTEMPT_TO_CONFIG_STATE, "The stream is not capturing."});
            return;
        }
        config_ = config;
        complete(std::move(done), std::nullopt);
    }

    // The check and end_thread use separate lock scopes. end_thread locks mu_ and then joins, and
    // joining while holding mu_ would hang, because run must reacquire mu_ after each frame.
    void stop_capture(Completion done) override {
        {
            std::lock_guard lock(mu_);
            if (!capturing_) {
                complete(std::move(done),
                         Error{ERROR_ATTEMPT_TO_STOP_STREAM_STATE, "The stream is not capturing."});
                return;
            }
        }
        end_thread();
        QLOG_DEBUG(TARGET, "capture stopped", {"display_id", filter_display()});
        complete(std::move(done), std::nullopt);
    }

    // Each side must be between 1 and MAX_SIDE, and only the NV12 video-range format passes.
    static std::optional<Error> invalid(const StreamConfiguration& c) {
        if (c.width == 0 || c.height == 0 || c.width > MAX_SIDE || c.height > MAX_SIDE)
            return Error{ERROR_INVALID_PARAMETER, "The stream size is out of range."};
        if (c.pixel_format != corevideo::PIXEL_FORMAT_NV12_VIDEO_RANGE)
            return Error{ERROR_INVALID_PARAMETER, "The pixel format is not supported."};
        return std::nullopt;
    }

private:
    struct Output {
        OutputHandler handler;
        dispatch::QueueRef queue;
    };

    // Returns 0 when there is no display; the result is used only in log fields.
    coregraphics::DisplayId filter_display() {
        std::lock_guard lock(mu_);
        return filter_.display ? filter_.display->display_id : 0;
    }

    // Also runs from the destructor when the stream never started; t is then not joinable. Both
    // flags change under mu_ before the notify, so the wait predicate sees stopping_. The thread
    // is moved out so the join happens without the lock held.
    void end_thread() {
        std::thread t;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            capturing_ = false;
            t = std::move(thread_);
        }
        cv_.notify_all();
        if (t.joinable()) t.join();
    }

    // The first wait_until has next equal to now, so the first frame renders at once. Working on
    // copies keeps an update made during a frame from mixing old and new state.
    void run() {
        quillmar_base::sync::set_thread_name("quillmar-capture");
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait_until(lock, next, [&] { return stopping_; });
            if (stopping_) return;
            ContentFilter filter = filter_;
            StreamConfiguration config = config_;
            std::vector<Output> outputs = outputs_;
            lock.unlock();
            deliver(filter, config, outputs);
            // The default is 60 fps, 16666666 ns. A numeric interval with positive value and
            // timescale replaces it; for example, value 1 at timescale 30 gives 33333333 ns.
            auto interval = std::chrono::nanoseconds(1000000000 / 60);
            const auto& mfi = config.minimum_frame_interval;
            if (mfi.is_numeric() && mfi.timescale > 0 && mfi.value > 0)
                interval = std::chrono::nanoseconds(
                    std::int64_t(static_cast<long double>(mfi.value) * 1e9L / mfi.timescale));
            next += interval;
            auto now = std::chrono::steady_clock::now();
            // When rendering falls behind, the schedule restarts from now instead of firing a
            // burst of frames to catch up.
            if (next < now) next = now;
            lock.lock();
        }
    }

    void deliver(const ContentFilter& filter, const StreamConfiguration& config,
                 const std::vector<Output>& outputs) {
        if (!filter.display || outputs.empty()) return;
        // Skip the frame while the client still holds as many as the queue depth allows.
        in_flight_.erase(std::remove_if(in_flight_.begin(), in_flight_.end(),
                                        [](const auto& w) { return w.expired(); }),
                         in_flight_.end());
        // A queue_depth below 1 counts as 1. With depth 3 and three buffers still referenced, this
        // tick is skipped and the next one tries again.
        if (int(in_flight_.size()) >= std::max(config.queue_depth, 1)) return;
        auto buf = render(filter, config);
        if (!buf) return;
        // Only a weak reference is kept, so the entry expires once no sample or handler copy holds
        // the buffer, and the pruning above then frees its slot.
        in_flight_.push_back(buf);
        auto sample = std::make_shared<coremedia::SampleBuffer>();
        sample->image_buffer = std::move(buf);
        sample->presentation_time_stamp = coremedia::Time::make(monotonic_ns(), 1000000000);
        // The configured interval is copied as given, even when it is zero or not numeric.
        sample->duration = config.minimum_frame_interval;
        sample->frame_status = coremedia::FrameStatus::Complete;
        coremedia::SampleBufferRef shared = std::move(sample);
        // All outputs share one sample. Queued outputs get copies of the handler and the
        // reference. Direct handlers run synchronously on the capture thread, so a slow one delays
        // the next frame.
        for (const auto& o : outputs) {
            if (o.queue)
                o.queue->async([h = o.handler, shared] { h(shared, OutputType::Screen); });
            else
                o.handler(shared, OutputType::Screen);
        }
    }

    // The pool is rebuilt when it is missing or its size differs from the configuration. A failure
    // at any step returns null, and deliver then skips the frame.
    corevideo::PixelBufferRef render(const ContentFilter& filter, const StreamConfiguration& c) {
        if (!pool_ || pool_->attributes().width != c.width ||
            pool_->attributes().height != c.height) {
            pool_.reset();
            corevideo::PoolAttributes attrs{std::uint32_t(c.width), std::uint32_t(c.height),
                                            c.pixel_format, true};
            if (corevideo::create_pool(attrs, pool_) != corevideo::SUCCESS) return nullptr;
        }
        corevideo::PixelBufferRef buf;
        if (pool_->create_pixel_buffer(buf) != corevideo::SUCCESS || !buf) return nullptr;
        if (buf->plane_count() != 2 || buf->lock_base_address(0) != corevideo::SUCCESS)
            return nullptr;
        const auto id = filter.display->display_id;
        const coregraphics::Rect disp = coregraphics::display_bounds(id);
        // These factors map display points to pixels, falling back to 1 for a zero-size display. A
        // display 1440 points wide captured at 2880 gives sx=2, so a window at x=100 on a display
        // with origin 0 starts at pixel 200.
        const double sx = disp.size.width > 0 ? double(c.width) / disp.size.width : 1;
        const double sy = disp.size.height > 0 ? double(c.height) / disp.size.height : 1;
        auto px = [&](double x) { return std::lround((x - disp.origin.x) * sx); };
        auto py = [&](double y) { return std::lround((y - disp.origin.y) * sy); };
        // Painting the whole frame first sets every pixel before any window is drawn.
        fill(*buf, 0, 0, long(c.width), long(c.height), BACKGROUND);
        // Back to front, the windows a capture may see, less those the filter leaves out.
        auto windows = appkit::window_server().capturable_windows();
        // The window list is walked in reverse, so its first entry is painted last and covers the
        // others.
        for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
            if (std::find(filter.excluded_windows.begin(), filter.excluded_windows.end(),
                          it->number) != filter.excluded_windows.end())
                continue;
            const auto& f = it->frame;
            fill(*buf, px(f.origin.x), py(f.origin.y), px(f.origin.x + f.size.width),
                 py(f.origin.y + f.size.height),
                 to_yuv(it->background.red, it->background.green, it->background.blue));
        }
        if (c.shows_cursor) {
            // The cursor is drawn only while it lies inside the display's half-open bounds.
            auto at = coregraphics::virtual_desktop().cursor();
            if (at.x >= disp.origin.x && at.y >= disp.origin.y &&
                at.x < disp.origin.x + disp.size.width && at.y < disp.origin.y + disp.size.height) {
                // A white block with a dark edge, its top-left corner at the hot spot.
                long side = std::max(6L, std::lround(12 * sx));
                long x = px(at.x), y = py(at.y);
                // The side is 12 points scaled, but never less than 6 pixels. The fill is inset by
                // one pixel, leaving a one-pixel dark border; at sx=1 that is a 12×12 block with a
                // 10×10 white centre.
                fill_luma(*buf, x, y, x + side, y + side, CURSOR_EDGE);
                fill_luma(*buf, x + 1, y + 1, x + side - 1, y + side - 1, CURSOR_FILL);
            }
        }
        // The buffer is unlocked on the only path that returns it, before it reaches any output.
        buf->unlock_base_address(0);
        return buf;
    }

    // mu_ guards filter_, config_, outputs_, both flags and thread_. cv_ lets end_thread wake run
    // before its deadline.
    std::mutex mu_;
    std::condition_variable cv_;
    ContentFilter filter_;
    StreamConfiguration config_;
    std::vector<Output> outputs_;
    bool capturing_ = false;
    bool stopping_ = false;
    std::thread thread_;
    // Touched by the capture thread only.
    std::vector<std::weak_ptr<corevideo::PixelBuffer>> in_flight_;
    // Like in_flight_, the pool is used only from render, which runs only on the capture thread.
    corevideo::PixelBufferPoolRef pool_;
};

} // namespace

// A null handler is ignored. Without permission, the handler gets the user-declined error and no
// content. If listing the displays fails, or more than 32 exist, the content is short or empty but
// still reported without error. Each display's size is its frame rounded to whole points.
void VirtualScreen::get_shareable_content(ContentCompletion done) {
    if (!done) return;
    if (!coregraphics::preflight_screen_capture_access()) {
        completion_queue().async([done = std::move(done)] {
            done(std::nullopt, Error{ERROR_USER_DECLINED,
                                     "The user declined TCCs for application, window, display "
                                     "capture"});
        });
        return;
    }
    ShareableContent content;
    std::vector<coregraphics::DisplayId> ids;
    if (coregraphics::get_active_display_list(32, ids) == coregraphics::SUCCESS) {
        for (auto id : ids) {
            auto frame = coregraphics::display_bounds(id);
            content.displays.push_back(std::make_shared<Display>(
                Display{id, std::size_t(std::lround(frame.size.width)),
                        std::size_t(std::lround(frame.size.height)), frame}));
        }
    }
    completion_queue().async([done = std::move(done), content = std::move(content)]() mutable {
        done(std::move(content), std::nullopt);
    });
}

// Only the display is checked; the excluded window numbers pass through as given.
quillmar_base::Result<ContentFilter, Error>
VirtualScreen::make_display_filter(DisplayRef display, std::vector<std::int64_t> excluded) {
    if (!display)
        return quillmar_base::err(Error{ERROR_INVALID_PARAMETER, "The filter has no display."});
    return ContentFilter{std::move(display), std::move(excluded)};
}

// A missing display is reported here as NO_CAPTURE_SOURCE, whereas make_display_filter and
// update_content_filter report it as INVALID_PARAMETER. The new stream is not capturing until
// start_capture.
quillmar_base::Result<StreamRef, Error>
VirtualScreen::create_stream(const ContentFilter& filter, const StreamConfiguration& config) {
    if (!filter.display)
        return quillmar_base::err(Error{ERROR_NO_CAPTURE_SOURCE, "The filter has no display."});
    if (auto bad = VirtualStream::invalid(config)) return quillmar_base::err(*bad);
    return StreamRef(std::make_shared<VirtualStream>(filter, config));
}

// The queue is serial, so handlers run one at a time in the order they were posted. The
// function-local static makes its creation thread-safe.
dispatch::Queue& completion_queue() {
    // Lives to the end of the process, like the system's own queues.
    static auto* queue = new dispatch::QueueRef(
        dispatch::Queue::create_serial("screencapture.completion", dispatch::Qos::Default));
    return **queue;
}

// A VirtualScreen is made on first use; a test can swap in another Service through this slot.
quillmar_platform::Service<Service>& slot() {
    static quillmar_platform::Service<Service> s(
        []() -> std::shared_ptr<Service> { return std::make_shared<VirtualScreen>(); });
    return s;
}

} // namespace quillmar_platform::screencapture
