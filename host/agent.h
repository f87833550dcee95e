// The agent: starts the host's long-lived tasks (control socket, signaling server, address
// refresh, the audit log's counts), announces readiness with the ready line, and shuts them down in
// order.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/sync/task.h"
#include "base/sync/task_set.h"
#include "host/error.h"
#include "host/server.h"
#include "host/stop_signals.h"

namespace quillmar_host::state {
class AppState;
}

namespace quillmar_host::agent {

namespace asio = boost::asio;

// The ready line's object: "backend", "hostId", "listen", "port", "tailnetOnly", in that order.
std::string ready_json(std::string_view backend, std::string_view host_id,
                       const quillmar_base::IpAddr& listen, std::uint16_t port, bool tailnet_only);

// How long the host's end waits for its connections, counted from the moment it tells the
// sessions that the host quits.
inline constexpr std::chrono::seconds CONNECTIONS_STOP_LIMIT{2};

class Agent {
public:
    // The tasks in the order they were started, and the state they serve.
    std::vector<quillmar_base::sync::JoinHandle<void>> tasks;
    std::shared_ptr<state::AppState> state;
    // The tasks of the connections the signaling server accepted.
    std::shared_ptr<quillmar_base::sync::TaskSet> connections;
    // SIGINT, SIGTERM and SIGHUP, caught from before the ready line (a stop asked for the moment
    // the host says it is ready must still shut it down cleanly) and never let go. A SIGINT that
    // could not be caught counts as SIGINT at once.
    stop_signals::Caught signals;

    // Waits until the host is asked to stop (the shutdown watch, SIGINT, SIGTERM, SIGHUP), then
    // shuts down. Consumes the agent.
    static asio::awaitable<void> wait(Agent self);
    // Quits the sessions, sets the shutdown flag, denies the pairing requests still waiting,
    // waits for the connections within CONNECTIONS_STOP_LIMIT, records the end of every session
    // that has not recorded its own, writes "agent_stop" and waits for each task for at most
    // 2 s. Run only by wait.
    static asio::awaitable<void> shutdown(Agent self);
};

// Builds the TLS configuration, binds the listener and the control socket, records the bound
// port, writes "agent_start" and the ready line, and spawns the tasks on `ex`. Never waits.
// Nothing is printed and nothing stays bound when it fails.
HostResult<Agent> start(const asio::any_io_executor& ex, std::shared_ptr<state::AppState> state);

// The body of the signaling task: the accept loop, and on its failure the end of the host. The
// accepted connections run as tasks of `connections`.
asio::awaitable<void> serve_signaling(server::Listener listener,
                                      std::shared_ptr<state::AppState> state,
                                      std::shared_ptr<const server::tls::ServerConfig> tls,
                                      std::shared_ptr<quillmar_base::sync::TaskSet> connections);

// How often the agent writes out the audit log's counts whose window is over.
inline constexpr std::chrono::seconds AUDIT_TICK{10};

// The body of the audit task: every `interval` until the shutdown watch changes, writes the
// counts of refusals and failures whose window is over, so that a flood's count reaches the file
// within about a minute even when nothing else is recorded after it.
asio::awaitable<void> close_audit_windows(std::shared_ptr<state::AppState> state,
                                          std::chrono::milliseconds interval = AUDIT_TICK);

} // namespace quillmar_host::agent
