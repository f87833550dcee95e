#include <gtest/gtest.h>

#include <vector>

#include "media/pattern.h"

using namespace quillmar_media::pattern;

namespace {

// An NV12 image with padded rows, as the pools make them.
struct Image {
    std::uint32_t width, height;
    std::size_t stride;
    std::vector<std::uint8_t> luma, chroma;

    Image(std::uint32_t w, std::uint32_t h, std::size_t pad = 8)
        : width(w), height(h), stride(w + pad), luma(stride * h, 0xAA),
          chroma(stride * ((h + 1) / 2), 0xAA) {}

    Nv12View view() {
        return {luma.data(), luma.size(), chroma.data(), chroma.size(),
                width,       height,      stride,        stride};
    }
    std::uint8_t y(std::size_t x, std::size_t row) const { return luma[row * stride + x]; }
    std::uint8_t cb(std::size_t k, std::size_t r) const { return chroma[r * stride + 2 * k]; }
    std::uint8_t cr(std::size_t k, std::size_t r) const { return chroma[r * stride + 2 * k + 1]; }
};

std::uint8_t ramp(std::uint64_t x, std::uint64_t y, std::uint64_t f) {
    return std::uint8_t((x + y + 2 * f) % 256 * 219 / 255 + 16);
}

// The index a barcode shows, reading each block's centre.
std::uint64_t read_barcode(const Image& img) {
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < 32 && 8 * (i + 1) <= img.width; ++i)
        if (img.y(8 * i + 4, 4) > 125) v |= std::uint64_t(1) << i;
    return v;
}

} // namespace

TEST(TestPattern, FrameZero) {
    Image img(320, 48);
    draw_test_pattern(img.view(), 0);
    for (std::size_t row : {8u, 20u, 47u}) {
        for (std::size_t x = 0; x < 24; ++x)
            EXPECT_EQ(img.y(x, row), 235) << x << "," << row;
        for (std::size_t x : {24u, 100u, 300u, 319u})
            EXPECT_EQ(img.y(x, row), ramp(x, row, 0)) << x << "," << row;
    }
    for (std::size_t row = 0; row < 8; ++row)
        for (std::size_t x = 0; x < 256; ++x)
            EXPECT_EQ(img.y(x, row), 16) << x << "," << row;
    EXPECT_EQ(img.y(256, 0), ramp(256, 0, 0)); // past the 32 blocks
    EXPECT_EQ(img.cb(0, 0), 96);
    EXPECT_EQ(img.cr(0, 0), 96);
    EXPECT_EQ(img.cb(4, 0), 97); // ((0 + 4) / 4) % 64 + 96
    EXPECT_EQ(img.cr(0, 8), 98); // ((0 + 8) / 4) % 64 + 96
    EXPECT_EQ(img.cb(159, 23), (159 / 4) % 64 + 96);
    EXPECT_EQ(img.luma[img.stride - 1], 0xAA); // padding untouched
    EXPECT_EQ(img.chroma[img.stride - 1], 0xAA);
}

TEST(TestPattern, FrameOneAndTheRampEnds) {
    Image img(320, 16);
    draw_test_pattern(img.view(), 1);
    for (std::size_t row : {0u, 7u})
        for (std::size_t x = 0; x < 8; ++x)
            EXPECT_EQ(img.y(x, row), 235); // block 0
    EXPECT_EQ(img.y(8, 0), 16);            // block 1 overrides the bar in the top rows
    for (std::size_t x = 8; x < 32; ++x)
        EXPECT_EQ(img.y(x, 9), 235) << x; // the bar moved 8 to the right
    EXPECT_EQ(img.y(7, 9), ramp(7, 9, 1));
    EXPECT_EQ(img.y(32, 9), ramp(32, 9, 1));
    // t = 0 gives 16 and t = 255 gives 235: x + y + 2 = 256 at x = 245, y = 9.
    EXPECT_EQ(img.y(245, 9), 16);
    EXPECT_EQ(img.y(244, 9), 235);
}

TEST(TestPattern, BarcodesOfFrameNumbers) {
    for (std::uint64_t f : {0ull, 1ull, 255ull, 65535ull, 0xDEADBEEFull}) {
        Image img(256, 16);
        draw_test_pattern(img.view(), f);
        EXPECT_EQ(read_barcode(img), f);
        for (std::uint32_t i = 0; i < 32; ++i) {
            std::uint8_t want = (f >> i) & 1 ? 235 : 16;
            for (std::size_t row : {0u, 7u})
                for (std::size_t x : {8 * i, 8 * i + 7})
                    EXPECT_EQ(img.y(x, row), want) << "frame " << f << " bit " << i;
        }
    }
}

TEST(TestPattern, NarrowAndTinyPictures) {
    Image img(20, 4, 0);
    draw_test_pattern(img.view(), 3);
    // Blocks at columns 0 and 8 only (bits 0 and 1 of 3 are set); the bar covers 4..19.
    for (std::size_t x = 0; x < 16; ++x)
        EXPECT_EQ(img.y(x, 0), 235);
    for (std::size_t x = 16; x < 20; ++x)
        EXPECT_EQ(img.y(x, 0), 235); // the bar, clipped at 19
    EXPECT_EQ(img.y(0, 3), 235);     // block 0 (rows 0..3 exist)
    Image one(1, 5, 0);
    draw_test_pattern(one.view(), 7);
    for (auto b : one.chroma)
        EXPECT_EQ(b, 0xAA);      // a width of 1 writes no chroma
    EXPECT_EQ(one.y(0, 0), 235); // the bar sits at 0
    Image flat(6, 1, 0);
    draw_test_pattern(flat.view(), 1);
    for (auto b : flat.chroma)
        EXPECT_EQ(b, 0xAA); // nor does a height of 1
}

TEST(TestPattern, AShortLastRowIsDrawnOnlyWhereItExists) {
    Image img(32, 4, 0);
    auto v = img.view();
    v.luma_len = 32 * 3 + 10; // the last row holds 10 bytes
    draw_test_pattern(v, 0);
    EXPECT_EQ(img.y(9, 3), 235);
    EXPECT_EQ(img.y(10, 3), 0xAA);
}
