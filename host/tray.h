// The menu-bar application: the status item's menu, icon and tooltip, and the windows it shows.
// Everything here runs on the main thread.
#pragma once

#include <memory>

#include "host/tray/model.h"
#include "platform/appkit.h"

namespace quillmar_host::tray {

namespace pk = quillmar_platform::appkit;

// Rebuilds the status item's whole menu from the snapshot, replaces the icon when its class
// differs from the previous snapshot's (or there is none), and sets the tooltip.
void apply(pk::StatusItem& item, const model::Snapshot& snapshot, const model::Snapshot* previous);

} // namespace quillmar_host::tray
