// The vocabulary of power actions, power sources and keep-awake assertions.
#pragma once

#include <cstdint>
#include <string_view>

#include "proto/messages/common.h"

namespace quillmar_input::system::power {

// A type of its own, apart from the wire enumeration of the same name.
enum class PowerAction : std::uint8_t { DisplaySleep, Sleep, Lock, Wake };
enum class PowerSource : std::uint8_t { Ac, Battery, Unknown };
// Which idle sleep an assertion prevents: the display's or the system's.
enum class KeepAwakeKind : std::uint8_t { Display, System };

// "DisplaySleep", "Sleep", "Lock", "Wake": the names written in the log.
std::string_view debug_name(PowerAction action);
std::string_view debug_name(PowerSource source);

// The value of the same name.
PowerAction from_wire(quillmar_proto::messages::common::PowerAction action);

} // namespace quillmar_input::system::power
