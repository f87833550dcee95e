/*
 * Handles decisions from the approval windows. An Approve click must pass an ordered series of
 * checks before its request is approved. `decide` records a decision in the approvals queue, then
 * closes and forgets the request's window. `on_approve` reads the request's age under the
 * approvals lock, releases the lock and runs the checks. It logs any refusal with its reason and
 * how long the window was shown. `control_session_live` reports whether any live session's device
 * holds the Control permission.
 */
#include "host/tray/pairing_ui.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "base/overloaded.h"
#include "host/state.h"
#include "host/tray.h"

namespace quillmar_host::tray {

namespace {

constexpr const char* TARGET = "quillmar_host::tray::pairing_ui";

// The first refusal the Approve gate finds, in the order it checks.
std::optional<std::string_view> refusal(const approval::Context& c, const gate::Arrival& arrival) {
    if (c.age_secs >= approval::DECISION_SECS) return "expired";
    const auto* up = std::get_if<gate::MouseUp>(&arrival);
    if (!up) return "not_a_pointer_click";
    if (up->injected_by_us) return "injected_by_quillmar";
    if (c.control_live) return "control_session_live";
    if (!up->key_window) return "window_not_key";
    if (up->age > std::chrono::seconds(1)) return "stale_event";
    if (!c.armed) return "not_armed";
    if (!c.code_typed) return "code_not_typed";
    return std::nullopt;
}

std::uint64_t millis_since(state::Instant then, state::Instant now) {
    // A clock that has not moved forward gives 0. The difference is taken in double milliseconds
    // and capped at the uint64 maximum, so the cast cannot overflow.
    if (now <= then) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(now - then);
    if (ms.count() >= double(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms.count());
}

} // namespace

// No sessions returns false without reading the device list. A session whose device is missing
// from the list counts as holding control.
bool pairing_ui::control_session_live(state::AppState& app) {
    auto sessions = app.sessions();
    if (sessions.empty()) return false;
    auto devices = app.device_list();
    return std::any_of(sessions.begin(), sessions.end(), [&](const state::SessionView& s) {
        auto d = std::find_if(devices.begin(), devices.end(),
                              [&](const auto& dev) { return dev.id == s.device_id; });
        return d == devices.end() ||
               d->perms.contains(quillmar_proto::messages::common::Perm::Control);
    });
}

// `finish` runs only if the request is still queued, and its result is discarded. The window
// handle is taken before its map entry is erased, so the map no longer lists the request when
// `close` runs.
void Ui::decide(state::AppState& app, std::uint64_t id, bool approve, pairing::DecisionSource via) {
    QLOG_INFO(TARGET, "pairing decided in the tray", {"id", id}, {"approve", approve},
              {"via", pairing::name(via)});
    {
        auto approvals = app.approvals.lock();
        if (auto index = approvals->position(id))
            (void)approvals->finish(*index, approve, via, app.now());
    }
    if (auto it = approval_windows.find(id); it != approval_windows.end()) {
        auto window = it->second.window();
        approval_windows.erase(it);
        window->close();
    }
}

void Ui::on_approve(state::AppState& app, std::uint64_t id, const gate::Arrival& arrival) {
    const auto now = app.now();
    std::optional<std::uint64_t> age;
    {
        auto approvals = app.approvals.lock();
        // The age is found by scanning the list as of `now`. A request that is no longer listed
        // leaves `age` empty and the click is ignored.
        for (const auto& row : approvals->list(now))
            if (row.id == id) age = row.age_secs;
    }
    auto it = approval_windows.find(id);
    if (it == approval_windows.end() || !age) {
        QLOG_WARN(TARGET, "ignored an Approve click for a request that is gone", {"id", id});
        return;
    }
    const bool control_live = pairing_ui::control_session_live(app);
    const auto context = it->second.context(*age, control_live, now);
    const auto shown_ms = millis_since(it->second.opened(), now);
    if (auto reason = refusal(context, arrival)) {
        QLOG_WARN(TARGET, "ignored an Approve click", {"id", id}, {"reason", *reason},
                  {"arrival", gate::debug_text(arrival)}, {"shown_ms", shown_ms});
        return;
    }
    QLOG_INFO(TARGET, "pairing approved in the approval window", {"id", id},
              {"arrival", gate::debug_text(arrival)}, {"shown_ms", shown_ms});
    decide(app, id, true, pairing::DecisionSource::Window);
}

} // namespace quillmar_host::tray
