// The agent's third task: the periodic re-read of the interface addresses and, with it, the
// host's mDNS advertisement kept in step with its LAN addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/ip.h"
#include "host/mdns.h"

namespace quillmar_host::state {
class AppState;
}

namespace quillmar_host::agent {

using quillmar_base::IpAddr;

inline constexpr std::chrono::seconds REFRESH_INTERVAL{10};

// Whether the host may be advertised now: mDNS on, tailnet-only off, and a listener that is not
// on loopback.
bool advertising_enabled(state::AppState& state);
// The addresses to advertise: none when not enabled; else the LAN ones, sorted (IPv4 first, then
// by bytes) and without duplicates.
std::vector<IpAddr> advert_addrs(bool enabled, std::span<const IpAddr> addrs);
// Advertises the host on `addrs`; a failure is logged (WARN) and gives none.
std::optional<mdns::Advertisement> advertise(state::AppState& state, std::uint16_t port,
                                             std::span<const IpAddr> addrs);

// The task body: every 10 s re-reads the addresses and re-announces when the wanted list
// changed; withdraws the advertisement when the shutdown watch changes.
boost::asio::awaitable<void> refresh_addrs(std::shared_ptr<state::AppState> state,
                                           std::uint16_t port);

// The same loop with its interval and its way of advertising given, for tests.
using Advertiser = std::function<std::optional<mdns::Advertisement>(state::AppState&, std::uint16_t,
                                                                    std::span<const IpAddr>)>;
boost::asio::awaitable<void> refresh_addrs(std::shared_ptr<state::AppState> state,
                                           std::uint16_t port, std::chrono::milliseconds interval,
                                           Advertiser advertiser);

} // namespace quillmar_host::agent
