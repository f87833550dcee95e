/*
 * Computes sizes and checks settings against the pipeline's limits and H.264 level 5.1. side_from
 * and macroblocks are helpers of fit_resolution. fit_resolution scales the source down to the
 * maxima, then shrinks the scale until the count and rate of 16×16 macroblocks fit. validate
 * applies the same limits to a finished EncoderConfig.
 */
#include "media/config.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quillmar_media::config {

using error::MediaError;
using quillmar_base::err;

namespace {

std::uint64_t macroblocks(std::uint64_t w, std::uint64_t h) {
    // Rounds each side up to whole blocks: 1920×1080 is 120 × 68 = 8160 macroblocks.
    return ((w + 15) / 16) * ((h + 15) / 16);
}

std::uint32_t side_from(std::uint32_t src, double scale) {
    double v = std::floor(std::max(static_cast<double>(src) * scale, 0.0));
    std::uint32_t s = v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                          ? std::numeric_limits<std::uint32_t>::max()
                          : static_cast<std::uint32_t>(v);
    // Clears the low bit, so 1081 becomes 1080; the cap above keeps a huge product from wrapping.
    s &= ~std::uint32_t(1);
    // Below 16 the encoder cannot make a session at all, so a stream would never show video.
    return std::max(s, MIN_SIDE);
}

} // namespace

StreamConfig StreamConfig::clamped() const {
    StreamConfig c = *this;
    c.fps = clamp_fps(fps);
    c.bitrate_kbps = clamp_bitrate(bitrate_kbps);
    c.max_width = std::clamp(max_width, MIN_SIDE, MAX_SIDE);
    c.max_height = std::clamp(max_height, MIN_SIDE, MAX_SIDE);
    return c;
}

quillmar_base::Result<void, MediaError> EncoderConfig::validate() const {
    // The odd-size check comes first, so 1921×1080 is reported as odd rather than out of range.
    if (width % 2 || height % 2)
        return err(MediaError::invalid_config(fmt::format("odd size {}x{}", width, height)));
    if (width < MIN_SIDE || width > MAX_SIDE || height < MIN_SIDE || height > MAX_SIDE)
        return err(
            MediaError::invalid_config(fmt::format("size {}x{} out of range", width, height)));
    std::uint64_t mbs = macroblocks(width, height);
    if (mbs > MAX_MACROBLOCKS || mbs * std::max<std::uint64_t>(fps, 1) > MAX_MACROBLOCK_RATE)
        return err(MediaError::invalid_config(
            fmt::format("{}x{}@{} exceeds H.264 level 5.1", width, height, fps)));
    if (fps < MIN_FPS || fps > MAX_FPS || bitrate_kbps < MIN_BITRATE_KBPS ||
        bitrate_kbps > MAX_BITRATE_KBPS)
        return err(MediaError::invalid_config("rate out of range"));
    if (keyframe_interval.count() == 0)
        return err(MediaError::invalid_config("zero keyframe interval"));
    return {};
}

std::pair<std::uint32_t, std::uint32_t>
fit_resolution(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t max_width,
               std::uint32_t max_height, std::uint32_t fps) {
    src_width = std::max<std::uint32_t>(src_width, 2);
    src_height = std::max<std::uint32_t>(src_height, 2);
    max_width = std::clamp<std::uint32_t>(max_width, 2, MAX_SIDE);
    max_height = std::clamp<std::uint32_t>(max_height, 2, MAX_SIDE);
    // The 1.0 keeps the source from being scaled up.
    double scale = std::min({static_cast<double>(max_width) / src_width, 1.0,
                             static_cast<double>(max_height) / src_height});
    std::uint32_t w = side_from(src_width, scale), h = side_from(src_height, scale);
    std::uint64_t f = std::max<std::uint32_t>(fps, 1);
    std::uint64_t limit = std::min<std::uint64_t>(MAX_MACROBLOCK_RATE / f, MAX_MACROBLOCKS);
    for (int i = 0; i < 16; ++i) {
        std::uint64_t mbs = macroblocks(w, h);
        if (mbs * f <= MAX_MACROBLOCK_RATE && mbs <= MAX_MACROBLOCKS) return {w, h};
        // The 0.995 leaves room for sides that round up to whole macroblocks. For 3840×2160 at 60
        // fps, the limit is 16384 and the 32400 macroblocks are too many. The scale becomes
        // 128/180 × 0.995, which gives 2716×1528 and 16320 macroblocks, and that fits. After 16
        // tries the last size is returned without a check.
        scale = scale * std::sqrt(static_cast<double>(limit) / static_cast<double>(mbs)) * 0.995;
        w = side_from(src_width, scale);
        h = side_from(src_height, scale);
    }
    return {w, h};
}

} // namespace quillmar_media::config
