/*
 * Wraps CoreVideo pool creation and buffer allocation in MediaError results. It also turns a
 * locked buffer's plane addresses, strides and row counts into the Nv12View that the pattern
 * drawer writes into.
 */
#include "media/platform/macos/pixel.h"

#include "media/config.h"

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

pattern::Nv12View nv12_view(const cv::PixelBuffer& b) {
    pattern::Nv12View v;
    v.luma = b.base_address_of_plane(0);
    v.luma_stride = b.bytes_per_row_of_plane(0);
    // Each plane's length is its stride times its own row count, which is the bound row_len uses
    // to stop at the end of the plane.
    v.luma_len = v.luma_stride * b.height_of_plane(0);
    v.chroma = b.base_address_of_plane(1);
    v.chroma_stride = b.bytes_per_row_of_plane(1);
    v.chroma_len = v.chroma_stride * b.height_of_plane(1);
    v.width = config::saturate_u32(b.width());
    v.height = config::saturate_u32(b.height());
    return v;
}

} // namespace quillmar_media::platform::macos::pixel
