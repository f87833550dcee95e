// Counts failed authentication and pairing attempts per peer and locks a peer out for a minute
// after five failures within a minute, and remembers the peers where devices signed in. Plain data
// structures: the caller passes the time and holds the lock around them.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ip.h"

namespace quillmar_proto::ratelimit {

using quillmar_base::IpAddr;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// What counts as one peer, for the failure limiter and for the front's places: an IPv4 address
// (IPv4-mapped IPv6 included); an IPv6 link-local address (fe80::/10) whole, since every device on
// a link has an address of the one network fe80::/64; any other IPv6 address by its /64 network,
// since a device can take any number of addresses in its own /64.
struct PeerKey {
    enum class Family : std::uint8_t { V4, V6Network, V6LinkLocal };
    Family family = Family::V4;
    std::uint64_t high = 0; // the IPv4 address, or the first 64 bits of the IPv6 one
    std::uint64_t low = 0;  // the last 64 bits of a link-local address; 0 otherwise

    static PeerKey of(const IpAddr& ip);
    friend auto operator<=>(const PeerKey&, const PeerKey&) = default;
};

class FailureLimiter {
public:
    static constexpr Duration WINDOW = std::chrono::seconds(60);
    static constexpr Duration LOCK = std::chrono::seconds(60);
    static constexpr std::uint32_t FAILURES_TO_LOCK = 5;
    static constexpr std::size_t CAPACITY = 4096;

    struct Entry {
        Instant window_start;
        std::optional<Instant> locked_until;
        std::uint32_t failures = 0;
    };

    FailureLimiter();

    // The time left while the peer is locked. Changes nothing (an expired lock stays recorded).
    std::optional<Duration> check(const IpAddr& peer, Instant now) const;
    // Counts a failure; the lock time when the peer is locked, has just been locked, or cannot
    // be recorded because the map is full of live entries.
    std::optional<Duration> record_failure(const IpAddr& peer, Instant now);
    // Forgets the peer, unless it holds a lock time (even a passed one).
    void record_success(const IpAddr& peer);

    std::size_t size() const { return peers_.size(); }
    const Entry* entry(const IpAddr& peer) const;

    // SipHash under a per-limiter random key: peers choose their addresses, and must not be able
    // to choose colliding buckets.
    struct Hash {
        std::array<std::uint8_t, 16> key{};
        std::size_t operator()(const PeerKey& k) const;
    };

private:
    void sweep(Instant now);

    std::unordered_map<PeerKey, Entry, Hash> peers_;
};

// The peers where a device's sign-in was accepted, with the devices that signed in there: a peer
// is known for KNOWN_FOR after the latest accepted sign-in of a device it still remembers. At most
// CAPACITY peers (the one whose latest sign-in is oldest goes first) and DEVICES_PER_PEER devices
// for one peer (likewise). Forgetting a device, or everything, takes away what its sign-ins gave,
// so only a device that is still paired keeps a peer known. A plain data structure like the
// limiter.
class KnownPeers {
public:
    static constexpr Duration KNOWN_FOR = std::chrono::hours(24);
    static constexpr std::size_t CAPACITY = 1024;
    static constexpr std::size_t DEVICES_PER_PEER = 8;

    // The device's sign-in from the peer was accepted at `now`.
    void signed_in(const IpAddr& peer, std::string_view device_id, Instant now);
    // The device whose sign-in from the peer, the latest, came less than KNOWN_FOR before `now`;
    // nothing when none did.
    std::optional<std::string> known_for(const IpAddr& peer, Instant now) const;
    bool known(const IpAddr& peer, Instant now) const { return known_for(peer, now).has_value(); }
    // The device's sign-ins are forgotten, and the peers left with none.
    void forget_device(std::string_view device_id);
    void clear() { peers_.clear(); }
    std::size_t size() const { return peers_.size(); }

private:
    struct SignIn {
        std::string device_id;
        Instant at;
    };
    // One entry per device, never empty.
    using SignIns = std::vector<SignIn>;
    static bool earlier(const SignIn& a, const SignIn& b) { return a.at < b.at; }
    static const SignIn& latest(const SignIns& s) {
        return *std::max_element(s.begin(), s.end(), earlier);
    }

    std::map<PeerKey, SignIns> peers_;
};

} // namespace quillmar_proto::ratelimit
