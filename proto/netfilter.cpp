/*
 * Sorts an address into one of four classes by its leading bytes, after canonicalising it so that
 * an IPv4-mapped IPv6 address is judged as IPv4. admitted turns a class and the tailnet-only flag
 * into a yes or no. to_string gives the class names used by the fmt formatter.
 */
#include "proto/netfilter.h"

namespace quillmar_proto::netfilter {

std::string_view to_string(PeerClass c) {
    switch (c) {
    case PeerClass::Loopback:
        return "Loopback";
    case PeerClass::Tailnet:
        return "Tailnet";
    case PeerClass::Lan:
        return "Lan";
    case PeerClass::Other:
        return "Other";
    }
    // Reached only for a value outside the enumerators, which is reported as "Other".
    return "Other";
}

PeerClass classify(const IpAddr& ip) {
    const IpAddr a = ip.canonical();
    const auto& b = a.bytes();
    if (a.is_v4()) {
        if (b[0] == 127) return PeerClass::Loopback;
        // The mask keeps the top two bits of the second byte; for example 100.100.x.x gives 100 &
        // 0xc0 = 64 (tailnet), while 100.128.x.x gives 128 (Other).
        if (b[0] == 100 && (b[1] & 0xc0) == 64) return PeerClass::Tailnet; // 100.64.0.0/10
        if (b[0] == 10) return PeerClass::Lan;                             // 10.0.0.0/8
        // 172.31.x.x gives 31 & 0xf0 = 16 (LAN); 172.32.x.x gives 32 and falls through to Other.
        if (b[0] == 172 && (b[1] & 0xf0) == 16) return PeerClass::Lan;     // 172.16.0.0/12
        if (b[0] == 192 && b[1] == 168) return PeerClass::Lan;             // 192.168.0.0/16
        return PeerClass::Other;
    }
    static constexpr std::array<std::uint8_t, 16> LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
    if (b == LOOPBACK) return PeerClass::Loopback;
    // fd7a:115c:a1e0::/48
    if (b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 &&
        b[5] == 0xe0) {
        return PeerClass::Tailnet;
    }
    // Only link-local IPv6 counts as LAN here; other IPv6 addresses outside the tailnet prefix are
    // Other.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return PeerClass::Lan; // fe80::/10
    return PeerClass::Other;
}

bool admitted(const IpAddr& peer, bool tailnet_only) {
    switch (classify(peer)) {
    case PeerClass::Loopback:
    case PeerClass::Tailnet:
        return true;
    case PeerClass::Lan:
        return !tailnet_only;
    case PeerClass::Other:
        return false;
    }
    // A class outside the enumerators is refused.
    return false;
}

} // namespace quillmar_proto::netfilter
