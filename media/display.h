// One display as the media layer describes it.
#pragma once

#include <cstdint>
#include <string>

namespace quillmar_media::display {

struct DisplayInfo {
    // "Built-in Display" for the built-in panel, else "Display {id}".
    std::string name;
    // Pixels per point across, rounded to two decimals; 1.0 when the width in points is not
    // positive.
    double scale = 1.0;
    std::uint32_t id = 0; // the CoreGraphics display id
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool is_main = false;

    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

} // namespace quillmar_media::display
