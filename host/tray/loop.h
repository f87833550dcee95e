// The menu bar's event loop. Each pass of the application's run loop takes the chosen menu items
// and the clicked buttons, keeps the pairing code, the approval windows and the permissions window
// in step with the host, re-reads the system facts every 2 s and redraws the menu when its
// snapshot changed. Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/tray.h"
#include "host/tray/gate.h"
#include "platform/appkit.h"

namespace quillmar_host::state {
class AppState;
}

namespace quillmar_host::tray::loop {

namespace pk = quillmar_platform::appkit;

class Loop {
public:
    // Reads the system facts; the first pass makes the status item. `agent_finished` is asked on
    // every pass and must outlive the loop.
    Loop(std::shared_ptr<state::AppState> app, const std::function<bool()>& agent_finished);

    // One pass; asks to be called again within the pass interval, and ends the run loop once the
    // host is stopping.
    void pass(pk::LoopEvent event, pk::LoopControl& control);

    // After the loop: the windows close and every request still shown is denied.
    void finish();

private:
    // The host is stopping: the loop ends at the end of this pass.
    bool ending() const;

    // A confirmation holds the pass until it is answered. Meanwhile the pairing code and the
    // approval windows stay in step (a phone that asks now gets its window), and a quit chosen
    // from the menu is carried out; the host's end answers it as Cancel, so that the loop can
    // end and deny what it shows.
    bool while_confirming();
    // The next menu choice: those held while a confirmation was up first, then the queue's.
    std::optional<std::string> next_menu_choice();
    bool confirm(std::string_view title, std::string_view message, std::string_view button);

    // The status item, and pairing opened at once on a fresh install.
    void first_run();
    // A chosen menu item, by its id (model::ACTIONS); an id the loop cannot read is only logged.
    void menu(const std::string& id);
    // A clicked button of one of the host's windows, by its tag.
    void click(std::int64_t tag, const gate::Arrival& arrival);

    // Each window follows the host: the pairing code its live pairing, the approval windows the
    // pending requests (a window closed by hand denies its request), the permissions window the
    // grants.
    void qr_upkeep();
    void approvals_upkeep();
    void perm_upkeep();

    std::shared_ptr<state::AppState> app_;
    const std::function<bool()>& agent_finished_;
    Ui ui_;
    // Menu choices taken from the queue while a confirmation was up, other than quit.
    std::deque<std::string> held_choices_;
};

} // namespace quillmar_host::tray::loop
