// The settings the media library shares: what a stream asks for, what a source is told, what an
// encoder session is made with, and the rule that sizes a source's output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/result.h"
#include "media/error.h"

namespace quillmar_media::config {

// The requested stream settings.
struct StreamConfig {
    std::optional<std::uint32_t> display; // absent: the main display
    std::uint32_t max_width = 1920;
    std::uint32_t max_height = 1080;
    std::uint32_t fps = 60;
    std::uint32_t bitrate_kbps = 8000;

    // The settings within the pipeline's ranges: fps 1..=120, sides 16..=4096, bitrate
    // 100..=100000 kbit/s; the display is kept.
    StreamConfig clamped() const;

    friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// What a source is told (the bitrate is not its business).
struct SourceConfig {
    std::optional<std::uint32_t> display;
    std::uint32_t fps = 60;
    std::uint32_t max_width = 1920;
    std::uint32_t max_height = 1080;

    static SourceConfig from(const StreamConfig& stream) {
        return {stream.display, stream.fps, stream.max_width, stream.max_height};
    }
    friend bool operator==(const SourceConfig&, const SourceConfig&) = default;
};

// The settings of one encoder session.
struct EncoderConfig {
    std::chrono::nanoseconds keyframe_interval{std::chrono::seconds(10)};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate_kbps = 0;

    // The encoder's admission check: even sizes of 16..=4096 within H.264 level 5.1, fps
    // 1..=120, bitrate 100..=100000 kbit/s, a keyframe interval above zero.
    quillmar_base::Result<void, error::MediaError> validate() const;

    friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

inline constexpr std::uint32_t MIN_FPS = 1;
inline constexpr std::uint32_t MAX_FPS = 120;
inline constexpr std::uint32_t MIN_BITRATE_KBPS = 100;
inline constexpr std::uint32_t MAX_BITRATE_KBPS = 100000;
inline constexpr std::uint32_t MIN_SIDE = 16;
inline constexpr std::uint32_t MAX_SIDE = 4096;
// H.264 level 5.1.
inline constexpr std::uint64_t MAX_MACROBLOCKS = 36864;
inline constexpr std::uint64_t MAX_MACROBLOCK_RATE = 983040;

// A size or count saturated to u32, and a value limited to the i32 maximum (the system's
// 32-bit integer properties).
inline std::uint32_t saturate_u32(std::uint64_t v) {
    return v > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(v);
}
inline std::int32_t limit_i32(std::uint64_t v) {
    return v > 0x7fffffffu ? 0x7fffffff : static_cast<std::int32_t>(v);
}

inline std::uint32_t clamp_fps(std::uint32_t fps) {
    return fps < MIN_FPS ? MIN_FPS : fps > MAX_FPS ? MAX_FPS : fps;
}
inline std::uint32_t clamp_bitrate(std::uint32_t kbps) {
    return kbps < MIN_BITRATE_KBPS   ? MIN_BITRATE_KBPS
           : kbps > MAX_BITRATE_KBPS ? MAX_BITRATE_KBPS
                                     : kbps;
}

// The output size of a source of src_width × src_height for the given maxima and fps: never
// larger than the source, the aspect ratio kept, even sides of at least 16 (a smaller result
// would leave the encoder without a session it can make), and within H.264 level 5.1.
std::pair<std::uint32_t, std::uint32_t> fit_resolution(std::uint32_t src_width,
                                                       std::uint32_t src_height,
                                                       std::uint32_t max_width,
                                                       std::uint32_t max_height, std::uint32_t fps);

} // namespace quillmar_media::config
