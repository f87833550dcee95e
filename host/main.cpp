// quillmar-host: the host itself, or one subcommand that drives the running host.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/sync/runtime.h"
#include "host/cli.h"
#include "host/commands.h"
#include "host/run.h"

namespace {

// Writes "error: " and the error's text to stderr in one write and yields exit status 1, the
// status every failure path in main returns.
int fail(const quillmar_host::HostError& e) {
    auto line = fmt::format("error: {}\n", e.to_string());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    using namespace quillmar_host;
    quillmar_base::log::init_from_env();

    auto parsed = cli::parse(std::vector<std::string>(argv, argv + argc));
    if (!parsed.cli) return parsed.exit_status;

    const auto& cmd = parsed.cli->cmd;
    // No subcommand, or the run subcommand, runs the host on this thread with default options when
    // none were parsed; every other subcommand is dispatched on a runtime started for it.
    if (!cmd || cmd->kind == cli::Cmd::Kind::Run) {
        auto ran = run(cmd ? cmd->run : cli::RunOpts{});
        return ran ? 0 : fail(ran.error());
    }

    // Stays this error if block_on gives no result, so the process still exits 1 with a message.
    HostResult<bool> outcome = quillmar_base::err(HostError::message("no outcome"));
    {
        auto runtime = quillmar_base::sync::Runtime::start();
        if (!runtime) return fail(HostError(runtime.error()));
        auto done = (*runtime)->block_on(commands::dispatch(*cmd));
        if (done) outcome = std::move(*done);
    }
    if (!outcome) return fail(outcome.error());
    // A dispatched command that succeeds but answers true exits with 1, false with 0.
    return *outcome ? 1 : 0;
}
