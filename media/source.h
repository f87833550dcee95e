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

class VideoSource {
public:
    virtual ~VideoSource() = default;
    // Begins delivering frames to the sink.
    virtual quillmar_base::Result<void, error::MediaError> start(const config::SourceConfig& config,
                                                                 FrameSink sink) = 0;
    // Applies changed settings to a running source.
    virtual quillmar_base::Result<void, error::MediaError>
    update(const config::SourceConfig& config) = 0;
    // Stops delivering frames; stopping a stopped source succeeds.
    virtual quillmar_base::Result<void, error::MediaError> stop() = 0;
    // The current output size while running.
    virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> output_size() const = 0;
};

} // namespace quillmar_media::source
