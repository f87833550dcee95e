// The pairing offer shown as a QR code: how to reach the host, what to pin, the one-time secret
// and the expiry, as "quillmar://pair?..." with a form-encoded query.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/ip.h"
#include "proto/secret.h"

namespace quillmar_proto::pair_uri {

using quillmar_base::IpAddr;

struct PairUri {
    std::string name;                    // "n"
    std::string host_id;                 // "id", 16 characters
    std::optional<IpAddr> ts_ip;         // "ts", an IPv4 tailnet address
    std::optional<std::string> dns;      // "dns"
    std::optional<IpAddr> lan_ip;        // "lan", an IPv4 private LAN address
    std::uint16_t port = 0;              // "p"
    SecretBuffer secret;                 // "s", 32 bytes
    std::array<std::uint8_t, 32> fp{};   // "fp", SHA-256 of the host public key
    std::array<std::uint8_t, 32> cert{}; // "cert", SHA-256 of the TLS certificate (DER)
    std::int64_t exp = 0;                // "exp", unix seconds

    // The URI carries the secret in clear: callers wipe it (wipe(std::string&)) once shown.
    std::string to_uri() const;
};

// application/x-www-form-urlencoded bytes of one key or value (WHATWG URL Standard).
std::string form_encode(std::string_view text);

} // namespace quillmar_proto::pair_uri
