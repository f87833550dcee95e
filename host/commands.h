// The subcommands of the command line, each carried out against the running agent or its files.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "host/cli.h"
#include "host/control.h"
#include "host/error.h"
#include "host/grants.h"
#include "host/paths.h"

namespace quillmar_host::commands {

// Carries out one subcommand; true when it failed (it has reported why itself).
boost::asio::awaitable<HostResult<bool>> dispatch(cli::Cmd cmd);

// Prints a reply: its data as pretty JSON on standard output, or "error: ..." on standard error.
// True when the reply says the request failed.
bool print_response(const control::Response& response);

// Applies a device request to the device file when no agent can be reached, and prints the
// outcome like a reply.
HostResult<bool> offline_devices(const paths::Paths& paths, const control::Request& request);

// `unlock-password set|clear|status` over the user's keychain.
HostResult<bool> unlock_password(cli::UnlockCmd cmd);

// The doctor: one row per check, a summary line; true when a check failed.
boost::asio::awaitable<bool> doctor(const paths::Paths& paths);

// The agent's grants and pid from its status reply, when it carries both in a readable form.
std::optional<std::pair<grants::TccState, std::uint32_t>>
agent_tcc(const control::Response& status);

// The grant rows: the agent's when it reported them, else this process's with a note.
std::vector<grants::Check>
permission_checks(const std::optional<std::pair<grants::TccState, std::uint32_t>>& agent);

// Prints the unlock-password row of the doctor.
void unlock_password_info();

} // namespace quillmar_host::commands
