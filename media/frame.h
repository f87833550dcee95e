// The frames that travel through the media library: a captured picture and an encoded one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/corevideo.h"

namespace quillmar_media::frame {

// One captured frame: a retained NV12 (video range) pixel buffer, released when the frame goes,
// and its presentation time since the source's own origin.
struct VideoFrame {
    quillmar_platform::corevideo::PixelBufferRef buffer;
    std::chrono::nanoseconds pts{0};
};

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One H.264 access unit in Annex B form (start codes 00 00 00 01), parameter sets first on
// keyframes.
struct EncodedFrame {
    std::chrono::nanoseconds pts{0};
    // From the submission of the source frame until its output arrived.
    std::chrono::nanoseconds encode_time{0};
    Bytes data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool keyframe = false; // the unit holds an IDR slice
};

} // namespace quillmar_media::frame
