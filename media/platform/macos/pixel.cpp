#include "media/platform/macos/pixel.h"

namespace quillmar_media::platform::macos::pixel {

namespace cv = quillmar_platform::corevideo;
using error::MediaError;
using quillmar_base::err;

quillmar_base::Result<PixelPool, MediaError> PixelPool::create(std::uint32_t width,
                                                               std::uint32_t height) {
    cv::PoolAttributes attrs{width, height, cv::PIXEL_FORMAT_NV12_VIDEO_RANGE, true};
    cv::PixelBufferPoolRef pool;
    cv::Return r = cv::create_pool(attrs, pool);
    if (r != cv::SUCCESS || !pool)
        return err(MediaError::os_status("CVPixelBufferPoolCreate", r != cv::SUCCESS ? r : -1));
    return PixelPool(std::move(pool), width, height);
}

quillmar_base::Result<cv::PixelBufferRef, MediaError> PixelPool::buffer() const {
    cv::PixelBufferRef out;
    cv::Return r = cv::create_pixel_buffer(*pool_, out);
    if (r != cv::SUCCESS || !out)
        return err(MediaError::os_status("CVPixelBufferPoolCreatePixelBuffer", r));
    return out;
}

} // namespace quillmar_media::platform::macos::pixel
