// ServiceManagement's app service: the login item of the application that is running, with its
// status, registering and unregistering it, and the Login Items pane of System Settings. The class
// exists from macOS 13 on; before that the runtime has none.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/service.h"

namespace quillmar_platform::servicemanagement {

// The status of an app service, as the service reports it.
enum class Status : std::int64_t {
    NotRegistered = 0,
    Enabled = 1,
    RequiresApproval = 2,
    NotFound = 3,
};

// The error domain of the app service and the codes the host can meet.
inline constexpr std::string_view ERROR_DOMAIN = "SMAppServiceErrorDomain";
namespace error_code {
inline constexpr std::int64_t INTERNAL_FAILURE = 2;
inline constexpr std::int64_t JOB_NOT_FOUND = 6;
inline constexpr std::int64_t LAUNCH_DENIED_BY_USER = 11;
inline constexpr std::int64_t ALREADY_REGISTERED = 12;
} // namespace error_code

// An error object as the service returns it: domain, code and the text meant for a person.
struct Error {
    std::string domain{ERROR_DOMAIN};
    std::int64_t code = 0;
    std::string localized_description;
};

// One app service (the main application's login item).
class AppService {
public:
    virtual ~AppService() = default;
    virtual Status status() = 0;
    // registerAndReturnError: and unregisterAndReturnError:
    virtual quillmar_base::Result<void, Error> register_service() = 0;
    virtual quillmar_base::Result<void, Error> unregister_service() = 0;
};

// The class as the object runtime offers it.
class ServiceManagement {
public:
    virtual ~ServiceManagement() = default;
    // Whether the runtime has the app-service class (looked up by its name).
    virtual bool has_app_service_class() = 0;
    // mainAppService: the login item of the running application. Null without the class.
    virtual std::shared_ptr<AppService> main_app_service() = 0;
    // openSystemSettingsLoginItems: shows the Login Items pane.
    virtual void open_system_settings_login_items() = 0;
};

// The Linux model. There is no login-item database here: the main application's login item is
// kept in the memory of the process, starts unregistered and is forgotten when the process ends.
// Registering makes it enabled, unregistering makes it unregistered again; registering twice and
// unregistering what is not registered fail as on the Mac. Opening the Login Items pane is counted
// and logged at debug level, since there is no System Settings to open.
class MemoryAppService : public AppService {
public:
    Status status() override;
    quillmar_base::Result<void, Error> register_service() override;
    quillmar_base::Result<void, Error> unregister_service() override;

protected:
    std::mutex mu_;
    Status status_ = Status::NotRegistered;
};

class LinuxServiceManagement : public ServiceManagement {
public:
    bool has_app_service_class() override { return true; }
    std::shared_ptr<AppService> main_app_service() override { return main_; }
    void open_system_settings_login_items() override;

    // How often the Login Items pane was asked for.
    std::uint64_t login_items_opened();

protected:
    std::shared_ptr<AppService> main_ = std::make_shared<MemoryAppService>();
    std::mutex mu_;
    std::uint64_t opened_ = 0;
};

Service<ServiceManagement>& service_management_slot();
inline std::shared_ptr<ServiceManagement> service_management() {
    return service_management_slot().get();
}

} // namespace quillmar_platform::servicemanagement
