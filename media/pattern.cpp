/*
 * Draws one frame of the test pattern straight into a locked NV12 buffer: the luma ramp and moving
 * bar first, then the barcode drawn over the top rows, then interleaved chroma pairs. Every write
 * is bounded by row_len, so a plane holding fewer bytes than width × height gets only the rows and
 * columns that fit.
 */
#include "media/pattern.h"

#include <algorithm>

namespace quillmar_media::pattern {

namespace {

// The length of row `y` of a plane: the stride, or less for a short last row; 0 past the end.
std::size_t row_len(std::size_t plane_len, std::size_t stride, std::size_t y) {
    // The stride check comes before any subtraction, so a zero stride or a row past the plane
    // yields 0 and the callers stop drawing.
    std::size_t start = y * stride;
    if (stride == 0 || start >= plane_len) return 0;
    return std::min(stride, plane_len - start);
}

} // namespace

void draw_test_pattern(const Nv12View& v, std::uint64_t f) {
    const std::uint64_t w = v.width, h = v.height;
    if (v.luma && v.luma_stride) {
        // The bar's left column moves 8 columns per frame and wraps at the width. For example, w =
        // 100 and f = 20 give 160 % 100 = 60, so the bar covers columns 60..83; widths of 0 or 1
        // keep it at column 0.
        const std::uint64_t bar = w <= 1 ? 0 : (8 * (f % w)) % w;
        // The ramp moves 2 steps per frame and repeats every 128 frames.
        const std::uint64_t shift = (2 * f) % 256;
        for (std::uint64_t y = 0; y < h; ++y) {
            std::size_t len = row_len(v.luma_len, v.luma_stride, y);
            if (len == 0) break;
            std::uint8_t* row = v.luma + y * v.luma_stride;
            std::uint64_t cols = std::min<std::uint64_t>(w, len);
            for (std::uint64_t x = 0; x < cols; ++x) {
                if (x >= bar && x < bar + BAR_WIDTH) {
                    row[x] = LUMA_HIGH;
                } else {
                    std::uint64_t t = (x + y + shift) % 256;
                    // Maps 0..255 onto video-range luma: t = 0 gives 16, and t = 255 gives 219 +
                    // 16 = 235.
                    row[x] = static_cast<std::uint8_t>(t * 219 / 255 + 16);
                }
            }
        }
        // The barcode: bit i of the index as the block at columns 8i..8i+7 of rows 0..7.
        for (std::uint64_t i = 0; i < 32 && BLOCK * (i + 1) <= w; ++i) {
            // A set bit draws LUMA_HIGH and a clear bit draws LUMA_LOW.
            std::uint8_t value = (f >> i) & 1 ? LUMA_HIGH : LUMA_LOW;
            for (std::uint64_t y = 0; y < BLOCK && y < h; ++y) {
                std::size_t len = row_len(v.luma_len, v.luma_stride, y);
                // A row too short to hold all of block i is skipped, not clipped.
                if (len < BLOCK * i + BLOCK) continue;
                std::fill_n(v.luma + y * v.luma_stride + BLOCK * i, BLOCK, value);
            }
        }
    }
    // Chroma is drawn only when the frame is at least 2 × 2, since the plane has half as many rows
    // and column pairs.
    if (v.chroma && v.chroma_stride && w >= 2 && h >= 2) {
        const std::uint64_t g = f % 64;
        for (std::uint64_t r = 0; r < h / 2; ++r) {
            std::size_t len = row_len(v.chroma_len, v.chroma_stride, r);
            if (len == 0) break;
            std::uint8_t* row = v.chroma + r * v.chroma_stride;
            // Cr follows the row and Cb the column, each stepping every 4 rows or columns within
            // 96..159, and both are offset by f % 64.
            const std::uint8_t cr = static_cast<std::uint8_t>(((g + r) / 4) % 64 + 96);
            // k stops before 2k+1 reaches the row length, so both bytes of each pair stay inside
            // the row.
            for (std::uint64_t k = 0; k < w / 2 && 2 * k + 1 < len; ++k) {
                row[2 * k] = static_cast<std::uint8_t>(((g + k) / 4) % 64 + 96);
                row[2 * k + 1] = cr;
            }
        }
    }
}

} // namespace quillmar_media::pattern
