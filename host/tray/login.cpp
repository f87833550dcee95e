/*
 * Finds the login-item service for the running host and reads or flips its state. service resolves
 * the executable path and needs both an app bundle and the app-service class. state_of and toggle
 * then work on the service they are given; a null service gives NotAvailable and a toggle that
 * does nothing.
 */
#include "host/tray/login.h"

#include <system_error>

#include "base/log.h"

namespace quillmar_host::tray::login {

namespace {
constexpr const char* TARGET = "quillmar_host::tray::login";
namespace sm = quillmar_platform::servicemanagement;

std::filesystem::path running_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Any error gives an empty path, which in_app_bundle rejects.
    return ec ? std::filesystem::path{} : exe;
}
} // namespace

bool in_app_bundle(const std::filesystem::path& executable) {
    auto macos = executable.parent_path();
    auto contents = macos.parent_path();
    // For .../X.app/Contents/MacOS/host the three parents give "MacOS", "Contents" and "X.app"; a
    // bundle named only ".app" fails the length test.
    auto bundle = contents.parent_path().filename().string();
    return macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.size() > 4 &&
           bundle.ends_with(".app");
}

std::shared_ptr<AppService> service_at(const std::filesystem::path& executable) {
    if (!in_app_bundle(executable)) return nullptr;
    auto management = sm::service_management();
    if (!management->has_app_service_class()) return nullptr;
    return management->main_app_service();
}

std::shared_ptr<AppService> service() {
    return service_at(running_executable());
}

power_ui::LoginState state_of(AppService* service) {
    if (!service) return power_ui::LoginState::NotAvailable;
    auto status = static_cast<std::int64_t>(service->status());
    // Only raw statuses 0, 1 and 2 map, each to the state one above it; any other value is not
    // available.
    if (status < 0 || status >= 3) return power_ui::LoginState::NotAvailable;
    return static_cast<power_ui::LoginState>(status + 1);
}

void toggle(AppService* service) {
    if (!service) return;
    // Assigned only by the two branches that fall through to the check below.
    quillmar_base::Result<void, sm::Error> done;
    switch (service->status()) {
    // While the item waits for approval the user must act in System Settings, so the service is
    // not called.
    case sm::Status::RequiresApproval:
        sm::service_management()->open_system_settings_login_items();
        return;
    case sm::Status::Enabled:
        done = service->unregister_service();
        break;
    case sm::Status::NotRegistered:
        done = service->register_service();
        break;
    case sm::Status::NotFound:
        return;
    }
    if (!done) QLOG_WARN(TARGET, "open at login", {"error", done.error().localized_description});
}

} // namespace quillmar_host::tray::login
