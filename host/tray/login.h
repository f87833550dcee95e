// The app's login item ("Open at Login"), through ServiceManagement, available only when the host
// runs from an app bundle on a system that has the app-service class.
#pragma once

#include <filesystem>
#include <memory>

#include "host/tray/power_ui.h"
#include "platform/servicemanagement.h"

namespace quillmar_host::tray::login {

using AppService = quillmar_platform::servicemanagement::AppService;

// Whether an executable lies inside an app bundle: ".../X.app/Contents/MacOS/exe", where X is not
// empty.
bool in_app_bundle(const std::filesystem::path& executable);

// The login-item service for the running executable, or null (not in an app bundle, or no
// app-service class).
std::shared_ptr<AppService> service();
// The same for an executable at `executable`.
std::shared_ptr<AppService> service_at(const std::filesystem::path& executable);

// The menu's state of a login item: not available without a service or when it reports "not
// found", else its status moved up by one.
power_ui::LoginState state_of(AppService* service);

// The "login" menu choice: opens the Login Items pane while the item waits for approval,
// unregisters an enabled item, registers one that is not registered; nothing otherwise.
void toggle(AppService* service);
inline void toggle() {
    toggle(service().get());
}

} // namespace quillmar_host::tray::login
