// Small value types shared by the input library: mouse buttons, event flag masks, the monotonic
// clock and the arguments of scrolling.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/coregraphics.h"
#include "proto/messages/common.h"

namespace quillmar_input::types {

// A mouse button; its value is also the CoreGraphics mouse-button number and the wire "b".
enum class Button : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

inline constexpr std::uint32_t button_number(Button b) {
    return static_cast<std::uint32_t>(b);
}

// CoreGraphics event flag masks.
namespace flags = quillmar_platform::coregraphics::flag_mask;

// Input timing uses the monotonic clock that stops while the machine sleeps; on Linux that is
// CLOCK_MONOTONIC, which is what steady_clock reads.
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
// Injectable so that tests can drive time, including backwards.
using Clock = std::function<Instant()>;

inline Instant monotonic_now() {
    return std::chrono::steady_clock::now();
}

// A position in CoreGraphics global display coordinates, in points: origin at the top-left
// corner of the main display, x to the right, y downwards.
struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// A display's rectangle in global points; w and h are above 0.
struct DisplayRect {
    double x0 = 0;
    double y0 = 0;
    double w = 0;
    double h = 0;
    friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

// The argument of Injector::scroll; the deltas are finite and within ±10000 after sanitising.
struct ScrollArgs {
    double dx = 0;
    double dy = 0;
    quillmar_proto::messages::common::ScrollPhase phase =
        quillmar_proto::messages::common::ScrollPhase::Changed;
    quillmar_proto::messages::common::ScrollUnit unit =
        quillmar_proto::messages::common::ScrollUnit::Pixel;
};

} // namespace quillmar_input::types
