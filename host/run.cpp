#include "host/run.h"

#include <chrono>
#include <csignal>

#include "base/log.h"
#include "base/sync/runtime.h"
#include "base/sync/task.h"
#include "host/agent.h"
#include "host/backend.h"
#include "host/paths.h"
#include "host/state.h"
#include "host/tray.h"
#include "input/mac/permissions.h"
#include "platform/coregraphics.h"
#include "platform/person_driver.h"

namespace quillmar_host {

namespace {

constexpr const char* TARGET = "quillmar_host";

namespace cg = quillmar_platform::coregraphics;

// Missing grants are not failures: the host says so, asks, and starts anyway.
void ask_for_permissions(bool synthetic) {
    if (!synthetic && !cg::preflight_screen_capture_access()) {
        QLOG_WARN(TARGET, "Screen Recording not granted: asking macOS (System Settings > Privacy & "
                          "Security > Screen Recording)");
        cg::request_screen_capture_access();
    }
    if (!quillmar_input::mac::permissions::accessibility_trusted(false)) {
        QLOG_WARN(TARGET, "Accessibility not granted: asking macOS (System Settings > Privacy & "
                          "Security > Accessibility)");
        quillmar_input::mac::permissions::accessibility_trusted(true);
    }
    if (!cg::preflight_post_event_access()) cg::request_post_event_access();
}

// How long the host's end waits for the phones whose pairing requests it answers; only a phone
// that stopped reading takes longer.
constexpr auto ANSWER_LIMIT = std::chrono::seconds(3);

// Before the runtime goes: every pairing request still waiting (the menu bar has denied those it
// showed) is denied with "quit", and the handshakes answering one get a bounded time to write the
// answer and its audit record, so that no phone is cut off without "pair_denied" and no request
// is left in the audit log without an outcome.
void answer_pairing_requests(state::AppState& state) {
    const bool answered =
        state.pairing_answers.wait_idle(std::chrono::steady_clock::now() + ANSWER_LIMIT, [&] {
            state.approvals.lock()->deny_all(pairing::DecisionSource::Quit);
        });
    if (!answered)
        QLOG_WARN(TARGET, "pairing requests left unanswered at exit",
                  {"requests", state.pairing_answers.held()});
}

} // namespace

HostResult<void> run(cli::RunOpts opts) {
    // The log and the ready line may go to a pipe whose reader went with a closed terminal
    // (`quillmar-host 2>&1 | tee host.log`): a write there fails, and the host still ends in
    // order. The programs it starts get the default action back.
    std::signal(SIGPIPE, SIG_IGN);
    auto config = opts.to_config_with();
    ask_for_permissions(config.synthetic);
    auto backend = backend::select();
    auto paths = QM_TRY(paths::Paths::from_env());
    auto state = QM_TRY(state::AppState::create(std::move(config), std::move(paths), backend));

    // A runtime that cannot make its threads is an io error, not an abort.
    auto started = QM_TRY(quillmar_base::sync::Runtime::start());
    auto& runtime = *started;
    // Every step of the start completes at once, so it runs here; its tasks go to the runtime.
    auto agent = QM_TRY(agent::start(runtime.executor(), state));

    if (opts.no_tray) {
        (void)runtime.block_on(agent::Agent::wait(std::move(agent)));
        answer_pairing_requests(*state);
        return {};
    }
    // The menu bar keeps the main thread, outside the runtime; the agent's wait runs on it.
    auto wait =
        quillmar_base::sync::spawn(runtime.executor(), agent::Agent::wait(std::move(agent)));
    // A test may act as the person in front of the menu bar through the person driver (only in a
    // build configured with it, and only when the environment names the driver's socket).
    quillmar_platform::person_driver::start_from_env();
    tray::run(state, [&wait] { return wait.is_finished(); });
    state->shutdown.send(true);
    // However the wait ended (even abnormally), the host has stopped.
    (void)wait.join_blocking();
    answer_pairing_requests(*state);
    return {};
}

} // namespace quillmar_host
