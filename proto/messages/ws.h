// The messages a client sends on the WebSocket.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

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

// A "t" that names no client kind; the rest of the object is not looked at.
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};

} // namespace client

using WsClientMsg = std::variant<client::Pair, client::Auth, client::Start, client::Answer,
                                 client::Ice, client::Ping, client::Pong, client::Bye,
                                 client::Power, client::Unlock, client::Unknown>;

} // namespace quillmar_proto::messages::ws
