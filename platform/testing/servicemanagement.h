// A scriptable login-item service for tests: the working model, plus a status set by the test,
// refused registrations, a runtime without the class, and a record of the calls made on it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/servicemanagement.h"

namespace quillmar_platform::testing {

class FakeAppService : public servicemanagement::MemoryAppService {
public:
    void set_status(servicemanagement::Status status) {
        std::lock_guard lock(mu_);
        status_ = status;
    }
    // While set, every register (or unregister) call fails with that error and changes nothing.
    void fail_register(std::optional<servicemanagement::Error> e) {
        std::lock_guard lock(mu_);
        register_error_ = std::move(e);
    }
    void fail_unregister(std::optional<servicemanagement::Error> e) {
        std::lock_guard lock(mu_);
        unregister_error_ = std::move(e);
    }
    // "register" and "unregister", in call order.
    std::vector<std::string> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

    quillmar_base::Result<void, servicemanagement::Error> register_service() override {
        {
            std::lock_guard lock(mu_);
            calls_.emplace_back("register");
            if (register_error_) return quillmar_base::err(*register_error_);
        }
        return MemoryAppService::register_service();
    }
    quillmar_base::Result<void, servicemanagement::Error> unregister_service() override {
        {
            std::lock_guard lock(mu_);
            calls_.emplace_back("unregister");
            if (unregister_error_) return quillmar_base::err(*unregister_error_);
        }
        return MemoryAppService::unregister_service();
    }

private:
    std::optional<servicemanagement::Error> register_error_;
    std::optional<servicemanagement::Error> unregister_error_;
    std::vector<std::string> calls_;
};

class FakeServiceManagement : public servicemanagement::LinuxServiceManagement {
public:
    FakeServiceManagement() { main_ = service; }

    // A system before the app-service class existed.
    void remove_class(bool gone) { gone_ = gone; }

    bool has_app_service_class() override { return !gone_; }
    std::shared_ptr<servicemanagement::AppService> main_app_service() override {
        return gone_ ? nullptr : main_;
    }

    const std::shared_ptr<FakeAppService> service = std::make_shared<FakeAppService>();

private:
    std::atomic<bool> gone_{false};
};

// Installs a fresh FakeServiceManagement for the life of the guard.
struct ScopedFakeServiceManagement {
    std::shared_ptr<FakeServiceManagement> fake = std::make_shared<FakeServiceManagement>();
    ScopedService<servicemanagement::ServiceManagement> installed{
        servicemanagement::service_management_slot(), fake};
};

} // namespace quillmar_platform::testing
