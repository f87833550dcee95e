/*
 * Runs the menu bar's event loop. Each pass drains menu choices and recorded button clicks, and
 * keeps the QR, approval and permissions windows in step with the app state. It refreshes system
 * readings every two seconds and redraws the status item only when the menu snapshot changes.
 * Confirmation alerts are modal but keep polling through while_confirming, which holds menu
 * choices for later passes, except Quit. A pass asks to run again within 250 ms and exits once
 * shutdown is signalled or the agent has finished; finish closes the windows and denies every
 * request with an open window.
 */
#include "host/tray/loop.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "host/state.h"
#include "host/tray/appkit.h"
#include "host/tray/icon.h"
#include "host/tray/login.h"
#include "host/tray/pairing_ui.h"
#include "proto/secret.h"

namespace quillmar_host::tray::loop {

namespace {

// The loop logs as the menu bar itself.
constexpr const char* TARGET = "quillmar_host::tray";

namespace cs = control;
using model::Action;
using pairing::DecisionSource;

// Longest wait between passes; also the polling interval of a confirmation alert.
constexpr auto PASS_INTERVAL = std::chrono::milliseconds(250);
// Minimum age of the system readings before a pass reads them again.
constexpr auto SYSTEM_REFRESH = std::chrono::seconds(2);

// "+7" and "7" are 7; anything else, empty or too large is nothing.
std::optional<std::uint64_t> parse_id(std::string_view text) {
    // One leading '+' is allowed; "+" alone is empty after it and gives nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Rejects the digit that would overflow: 18446744073709551615 parses, while
        // 18446744073709551616 gives nothing.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

void unknown_id(std::string_view id) {
    QLOG_DEBUG(TARGET, "unknown menu id", {"id", id});
}

// The pane of System Settings for Screen Recording, else for Accessibility; the menu's
// Permissions rows and the permissions window's buttons open the same two.
void open_settings(bool screen_recording) {
    appkit::open_url(screen_recording ? perm_window::SCREEN_RECORDING_SETTINGS
                                      : perm_window::ACCESSIBILITY_SETTINGS);
}

std::string pause_message(std::size_t live) {
    // Says how many sessions pausing ends: none adds nothing, one says "the live session", three
    // says "all 3 live sessions".
    std::string what = live == 0   ? ""
                       : live == 1 ? "ends the live session, "
                                   : fmt::format("ends all {} live sessions, ", live);
    return "This " + what +
           "denies pairing requests and refuses new connections until you choose Resume Access.";
}

} // namespace

Loop::Loop(std::shared_ptr<state::AppState> app, const std::function<bool()>& agent_finished)
    : app_(std::move(app)), agent_finished_(agent_finished) {
    // Readings are taken here so the first pass already has them.
    ui_.system = power_ui::System::read();
}

bool Loop::ending() const {
    // Either shutdown or the agent's end stops the loop.
    return app_->shutdown.borrow() || agent_finished_();
}

void Loop::pass(pk::LoopEvent event, pk::LoopControl& control) {
    auto& st = *app_;
    // The wake is scheduled before any work, so its time does not depend on how long the pass
    // takes.
    control.wait_until(std::chrono::steady_clock::now() + PASS_INTERVAL);
    // Init runs first_run once, before any choice or click is handled.
    if (event == pk::LoopEvent::Init) first_run();
    // Choices held during a confirmation are replayed before new menu events.
    while (auto id = next_menu_choice())
        menu(*id);
    for (auto& [tag, arrival] : appkit::CLICKS.take())
        click(tag, arrival);
    qr_upkeep();
    approvals_upkeep();
    // Refreshes once the readings are at least 2 s old; the first test keeps a read time ahead of
    // now from counting as old.
    if (auto now = std::chrono::steady_clock::now();
        now >= ui_.system.read_at && now - ui_.system.read_at >= SYSTEM_REFRESH)
        ui_.system = power_ui::System::read();
    perm_upkeep();
    ui_.sync_awake(st);
    auto snapshot = model::Snapshot::read(st, ui_.system);
    // The menu is redrawn only on change, given the previous snapshot or null on the first pass;
    // the snapshot is stored even without a status item.
    if ((!ui_.last_snapshot || *ui_.last_snapshot != snapshot) && ui_.status_item)
        apply(*ui_.status_item, snapshot, ui_.last_snapshot ? &*ui_.last_snapshot : nullptr);
    ui_.last_snapshot = std::move(snapshot);
    // Checked last, so this pass's updates are applied before the loop exits.
    if (ending()) control.exit(0);
}

void Loop::finish() {
    if (ui_.qr_window) {
        ui_.qr_window->window()->close();
        ui_.qr_window.reset();
    }
    if (ui_.perm_window) {
        ui_.perm_window->window()->close();
        ui_.perm_window.reset();
    }
    // Ids are copied out before any decide call, so no decision runs while the map is being
    // walked.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, w] : ui_.approval_windows)
        ids.push_back(id);
    for (auto id : ids)
        ui_.decide(*app_, id, false, DecisionSource::Quit);
    if (ui_.status_item) pk::Application::shared().remove_status_item(ui_.status_item);
}

std::optional<std::string> Loop::next_menu_choice() {
    // Choices held back during an alert come out first, oldest first; new menu events follow.
    if (held_choices_.empty()) return pk::Application::shared().next_menu_event();
    auto id = std::move(held_choices_.front());
    held_choices_.pop_front();
    return id;
}

bool Loop::while_confirming() {
    // A quit chosen from the menu meanwhile is honoured at once, as the quit command is; any
    // other choice waits, in its order, until the alert is answered.
    while (auto id = pk::Application::shared().next_menu_event()) {
        // Quit runs immediately even inside the alert; every other choice, unknown ones included,
        // is queued.
        const auto chosen = model::read_menu_id(*id);
        if (chosen && chosen->action == Action::Quit)
            run_request(*app_, cs::Request::Quit{});
        else
            held_choices_.push_back(std::move(*id));
    }
    // A true return tells the alert to stop waiting because the loop is ending.
    if (ending()) return true;
    // QR and approval windows keep counting down and closing while the alert is open.
    qr_upkeep();
    approvals_upkeep();
    return false;
}

bool Loop::confirm(std::string_view title, std::string_view message, std::string_view button) {
    return appkit::confirm(title, message, button, true,
                           {PASS_INTERVAL, [this] { return while_confirming(); }});
}

void Loop::first_run() {
    // The status item is created only if the idle icon can be made; otherwise the app runs without
    // one.
    if (icon::status_icon(icon::Class::Idle)) {
        auto made = pk::Application::shared().new_status_item();
        if (made) {
            ui_.status_item = *made;
            ui_.status_item->set_tooltip("Quillmar");
        } else {
            QLOG_WARN(TARGET, "could not create the menu bar icon", {"error", made.error()});
        }
    }
    // With no paired devices and access not paused, the first run opens the pairing QR window.
    if (app_->device_list().empty() && !app_->paused.load()) ui_.show_qr(*app_);
}

void Loop::menu(const std::string& id) {
    auto& st = *app_;
    const auto chosen = model::read_menu_id(id);
    // Ids that do not parse are logged at debug level and ignored.
    if (!chosen) return unknown_id(id);
    const std::string_view arg = chosen->arg;
    switch (chosen->action) {
    case Action::Qr:
        ui_.show_qr(st);
        return;
    case Action::Kick:
        // Kick needs a device argument; KickAll sends Kick with none.
        if (arg.empty()) return unknown_id(id);
        return run_request(st, cs::Request::Kick{std::string(arg)});
    case Action::KickAll:
        return run_request(st, cs::Request::Kick{});
    case Action::Quit:
        return run_request(st, cs::Request::Quit{});
    case Action::Pause:
        // Pausing needs confirmation, and its message counts the sessions at the time of asking.
        if (confirm("Pause all access?", pause_message(st.session_count()), "Pause Access"))
            run_request(st, cs::Request::KillAll{});
        return;
    case Action::Resume:
        return run_request(st, cs::Request::Resume{});
    case Action::Tailnet:
        // Flips the current tailnet-only setting.
        return run_request(st, cs::Request::TailnetOnly{!st.tailnet_only()});
    case Action::Revoke: {
        if (arg.empty()) return unknown_id(id);
        // Falls back to "this device" when the id names no known device.
        std::string name = "this device";
        if (auto d = st.device(arg)) name = d->name;
        if (confirm(fmt::format("Revoke \u201C{}\u201D?", name),
                    "It is disconnected now and can only come back by pairing again with a "
                    "new code on this Mac.",
                    "Revoke"))
            run_request(st, cs::Request::Revoke{std::string(arg)});
        return;
    }
    case Action::Review: {
        // The argument is a request id; a request without an open window is ignored.
        auto n = parse_id(arg);
        if (!n) return unknown_id(id);
        if (auto it = ui_.approval_windows.find(*n); it != ui_.approval_windows.end())
            appkit::bring_forward(it->second.window());
        return;
    }
    case Action::Login:
        login::toggle();
        // The system state is read again at once, so the menu does not wait for the 2 s refresh.
        ui_.system = power_ui::System::read();
        return;
    case Action::About:
        // Activates the app so the About panel comes to the front.
        pk::Application::shared().activate_ignoring_other_apps(true);
        pk::Application::shared().order_front_standard_about_panel(
            {{std::string(pk::about::APPLICATION_NAME), "Quillmar"},
             {std::string(pk::about::APPLICATION_VERSION), "0.1.0"}});
        return;
    case Action::PermScreen:
    case Action::PermAx:
        return open_settings(chosen->action == Action::PermScreen);
    case Action::KeepAwake:
    case Action::KeepAwakeBattery:
        // Both choices go to set_keep_awake with the switch they name, and the awake state is
        // synced at once.
        power_ui::set_keep_awake(st, chosen->action == Action::KeepAwake
                                         ? power_ui::KeepAwakeSwitch::KeepAwake
                                         : power_ui::KeepAwakeSwitch::OnBattery);
        ui_.sync_awake(st);
        return;
    }
}

void Loop::click(std::int64_t tag, const gate::Arrival& arrival) {
    auto& st = *app_;
    switch (tag) {
    // Fixed tags of the QR and permissions windows are handled here; any other tag is tried as an
    // approval button.
    case qr_window::TAG_NEW_CODE: {
        // A failed offer is logged and the current window stays as it is.
        auto offer = st.open_pairing_offer();
        if (!offer) {
            QLOG_WARN(TARGET, "cannot open pairing", {"error", offer.error().to_string()});
            return;
        }
        if (ui_.qr_window) {
            std::string uri = offer->uri.to_uri();
            ui_.qr_window->replace(uri, offer->uri.exp, offer->generation, st.now_unix());
            // The local copy of the URI is wiped once the window has it.
            quillmar_proto::wipe(uri);
        }
        return;
    }
    case qr_window::TAG_DONE:
        if (ui_.qr_window) {
            ui_.qr_window->window()->close();
            ui_.qr_window.reset();
        }
        // Done both closes the window and ends the pairing offer.
        st.close_pairing();
        return;
    case perm_window::TAG_SCREEN_SETTINGS:
    case perm_window::TAG_AX_SETTINGS:
        return open_settings(tag == perm_window::TAG_SCREEN_SETTINGS);
    case perm_window::TAG_SKIP:
        QLOG_INFO(TARGET, "pairing without both permissions (Skip for Now)");
        // The flag records the skip, then the QR window opens in place of the permissions window.
        ui_.skip_permissions = true;
        if (ui_.perm_window) {
            ui_.perm_window->window()->close();
            ui_.perm_window.reset();
        }
        ui_.show_qr(st);
        return;
    default:
        break;
    }
    const auto button = approval::decode_tag(tag);
    // Tags of 0 or below, including overflowed approval tags, are dropped.
    if (!button) return;
    // Approve goes through the gate with how the click arrived; Deny decides at once.
    if (button->approve)
        ui_.on_approve(st, button->id, arrival);
    else
        ui_.decide(st, button->id, false, DecisionSource::Window);
}

void Loop::qr_upkeep() {
    auto& st = *app_;
    // A window the user closed also ends the pairing offer, as the next step shows.
    if (!ui_.qr_window) return;
    auto& qr = *ui_.qr_window;
    if (!qr.window()->is_visible()) {
        ui_.qr_window.reset();
        st.close_pairing();
        return;
    }
    auto live = st.pairing_generation();
    // live holds the generation of the open offer; a mismatch means the window shows a stale code.
    if (live && *live != qr.generation()) {
        // Another pairing window replaced the one shown (`quillmar-host pair`): the code on
        // screen is dead, so the window shows the live one. Failing that, it goes.
        auto offer = st.live_pairing_offer();
        std::string uri = offer ? offer->uri.to_uri() : std::string();
        const bool shown =
            offer && qr.replace(uri, offer->uri.exp, offer->generation, st.now_unix());
        quillmar_proto::wipe(uri);
        // Clearing live after a failed replacement sends the window down the closing path below,
        // unless its code has already expired.
        if (!shown) live.reset();
    }
    // The window stays while an offer is live or once its code has under a second left; with time
    // left and no live offer it closes.
    if (live || qr.expires_unix() - st.now_unix() < 1) {
        qr.tick(st.now_unix());
    } else {
        // The code was used, or pairing closed elsewhere, while time remained.
        qr.window()->close();
        ui_.qr_window.reset();
    }
}

void Loop::approvals_upkeep() {
    auto& st = *app_;
    const auto now = st.now();
    std::vector<pairing::PendingView> listed;
    {
        // The lock is held only while the pending list is copied.
        auto approvals = st.approvals.lock();
        listed = approvals->list(now);
    }
    // Windows whose request is no longer pending are closed and dropped.
    for (auto it = ui_.approval_windows.begin(); it != ui_.approval_windows.end();) {
        bool still = std::any_of(listed.begin(), listed.end(),
                                 [&](const auto& row) { return row.id == it->first; });
        if (still) {
            ++it;
            continue;
        }
        it->second.window()->close();
        it = ui_.approval_windows.erase(it);
    }
    const bool control_live = pairing_ui::control_session_live(st);
    std::vector<std::uint64_t> closed;
    for (const auto& row : listed) {
        auto it = ui_.approval_windows.find(row.id);
        if (it == ui_.approval_windows.end()) {
            // A new request's window is cascaded by the number already open: the first at n = 0,
            // the next at 1.
            ui_.approval_windows.emplace(
                row.id, approval::ApprovalWindow::open(row, ui_.approval_windows.size(),
                                                       control_live, now));
        } else if (it->second.window()->is_visible()) {
            it->second.tick(row.age_secs, control_live, now);
        } else {
            closed.push_back(row.id);
        }
    }
    // Each closed window's request is denied with source WindowClosed.
    for (auto id : closed)
        ui_.decide(st, id, false, DecisionSource::WindowClosed);
}

void Loop::perm_upkeep() {
    if (!ui_.perm_window) return;
    // A permissions window the user closed is just dropped.
    if (!ui_.perm_window->window()->is_visible()) {
        ui_.perm_window.reset();
        return;
    }
    ui_.perm_window->tick(ui_.system.screen_recording, ui_.system.accessibility);
    // Once both permissions are granted, the window closes and pairing continues with the QR
    // window.
    if (ui_.system.screen_recording && ui_.system.accessibility) {
        ui_.perm_window->window()->close();
        ui_.perm_window.reset();
        ui_.show_qr(*app_);
    }
}

} // namespace quillmar_host::tray::loop
