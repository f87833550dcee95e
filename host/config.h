// The run configuration: built once from the options of `run` and never changed after.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/ip.h"

namespace quillmar_host::config {

// The TCP port the host listens on unless told otherwise.
inline constexpr std::uint16_t DEFAULT_PORT = 47610;

struct HostConfig {
    // The host's display name: the cleaned `--name`, else the computer name.
    std::string name;
    // The DNS name for the pairing URI, as given with `--dns`.
    std::optional<std::string> dns;
    std::chrono::seconds idle_timeout{900};
    std::chrono::seconds max_session{43200};
    std::uint16_t port = DEFAULT_PORT;
    // Dual stack "::" by default.
    quillmar_base::IpAddr listen = quillmar_base::IpAddr::v6({});
    // Stream the synthetic test pattern instead of the screen.
    bool synthetic = false;
    // Forces tailnet-only whatever the settings say.
    bool tailnet_only = false;
    bool mdns = true;
    bool notify = true;
    // Always false in a running host.
    bool dry_run = false;

    friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

} // namespace quillmar_host::config
