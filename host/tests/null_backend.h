// A backend for tests that never use one: it answers every call with nothing, and its counters
// with what the test set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/backend.h"

namespace quillmar_host::test_support {

class NullBackend : public backend::Backend {
public:
    std::string_view kind() const override { return "test"; }
    std::shared_ptr<backend::Injector>
    new_injector(const std::vector<backend::DisplayInfo>&) override {
        return nullptr;
    }
    bool is_locked() override { return false; }
    std::int64_t clipboard_change_count() override { return 0; }
    std::optional<std::string> clipboard_get() override { return std::nullopt; }
    error::HostResult<std::int64_t> clipboard_set(std::string_view) override { return 0; }
    error::HostResult<void> power(backend::PowerAction) override { return {}; }
    error::HostResult<backend::UnlockOutcome> unlock(backend::Injector&) override {
        return backend::UnlockOutcome::NotLocked;
    }
    std::vector<backend::AppEntry> running_apps() override { return {}; }
    std::vector<backend::AppInfo> installed_apps() override { return {}; }
    error::HostResult<void> launch(const std::vector<backend::AppInfo>&,
                                   std::string_view) override {
        return {};
    }
    std::unique_ptr<backend::KeepAwakeGuard> keep_awake() override { return nullptr; }
    backend::Counts counts() override { return values; }

    // Set before anything reads them.
    backend::Counts values{};
};

} // namespace quillmar_host::test_support
