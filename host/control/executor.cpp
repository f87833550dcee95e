/*
 * Turns each control request into a reply by dispatching on the request variant to one `run`
 * overload per alternative. Each overload reads or changes the shared AppState and packs the
 * result as a JSON object or array. Errors from state operations become failure replies carrying
 * the error's text, so `execute` reports nothing any other way. Approve is refused whatever its
 * code, and Deny matches a waiting pairing by its code while holding the approvals lock. Status
 * also reports this process's live permission grants through `grants_now`.
 */
#include "host/control/executor.h"

#include <cstddef>
#include <string>
#include <utility>

#include <unistd.h>

#include "base/utf8.h"
#include "host/qr.h"
#include "input/mac/permissions.h"
#include "platform/coregraphics.h"
#include "proto/secret.h"

namespace quillmar_host::control::server {

namespace {

using nlohmann::json;
using state::AppState;

// Reply texts of the refusals.
constexpr std::string_view APPROVE_REFUSED = "approve pairings in the Quillmar window on this Mac "
                                             "(type the code shown on the phone, then click "
                                             "Approve)";
constexpr std::string_view NO_PENDING = "no pending pairing with that code";

// The reply text is HostError::to_string, which is where prefixes such as "io: " and "not found: "
// in the replies come from.
Response failure(const HostError& e) {
    return Response::failure(e.to_string());
}

// Each field is read on its own (port and paused atomically, devices under their own lock), so the
// object is not one consistent snapshot. Keys come out in byte order on the wire whatever order
// they are set in here.
Response run(AppState& st, const Request::Status&) {
    json d = json::object();
    d["hostId"] = st.identity.host_id;
    d["name"] = st.config.name;
    d["port"] = st.port.load();
    d["pairable"] = st.pairable();
    d["paused"] = st.paused.load();
    d["tailnetOnly"] = st.tailnet_only();
    d["sessions"] = st.session_count();
    d["devices"] = st.devices.lock()->devices().size();
    d["backend"] = std::string(st.backend->kind());
    d["synthetic"] = st.config.synthetic;
    d["auditLog"] = st.audit.path().string();
    const auto g = grants_now();
    d["tcc"] = json{{"accessibility", g.accessibility},
                    {"postEvents", g.post_events},
                    {"screenRecording", g.screen_recording}};
    d["pid"] = static_cast<std::int64_t>(::getpid());
    return Response::success(std::move(d));
}

Response run(AppState& st, const Request::Pair&) {
    // open_pairing fails while the host is paused, and that error becomes the reply.
    auto opened = st.open_pairing();
    if (!opened) return failure(opened.error());
    std::string uri = opened->to_uri();
    auto qr = qr::render_unicode(uri);
    json d = json::object();
    d["exp"] = opened->exp;
    // If the QR code cannot be rendered, "qr" is an empty string and the reply still succeeds with
    // the URI.
    d["qr"] = qr ? std::move(*qr) : std::string();
    d["uri"] = uri;
    // Assigning `uri` to the JSON value copied it, so only the local string is wiped here; the
    // reply still carries the secret to the caller.
    quillmar_proto::wipe(uri);
    return Response::success(std::move(d));
}

Response run(AppState& st, const Request::ClosePairing&) {
    st.close_pairing();
    return Response::success(json::object());
}

// Refused whatever code is given; the pending request stays queued and its phone gets no decision.
Response run(AppState&, const Request::Approve&) {
    return Response::failure(std::string(APPROVE_REFUSED));
}

Response run(AppState& st, const Request::Deny& r) {
    // Blanks and line breaks around the code are dropped, so " \t123456\n" matches "123456".
    const std::string_view code = quillmar_base::utf8::trim(r.sas);
    std::optional<std::string> device;
    {
        auto approvals = st.approvals.lock();
        const auto& pending = approvals->pending();
        // Scanned in list order, so when two requests show the same code, the earlier one in the
        // list is the one denied.
        for (std::size_t i = 0; i < pending.size(); ++i) {
            // Telling the lengths apart openly gives nothing away: every code has six digits.
            if (pending[i].sas.size() != code.size()) continue;
            if (!quillmar_proto::constant_time_equal(pending[i].sas, code)) continue;
            // finish removes the entry even when it yields no device name (the phone already
            // left); the loop stops either way, and the reply is then the NO_PENDING failure.
            device = approvals->finish(i, false, pairing::DecisionSource::Cli, st.now());
            break;
        }
    }
    if (!device) return Response::failure(std::string(NO_PENDING));
    return Response::success(json{{"approved", false}, {"device", std::move(*device)}});
}

// The approvals lock is held while the rows are built; ages are computed by `list` against the
// state's clock.
Response run(AppState& st, const Request::Pending&) {
    json rows = json::array();
    auto approvals = st.approvals.lock();
    for (const auto& p : approvals->list(st.now())) {
        rows.push_back(json{{"ageS", p.age_secs},
                            {"deviceName", p.device_name},
                            {"deviceOs", p.device_os},
                            {"id", p.id},
                            {"peer", p.peer.to_string()},
                            {"sas", p.sas}});
    }
    return Response::success(std::move(rows));
}

Response run(AppState& st, const Request::Devices&) {
    json rows = json::array();
    for (const auto& d : st.device_list())
        rows.push_back(d.serialize());
    return Response::success(std::move(rows));
}

Response run(AppState& st, const Request::Revoke& r) {
    auto removed = st.revoke(r.id);
    if (!removed) return failure(removed.error());
    return Response::success(json{{"name", removed->name}, {"revoked", removed->id}});
}

Response run(AppState& st, const Request::Perm& r) {
    auto changed = st.set_perms(r.id, r.add, r.remove);
    if (!changed) return failure(changed.error());
    return Response::success(changed->serialize());
}

Response run(AppState& st, const Request::Sessions&) {
    json rows = json::array();
    for (const auto& s : st.sessions()) {
        rows.push_back(json{{"deviceId", s.device_id},
                            {"deviceName", s.device_name},
                            {"id", s.id},
                            {"peer", s.peer.to_string()},
                            {"secs", s.secs},
                            {"startedUnix", s.started_unix}});
    }
    return Response::success(std::move(rows));
}

// An id must match exactly, with no trimming. Without an id, each listed session is kicked and
// only kicks that succeed are counted. Neither form pauses the host.
Response run(AppState& st, const Request::Kick& r) {
    if (r.id) {
        if (!st.kick(*r.id)) return Response::failure("no session " + *r.id);
        return Response::success(json{{"kicked", 1}});
    }
    std::uint64_t kicked = 0;
    for (const auto& s : st.sessions())
        kicked += st.kick(s.id) ? 1 : 0;
    return Response::success(json{{"kicked", kicked}});
}

// The reply always reports paused true, because kill_all leaves the host paused.
Response run(AppState& st, const Request::KillAll&) {
    const std::uint64_t kicked = st.kill_all();
    return Response::success(json{{"kicked", kicked}, {"paused", true}});
}

// Clears the pause and writes a Resume audit event; the pairing window stays closed until a new
// Pair.
Response run(AppState& st, const Request::Resume&) {
    st.paused.store(false);
    st.audit.record(audit::Resume{});
    return Response::success(json{{"paused", false}});
}

Response run(AppState& st, const Request::TailnetOnly& r) {
    if (auto saved = st.set_tailnet_only(r.on); !saved) return failure(saved.error());
    // Reports the resulting value rather than `r.on`, so a setting forced on by the configuration
    // still reads true after a request to turn it off.
    return Response::success(json{{"tailnetOnly", st.tailnet_only()}});
}

Response run(AppState& st, const Request::Stats&) {
    const auto counts = st.backend->counts();
    json d = json::object();
    // COUNTER_KEYS names the counters in the backend's order, and index i of `counts` is read
    // under key i.
    for (std::size_t i = 0; i < backend::COUNTER_COUNT; ++i)
        d[std::string(backend::COUNTER_KEYS[i])] = counts[i];
    return Response::success(std::move(d));
}

Response run(AppState& st, const Request::Quit&) {
    // Only signals shutdown through the watch; the reply is returned at once, before anything
    // stops.
    st.shutdown.send(true);
    return Response::success(json::object());
}

} // namespace

Grants grants_now() {
    namespace cg = quillmar_platform::coregraphics;
    return Grants{
        .accessibility = quillmar_input::mac::permissions::accessibility_trusted(false),
        .post_events = cg::preflight_post_event_access(),
        .screen_recording = cg::preflight_screen_capture_access(),
    };
}

Response execute(AppState& st, Request request) {
    // The generic lambda picks the `run` overload by the alternative's type, so a Request
    // alternative with no overload fails to compile.
    return std::visit([&](const auto& r) { return run(st, r); }, request.value);
}

} // namespace quillmar_host::control::server
