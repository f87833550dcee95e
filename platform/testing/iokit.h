// Scriptable power management for tests: the working model (assertions tracked and listed), plus
// failing return codes and a scripted power source.
#pragma once

#include <memory>
#include <optional>

#include "platform/iokit.h"

namespace quillmar_platform::testing {

class FakePowerManagement : public iokit::LinuxPowerManagement {
public:
    // The model reads no machine state: the power source is what the test sets.
    FakePowerManagement() : LinuxPowerManagement("/nonexistent") {}

    // A non-zero code makes every later call of that kind fail with it; 0 ends the failures.
    void fail_create(iokit::IOReturn rc) { set(create_rc_, rc); }
    void fail_release(iokit::IOReturn rc) { set(release_rc_, rc); }
    void fail_user_activity(iokit::IOReturn rc) { set(activity_rc_, rc); }
    void set_power_sources(std::optional<iokit::PowerSourcesInfo> info) {
        std::lock_guard lock(mu_);
        sources_ = std::move(info);
    }
    // The ids passed to declare_user_activity, in call order.
    std::vector<iokit::AssertionId> activity_ids_in() {
        std::lock_guard lock(mu_);
        return activity_in_;
    }

    iokit::IOReturn assertion_create_with_name(std::string_view type, std::uint32_t level,
                                               std::string_view name,
                                               iokit::AssertionId& id) override {
        if (auto rc = get(create_rc_)) return rc;
        return LinuxPowerManagement::assertion_create_with_name(type, level, name, id);
    }
    iokit::IOReturn assertion_release(iokit::AssertionId id) override {
        if (auto rc = get(release_rc_)) return rc;
        return LinuxPowerManagement::assertion_release(id);
    }
    iokit::IOReturn declare_user_activity(std::string_view reason, iokit::UserActiveType type,
                                          iokit::AssertionId& id) override {
        {
            std::lock_guard lock(mu_);
            activity_in_.push_back(id);
        }
        if (auto rc = get(activity_rc_)) return rc;
        return LinuxPowerManagement::declare_user_activity(reason, type, id);
    }
    std::optional<iokit::PowerSourcesInfo> copy_power_sources_info() override {
        std::lock_guard lock(mu_);
        return sources_;
    }

private:
    void set(iokit::IOReturn& slot, iokit::IOReturn rc) {
        std::lock_guard lock(mu_);
        slot = rc;
    }
    iokit::IOReturn get(const iokit::IOReturn& slot) {
        std::lock_guard lock(mu_);
        return slot;
    }

    iokit::IOReturn create_rc_ = 0;
    iokit::IOReturn release_rc_ = 0;
    iokit::IOReturn activity_rc_ = 0;
    std::optional<iokit::PowerSourcesInfo> sources_;
    std::vector<iokit::AssertionId> activity_in_;
};

// Installs a fresh FakePowerManagement for the life of the guard.
struct ScopedFakePower {
    std::shared_ptr<FakePowerManagement> fake = std::make_shared<FakePowerManagement>();
    ScopedService<iokit::PowerManagement> installed{iokit::power_slot(), fake};
};

} // namespace quillmar_platform::testing
