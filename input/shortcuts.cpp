/*
 * Turns each system shortcut into the key events that press it: sequence_of maps a shortcut to an
 * optional modifier key, that modifier's flag and the main key, and events expands that into a
 * down-and-up sequence.
 */
#include "input/shortcuts.h"

#include <cstdint>
#include <optional>

#include "input/keys.h"
#include "input/types.h"

namespace quillmar_input::shortcuts {

using quillmar_proto::messages::common::Shortcut;
using sink::RawEvent;
namespace keycode = controller::keycode;

namespace {

// One shortcut's keys; an empty modifier means the key is pressed alone, and mask is then 0.
struct Sequence {
    std::optional<std::uint16_t> modifier;
    std::uint64_t mask; // the modifier's flag
    std::uint16_t key;
};

Sequence sequence_of(Shortcut s) {
    switch (s) {
    case Shortcut::MissionControl:
        return {keycode::CONTROL, types::flags::CONTROL, keycode::UP_ARROW};
    case Shortcut::AppExpose:
        return {keycode::CONTROL, types::flags::CONTROL, keycode::DOWN_ARROW};
    case Shortcut::Launchpad:
        return {std::nullopt, 0, keycode::LAUNCHPAD};
    case Shortcut::ShowDesktop:
        return {keycode::FN, types::flags::FN, keycode::F11};
    case Shortcut::Spotlight:
        return {keycode::COMMAND, types::flags::COMMAND, keycode::SPACE};
    case Shortcut::AppSwitch:
        return {keycode::COMMAND, types::flags::COMMAND, keycode::TAB};
    }
    // Reached only for a value outside the enumerators above, which then gets the Launchpad
    // sequence.
    return {std::nullopt, 0, keycode::LAUNCHPAD};
}

} // namespace

std::vector<RawEvent> events(Shortcut shortcut) {
    auto s = sequence_of(shortcut);
    // Without a modifier there are just two events, key down and key up, both with no flags.
    if (!s.modifier) return {RawEvent::Key{s.key, true, 0}, RawEvent::Key{s.key, false, 0}};
    return {RawEvent::Key{*s.modifier, true, s.mask}, RawEvent::Key{s.key, true, s.mask},
            RawEvent::Key{s.key, false, s.mask}, RawEvent::Key{*s.modifier, false, 0}};
}

} // namespace quillmar_input::shortcuts
