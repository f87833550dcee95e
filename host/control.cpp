/*
 * Converts control requests and replies to and from single JSON lines. A request's wire name comes
 * from CMD_NAMES by its position in Request::Variant, so the table must follow the variant's
 * order. `read_members` maps a "cmd" string back to a kind and reads that kind's members, while
 * the `write_members` overloads, chosen through std::visit, emit them. Replies are written member
 * by member and read back into an nlohmann::json value through `generic`. Both readers cap nesting
 * at MAX_DEPTH.
 */
#include "host/control.h"

#include <array>
#include <cstdint>
#include <type_traits>

#include "base/utf8.h"

namespace quillmar_host::control {

namespace json = quillmar_proto::json;
namespace common = quillmar_proto::messages::common;
using quillmar_base::err;
using quillmar_base::Result;

namespace {

// The wire names, in the order of the request kinds.
constexpr std::array<std::string_view, std::variant_size_v<Request::Variant>> CMD_NAMES = {
    "status", "pair",     "closePairing", "approve", "deny",   "pending",     "devices", "revoke",
    "perm",   "sessions", "kick",         "killAll", "resume", "tailnetOnly", "stats",   "quit"};

// A required array of permission names.
Result<std::vector<common::Perm>, json::Error> perm_list(const json::Object& o,
                                                         std::string_view key) {
    // An error from find, such as the key given twice, propagates. An absent key is reported as
    // missing, so "add" and "remove" are both required even when empty.
    auto v = QM_TRY(o.find(key));
    if (!v) return err(o.missing(key));
    return common::read_perm_list(*v);
}

// The request kind named by `cmd`, with the members it defines. `find` refuses a member given
// twice; members of no meaning to the request are never looked at.
Result<Request, json::Error> read_members(std::string_view cmd, const json::Object& o) {
    // The names compared here must match CMD_NAMES, so that a written request reads back as the
    // same kind.
    if (cmd == "status") return Request(Request::Status{});
    if (cmd == "pair") return Request(Request::Pair{});
    if (cmd == "closePairing") return Request(Request::ClosePairing{});
    if (cmd == "approve") return Request(Request::Approve{QM_TRY(o.required<std::string>("sas"))});
    if (cmd == "deny") return Request(Request::Deny{QM_TRY(o.required<std::string>("sas"))});
    if (cmd == "pending") return Request(Request::Pending{});
    if (cmd == "devices") return Request(Request::Devices{});
    if (cmd == "revoke") return Request(Request::Revoke{QM_TRY(o.required<std::string>("id"))});
    if (cmd == "perm") {
        Request::Perm p;
        p.id = QM_TRY(o.required<std::string>("id"));
        p.add = QM_TRY(perm_list(o, "add"));
        p.remove = QM_TRY(perm_list(o, "remove"));
        return Request(std::move(p));
    }
    if (cmd == "sessions") return Request(Request::Sessions{});
    // An absent id gives a kick of every live session.
    if (cmd == "kick") return Request(Request::Kick{QM_TRY(o.optional<std::string>("id"))});
    if (cmd == "killAll") return Request(Request::KillAll{});
    if (cmd == "resume") return Request(Request::Resume{});
    if (cmd == "tailnetOnly") return Request(Request::TailnetOnly{QM_TRY(o.required<bool>("on"))});
    if (cmd == "stats") return Request(Request::Stats{});
    if (cmd == "quit") return Request(Request::Quit{});
    // The error is attached to the whole document's value.
    return err(o.value().error(fmt::format("unknown request {}", json::excerpt(cmd))));
}

// A value of the reply's "data" as a generic JSON value: objects keep one member per key (the
// last one given), sorted by byte value.
nlohmann::json generic(json::Value v) {
    switch (v.type()) {
    case json::Type::Null:
        return nullptr;
    case json::Type::Bool:
        return *v.as_bool();
    case json::Type::Integer:
        // Unsigned is tried first, then signed. For example, 5 comes out as unsigned 5 and -5 as
        // signed -5. Only integers outside both ranges become a double and may lose precision.
        if (auto u = v.as_int<std::uint64_t>()) return *u;
        if (auto i = v.as_int<std::int64_t>()) return *i;
        return *v.as_f64(); // beyond 64 bits
    case json::Type::Float:
        return *v.as_f64();
    case json::Type::String:
        return std::string(*v.as_str());
    case json::Type::Array: {
        auto out = nlohmann::json::array();
        const auto a = *v.as_array();
        for (auto e : a)
            out.push_back(generic(e));
        return out;
    }
    case json::Type::Object: {
        auto out = nlohmann::json::object();
        const auto o = *v.as_object();
        for (auto m : o)
            out[std::string(m.key)] = generic(m.value);
        return out;
    }
    }
    // Reached only for a type the switch does not list.
    return nullptr;
}

// The members of each request kind, in their wire order.
void write_members(json::Writer&, const auto&) {}
void write_members(json::Writer& w, const Request::Approve& r) {
    w.member("sas", r.sas);
}
void write_members(json::Writer& w, const Request::Deny& r) {
    w.member("sas", r.sas);
}
void write_members(json::Writer& w, const Request::Revoke& r) {
    w.member("id", r.id);
}
void write_members(json::Writer& w, const Request::Perm& r) {
    w.member("id", r.id);
    w.key("add").array(r.add);
    w.key("remove").array(r.remove);
}
void write_members(json::Writer& w, const Request::Kick& r) {
    w.member("id", r.id);
}
void write_members(json::Writer& w, const Request::TailnetOnly& r) {
    w.member("on", r.on);
}

} // namespace

std::string_view cmd_name(const Request& request) {
    // The array has one entry per variant alternative, so every index the variant can hold has a
    // name.
    return CMD_NAMES[request.value.index()];
}

std::optional<Request> read_request(std::string_view line) {
    // Every failure below, whether parse, not an object, no "cmd", or bad members, gives nothing
    // and keeps no reason.
    auto doc = json::parse(quillmar_base::utf8::trim(line), {.max_depth = MAX_DEPTH});
    if (!doc) return std::nullopt;
    auto o = doc->root().as_object();
    if (!o) return std::nullopt;
    auto cmd = o->required<std::string_view>("cmd");
    if (!cmd) return std::nullopt;
    auto request = read_members(*cmd, *o);
    if (!request) return std::nullopt;
    return std::move(*request);
}

std::string write_request(const Request& request) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.member("cmd", cmd_name(request));
    std::visit([&](const auto& r) { write_members(w, r); }, request.value);
    w.end_object();
    // The line feed ends the line the reader collects.
    out.push_back('\n');
    return out;
}

std::string write_response(const Response& response) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.member("ok", response.ok);
    w.optional_member("error", response.error);
    // Writes only data that is present; a failure carries none from Response::failure.
    if (response.data) w.key("data").value(*response.data);
    w.end_object();
    out.push_back('\n');
    return out;
}

Result<Response, json::Error> read_response(std::string_view line) {
    auto doc = QM_TRY(json::parse(quillmar_base::utf8::trim(line), {.max_depth = MAX_DEPTH}));
    auto o = QM_TRY(doc.root().as_object("struct Response"));
    Response r;
    r.ok = QM_TRY(o.required<bool>("ok"));
    r.error = QM_TRY(o.optional<std::string>("error"));
    // A reply written with data of null reads back with no data at all, so that reply does not
    // compare equal after a round trip.
    if (auto data = QM_TRY(o.find("data")); data && !data->is_null()) r.data = generic(*data);
    return r;
}

} // namespace quillmar_host::control
