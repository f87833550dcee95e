#include "input/shortcuts.h"

#include <cstdint>
#include <optional>

#include "input/types.h"

namespace quillmar_input::shortcuts {

using quillmar_proto::messages::common::Shortcut;
using sink::RawEvent;

namespace {

struct Sequence {
    std::optional<std::uint16_t> modifier;
    std::uint64_t mask; // the modifier's flag
    std::uint16_t key;
};

Sequence sequence_of(Shortcut s) {
    switch (s) {
    case Shortcut::MissionControl:
        return {59, types::flags::CONTROL, 126}; // Control, Up
    case Shortcut::AppExpose:
        return {59, types::flags::CONTROL, 125}; // Control, Down
    case Shortcut::Launchpad:
        return {std::nullopt, 0, 131}; // the Launchpad key
    case Shortcut::ShowDesktop:
        return {63, types::flags::FN, 103}; // Fn, F11
    case Shortcut::Spotlight:
        return {55, types::flags::COMMAND, 49}; // Command, Space
    case Shortcut::AppSwitch:
        return {55, types::flags::COMMAND, 48}; // Command, Tab
    }
    return {std::nullopt, 0, 131};
}

} // namespace

std::vector<RawEvent> events(Shortcut shortcut) {
    auto s = sequence_of(shortcut);
    if (!s.modifier) return {RawEvent::Key{s.key, true, 0}, RawEvent::Key{s.key, false, 0}};
    return {RawEvent::Key{*s.modifier, true, s.mask}, RawEvent::Key{s.key, true, s.mask},
            RawEvent::Key{s.key, false, s.mask}, RawEvent::Key{*s.modifier, false, 0}};
}

} // namespace quillmar_input::shortcuts
