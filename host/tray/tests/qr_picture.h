// The QR picture a window shows, painted into grey pixels and read back with zbarimg, as a phone's
// camera would read it off the screen.
#pragma once

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/tests/zbar.h"
#include "platform/appkit.h"

namespace quillmar_host::tray::qr_picture {

namespace pk = quillmar_platform::appkit;

// Paints an image's drawing (origin top left) into grey pixels, `scale` pixels a point, inside a
// white margin.
inline std::vector<std::uint8_t> paint(const pk::Image& image, int scale, int margin, int& side) {
    const int s = int(image.size().width) * scale;
    side = s + 2 * margin;
    std::vector<std::uint8_t> px(std::size_t(side) * std::size_t(side), 255);
    for (const auto& op : image.draw()) {
        const std::uint8_t grey = static_cast<std::uint8_t>(std::lround(op.color.red * 255));
        const double r = op.corner_radius * scale;
        const double x0 = op.rect.origin.x * scale, y0 = op.rect.origin.y * scale;
        const double x1 = x0 + op.rect.size.width * scale, y1 = y0 + op.rect.size.height * scale;
        for (int y = int(y0); y < int(y1); ++y)
            for (int x = int(x0); x < int(x1); ++x) {
                const double cx = std::clamp(x + 0.5, x0 + r, x1 - r);
                const double cy = std::clamp(y + 0.5, y0 + r, y1 - r);
                if (r > 0 && std::hypot(x + 0.5 - cx, y + 0.5 - cy) > r) continue;
                px[std::size_t(y + margin) * std::size_t(side) + std::size_t(x + margin)] = grey;
            }
    }
    return px;
}

inline bool write_grey_png(const std::filesystem::path& path, const std::vector<std::uint8_t>& px,
                           int side) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(side);
    image.height = png_uint_32(side);
    image.format = PNG_FORMAT_GRAY;
    return png_image_write_to_file(&image, path.c_str(), 0, px.data(), 0, nullptr) != 0;
}

// What zbarimg reads from a drawing of `size` points (origin top left), written to `png` first;
// nothing when zbarimg is not installed.
inline std::optional<std::string> read_drawing(pk::Size size, const std::vector<pk::FillOp>& ops,
                                               const std::filesystem::path& png) {
    auto image = pk::Image::drawn(size, true, [&](pk::Canvas& c) {
        for (const auto& op : ops)
            op.corner_radius > 0 ? c.fill_rounded(op.rect, op.corner_radius, op.color)
                                 : c.fill(op.rect, op.color);
    });
    int side = 0;
    auto px = paint(*image, 2, 16, side);
    if (!write_grey_png(png, px, side)) return std::nullopt;
    return quillmar_host::test_support::zbar_decode(png);
}

} // namespace quillmar_host::tray::qr_picture
