// ScreenCaptureKit as the screen source uses it: the shareable content with its displays, a
// content filter of one display, a stream configuration, and a stream that is started, updated
// and stopped through completion handlers and delivers its samples to the outputs added on a
// dispatch queue.
//
// On this machine the screen is the virtual desktop of platform/coregraphics.h. A stream renders
// its display into NV12 (or BGRA) pixel buffers from a pool at the configured size, no faster
// than the minimum frame interval: a plain background, the windows the window server lets a
// capture see (platform/appkit.h) and, when asked, the cursor where the posted events left it.
// Samples carry their presentation time on the monotonic clock and the status "complete".
// Completion handlers run on a queue of the model's own, never on the caller's thread. Reading
// the shareable content needs the Screen Recording permission. Tests may install a double
// (platform/testing/screencapture.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/coregraphics.h"
#include "platform/coremedia.h"
#include "platform/dispatch.h"
#include "platform/service.h"

namespace quillmar_platform::screencapture {

// The framework's error: a code and a description for people.
struct Error {
    std::int64_t code = 0;
    std::string description;
    friend bool operator==(const Error&, const Error&) = default;
};
inline constexpr std::int64_t ERROR_USER_DECLINED = -3801;
inline constexpr std::int64_t ERROR_FAILED_TO_START = -3802;
inline constexpr std::int64_t ERROR_ATTEMPT_TO_STOP_STREAM_STATE = -3808;
inline constexpr std::int64_t ERROR_ATTEMPT_TO_UPDATE_FILTER_STATE = -3809;
inline constexpr std::int64_t ERROR_ATTEMPT_TO_CONFIG_STATE = -3810;
inline constexpr std::int64_t ERROR_INVALID_PARAMETER = -3812;
inline constexpr std::int64_t ERROR_NO_CAPTURE_SOURCE = -3815;

using Completion = std::function<void(std::optional<Error>)>;

struct Display {
    coregraphics::DisplayId display_id = 0;
    std::size_t width = 0; // points
    std::size_t height = 0;
    coregraphics::Rect frame;
};
using DisplayRef = std::shared_ptr<const Display>;

struct ShareableContent {
    std::vector<DisplayRef> displays;
};
using ContentCompletion =
    std::function<void(std::optional<ShareableContent>, std::optional<Error>)>;

// What a stream captures: one display, less the windows named by number.
struct ContentFilter {
    DisplayRef display;
    std::vector<std::int64_t> excluded_windows;
};

struct StreamConfiguration {
    std::size_t width = 0;
    std::size_t height = 0;
    std::uint32_t pixel_format = corevideo::PIXEL_FORMAT_NV12_VIDEO_RANGE;
    bool shows_cursor = true;
    // Frames the stream may have handed out and not yet got back before it skips one.
    int queue_depth = 3;
    // The shortest time between frames; an invalid or zero time means the display's refresh rate.
    coremedia::Time minimum_frame_interval;
};

enum class OutputType : std::uint8_t { Screen = 0, Audio = 1 };

using OutputHandler = std::function<void(const coremedia::SampleBufferRef&, OutputType)>;

class Stream {
public:
    virtual ~Stream() = default;
    virtual std::optional<Error> add_stream_output(OutputType type, OutputHandler handler,
                                                   dispatch::QueueRef queue) = 0;
    virtual void start_capture(Completion done) = 0;
    virtual void update_content_filter(ContentFilter filter, Completion done) = 0;
    virtual void update_configuration(StreamConfiguration config, Completion done) = 0;
    virtual void stop_capture(Completion done) = 0;
};
using StreamRef = std::shared_ptr<Stream>;

class Service {
public:
    virtual ~Service() = default;
    virtual void get_shareable_content(ContentCompletion done) = 0;
    // A filter of one display excluding the given windows; fails without a display.
    virtual quillmar_base::Result<ContentFilter, Error>
    make_display_filter(DisplayRef display, std::vector<std::int64_t> excluded_windows) = 0;
    // A stream without a delegate.
    virtual quillmar_base::Result<StreamRef, Error>
    create_stream(const ContentFilter& filter, const StreamConfiguration& config) = 0;
};

// The Linux model over the virtual desktop.
class VirtualScreen final : public Service {
public:
    void get_shareable_content(ContentCompletion done) override;
    quillmar_base::Result<ContentFilter, Error>
    make_display_filter(DisplayRef display, std::vector<std::int64_t> excluded_windows) override;
    quillmar_base::Result<StreamRef, Error>
    create_stream(const ContentFilter& filter, const StreamConfiguration& config) override;
};

// Where completion handlers of the model run.
dispatch::Queue& completion_queue();

quillmar_platform::Service<Service>& slot();

inline void get_shareable_content(ContentCompletion done) {
    slot().get()->get_shareable_content(std::move(done));
}
inline quillmar_base::Result<ContentFilter, Error>
make_display_filter(DisplayRef display, std::vector<std::int64_t> excluded_windows) {
    return slot().get()->make_display_filter(std::move(display), std::move(excluded_windows));
}
inline quillmar_base::Result<StreamRef, Error> create_stream(const ContentFilter& filter,
                                                             const StreamConfiguration& config) {
    return slot().get()->create_stream(filter, config);
}

} // namespace quillmar_platform::screencapture
