// The VideoToolbox compression session the encoder uses, as a narrow interface.
//
// A session is created for a size and a codec with optional encoder requirements and an
// output callback with its context; properties are set on it by key; frames (pixel buffers with
// a presentation time, a duration, optional per-frame options and a reference value) are
// submitted and come back, one compressed sample each, through the callback on the session's
// own thread. Samples are length-prefixed (AVCC) H.264 with the parameter sets in their format
// description.
//
// On this machine the session is libx264 (see X264 below): constrained baseline at the level
// the size, rate and bitrate need, no B-frames and no lookahead, zero-latency tuning, one slice
// per frame, and every property below honoured. Tests may install a double
// (platform/testing/videotoolbox.h) that refuses chosen creations, properties or submissions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/coremedia.h"
#include "platform/corevideo.h"
#include "platform/service.h"

namespace quillmar_platform::videotoolbox {

// The status every call returns; 0 is success.
using Status = std::int32_t;
inline constexpr Status NO_ERR = 0;
inline constexpr Status ERROR_PROPERTY_NOT_SUPPORTED = -12900;
inline constexpr Status ERROR_PROPERTY_READ_ONLY = -12901;
inline constexpr Status ERROR_PARAMETER = -12902;
inline constexpr Status ERROR_INVALID_SESSION = -12903;
inline constexpr Status ERROR_ALLOCATION_FAILED = -12904;
inline constexpr Status ERROR_COULD_NOT_FIND_VIDEO_ENCODER = -12908;
inline constexpr Status ERROR_VIDEO_ENCODER_MALFUNCTION = -12911;

inline constexpr std::uint32_t CODEC_H264 = corevideo::fourcc('a', 'v', 'c', '1');

// Encode information flags of the output callback.
inline constexpr std::uint32_t INFO_ASYNCHRONOUS = 1;
inline constexpr std::uint32_t INFO_FRAME_DROPPED = 2;

enum class PropertyKey : std::uint8_t {
    RealTime,
    AllowFrameReordering,
    ProfileLevel,
    PrioritizeEncodingSpeedOverQuality,
    MaximizePowerEfficiency,
    MaxFrameDelayCount,
    MaxKeyFrameIntervalDuration,
    MaxKeyFrameInterval,
    ExpectedFrameRate,
    AverageBitRate,
    DataRateLimits,
};
// The key's name without its prefix ("RealTime", ...).
std::string_view name(PropertyKey key);

enum class ProfileLevel : std::uint8_t {
    H264_ConstrainedBaseline_AutoLevel,
    H264_Baseline_AutoLevel,
    H264_Main_AutoLevel,
    H264_High_AutoLevel,
};

// A number inside an array value.
using Number = std::variant<std::int32_t, double>;
// Booleans, 32-bit integers, 64-bit floats, profile levels and arrays of numbers.
using PropertyValue = std::variant<bool, std::int32_t, double, ProfileLevel, std::vector<Number>>;

struct EncoderSpecification {
    bool enable_low_latency_rate_control = false;
};

// Per-frame options of a submission.
struct FrameOptions {
    bool force_key_frame = false;
};

// Called on the session's thread for each submitted frame, in submission order, with the
// context given at creation, the frame's reference value, the status, the information flags and
// the sample (null when the frame was dropped or failed).
using OutputCallback = void (*)(void* context, std::uint64_t frame_ref, Status status,
                                std::uint32_t info_flags, const coremedia::SampleBufferRef& sample);

class CompressionSession {
public:
    virtual ~CompressionSession() = default;
    virtual Status set_property(PropertyKey key, const PropertyValue& value) = 0;
    virtual Status prepare_to_encode_frames() = 0;
    // Submits one frame; the pixel buffer is retained until it is encoded. `info_flags`, when
    // given, receives the submission's flags.
    virtual Status encode_frame(const corevideo::PixelBufferRef& image, coremedia::Time pts,
                                coremedia::Time duration,
                                const std::optional<FrameOptions>& options, std::uint64_t frame_ref,
                                std::uint32_t* info_flags) = 0;
    // Waits until every frame submitted with a presentation time up to `until` (an invalid time:
    // every frame) has been output.
    virtual Status complete_frames(coremedia::Time until) = 0;
    // Ends the session: frames not yet output are discarded and the callback is never called
    // again once this returns. Further calls fail with ERROR_INVALID_SESSION.
    virtual void invalidate() = 0;
};
using CompressionSessionRef = std::unique_ptr<CompressionSession>;

class Service {
public:
    virtual ~Service() = default;
    // No session (and a non-zero status) when the system refuses.
    virtual Status create_compression_session(std::int32_t width, std::int32_t height,
                                              std::uint32_t codec,
                                              const std::optional<EncoderSpecification>& spec,
                                              OutputCallback callback, void* context,
                                              CompressionSessionRef& out) = 0;
};

// The Linux model, sessions on libx264. It accepts H.264 at even sizes from 16 × 16 to
// 4096 × 4096 and honours the low-latency rate-control request.
class X264 final : public Service {
public:
    Status create_compression_session(std::int32_t width, std::int32_t height, std::uint32_t codec,
                                      const std::optional<EncoderSpecification>& spec,
                                      OutputCallback callback, void* context,
                                      CompressionSessionRef& out) override;
};

// The smallest H.264 level (level_idc: 10 for 1, 11 for 1.1, ... 52 for 5.2) whose frame size,
// macroblock rate and bitrate (kbit/s, 0 when not capped) hold the stream; 52 when none does.
int h264_level_for(std::uint32_t width, std::uint32_t height, double fps, std::uint64_t max_kbps);

quillmar_platform::Service<Service>& slot();

inline Status create_compression_session(std::int32_t width, std::int32_t height,
                                         std::uint32_t codec,
                                         const std::optional<EncoderSpecification>& spec,
                                         OutputCallback callback, void* context,
                                         CompressionSessionRef& out) {
    return slot().get()->create_compression_session(width, height, codec, spec, callback, context,
                                                    out);
}

} // namespace quillmar_platform::videotoolbox
