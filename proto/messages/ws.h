// The messages a client sends on the WebSocket, those the host sends back, and the body of the
// host's info endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/messages/common.h"

namespace quillmar_proto::messages::ws {

// The kinds of WsClientMsg (the host's own kinds are another type).
namespace client {

struct Pair {
    std::string dev_pub; // base64url Ed25519 public key
    std::string dev_name;
    std::string dev_os;
    std::string mac; // base64url pairing MAC
    friend bool operator==(const Pair&, const Pair&) = default;
};

struct Auth {
    std::string device_id;
    std::int64_t ts = 0; // unix seconds
    std::string sig;     // base64url Ed25519 signature
    friend bool operator==(const Auth&, const Auth&) = default;
};

struct Start {
    std::uint32_t display = 0;
    std::uint32_t max_w = 0, max_h = 0;
    std::uint32_t fps = 0;
    std::uint32_t kbps = 0;
    friend bool operator==(const Start&, const Start&) = default;
};

struct Answer {
    std::string sdp;
    friend bool operator==(const Answer&, const Answer&) = default;
};

struct Ice {
    common::IceCandidate candidate;
    friend bool operator==(const Ice&, const Ice&) = default;
};

struct Ping {
    std::int64_t ts = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
    std::int64_t ts = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
};

struct Bye {
    common::ByeReason reason = common::ByeReason::Other;
    friend bool operator==(const Bye&, const Bye&) = default;
};

struct Power {
    common::PowerAction op = common::PowerAction::DisplaySleep;
    friend bool operator==(const Power&, const Power&) = default;
};

struct Unlock {
    std::int64_t ts = 0;
    std::string sig;
    friend bool operator==(const Unlock&, const Unlock&) = default;
};

// A "t" that names no client kind.
using Unknown = common::Unknown;

} // namespace client

using WsClientMsg = std::variant<client::Pair, client::Auth, client::Start, client::Answer,
                                 client::Ice, client::Ping, client::Pong, client::Bye,
                                 client::Power, client::Unlock, client::Unknown>;

// The kinds of WsHostMsg. Each is written as one compact JSON object: "t" first, then the
// members in the order they are declared here; an absent optional member is left out.
namespace host {

struct Hello {
    std::uint8_t v = 1;
    std::string host_id;
    std::string host_fp;
    std::string name;
    std::string nonce;
    friend bool operator==(const Hello&, const Hello&) = default;
};

struct PairPending {
    std::string sas; // six digits, zero-padded
    friend bool operator==(const PairPending&, const PairPending&) = default;
};

struct Paired {
    std::string device_id;
    std::string host_pub; // base64url of the host's Ed25519 public key
    std::string sig;      // the host's signature of the paired text
    common::PermSet perms;
    friend bool operator==(const Paired&, const Paired&) = default;
};

struct Ok {
    std::string session;
    common::PermSet perms;
    std::vector<common::DisplayInfo> displays;
    std::vector<std::string> caps;
    bool locked = false;
    std::uint64_t idle_timeout_s = 0;
    std::optional<common::HostGrants> grants;
    std::optional<std::string> agent;
    friend bool operator==(const Ok&, const Ok&) = default;
};

struct Offer {
    std::string sdp;
    friend bool operator==(const Offer&, const Offer&) = default;
};

struct Ice {
    common::IceCandidate candidate;
    friend bool operator==(const Ice&, const Ice&) = default;
};

struct Stream {
    std::uint32_t display = 0;
    std::uint32_t w = 0, h = 0;
    std::uint32_t fps = 0;
    friend bool operator==(const Stream&, const Stream&) = default;
};

// The host's own ping carries a value of its choosing.
struct Ping {
    std::uint64_t ts = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
};

// Echoes the "ts" of the client's ping exactly, negative values included.
struct Pong {
    std::int64_t ts = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
};

struct Error {
    std::string code; // snake_case
    std::optional<std::string> msg;
    friend bool operator==(const Error&, const Error&) = default;
};

struct Bye {
    common::ByeReason reason = common::ByeReason::Other;
    friend bool operator==(const Bye&, const Bye&) = default;
};

using Result = common::ResultReply;
using Denied = common::DeniedReply;

using Unknown = common::Unknown;

} // namespace host

using WsHostMsg = std::variant<host::Hello, host::PairPending, host::Paired, host::Ok, host::Offer,
                               host::Ice, host::Stream, host::Ping, host::Pong, host::Error,
                               host::Bye, host::Result, host::Denied, host::Unknown>;

// The capabilities every "ok" lists, in this order.
inline constexpr std::string_view HOST_CAPS[] = {"h264",   "input", "clipboard", "power",
                                                 "unlock", "apps",  "appSwitch"};

// The wire tag ("t") of a host message.
std::string_view tag(const WsHostMsg& m);
void write_json(json::Writer& w, const WsHostMsg& m);
// One message as the text of one WebSocket frame. Never fails: text that is not UTF-8 is written
// with U+FFFD in its place.
std::string write_ws_host(const WsHostMsg& m);

// The body of the answer to a GET of "/v1/info".
struct InfoResponse {
    std::uint8_t v = 1;
    std::string host_id;
    std::string name;
    std::string os = "macos";
    std::string agent;
    std::uint16_t port = 0;
    bool pairable = false;
    std::vector<std::string> caps{std::begin(HOST_CAPS), std::end(HOST_CAPS)};
    // Wake-on-LAN MAC texts; the member is left out when there are none.
    std::vector<std::string> macs;

    friend bool operator==(const InfoResponse&, const InfoResponse&) = default;
};

// Members in the order above.
void write_json(json::Writer& w, const InfoResponse& r);

} // namespace quillmar_proto::messages::ws
