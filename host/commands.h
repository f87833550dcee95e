// The subcommands of the command line, each carried out against the running agent or its files.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "host/cli.h"
#include "host/error.h"

namespace quillmar_host::commands {

// Carries out one subcommand; true when it failed (it has reported why itself).
boost::asio::awaitable<HostResult<bool>> dispatch(cli::Cmd cmd);

} // namespace quillmar_host::commands
