#include "host/tray.h"

#include <fmt/format.h>

#include "base/log.h"
#include "host/state.h"
#include "host/tray/icon.h"
#include "host/tray/menu_build.h"
#include "proto/secret.h"

namespace quillmar_host::tray {

namespace {
constexpr const char* TARGET = "quillmar_host::tray";
}

void apply(pk::StatusItem& item, const model::Snapshot& snapshot, const model::Snapshot* previous) {
    menu_build::Container menu(std::make_shared<pk::Menu>());
    for (auto& entry : model::entries(snapshot))
        menu_build::append(menu, entry);
    item.set_menu(menu.menu());

    auto cls = icon::class_of(snapshot);
    if (!previous || icon::class_of(*previous) != cls) {
        // A failed icon leaves the one shown before.
        if (auto made = icon::status_icon(cls)) item.set_image(made->image);
    }
    item.set_tooltip(fmt::format("Quillmar: {}", snapshot.status_line()));
}

namespace {

void bring_forward(const std::shared_ptr<pk::Window>& window) {
    pk::Application::shared().activate_ignoring_other_apps(true);
    window->make_key_and_order_front();
}

} // namespace

void Ui::show_qr(state::AppState& app) {
    if (!skip_permissions && !(system.screen_recording && system.accessibility)) {
        if (!perm_window)
            perm_window =
                perm_window::PermWindow::open(system.screen_recording, system.accessibility);
        else
            bring_forward(perm_window->window());
        return;
    }
    if (qr_window && qr_window->expires_unix() - app.now_unix() >= 1) {
        bring_forward(qr_window->window());
        return;
    }
    auto pairing = app.open_pairing();
    if (!pairing) {
        QLOG_WARN("quillmar_host::tray::pairing_ui", "cannot open pairing",
                  {"error", pairing.error().to_string()});
        return;
    }
    // The URI carries the pairing secret: wiped once drawn.
    std::string uri = pairing->to_uri();
    if (!qr_window) {
        qr_window = qr_window::QrWindow::open(uri, pairing->exp, app.config.name,
                                              system.tailscale_v4.has_value(), app.now_unix());
    } else {
        qr_window->replace(uri, pairing->exp, app.now_unix());
        bring_forward(qr_window->window());
    }
    quillmar_proto::wipe(uri);
}

} // namespace quillmar_host::tray
