#include "input/mac/permissions.h"

#include "platform/coregraphics.h"

namespace quillmar_input::mac::permissions {

bool accessibility_trusted(bool prompt) {
    return quillmar_platform::coregraphics::is_process_trusted({.prompt = prompt});
}

} // namespace quillmar_input::mac::permissions
