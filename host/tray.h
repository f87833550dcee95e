// The menu-bar application: the status item's menu, icon and tooltip, and the windows it shows.
// Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "host/control.h"
#include "host/pairing.h"
#include "host/tray/approval.h"
#include "host/tray/gate.h"
#include "host/tray/model.h"
#include "host/tray/perm_window.h"
#include "host/tray/power_ui.h"
#include "host/tray/qr_window.h"
#include "input/system/power/mac.h"
#include "platform/appkit.h"

namespace quillmar_host::state {
class AppState;
}

namespace quillmar_host::tray {

namespace pk = quillmar_platform::appkit;

// Rebuilds the status item's whole menu from the snapshot, replaces the icon when its class
// differs from the previous snapshot's (or there is none), and sets the tooltip.
void apply(pk::StatusItem& item, const model::Snapshot& snapshot, const model::Snapshot* previous);

// Runs the menu bar on the main thread until the shutdown flag is set or the agent's wait task
// has finished (`agent_finished` tells); then closes its windows and denies every request whose
// approval window is open ("quit"). Called on another thread, it warns and returns at once.
void run(const std::shared_ptr<state::AppState>& app, const std::function<bool()>& agent_finished);

// Executes a request as the control socket would, in this thread; a refusal is logged.
void run_request(state::AppState& app, control::Request request);

// The menu bar's own state, touched on the main thread only.
struct Ui {
    std::optional<qr_window::QrWindow> qr_window;
    std::shared_ptr<pk::StatusItem> status_item; // none when it could not be made
    std::optional<model::Snapshot> last_snapshot;
    // The system-sleep assertion while the keep-awake policy wants it.
    std::optional<quillmar_input::system::power::mac::KeepAwake> keep_awake;
    power_ui::System system;
    std::optional<perm_window::PermWindow> perm_window;
    // "Skip for Now" was chosen; lasts until the process exits.
    bool skip_permissions = false;
    // One window per pending pairing request, by request id.
    std::map<std::uint64_t, approval::ApprovalWindow> approval_windows;

    // Finishes the pending request (if it is still pending) and closes its window.
    void decide(state::AppState& app, std::uint64_t id, bool approve, pairing::DecisionSource via);
    // The Approve gate: approves request `id` only for a fresh physical click on its armed key
    // window with the code typed while no session can control this Mac; else logs why not.
    void on_approve(state::AppState& app, std::uint64_t id, const gate::Arrival& arrival);

    // The one way into pairing: the permissions window while a grant is missing (unless skipped),
    // else the shown code brought forward while it has time left, else a new code (in the shown
    // window when its code expired).
    void show_qr(state::AppState& app);
    // Takes or drops the system-sleep assertion so that it follows the keep-awake policy and the
    // power source last read into `system`; a failed take is retried on the next call.
    void sync_awake(state::AppState& app);
};

} // namespace quillmar_host::tray
