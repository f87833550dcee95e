// What the menu bar's pairing decisions read of the host: whether a live session could control
// this Mac, which keeps Approve off. Ui::decide and Ui::on_approve (host/tray.h) live beside it.
#pragma once

namespace quillmar_host::state {
class AppState;
}

namespace quillmar_host::tray::pairing_ui {

// True when a live session's device is unknown to the store or holds "control".
bool control_session_live(state::AppState& app);

} // namespace quillmar_host::tray::pairing_ui
