// Locking the screen and telling whether it is locked.
#pragma once

#include <string>

#include "input/error.h"
#include "input/sink.h"

namespace quillmar_input::system::lock {

// Locks at once through the private login framework's lock function. When the framework, or the
// function in it, is missing or the call fails, presses the lock shortcut Control-Command-Q
// through a CoreGraphics event sink of its own instead.
InputResult<> lock_screen();
// The same with the framework path and the sink of the fallback given.
InputResult<> lock_screen(const std::string& framework_path, sink::EventSink& sink);

// Whether the window-server session reports the screen locked; false when there is no graphical
// session or it says nothing clear.
bool is_screen_locked();

} // namespace quillmar_input::system::lock
