// The command line's end of the control socket: one request to the running agent, one reply.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/control.h"
#include "host/error.h"

namespace quillmar_host::control::client {

// The whole exchange, from connecting to the last byte of the reply, takes at most this long.
inline constexpr std::chrono::seconds EXCHANGE_LIMIT{5};

// The Control texts of the two ways the agent can fail to be there.
inline constexpr std::string_view NO_ANSWER = "agent did not answer";
inline constexpr std::string_view UNREACHABLE_PREFIX = "agent not reachable at ";

// Whether the error says that no agent runs: the socket could not be connected at all, as opposed
// to an agent that was reached but did not answer in time, or one whose listen queue is full
// (reported as "agent not reachable" too, but only a live agent has a queue).
bool unreachable(const HostError& e);

// Sends `request` to the agent listening at `path` and returns its reply as received, "ok" false
// included. Control "agent not reachable at {path} ({os error}); is `quillmar-host run` active?"
// when the socket cannot be connected (EAGAIN when the agent's listen queue is full), Control
// "agent did not answer" past EXCHANGE_LIMIT, Io when writing or reading fails, Json when the reply
// is not a reply. `request` must outlive the wait.
boost::asio::awaitable<HostResult<Response>> request_at(std::filesystem::path path,
                                                        const Request& request);

} // namespace quillmar_host::control::client
