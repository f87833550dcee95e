// The interface of a frame source (screen capture or the synthetic pattern).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "base/result.h"
#include "media/config.h"
#include "media/error.h"
#include "media/frame.h"

namespace quillmar_media::source {

// Takes each frame; called by a source on its delivery thread. Copies share what they capture.
using FrameSink = std::function<void(frame::VideoFrame)>;

using Status = quillmar_base::Result<void, error::MediaError>;
// Width and height in pixels.
using Size = std::pair<std::uint32_t, std::uint32_t>;

// A source owns what delivers its frames (a capture stream, a thread), so it is not copied; a
// source destroyed while running stops, and a failure to stop is logged.
class VideoSource {
public:
    VideoSource() = default;
    VideoSource(const VideoSource&) = delete;
    VideoSource& operator=(const VideoSource&) = delete;
    virtual ~VideoSource() = default;
    // Begins delivering frames to the sink.
    virtual Status start(const config::SourceConfig& config, FrameSink sink) = 0;
    // Applies changed settings to a running source.
    virtual Status update(const config::SourceConfig& config) = 0;
    // Stops delivering frames; stopping a stopped source succeeds.
    virtual Status stop() = 0;
    // The current output size while running.
    virtual std::optional<Size> output_size() const = 0;
};

} // namespace quillmar_media::source
