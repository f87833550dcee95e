/*
 * Produces the menu-bar icon for the state the menu shows. class_of picks a class from a snapshot.
 * status_icon then decodes the matching embedded PNG through libpng's simplified API, tints its
 * pixels for that class and wraps them in a platform image at two pixels a point. Any failure is
 * logged and gives no icon.
 */
#include "host/tray/icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "host/tray/icon_images.h"

namespace quillmar_host::tray::icon {

namespace {
constexpr const char* TRAY = "quillmar_host::tray";
constexpr const char* TARGET = "quillmar_host::tray::icon";
} // namespace

Class class_of(const model::Snapshot& s) {
    // Sessions win over pause: a snapshot with sessions while paused is Live.
    if (!s.sessions.empty()) return Class::Live;
    if (s.paused) return Class::Paused;
    return Class::Idle;
}

std::span<const std::uint8_t> live_png() {
    return {images::LIVE_PNG, sizeof images::LIVE_PNG};
}
std::span<const std::uint8_t> idle_png() {
    return {images::IDLE_PNG, sizeof images::IDLE_PNG};
}

std::optional<Rgba> decode(std::span<const std::uint8_t> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        QLOG_WARN(TRAY, "tray icon png", {"error", std::string(image.message)});
        png_image_free(&image);
        return std::nullopt;
    }
    // Read the pixels as stored, so that a file of another layout is refused, not converted.
    png_uint_32 stored = image.format;
    // Clearing the colour-map flag makes the buffer, sized by PNG_IMAGE_SIZE for this format,
    // receive direct pixels rather than palette indexes.
    image.format &= ~png_uint_32(PNG_FORMAT_FLAG_COLORMAP);
    Rgba out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        QLOG_WARN(TRAY, "tray icon frame", {"error", std::string(image.message)});
        png_image_free(&image);
        return std::nullopt;
    }
    png_image_free(&image);
    // The stored format is checked only after the read, so a file that decodes but is not 8-bit
    // RGBA still gives nothing.
    if (stored != PNG_FORMAT_RGBA) {
        QLOG_WARN(TRAY, "tray icon png is not 8-bit RGBA");
        return std::nullopt;
    }
    return out;
}

void tint(Rgba& image, Class cls) {
    auto& px = image.pixels;
    // Steps one 4-byte pixel at a time; a trailing partial pixel is left untouched.
    for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
        if (cls == Class::Paused) {
            // Scales alpha: 255 × 0.4 = 102, and 10 × 0.4 = 4.
            px[i + 3] =
                static_cast<std::uint8_t>(std::min(std::lround(px[i + 3] * PAUSED_ALPHA), 255L));
        } else if (cls == Class::Live) {
            // Overwrites R, G and B; the alpha at offset 3 keeps the shape.
            std::copy(std::begin(LIVE_RED), std::end(LIVE_RED), px.begin() + std::ptrdiff_t(i));
        }
    }
}

std::optional<StatusIcon> status_icon(Class cls) {
    auto decoded = decode(cls == Class::Live ? live_png() : idle_png());
    if (!decoded) return std::nullopt;
    tint(*decoded, cls);
    auto image =
        pk::Image::from_rgba(decoded->width, decoded->height, std::move(decoded->pixels), SCALE);
    if (!image) {
        QLOG_WARN(TARGET, "icon", {"error", "the pixels do not make an image"});
        return std::nullopt;
    }
    // Non-Live icons are templates so the system colours them; the Live icon keeps its red.
    bool is_template = cls != Class::Live;
    image->set_template(is_template);
    return StatusIcon{std::move(image), is_template};
}

} // namespace quillmar_host::tray::icon
