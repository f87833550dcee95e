/*
 * Captures one display through ScreenCaptureKit as a VideoSource. Asynchronous system calls are
 * made blocking by Awaited and wait_for, which hold the caller until the completion handler posts
 * its result. start resolves the display and output size, builds a filter and stream, attaches
 * on_sample on a serial dispatch queue and waits for capture to begin. update reapplies the filter
 * and configuration, and stop waits for the stream to end and drains the queue. active_ holds the
 * running stream, its queue and the last applied settings, and is the running state every call
 * checks.
 */
#include "media/platform/macos/screen.h"

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "media/platform/macos/displays.h"
#include "platform/coregraphics.h"

namespace quillmar_media::platform::macos::screen {

namespace sck = quillmar_platform::screencapture;
namespace cm = quillmar_platform::coremedia;
namespace cv = quillmar_platform::corevideo;
using error::MediaError;
using quillmar_base::err;
using quillmar_base::Result;

namespace {

constexpr const char* TARGET = "quillmar_media::platform::macos::screen";

// One result handed over from a completion handler to the thread that waits for it.
template <class T> class Awaited {
public:
    void set(T value) {
        std::lock_guard lock(mu_);
        // A later set overwrites an earlier value; the notify runs under the lock.
        value_ = std::move(value);
        cv_.notify_all();
    }
    T wait() {
        std::unique_lock lock(mu_);
        // The predicate covers spurious wakeups and a set that ran before wait began.
        cv_.wait(lock, [&] { return value_.has_value(); });
        return std::move(*value_);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<T> value_;
};

// Waits on this thread for an operation that reports through a completion handler.
template <class Start> std::optional<sck::Error> wait_for(Start start) {
    // The handler holds shared ownership, so the Awaited outlives the caller's frame if the
    // handler still holds it after notifying.
    auto done = std::make_shared<Awaited<std::optional<sck::Error>>>();
    start([done](std::optional<sck::Error> e) { done->set(std::move(e)); });
    // An empty optional means the operation succeeded.
    return done->wait();
}

struct Content {
    std::optional<sck::ShareableContent> content;
    std::optional<sck::Error> error;
};

Content shareable_content() {
    auto done = std::make_shared<Awaited<Content>>();
    sck::get_shareable_content(
        [done](std::optional<sck::ShareableContent> c, std::optional<sck::Error> e) {
            done->set(Content{std::move(c), std::move(e)});
        });
    return done->wait();
}

} // namespace

sck::StreamConfiguration stream_configuration(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t fps) {
    sck::StreamConfiguration c;
    c.width = width;
    c.height = height;
    c.pixel_format = cv::PIXEL_FORMAT_NV12_VIDEO_RANGE;
    c.shows_cursor = true;
    c.queue_depth = 3;
    // The minimum interval is 1/fps seconds, for example 1/30 s at 30 fps, which caps the delivery
    // rate; up to 3 buffers are queued.
    c.minimum_frame_interval = cm::Time::make(1, static_cast<std::int32_t>(fps));
    return c;
}

Result<Resolved, MediaError> resolve(const config::SourceConfig& config) {
    auto displays = displays::list_displays();
    if (!displays) return err(std::move(displays).error());
    std::uint32_t target = 0;
    // An explicit display is used as given; otherwise the main display is chosen, else the first
    // listed, and 0 means none was found.
    if (config.display) {
        target = *config.display;
    } else {
        for (const auto& d : *displays)
            if (d.is_main) target = d.id;
        if (target == 0 && !displays->empty()) target = displays->front().id;
    }
    const display::DisplayInfo* info = nullptr;
    for (const auto& d : *displays)
        if (d.id == target) info = &d;
    // The display must be in the CoreGraphics list, since its native pixel size feeds
    // fit_resolution.
    if (!info) return err(MediaError::display_not_found(target));
    auto content = shareable_content();
    if (!content.content) {
        // Without content, permission is checked again to tell a denial apart from other failures.
        if (!quillmar_platform::coregraphics::preflight_screen_capture_access())
            return err(MediaError::permission_denied());
        return err(MediaError::capture(content.error ? content.error->description
                                                     : std::string("no shareable content")));
    }
    sck::DisplayRef found;
    for (const auto& d : content.content->displays)
        if (d && d->display_id == target) found = d;
    if (!found) return err(MediaError::display_not_found(target));
    // The output size comes from fit_resolution, applied to the native pixels with the configured
    // limits and fps.
    auto [w, h] = config::fit_resolution(info->width, info->height, config.max_width,
                                         config.max_height, config.fps);
    return Resolved{std::move(found), target, w, h};
}

Result<sck::ContentFilter, MediaError> filter_for(const sck::DisplayRef& display) {
    auto f = sck::make_display_filter(display, {});
    if (!f) return err(MediaError::capture(f.error().description));
    return std::move(f).value();
}

void on_sample(const source::FrameSink& sink, const cm::SampleBufferRef& sample,
               sck::OutputType type) {
    // Only screen samples are handled.
    if (type != sck::OutputType::Screen || !sample) return;
    // A sample whose status is neither Complete nor Started is skipped; a sample with no status
    // passes.
    if (sample->frame_status && *sample->frame_status != cm::FrameStatus::Complete &&
        *sample->frame_status != cm::FrameStatus::Started)
        return;
    if (!sample->image_buffer) return;
    cv::PixelBufferRef buffer = sample->image_buffer; // retained for the frame
    std::chrono::nanoseconds pts{0};
    const auto& t = sample->presentation_time_stamp;
    // For example, value 3000 at timescale 600 gives 5 s, or 5e9 ns. Non-numeric, non-positive,
    // non-finite or out-of-range times leave pts at 0.
    if (t.is_numeric() && t.timescale > 0) {
        double secs = static_cast<double>(t.value) / t.timescale;
        double ns = secs * 1e9;
        if (std::isfinite(ns) && ns > 0 && ns < 9.2e18)
            pts = std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
    }
    sink(frame::VideoFrame{std::move(buffer), pts});
}

ScreenSource::~ScreenSource() {
    auto stopped = stop();
    if (!stopped) QLOG_WARN(TARGET, "screen capture stop failed", {"error", stopped.error()});
}

source::Status ScreenSource::start(const config::SourceConfig& config, source::FrameSink sink) {
    // A second start is refused while active_ is set.
    if (active_) return err(MediaError::source_state("already running"));
    if (!quillmar_platform::coregraphics::preflight_screen_capture_access())
        return err(MediaError::permission_denied());
    auto resolved = resolve(config);
    if (!resolved) return err(std::move(resolved).error());
    auto filter = filter_for(resolved->display);
    if (!filter) return err(std::move(filter).error());
    std::uint32_t fps = config::clamp_fps(config.fps);
    auto stream =
        sck::create_stream(*filter, stream_configuration(resolved->width, resolved->height, fps));
    if (!stream) return err(MediaError::capture(stream.error().description));
    // A serial queue means sink calls never overlap.
    auto queue = quillmar_platform::dispatch::Queue::create_serial(
        QUEUE_LABEL, quillmar_platform::dispatch::Qos::UserInteractive);
    if (auto e = (*stream)->add_stream_output(
            sck::OutputType::Screen,
            [sink = std::move(sink)](const cm::SampleBufferRef& s, sck::OutputType t) {
                on_sample(sink, s, t);
            },
            queue))
        return err(MediaError::capture(e->description));
    auto started =
        wait_for([&](sck::Completion done) { (*stream)->start_capture(std::move(done)); });
    if (started) return err(MediaError::capture(started->description));
    QLOG_INFO(TARGET, "screen capture started", {"display_id", resolved->id},
              {"width", resolved->width}, {"height", resolved->height}, {"fps", fps});
    active_ = Active{std::move(stream).value(), std::move(queue), resolved->width,
                     resolved->height,          resolved->id,     fps};
    return {};
}

source::Status ScreenSource::update(const config::SourceConfig& config) {
    if (!active_) return err(MediaError::source_state("not running"));
    auto resolved = resolve(config);
    if (!resolved) return err(std::move(resolved).error());
    std::uint32_t fps = config::clamp_fps(config.fps);
    auto& a = *active_;
    bool apply = true;
    // A display change swaps the filter first and then reapplies the configuration for the new
    // size. The same display with unchanged fps and size skips both calls but still logs and
    // records.
    if (resolved->id != a.display_id) {
        auto filter = filter_for(resolved->display);
        if (!filter) return err(std::move(filter).error());
        auto changed = wait_for([&](sck::Completion done) {
            a.stream->update_content_filter(std::move(filter).value(), std::move(done));
        });
        if (changed) return err(MediaError::capture(changed->description));
    } else if (fps == a.fps && resolved->width == a.width && resolved->height == a.height) {
        apply = false;
    }
    if (apply) {
        auto changed = wait_for([&](sck::Completion done) {
            a.stream->update_configuration(
                stream_configuration(resolved->width, resolved->height, fps), std::move(done));
        });
        if (changed) return err(MediaError::capture(changed->description));
    }
    QLOG_INFO(TARGET, "screen capture updated", {"display_id", resolved->id},
              {"width", resolved->width}, {"height", resolved->height}, {"fps", fps});
    // The recorded settings change only when every step above returned success.
    a.width = resolved->width;
    a.height = resolved->height;
    a.display_id = resolved->id;
    a.fps = fps;
    return {};
}

source::Status ScreenSource::stop() {
    if (!active_) return {};
    Active a = std::move(*active_);
    // Clearing active_ before waiting makes a later stop, including the destructor's, return
    // success at once. A stop_capture error still leaves the source stopped.
    active_.reset();
    auto stopped = wait_for([&](sck::Completion done) { a.stream->stop_capture(std::move(done)); });
    // Samples already queued for the handler run before the source counts as stopped, so no
    // frame reaches the sink after stop returns.
    if (a.queue) a.queue->sync([] {});
    // The stream and queue are released only after the drain.
    a.stream.reset();
    a.queue.reset();
    if (stopped) return err(MediaError::capture(stopped->description));
    QLOG_INFO(TARGET, "screen capture stopped", {"display_id", a.display_id});
    return {};
}

std::optional<source::Size> ScreenSource::output_size() const {
    if (!active_) return std::nullopt;
    // Reports the size last applied to the stream, not the display's native size.
    return std::pair{active_->width, active_->height};
}

} // namespace quillmar_media::platform::macos::screen
