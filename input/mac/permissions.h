// Whether the process may post input events (the Accessibility permission).
#pragma once

namespace quillmar_input::mac::permissions {

// With prompt true, the system asks the user to grant the permission when it is missing.
bool accessibility_trusted(bool prompt);

} // namespace quillmar_input::mac::permissions
