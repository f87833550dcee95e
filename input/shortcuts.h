// The key sequences of the system shortcuts.
#pragma once

#include <vector>

#include "input/sink.h"
#include "proto/messages/common.h"

namespace quillmar_input::shortcuts {

// The modifier (if any) down, the key down and up, the modifier up. The key events carry only the
// modifier's own flag and the modifier's up carries none.
std::vector<sink::RawEvent> events(quillmar_proto::messages::common::Shortcut shortcut);

} // namespace quillmar_input::shortcuts
