// Peer classes: loopback, tailnet, private LAN, or anything else. Admission of connections, the
// WebRTC address filter and the tailnet-only kick all judge addresses by them.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "base/ip.h"

namespace quillmar_proto::netfilter {

using quillmar_base::IpAddr;

enum class PeerClass : std::uint8_t { Loopback, Tailnet, Lan, Other };

// "Loopback", "Tailnet", "Lan" or "Other"
std::string_view to_string(PeerClass c);

// IPv4-mapped IPv6 addresses are judged as their IPv4 address.
PeerClass classify(const IpAddr& ip);

// Whether a peer is admitted while tailnet-only is `tailnet_only`: loopback and tailnet always,
// LAN only while it is off, anything else never. Connections, the tailnet-only kick and each
// stream's address filter all ask this one question.
bool admitted(const IpAddr& peer, bool tailnet_only);

// Whether a WebRTC session may use an address. Built by the session engine for each stream and
// shared (by reference counting) with the session's receive tasks and driver, which may call it
// at the same time from different threads: it must be a pure function of the address.
using AddressFilter = std::function<bool(const IpAddr&)>;

} // namespace quillmar_proto::netfilter

template <>
struct fmt::formatter<quillmar_proto::netfilter::PeerClass> : fmt::formatter<std::string_view> {
    template <class Ctx> auto format(quillmar_proto::netfilter::PeerClass c, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(c), ctx);
    }
};
