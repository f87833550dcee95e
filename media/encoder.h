// The interface of an encoder session and the callables around it.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "media/config.h"
#include "media/error.h"
#include "media/frame.h"

namespace quillmar_media::encoder {

using EncodeResult = quillmar_base::Result<frame::EncodedFrame, error::MediaError>;

// Takes each output of an encoder (a frame or an error); called on the encoder's callback thread.
using EncoderOutput = std::function<void(EncodeResult)>;

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    // Submits one frame; its output arrives later through the encoder's output.
    virtual quillmar_base::Result<void, error::MediaError> encode(const frame::VideoFrame& frame,
                                                                  bool force_keyframe) = 0;
    virtual quillmar_base::Result<void, error::MediaError> set_bitrate(std::uint32_t kbps) = 0;
    virtual quillmar_base::Result<void, error::MediaError> set_fps(std::uint32_t fps) = 0;
    virtual config::EncoderConfig config() const = 0;
    // Waits until every submitted frame has been output.
    virtual quillmar_base::Result<void, error::MediaError> flush() = 0;
};

using EncoderFactory =
    std::function<quillmar_base::Result<std::unique_ptr<VideoEncoder>, error::MediaError>(
        const config::EncoderConfig&, EncoderOutput)>;

} // namespace quillmar_media::encoder
