// The Mac's active displays.
#pragma once

#include <vector>

#include "base/result.h"
#include "media/display.h"
#include "media/error.h"

namespace quillmar_media::platform::macos::displays {

// The active displays, the main display first and the others in the system's order; NoDisplays
// when there is none, OsStatus when the system cannot list them.
quillmar_base::Result<std::vector<display::DisplayInfo>, error::MediaError> list_displays();

} // namespace quillmar_media::platform::macos::displays
