// The moving test pattern of the synthetic source: a diagonal luma ramp that shifts from frame to
// frame, a white bar moving right, and the frame index as a 32-bit barcode in the top rows, so
// that a receiver can read which frame it shows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmar_media::pattern {

// The two planes of one locked NV12 buffer.
struct Nv12View {
    std::uint8_t* luma = nullptr;
    std::size_t luma_len = 0; // bytes per row of plane 0 × rows of plane 0
    std::uint8_t* chroma = nullptr;
    std::size_t chroma_len = 0; // bytes per row of plane 1 × rows of plane 1
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t luma_stride = 0;   // positive
    std::size_t chroma_stride = 0; // positive
};

inline constexpr std::uint32_t BAR_WIDTH = 24;
inline constexpr std::uint32_t BLOCK = 8; // each barcode bit is an 8 × 8 block
inline constexpr std::uint8_t LUMA_LOW = 16;
inline constexpr std::uint8_t LUMA_HIGH = 235;

void draw_test_pattern(const Nv12View& view, std::uint64_t frame_index);

} // namespace quillmar_media::pattern
