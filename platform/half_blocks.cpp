/*
 * Draws a grid of lit and unlit cells as text, one line for every two rows, using full, upper-half
 * and lower-half block characters.
 */
#include "platform/half_blocks.h"

namespace quillmar_platform {

std::string half_blocks(std::size_t columns, std::size_t rows,
                        const std::function<bool(std::size_t x, std::size_t y)>& light) {
    std::string out;
    // For an odd row count, light is also called with y equal to rows; zero rows give an empty
    // string.
    for (std::size_t y = 0; y < rows; y += 2) {
        for (std::size_t x = 0; x < columns; ++x) {
            const bool upper = light(x, y), lower = light(x, y + 1);
            if (upper && lower)
                out += "\u2588";
            else if (upper)
                out += "\u2580";
            else if (lower)
                out += "\u2584";
            else
                out += ' ';
        }
        out += '\n';
    }
    return out;
}

} // namespace quillmar_platform
