/*
 * Does the menu bar's main-thread work. apply turns a model snapshot into the status item's menu,
 * icon and tooltip. Ui::show_qr decides whether a pairing request shows the permissions window,
 * the QR window already up, or a newly opened offer. run_request passes tray actions to the same
 * executor the control socket uses. run hands every event of the application loop to a loop::Loop
 * and calls its finish once the loop returns.
 */
#include "host/tray.h"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "host/control/executor.h"
#include "host/state.h"
#include "host/tray/appkit.h"
#include "host/tray/icon.h"
#include "host/tray/loop.h"
#include "host/tray/menu_build.h"
#include "platform/terminal_view.h"
#include "proto/secret.h"

namespace quillmar_host::tray {

namespace {
constexpr const char* TARGET = "quillmar_host::tray";
}

void apply(pk::StatusItem& item, const model::Snapshot& snapshot, const model::Snapshot* previous) {
    // The menu is built anew on every call and replaces the old one whole, with the entries in the
    // model's order.
    menu_build::Container menu(std::make_shared<pk::Menu>());
    for (auto& entry : model::entries(snapshot))
        menu_build::append(menu, entry);
    item.set_menu(menu.menu());

    auto cls = icon::class_of(snapshot);
    // With no previous snapshot the icon is always set. After that it is set only when the icon
    // class changes, so unchanged snapshots do not redraw it.
    if (!previous || icon::class_of(*previous) != cls) {
        // A failed icon leaves the one shown before.
        if (auto made = icon::status_icon(cls)) {
            // A failed set is logged and the old icon stays. A status_icon that yields nothing is
            // skipped without a log.
            if (auto set = item.set_image(made->image); !set)
                QLOG_WARN(TARGET, "menu bar icon", {"error", set.error()});
        }
    }
    item.set_tooltip(fmt::format("Quillmar: {}", snapshot.status_line()));
}

void Ui::show_qr(state::AppState& app) {
    // Both grants are needed unless "Skip for Now" was chosen. The permissions window is opened
    // once; later calls only bring it forward.
    if (!skip_permissions && !(system.screen_recording && system.accessibility)) {
        if (!perm_window)
            perm_window =
                perm_window::PermWindow::open(system.screen_recording, system.accessibility);
        else
            appkit::bring_forward(perm_window->window());
        return;
    }
    // At least one second must be left. With expiry 100 and now 99 the code is reused; with now
    // 100 the difference is 0, so a new offer follows.
    if (qr_window && qr_window->expires_unix() - app.now_unix() >= 1) {
        appkit::bring_forward(qr_window->window());
        return;
    }
    auto offer = app.open_pairing_offer();
    // A failed offer is logged and leaves every window as it was.
    if (!offer) {
        QLOG_WARN("quillmar_host::tray::pairing_ui", "cannot open pairing",
                  {"error", offer.error().to_string()});
        return;
    }
    // The URI carries the pairing secret: wiped once drawn.
    std::string uri = offer->uri.to_uri();
    if (!qr_window) {
        qr_window =
            qr_window::QrWindow::open(uri, offer->uri.exp, offer->generation, app.config.name,
                                      system.tailscale_v4.has_value(), app.now_unix());
    } else {
        // An expired code is replaced in the same window rather than opening a second one.
        qr_window->replace(uri, offer->uri.exp, offer->generation, app.now_unix());
        appkit::bring_forward(qr_window->window());
    }
    // Runs after open or replace has taken the URI, in either branch.
    quillmar_proto::wipe(uri);
}

void run_request(state::AppState& app, control::Request request) {
    auto response = control::server::execute(app, std::move(request));
    // A refusal without an error text is logged with an empty error.
    if (!response.ok)
        QLOG_WARN(TARGET, "tray action failed", {"error", response.error.value_or("")});
}

void run(const std::shared_ptr<state::AppState>& app, const std::function<bool()>& agent_finished) {
    if (!pk::Application::is_main_thread()) {
        QLOG_WARN(TARGET, "the menu bar must run on the main thread; continuing without it");
        return;
    }
    auto& application = pk::Application::shared();
    // Where the screen is a terminal (Linux), the person sees the menu bar and its windows there.
    auto view = quillmar_platform::terminal_view::TerminalView::attach_if_terminal();
    loop::Loop loop(app, agent_finished);
    application.run(
        [&](pk::LoopEvent event, pk::LoopControl& control) { loop.pass(event, control); });
    // Runs only after application.run has returned, that is, after the loop stopped.
    loop.finish();
}

} // namespace quillmar_host::tray
