// The key table of the controller: HID keyboard usages to macOS virtual key codes, and the event
// flags of modifiers.
#pragma once

#include <cstdint>
#include <optional>

#include "input/sink.h"
#include "platform/coregraphics.h"

namespace quillmar_input::controller {

// macOS virtual key codes the controller uses by name.
namespace keycode = quillmar_platform::coregraphics::key_code;

// The macOS key code of a HID usage (page in the upper 16 bits, usage id in the lower 16);
// nullopt for a page other than the keyboard page 7 and for usages the key table lacks.
std::optional<std::uint16_t> keycode_for_usage(std::uint32_t usage);
// The event flags of `key`'s modifier bits.
std::uint64_t mods_flags(std::uint8_t mods);
// The flag a held key implies: each modifier key (RIGHT_COMMAND to FN) has one, other keys 0.
std::uint64_t modifier_flag(std::uint16_t keycode);

inline sink::RawEvent key_event(std::uint16_t code, bool down, std::uint64_t flags) {
    return sink::RawEvent::Key{code, down, flags};
}

} // namespace quillmar_input::controller
