// The input library's seam towards the rest of the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "input/error.h"
#include "input/types.h"
#include "proto/messages/common.h"
#include "proto/messages/dc.h"

namespace quillmar_input::injector {

// Turns a client's normalised input into system input events. Every operation may be called from
// any thread; those of one injector reach the system in the order of the calls.
class Injector {
public:
    virtual ~Injector() = default;

    // x and y are normalised on the display: 0 the left or top edge, 1 the right or bottom edge.
    virtual InputResult<> move_abs(std::uint32_t display, double x, double y) = 0;
    // A relative motion in points.
    virtual InputResult<> move_rel(double dx, double dy) = 0;
    virtual InputResult<> button(types::Button button, bool down) = 0;
    // A complete click; count 1 single, 2 double, 3 triple.
    virtual InputResult<> click(types::Button button, std::uint8_t count) = 0;
    virtual InputResult<> scroll(const types::ScrollArgs& args) = 0;
    // usage: HID usage page in the upper 16 bits, usage id in the lower 16; mods: bit 0 Shift,
    // 1 Control, 2 Option, 3 Command, 4 Caps Lock, 5 Fn.
    virtual InputResult<> key(std::uint32_t usage, bool down, std::uint8_t mods) = 0;
    // UTF-8 text of at most 4096 code points.
    virtual InputResult<> type_text(std::string_view text) = 0;
    virtual InputResult<> shortcut(quillmar_proto::messages::common::Shortcut shortcut) = 0;
    // One step of the Command-Tab app switcher: "begin" holds Command and opens a session that
    // ends by "commit", "cancel" (or any other op), or 10 s without a further step.
    virtual InputResult<> app_switch(quillmar_proto::messages::dc::AppSwitchOp op) = 0;
    // True when this call closed an expired app-switcher session.
    virtual InputResult<bool> app_switch_expire(types::Instant now) = 0;
    // Releases every key and button this injector holds, closes an open app switcher and stops
    // host-side momentum.
    virtual InputResult<> release_all() = 0;
    // The cursor's position normalised on the display, or nullopt when it is on another one.
    virtual InputResult<std::optional<types::Point>> cursor_normalized(std::uint32_t display) = 0;
};

} // namespace quillmar_input::injector
