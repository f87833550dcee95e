/*
 * Carries out each parsed subcommand. `dispatch` resolves the paths from the environment, then
 * either sends one control request to the agent over its socket and prints the reply, or hands off
 * to the device, unlock-password and doctor routines. Device subcommands fall back to editing the
 * device file and audit log directly, but only when no agent can be reached at all. A true result
 * means the request failed and its reason is already printed; a HostResult error is left for the
 * caller to report.
 */
#include "host/commands.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "host/audit.h"
#include "host/control/client.h"
#include "host/devices.h"
#include "host/fsutil.h"
#include "proto/secret.h"

namespace quillmar_host::commands {

namespace asio = boost::asio;
using control::Request;
using control::Response;
using nlohmann::json;
using quillmar_base::err;

namespace {

std::string pretty(const json& value) {
    // Two-space indentation. Invalid UTF-8 inside strings is replaced rather than making the dump
    // throw.
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string compact(const json& value) {
    // One line with no indentation, as used for the single JSON line of `pair --json`.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed at once, so the text reaches a pipe before any later error line.
    std::fflush(stdout);
}

void err_line(std::string_view text) {
    // Standard output is flushed first, so this line comes after anything already printed when
    // both streams share a terminal.
    std::fflush(stdout);
    std::string line = fmt::format("error: {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string text_member(const json& data, const char* key) {
    // Gives an empty string when the data is not an object, lacks the key, or holds a non-string
    // there, so a malformed reply prints empty text instead of throwing.
    if (!data.is_object()) return {};
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool print_pairing(const Response& reply, bool as_json) {
    // A failed reply is printed by print_response and reports true; every ok reply reports false.
    // The buffers that held the URI are wiped once written.
    if (!reply.ok) return print_response(reply);
    // Absent data becomes JSON null, which both lookups treat as having no members.
    const json data = reply.data.value_or(json());
    if (as_json) {
        auto member = [&](const char* key) {
            if (!data.is_object()) return json();
            auto it = data.find(key);
            return it == data.end() ? json() : *it;
        };
        json line = json::object();
        line["exp"] = member("exp");
        line["uri"] = member("uri");
        std::string text = compact(line) + "\n";
        out(text);
        quillmar_proto::wipe(text);
        return false;
    }
    std::string uri = text_member(data, "uri");
    std::string text = text_member(data, "qr");
    text += "\nScan with the Quillmar app. Valid for 5 minutes, single use.\n"
            "After scanning, approve in the Quillmar window on this Mac: type the 6-digit code "
            "shown on the phone, then click Approve.\n\n";
    text += uri;
    text += "\n";
    out(text);
    quillmar_proto::wipe(text);
    quillmar_proto::wipe(uri);
    return false;
}

// The one request of a subcommand that only asks the agent.
Request plain_request(const cli::Cmd& cmd) {
    using K = cli::Cmd::Kind;
    // Status, and any kind not listed here, falls to the default; Run, Pair, Devices,
    // UnlockPassword and Doctor never get here because dispatch handles them first.
    switch (cmd.kind) {
    case K::Approve:
        return Request::Approve{cmd.sas};
    case K::Deny:
        return Request::Deny{cmd.sas};
    case K::Pending:
        return Request::Pending{};
    case K::Sessions:
        return Request::Sessions{};
    case K::Kick: {
        // Exactly "all" means every session; anything else, "All" included, is an id.
        std::optional<std::string> id;
        if (cmd.id != "all") id = cmd.id;
        return Request::Kick{std::move(id)};
    }
    case K::KillAll:
        return Request::KillAll{};
    case K::Resume:
        return Request::Resume{};
    case K::TailnetOnly:
        // Any mode other than exactly "on" sends off.
        return Request::TailnetOnly{cmd.mode == "on"};
    case K::Stats:
        return Request::Stats{};
    case K::Quit:
        return Request::Quit{};
    default:
        return Request::Status{};
    }
}

asio::awaitable<HostResult<bool>> devices_cmd(const paths::Paths& paths,
                                              const cli::DevicesCmd& cmd) {
    std::optional<Request> request;
    switch (cmd.kind) {
    case cli::DevicesCmd::Kind::List:
        request.emplace(Request::Devices{});
        break;
    case cli::DevicesCmd::Kind::Revoke:
        request.emplace(Request::Revoke{cmd.id});
        break;
    case cli::DevicesCmd::Kind::Perm: {
        // The parsed pair holds the permissions to add first and those to remove second, the order
        // Request::Perm takes them. A parse error returns before the agent is contacted.
        auto changes = devices::parse_perm_changes(cmd.changes);
        if (!changes) co_return err(std::move(changes).error());
        request.emplace(
            Request::Perm{cmd.id, std::move(changes->first), std::move(changes->second)});
        break;
    }
    }
    // `request` is always set here, since each of the three kinds emplaces one.
    auto reply = co_await control::client::request_at(paths.control_socket(), *request);
    if (reply) co_return print_response(*reply);
    // Only an agent that is not there at all may be bypassed: one that was reached but is slow
    // may still apply the request, and would later write its own copy of the file over ours.
    if (control::client::unreachable(reply.error())) co_return offline_devices(paths, *request);
    co_return err(std::move(reply).error());
}

} // namespace

bool print_response(const Response& response) {
    if (response.ok) {
        if (response.data) out(pretty(*response.data) + "\n");
        return false;
    }
    err_line(response.error.value_or("failed"));
    return true;
}

HostResult<bool> offline_devices(const paths::Paths& paths, const Request& request) {
    // Both directories are created before the store is loaded. Any failure up to the audit log is
    // returned as an error before anything is printed.
    if (auto made = fsutil::create_private_dir(paths.data_dir); !made) return err(made.error());
    if (auto made = fsutil::create_private_dir(paths.log_dir); !made) return err(made.error());
    auto store = devices::DeviceStore::load(paths.devices_file());
    if (!store) return err(std::move(store).error());
    auto log = audit::AuditLog::open(paths.audit_file());
    if (!log) return err(std::move(log).error());

    // A request other than Devices, Revoke or Perm keeps this failure, so it prints "error:
    // unsupported offline" and reports true.
    Response reply = Response::failure("unsupported offline");
    if (std::holds_alternative<Request::Devices>(request.value)) {
        json list = json::array();
        for (const auto& d : store->devices())
            list.push_back(d.serialize());
        reply = Response::success(std::move(list));
    } else if (const auto* r = std::get_if<Request::Revoke>(&request.value)) {
        // A storage error is returned, while an empty result (no device with that id) becomes a
        // failed reply that is printed.
        auto removed = store->revoke(r->id);
        if (!removed) return err(std::move(removed).error());
        if (!*removed) {
            reply = Response::failure(fmt::format("no device {}", r->id));
        } else {
            // The audit entry is written only after the store has changed.
            log->record(audit::Revoke{(*removed)->id, (*removed)->name});
            reply = Response::success(json{{"revoked", (*removed)->id}});
        }
    } else if (const auto* p = std::get_if<Request::Perm>(&request.value)) {
        auto changed = store->set_perms(p->id, p->add, p->remove);
        if (!changed) return err(std::move(changed).error());
        log->record(audit::PermChange{changed->id, devices::perm_names(changed->perms)});
        reply = Response::success(changed->serialize());
    }
    return print_response(reply);
}

asio::awaitable<HostResult<bool>> dispatch(cli::Cmd cmd) {
    auto found = paths::Paths::from_env();
    if (!found) co_return err(std::move(found).error());
    const paths::Paths& paths = *found;
    using K = cli::Cmd::Kind;
    switch (cmd.kind) {
    case K::Run:
        // `run` never reaches the command dispatcher; main starts the host itself.
        co_return err(HostError::invalid("run is handled by main"));
    case K::Pair: {
        const Request pair{Request::Pair{}};
        auto reply = co_await control::client::request_at(paths.control_socket(), pair);
        if (!reply) co_return err(std::move(reply).error());
        co_return print_pairing(*reply, cmd.json);
    }
    case K::Devices:
        co_return co_await devices_cmd(paths, cmd.devices);
    case K::UnlockPassword:
        co_return unlock_password(cmd.unlock);
    case K::Doctor:
        co_return co_await doctor(paths);
    default:
        break;
    }
    // A named request: the exchange keeps a reference to it while it waits.
    const Request request = plain_request(cmd);
    auto reply = co_await control::client::request_at(paths.control_socket(), request);
    if (!reply) co_return err(std::move(reply).error());
    co_return print_response(*reply);
}

} // namespace quillmar_host::commands
