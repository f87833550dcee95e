#include "host/agent.h"

#include <chrono>
#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "host/agent_refresh.h"
#include "host/control/server.h"
#include "host/server/tls.h"
#include "host/state.h"
#include "proto/json.h"

namespace quillmar_host::agent {

using quillmar_base::err;
using namespace std::chrono_literals;

namespace {

constexpr const char* TARGET = "quillmar_host::agent";

// How long shutdown waits for each task; one that is still running is left behind.
constexpr auto TASK_STOP_LIMIT = 2s;

} // namespace

std::string ready_json(std::string_view backend, std::string_view host_id,
                       const quillmar_base::IpAddr& listen, std::uint16_t port, bool tailnet_only) {
    std::string out;
    quillmar_proto::json::Writer w(out);
    w.begin_object()
        .key("backend")
        .value(backend)
        .key("hostId")
        .value(host_id)
        .key("listen")
        .value(listen.to_string())
        .key("port")
        .value(port)
        .key("tailnetOnly")
        .value(tailnet_only)
        .end_object();
    return out;
}

HostResult<Agent> start(const asio::any_io_executor& ex, std::shared_ptr<state::AppState> state) {
    const auto& config = state->config;
    // Before anything is bound: a certificate or key the TLS library refuses stops the start
    // here, with nothing printed.
    auto tls = QM_TRY(server::tls::server_config(state->identity.tls));

    auto bound = server::bind(ex, config.listen, config.port);
    if (!bound) return err(server::bind_error(bound.error(), config.port));
    server::Listener listener = std::move(*bound);

    boost::system::error_code ec;
    auto local = listener.local_endpoint(ec);
    if (ec) {
        listener.close(ec);
        return err(HostError(std::error_code(ec.value(), std::system_category())));
    }
    const std::uint16_t port = local.port();
    state->port.store(port);

    auto control = control::server::bind(ex, state->paths.control_socket());
    if (!control) {
        listener.close(ec);
        return err(std::move(control).error());
    }

    state->audit.record(audit::AgentStart{state->identity.host_id});
    const auto signals = stop_signals::catch_all();

    const auto backend = state->backend->kind();
    auto line =
        fmt::format("QUILLMAR_READY {}\n", ready_json(backend, state->identity.host_id,
                                                      config.listen, port, state->tailnet_only()));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    QLOG_INFO(TARGET, "quillmar-host listening", {"port", port},
              {"listen", config.listen.to_string()}, {"tailnet_only", state->tailnet_only()},
              {"backend", backend});

    Agent agent;
    agent.state = state;
    agent.signals = signals;
    agent.connections = std::make_shared<quillmar_base::sync::TaskSet>();
    agent.tasks.push_back(quillmar_base::sync::spawn(
        ex, control::server::serve(std::move(*control), state, state->shutdown.subscribe())));
    agent.tasks.push_back(quillmar_base::sync::spawn(
        ex, serve_signaling(std::move(listener), state, tls, agent.connections)));
    agent.tasks.push_back(quillmar_base::sync::spawn(ex, refresh_addrs(state, port)));
    agent.tasks.push_back(quillmar_base::sync::spawn(ex, close_audit_windows(state)));
    return agent;
}

asio::awaitable<void> close_audit_windows(std::shared_ptr<state::AppState> state,
                                          std::chrono::milliseconds interval) {
    auto stop = state->shutdown.subscribe();
    // A stop sent before this task first ran is older than the subscription.
    if (stop.borrow()) co_return;
    // Either the watch changed or its sender is gone: both end the loop.
    while (!co_await stop.changed_within(interval))
        state->audit.close_expired(state->now());
}

asio::awaitable<void> serve_signaling(server::Listener listener,
                                      std::shared_ptr<state::AppState> state,
                                      std::shared_ptr<const server::tls::ServerConfig> tls,
                                      std::shared_ptr<quillmar_base::sync::TaskSet> connections) {
    try {
        co_await server::serve(std::move(listener), state, std::move(tls), std::move(connections));
    } catch (const std::exception& e) {
        QLOG_ERROR(TARGET, "signaling server failed", {"error", e.what()});
        // A host that cannot serve clients stops as a whole.
        state->shutdown.send(true);
    }
}

asio::awaitable<void> Agent::wait(Agent self) {
    auto stop = self.state->shutdown.subscribe();
    if (!stop.borrow() && self.signals.interrupt) {
        using namespace asio::experimental::awaitable_operators;
        const auto ex = co_await asio::this_coro::executor;
        co_await (stop.changed() || stop_signals::next(ex));
    }
    co_await shutdown(std::move(self));
}

asio::awaitable<void> Agent::shutdown(Agent self) {
    auto& state = *self.state;
    const auto deadline = std::chrono::steady_clock::now() + CONNECTIONS_STOP_LIMIT;
    state.quit_sessions();
    state.shutdown.send(true);
    // After the flag: a request queued later sees it and is denied by its own handshake.
    state.approvals.lock()->deny_all(pairing::DecisionSource::Quit);
    // The sessions end as they were told, the pairing handshakes write their answers, and every
    // connection closes: all of it is on record before "agent_stop". A connection that has
    // not ended by the deadline goes on, but the record of its session is written here.
    if (self.connections) (void)co_await self.connections->join_until(deadline);
    if (const auto left = state.end_sessions_left("host_quit"))
        QLOG_WARN(TARGET, "sessions still stopping at the host's end", {"sessions", left});
    state.audit.record(audit::AgentStop{});
    std::size_t left = 0;
    for (auto& task : self.tasks)
        if (!co_await task.join_for(TASK_STOP_LIMIT)) ++left;
    if (left) QLOG_WARN(TARGET, "tasks still running at the host's end", {"tasks", left});
    QLOG_INFO(TARGET, "quillmar-host stopped");
}

} // namespace quillmar_host::agent
