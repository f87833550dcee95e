// A scriptable workspace for tests: the working model, plus refused opens and a record of every
// URL it was asked to open.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/workspace.h"

namespace quillmar_platform::testing {

class FakeWorkspace : public workspace::LinuxWorkspace {
public:
    // While set, every open fails.
    void refuse_opens(bool on) {
        std::lock_guard lock(mu_);
        refuse_ = on;
    }
    void set_running(std::vector<workspace::RunningApplication> apps) {
        std::lock_guard lock(mu_);
        running_ = std::move(apps);
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mu_);
        return opened_;
    }

    bool open_url(std::string_view url) override {
        {
            std::lock_guard lock(mu_);
            opened_.emplace_back(url);
            if (refuse_) return false;
        }
        return LinuxWorkspace::open_url(url);
    }

private:
    bool refuse_ = false;
    std::vector<std::string> opened_;
};

// Installs a fresh FakeWorkspace as the shared workspace for the life of the guard.
struct ScopedFakeWorkspace {
    std::shared_ptr<FakeWorkspace> fake = std::make_shared<FakeWorkspace>();
    ScopedService<workspace::Workspace> installed{workspace::shared_slot(), fake};
};

} // namespace quillmar_platform::testing
