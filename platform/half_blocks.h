// A grid of light and dark cells drawn as text, two rows of cells per line: the upper row in the
// upper half of each character, the lower row in the lower half. Light cells are drawn and dark
// ones left blank, which suits a dark terminal. The terminal view draws its images with it, and
// the host its pairing QR code for a terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace quillmar_platform {

// `columns` characters a line, (rows + 1) / 2 lines, each ending with a line feed. `light` is
// asked for every cell of the grid and for the row past the bottom that completes an odd last
// line (row == rows), where it should answer like the rest of the border.
std::string half_blocks(std::size_t columns, std::size_t rows,
                        const std::function<bool(std::size_t x, std::size_t y)>& light);

} // namespace quillmar_platform
