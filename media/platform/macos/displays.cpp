/*
 * Lists the active displays through CoreGraphics, up to 32, and gives each its native pixel size,
 * backing scale, name and main flag. The main display is then moved to the front, and the others
 * keep the system's order.
 */
#include "media/platform/macos/displays.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "media/config.h"
#include "platform/coregraphics.h"

namespace quillmar_media::platform::macos::displays {

namespace cg = quillmar_platform::coregraphics;
using error::MediaError;
using quillmar_base::err;

namespace {

constexpr std::uint32_t MAX_DISPLAYS = 32;

} // namespace

quillmar_base::Result<std::vector<display::DisplayInfo>, MediaError> list_displays() {
    std::vector<cg::DisplayId> ids;
    cg::Error e = cg::get_active_display_list(MAX_DISPLAYS, ids);
    if (e != cg::SUCCESS) return err(MediaError::os_status("CGGetActiveDisplayList", e));
    const cg::DisplayId main = cg::main_display_id();
    // An empty list counts as an error even when the call succeeds.
    if (ids.empty()) return err(MediaError::no_displays());
    std::vector<display::DisplayInfo> out;
    out.reserve(ids.size());
    for (auto id : ids) {
        std::size_t pw = 0, ph = 0;
        // The pixel size comes from the current mode. It falls back to the display's own pixel
        // counts when the mode is missing or reports a zero dimension.
        if (auto mode = cg::copy_display_mode(id)) {
            pw = mode->pixel_width;
            ph = mode->pixel_height;
        }
        if (pw == 0 || ph == 0) {
            pw = cg::display_pixels_wide(id);
            ph = cg::display_pixels_high(id);
        }
        auto bounds = cg::display_bounds(id);
        double scale = 1.0;
        if (bounds.size.width > 0)
            scale = std::round(static_cast<double>(pw) / bounds.size.width * 100) / 100;
        display::DisplayInfo d;
        d.name = cg::display_is_builtin(id) ? "Built-in Display" : fmt::format("Display {}", id);
        d.scale = scale;
        d.id = id;
        d.width = config::saturate_u32(pw);
        d.height = config::saturate_u32(ph);
        d.is_main = id == main;
        out.push_back(std::move(d));
    }
    // stable_partition keeps the others in their relative order.
    std::stable_partition(out.begin(), out.end(), [](const auto& d) { return d.is_main; });
    return out;
}

} // namespace quillmar_media::platform::macos::displays
