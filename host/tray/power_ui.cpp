#include "host/tray/power_ui.h"

#include "input/mac/permissions.h"
#include "platform/coregraphics.h"

namespace quillmar_host::tray::power_ui {

Grants read_grants() {
    return {quillmar_platform::coregraphics::preflight_screen_capture_access(),
            quillmar_input::mac::permissions::accessibility_trusted(false)};
}

} // namespace quillmar_host::tray::power_ui
