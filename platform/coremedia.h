// The CoreMedia values that travel with encoded and captured samples: times, block buffers of
// compressed bytes, H.264 format descriptions with their parameter sets, and sample buffers that
// carry either compressed data or an image buffer, with the attachments the media code reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/corevideo.h"

namespace quillmar_platform::coremedia {

// The status the calls return; 0 is success.
using Status = std::int32_t;
inline constexpr Status NO_ERR = 0;
inline constexpr Status ERROR_PARAMETER = -12710;              // a bad index or argument
inline constexpr Status ERROR_BLOCK_BUFFER_BAD_RANGE = -12705; // a copy beyond the data

// A rational time: value / timescale seconds, valid only with the valid flag.
struct Time {
    static constexpr std::uint32_t VALID = 1;
    static constexpr std::uint32_t HAS_BEEN_ROUNDED = 2;
    static constexpr std::uint32_t POSITIVE_INFINITY = 4;
    static constexpr std::uint32_t NEGATIVE_INFINITY = 8;
    static constexpr std::uint32_t INDEFINITE = 16;

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;

    static Time make(std::int64_t value, std::int32_t timescale) {
        return {value, timescale, VALID, 0};
    }
    static Time invalid() { return {}; }
    bool is_valid() const { return flags & VALID; }
    // Valid, and neither infinite nor indefinite.
    bool is_numeric() const {
        return is_valid() && !(flags & (POSITIVE_INFINITY | NEGATIVE_INFINITY | INDEFINITE));
    }
    friend bool operator==(const Time&, const Time&) = default;
};

// Compressed bytes. Copying out of range fails, as may a copy out of a buffer a double spoils.
class BlockBuffer {
public:
    explicit BlockBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    virtual ~BlockBuffer() = default;
    std::size_t data_length() const { return bytes_.size(); }
    virtual Status copy_data_bytes(std::size_t offset, std::size_t length,
                                   std::uint8_t* destination) const;

private:
    std::vector<std::uint8_t> bytes_;
};
using BlockBufferRef = std::shared_ptr<const BlockBuffer>;

// The format of a compressed H.264 stream: its parameter sets (SPS, PPS) in order and the size
// of the length prefix before each NAL unit of the samples.
class FormatDescription {
public:
    FormatDescription(std::vector<std::vector<std::uint8_t>> parameter_sets,
                      int nal_unit_header_length)
        : sets_(std::move(parameter_sets)), header_length_(nal_unit_header_length) {}
    virtual ~FormatDescription() = default;

    // The set at `index` and, when asked for, the number of sets and the length prefix size.
    // Each out-pointer may be null. An index beyond the sets fails with ERROR_PARAMETER, except
    // that any index may be given when only the count or the header length is asked for.
    virtual Status h264_parameter_set_at_index(std::size_t index,
                                               std::span<const std::uint8_t>* set,
                                               std::size_t* count,
                                               int* nal_unit_header_length) const;

private:
    std::vector<std::vector<std::uint8_t>> sets_;
    int header_length_;
};
using FormatDescriptionRef = std::shared_ptr<const FormatDescription>;

// The status ScreenCaptureKit attaches to each captured sample.
enum class FrameStatus : std::int64_t {
    Complete = 0,
    Idle = 1,
    Blank = 2,
    Suspended = 3,
    Started = 4,
    Stopped = 5,
};

// One sample: compressed data with its format, or an image buffer, and its presentation time.
struct SampleBuffer {
    BlockBufferRef data_buffer;
    FormatDescriptionRef format_description;
    corevideo::PixelBufferRef image_buffer;
    Time presentation_time_stamp;
    Time duration;
    // The capture status attachment; absent on samples that carry none.
    std::optional<FrameStatus> frame_status;
};
using SampleBufferRef = std::shared_ptr<const SampleBuffer>;

} // namespace quillmar_platform::coremedia
