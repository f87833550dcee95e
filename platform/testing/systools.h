// Scripted system tools for tests: each program answers what the test set (a result, an exit
// status, or a failure to start), and every run is recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/systools.h"

namespace quillmar_platform::testing {

class FakeSystemTools : public systools::SystemTools {
public:
    // The program prints `out` and exits with `status`.
    void answer(const std::string& program, std::string out, int status = 0) {
        std::lock_guard lock(mu_);
        answers_.insert_or_assign(
            program, process::Result<process::Output>(process::Output{
                         process::ExitStatus{process::ExitStatus::Kind::Exited, status},
                         std::move(out),
                         {}}));
    }
    // The program cannot be started (as if missing).
    void missing(const std::string& program) {
        std::lock_guard lock(mu_);
        answers_.insert_or_assign(program,
                                  process::Result<process::Output>(quillmar_base::err(
                                      std::make_error_code(std::errc::no_such_file_or_directory))));
    }
    std::vector<process::Command> runs() const {
        std::lock_guard lock(mu_);
        return runs_;
    }
    std::size_t runs_of(const std::string& program) const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& c : runs_)
            n += c.program == program;
        return n;
    }

    process::Result<process::Output> run(const process::Command& cmd) override {
        std::lock_guard lock(mu_);
        runs_.push_back(cmd);
        auto it = answers_.find(cmd.program);
        if (it == answers_.end())
            return quillmar_base::err(std::make_error_code(std::errc::no_such_file_or_directory));
        return it->second;
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, process::Result<process::Output>> answers_;
    std::vector<process::Command> runs_;
};

// Installs a fresh FakeSystemTools as the shared system tools for the life of the guard.
struct ScopedFakeSystemTools {
    std::shared_ptr<FakeSystemTools> fake = std::make_shared<FakeSystemTools>();
    ScopedService<systools::SystemTools> installed{systools::shared_slot(), fake};
};

} // namespace quillmar_platform::testing
