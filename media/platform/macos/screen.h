// The screen source: one display captured with ScreenCaptureKit into NV12 frames at the size
// fit_resolution gives, delivered on one serial dispatch queue to the pipeline's frame sink.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "media/source.h"
#include "platform/dispatch.h"
#include "platform/screencapture.h"

namespace quillmar_media::platform::macos::screen {

inline constexpr const char* QUEUE_LABEL = "co.tovenk.quillmar.capture";

struct Resolved {
    quillmar_platform::screencapture::DisplayRef display;
    std::uint32_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The display a config names (the main one when it names none) and the output size for it.
quillmar_base::Result<Resolved, error::MediaError> resolve(const config::SourceConfig& config);

// A content filter of the display, excluding no window.
quillmar_base::Result<quillmar_platform::screencapture::ContentFilter, error::MediaError>
filter_for(const quillmar_platform::screencapture::DisplayRef& display);

struct Active {
    quillmar_platform::screencapture::StreamRef stream;
    quillmar_platform::dispatch::QueueRef queue;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t display_id = 0;
    std::uint32_t fps = 0;
};

class ScreenSource final : public source::VideoSource {
public:
    ~ScreenSource() override;

    source::Status start(const config::SourceConfig& config, source::FrameSink sink) override;
    source::Status update(const config::SourceConfig& config) override;
    source::Status stop() override;
    std::optional<source::Size> output_size() const override;

private:
    std::optional<Active> active_;
};

// The stream settings for an output size and rate.
quillmar_platform::screencapture::StreamConfiguration
stream_configuration(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// The output handler's body: a screen sample that is complete (or started, or carries no status)
// with an image buffer goes to the sink with its presentation time.
void on_sample(const source::FrameSink& sink,
               const quillmar_platform::coremedia::SampleBufferRef& sample,
               quillmar_platform::screencapture::OutputType type);

} // namespace quillmar_media::platform::macos::screen
