// The two things the input library's background threads need from the system, injectable so that
// tests can drive them: sleeping, and starting a named thread that runs on its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "input/types.h"

namespace quillmar_input::threads {

// Sleeps the whole duration: a sleep interrupted by a signal goes on for the time left.
using Sleep = std::function<void(types::Duration)>;
void sleep_for(types::Duration d);

// Starts `body` on a new thread named `name` (cut to the 15 bytes Linux allows) that nobody joins;
// returns the operating system's error text when no thread could be started.
using Spawn =
    std::function<std::optional<std::string>(std::string_view name, std::function<void()> body)>;
std::optional<std::string> spawn_detached(std::string_view name, std::function<void()> body);

} // namespace quillmar_input::threads
