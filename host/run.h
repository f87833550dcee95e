// The long-running host: permissions, the shared state, the runtime and the agent, then either
// the menu bar on the main thread or, headless, the agent's wait.
#pragma once

#include "host/cli.h"
#include "host/error.h"

namespace quillmar_host {

// Runs the host until it is asked to stop; the first error met while starting.
HostResult<void> run(cli::RunOpts opts);

} // namespace quillmar_host
