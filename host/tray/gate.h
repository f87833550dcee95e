// How a click on a button of the host's windows arrived, as the action target records it.
#pragma once

#include <chrono>
#include <string>
#include <variant>

namespace quillmar_host::tray::gate {

// A left-mouse-up inside the window of the clicked button.
struct MouseUp {
    bool injected_by_us = true;      // posted by this process, or of unknown origin
    bool key_window = false;         // the button's window was the key window
    std::chrono::nanoseconds age{0}; // from the event's time stamp to its handling
    friend bool operator==(const MouseUp&, const MouseUp&) = default;
};
// The current event was a keyboard event.
struct Key {
    friend bool operator==(const Key&, const Key&) = default;
};
// No current event, no window, another event type or another window.
struct Other {
    friend bool operator==(const Other&, const Other&) = default;
};

using Arrival = std::variant<MouseUp, Key, Other>;

// The variant's name, for MouseUp followed by its fields:
// "MouseUp { injected_by_us: false, key_window: true, age: 12.5ms }".
std::string debug_text(const Arrival& arrival);
// A duration the way the log shows it: "1.5s", "12.345ms", "250µs", "0ns".
std::string debug_text(std::chrono::nanoseconds d);

} // namespace quillmar_host::tray::gate
