// NV12 pixel-buffer pools for the media sources.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "media/error.h"
#include "media/pattern.h"
#include "platform/corevideo.h"

namespace quillmar_media::platform::macos::pixel {

// A pool of IOSurface-backed NV12 (video range) buffers of one size, without an allocation
// threshold.
class PixelPool {
public:
    // OsStatus "CVPixelBufferPoolCreate" when the system refuses.
    static quillmar_base::Result<PixelPool, error::MediaError> create(std::uint32_t width,
                                                                      std::uint32_t height);

    // OsStatus "CVPixelBufferPoolCreatePixelBuffer" when no buffer can be had.
    quillmar_base::Result<quillmar_platform::corevideo::PixelBufferRef, error::MediaError>
    buffer() const;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    PixelPool(quillmar_platform::corevideo::PixelBufferPoolRef pool, std::uint32_t width,
              std::uint32_t height)
        : pool_(std::move(pool)), width_(width), height_(height) {}

    quillmar_platform::corevideo::PixelBufferPoolRef pool_;
    std::uint32_t width_;
    std::uint32_t height_;
};

// The two planes of an NV12 buffer whose base address is locked (null planes when it is not).
pattern::Nv12View nv12_view(const quillmar_platform::corevideo::PixelBuffer& locked);

} // namespace quillmar_media::platform::macos::pixel
