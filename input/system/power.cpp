/*
 * Gives power actions and sources names for logs and maps the wire power action onto the local
 * enum.
 */
#include "input/system/power.h"

namespace quillmar_input::system::power {

std::string_view debug_name(PowerAction action) {
    switch (action) {
    case PowerAction::DisplaySleep:
        return "DisplaySleep";
    case PowerAction::Sleep:
        return "Sleep";
    case PowerAction::Lock:
        return "Lock";
    case PowerAction::Wake:
        return "Wake";
    }
    // Reached only for a value outside the enumerators.
    return "Unknown";
}

std::string_view debug_name(PowerSource source) {
    switch (source) {
    case PowerSource::Ac:
        return "Ac";
    case PowerSource::Battery:
        return "Battery";
    case PowerSource::Unknown:
        return "Unknown";
    }
    // Unreachable for the listed values; any other value is also named "Unknown".
    return "Unknown";
}

PowerAction from_wire(quillmar_proto::messages::common::PowerAction action) {
    using W = quillmar_proto::messages::common::PowerAction;
    switch (action) {
    case W::DisplaySleep:
        return PowerAction::DisplaySleep;
    case W::Sleep:
        return PowerAction::Sleep;
    case W::Lock:
        return PowerAction::Lock;
    case W::Wake:
        return PowerAction::Wake;
    }
    // A wire value outside the four listed cases maps to Wake.
    return PowerAction::Wake;
}

} // namespace quillmar_input::system::power
