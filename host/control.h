// The local control protocol between the command line and the running agent: one request line
// in, one reply line out, over "control.sock" in the data directory. The menu bar passes the same
// values in process, without any JSON.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "proto/json.h"
#include "proto/messages/common.h"

namespace quillmar_host::control {

// A request or reply line holds at most this many bytes, its line feed included; a longer one is
// cut there.
inline constexpr std::size_t MAX_LINE = 262144;
// Arrays and objects of a request or reply nest at most this deep.
inline constexpr std::size_t MAX_DEPTH = 128;

struct Request {
    // Every kind compares member by member (the menu bar and the tests compare requests).
#define QM_CONTROL_EMPTY(Name)                                                                     \
    struct Name {                                                                                  \
        friend bool operator==(const Name&, const Name&) = default;                                \
    }
    QM_CONTROL_EMPTY(Status);
    QM_CONTROL_EMPTY(Pair);
    QM_CONTROL_EMPTY(ClosePairing);
    QM_CONTROL_EMPTY(Pending);
    QM_CONTROL_EMPTY(Devices);
    QM_CONTROL_EMPTY(Sessions);
    QM_CONTROL_EMPTY(KillAll);
    QM_CONTROL_EMPTY(Resume);
    QM_CONTROL_EMPTY(Stats);
    QM_CONTROL_EMPTY(Quit);
#undef QM_CONTROL_EMPTY
    // Always refused: pairing requests are approved in the approval window only.
    struct Approve {
        std::string sas;
        friend bool operator==(const Approve&, const Approve&) = default;
    };
    struct Deny {
        std::string sas;
        friend bool operator==(const Deny&, const Deny&) = default;
    };
    struct Revoke {
        std::string id;
        friend bool operator==(const Revoke&, const Revoke&) = default;
    };
    struct Perm {
        std::string id;
        std::vector<quillmar_proto::messages::common::Perm> add;
        std::vector<quillmar_proto::messages::common::Perm> remove;
        friend bool operator==(const Perm&, const Perm&) = default;
    };
    // No id: every live session.
    struct Kick {
        std::optional<std::string> id;
        friend bool operator==(const Kick&, const Kick&) = default;
    };
    struct TailnetOnly {
        bool on = false;
        friend bool operator==(const TailnetOnly&, const TailnetOnly&) = default;
    };

    using Variant =
        std::variant<Status, Pair, ClosePairing, Approve, Deny, Pending, Devices, Revoke, Perm,
                     Sessions, Kick, KillAll, Resume, TailnetOnly, Stats, Quit>;
    Variant value;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> Request(T&& v) : value(std::forward<T>(v)) {}

    friend bool operator==(const Request&, const Request&) = default;
};

// The "cmd" of a request: "status", "closePairing", "killAll", ...
std::string_view cmd_name(const Request& request);

struct Response {
    bool ok = false;
    std::optional<std::string> error; // when the request failed
    std::optional<nlohmann::json> data;

    static Response success(nlohmann::json data) { return {true, std::nullopt, std::move(data)}; }
    static Response failure(std::string error) { return {false, std::move(error), std::nullopt}; }

    friend bool operator==(const Response&, const Response&) = default;
};

// Reads one request line as the agent does: leading and trailing white space is dropped, the rest
// must be exactly one JSON object with a known "cmd" and the members that request defines, each
// at most once and of its type (others are ignored). Nothing when it is not such a request.
std::optional<Request> read_request(std::string_view line);

// The compact line the command line sends: "cmd" first, then the request's members in their
// order (a kick without an id writes "id" as null), and a line feed.
std::string write_request(const Request& request);

// The compact reply line: "ok", then "error" and "data" when present, and a line feed.
std::string write_response(const Response& response);

// Reads one reply line as the command line does: white space trimmed, one JSON object with a
// boolean "ok", an optional string "error" and an optional "data" of any type (null counts as
// absent); every object inside "data" comes out with its keys in ascending byte order.
quillmar_base::Result<Response, quillmar_proto::json::Error> read_response(std::string_view line);

} // namespace quillmar_host::control
