// The status item's icon: two PNG images stored in the executable (icon_images.h), decoded and
// coloured by the state the menu shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "host/tray/model.h"
#include "platform/appkit.h"

namespace quillmar_host::tray::icon {

namespace pk = quillmar_platform::appkit;

enum class Class : std::uint8_t { Idle = 0, Live = 1, Paused = 2 };

// Live with a session, else Paused while paused, else Idle.
Class class_of(const model::Snapshot& snapshot);

// The screen with a dot (Live) and without it (the others), as stored.
std::span<const std::uint8_t> live_png();
std::span<const std::uint8_t> idle_png();

// The red that marks a live session.
inline constexpr std::uint8_t LIVE_RED[3] = {255, 69, 58};
inline constexpr double PAUSED_ALPHA = 0.4;
// Pixels a point: 36 pixels show as 18 points.
inline constexpr double SCALE = 2;

struct Rgba {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels; // 4 bytes a pixel, row by row from the top
};

// Decodes an 8-bit RGBA PNG; anything else, or a damaged file, is logged and gives nothing.
std::optional<Rgba> decode(std::span<const std::uint8_t> png);

// The pixels for a class: as stored (Idle), at 40 % alpha (Paused), or all in LIVE_RED with
// their alpha kept (Live).
void tint(Rgba& image, Class cls);

struct StatusIcon {
    std::shared_ptr<pk::Image> image;
    bool is_template = true; // drawn by the system in the menu bar's own colour
};

// The icon for a class, or nothing when it cannot be made (logged).
std::optional<StatusIcon> status_icon(Class cls);

} // namespace quillmar_host::tray::icon
