/*
 * Keeps the login item's status in process memory behind a mutex, and counts requests for the
 * Login Items pane. Each LinuxServiceManagement owns one MemoryAppService, and
 * service_management_slot provides the process-wide instance.
 */
#include "platform/servicemanagement.h"

#include "base/log.h"

namespace quillmar_platform::servicemanagement {

namespace {
constexpr const char* TARGET = "quillmar_platform::servicemanagement";

// Every error is tagged with ERROR_DOMAIN.
Error error(std::int64_t code, std::string_view text) {
    return {std::string(ERROR_DOMAIN), code, std::string(text)};
}
} // namespace

Status MemoryAppService::status() {
    std::lock_guard lock(mu_);
    return status_;
}

quillmar_base::Result<void, Error> MemoryAppService::register_service() {
    std::lock_guard lock(mu_);
    // RequiresApproval counts as registered too. Only a subclass writing the protected status_ can
    // produce that state, since these methods set only Enabled and NotRegistered.
    if (status_ == Status::Enabled || status_ == Status::RequiresApproval)
        return quillmar_base::err(
            error(error_code::ALREADY_REGISTERED, "The login item is already registered."));
    status_ = Status::Enabled;
    QLOG_DEBUG(TARGET, "login item registered");
    return {};
}

quillmar_base::Result<void, Error> MemoryAppService::unregister_service() {
    std::lock_guard lock(mu_);
    // NotFound is treated like NotRegistered, so unregistering it fails with JOB_NOT_FOUND.
    if (status_ == Status::NotRegistered || status_ == Status::NotFound)
        return quillmar_base::err(
            error(error_code::JOB_NOT_FOUND, "The login item is not registered."));
    status_ = Status::NotRegistered;
    QLOG_DEBUG(TARGET, "login item unregistered");
    return {};
}

void LinuxServiceManagement::open_system_settings_login_items() {
    {
        std::lock_guard lock(mu_);
        // The counter has its own scope so the log line is written after mu_ is released.
        ++opened_;
    }
    QLOG_DEBUG(TARGET, "login items settings asked for");
}

std::uint64_t LinuxServiceManagement::login_items_opened() {
    std::lock_guard lock(mu_);
    return opened_;
}

Service<ServiceManagement>& service_management_slot() {
    static Service<ServiceManagement> slot([]() -> std::shared_ptr<ServiceManagement> {
        return std::make_shared<LinuxServiceManagement>();
    });
    return slot;
}

} // namespace quillmar_platform::servicemanagement
