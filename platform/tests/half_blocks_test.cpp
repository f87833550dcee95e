#include <gtest/gtest.h>

#include "platform/half_blocks.h"

// Each pair of rows becomes one line; an odd last row is completed by the row past the bottom,
// whose answer the caller gives.
TEST(HalfBlocks, TwoRowsPerLine) {
    // Row by row: light is 'L'.
    const char* grid[] = {"LL.", "L.L", "..L"};
    auto light = [&](std::size_t x, std::size_t y) { return y < 3 ? grid[y][x] == 'L' : x == 0; };
    EXPECT_EQ(quillmar_platform::half_blocks(3, 3, light), "\u2588\u2580\u2584\n\u2584 \u2580\n");
    EXPECT_EQ(quillmar_platform::half_blocks(3, 0, light), "");
    EXPECT_EQ(quillmar_platform::half_blocks(0, 2, light), "\n");
}
