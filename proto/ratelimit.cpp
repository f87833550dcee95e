#include "proto/ratelimit.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <sodium.h>

#include "proto/crypto.h"

namespace quillmar_proto::ratelimit {

namespace {

using Rep = Duration::rep;

// b - a, or nullopt when it does not fit (only possible across the far ends of the clock).
std::optional<Duration> elapsed(Instant from, Instant to) {
    Rep out;
    if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(),
                               &out)) {
        return std::nullopt;
    }
    return Duration(out);
}

Instant saturating_add(Instant t, Duration d) {
    Rep out;
    if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
        out = std::numeric_limits<Rep>::max();
    }
    return Instant(Duration(out));
}

// Still inside the counting window begun at start: less than 60 s ago, or start lies after now.
bool in_window(Instant start, Instant now) {
    if (now < start) return true;
    const auto d = elapsed(start, now);
    return d && *d < FailureLimiter::WINDOW;
}

// The lock time left, for a lock that lies after now.
Duration remaining(Instant until, Instant now) {
    return elapsed(now, until).value_or(Duration::max());
}

} // namespace

PeerKey PeerKey::of(const IpAddr& ip) {
    const IpAddr c = ip.canonical();
    if (c.is_v4()) return {PeerKey::Family::V4, c.v4_u32(), 0};
    const auto half = [&c](int from) {
        std::uint64_t bits = 0;
        for (int i = from; i < from + 8; ++i)
            bits = bits << 8 | c.bytes()[std::size_t(i)];
        return bits;
    };
    if (c.is_link_local()) return {PeerKey::Family::V6LinkLocal, half(0), half(8)};
    return {PeerKey::Family::V6Network, half(0), 0};
}

std::size_t FailureLimiter::Hash::operator()(const PeerKey& k) const {
    std::uint8_t in[17];
    in[0] = static_cast<std::uint8_t>(k.family);
    for (int i = 0; i < 8; ++i) {
        in[1 + i] = static_cast<std::uint8_t>(k.high >> (56 - 8 * i));
        in[9 + i] = static_cast<std::uint8_t>(k.low >> (56 - 8 * i));
    }
    std::uint8_t out[crypto_shorthash_BYTES];
    crypto_shorthash(out, in, sizeof in, key.data());
    std::size_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
}

namespace {
FailureLimiter::Hash keyed_hash() {
    FailureLimiter::Hash hash;
    // Without system randomness the key stays zero: the limiter still works, only the bucket
    // spread becomes predictable.
    if (auto r = crypto::random_bytes()) std::memcpy(hash.key.data(), r->data(), hash.key.size());
    return hash;
}
} // namespace

FailureLimiter::FailureLimiter() : peers_(0, keyed_hash()) {}

const FailureLimiter::Entry* FailureLimiter::entry(const IpAddr& peer) const {
    auto it = peers_.find(PeerKey::of(peer));
    return it == peers_.end() ? nullptr : &it->second;
}

std::optional<Duration> FailureLimiter::check(const IpAddr& peer, Instant now) const {
    const Entry* e = entry(peer);
    if (e && e->locked_until && now < *e->locked_until) return remaining(*e->locked_until, now);
    return std::nullopt;
}

void FailureLimiter::sweep(Instant now) {
    std::erase_if(peers_, [now](const auto& kv) {
        const Entry& e = kv.second;
        const bool unlocked = !e.locked_until || *e.locked_until <= now;
        return unlocked && !in_window(e.window_start, now);
    });
}

std::optional<Duration> FailureLimiter::record_failure(const IpAddr& peer, Instant now) {
    const PeerKey key = PeerKey::of(peer);
    auto it = peers_.find(key);
    if (it == peers_.end()) {
        if (peers_.size() >= CAPACITY) {
            sweep(now);
            // Every slot holds a peer that is locked or still counting: refuse this one
            // rather than forget any of them.
            if (peers_.size() >= CAPACITY) return LOCK;
        }
        it = peers_.emplace(key, Entry{now, std::nullopt, 0}).first;
    }
    Entry& e = it->second;
    if (e.locked_until) {
        if (now < *e.locked_until) return remaining(*e.locked_until, now);
        e.locked_until.reset();
    }
    if (in_window(e.window_start, now)) {
        if (e.failures < std::numeric_limits<std::uint32_t>::max()) ++e.failures;
        if (e.failures >= FAILURES_TO_LOCK) {
            e.locked_until = saturating_add(now, LOCK);
            e.failures = 0;
            e.window_start = now;
            return LOCK;
        }
    } else {
        e.window_start = now;
        e.failures = 1;
    }
    return std::nullopt;
}

void FailureLimiter::record_success(const IpAddr& peer) {
    auto it = peers_.find(PeerKey::of(peer));
    if (it != peers_.end() && !it->second.locked_until) peers_.erase(it);
}

void KnownPeers::signed_in(const IpAddr& peer, std::string_view device_id, Instant now) {
    const PeerKey key = PeerKey::of(peer);
    auto it = peers_.find(key);
    if (it == peers_.end()) {
        if (peers_.size() >= CAPACITY) {
            // Only accepted sign-ins fill the map, so this runs seldom; a linear look for the
            // oldest will do.
            auto oldest =
                std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
                    return earlier(latest(a.second), latest(b.second));
                });
            peers_.erase(oldest);
        }
        it = peers_.emplace(key, SignIns{}).first;
    }
    SignIns& devices = it->second;
    auto mine = std::find_if(devices.begin(), devices.end(),
                             [&](const SignIn& s) { return s.device_id == device_id; });
    if (mine != devices.end()) {
        mine->at = std::max(mine->at, now);
        return;
    }
    if (devices.size() >= DEVICES_PER_PEER) {
        devices.erase(std::min_element(devices.begin(), devices.end(), earlier));
    }
    devices.push_back(SignIn{std::string(device_id), now});
}

std::optional<std::string> KnownPeers::known_for(const IpAddr& peer, Instant now) const {
    auto it = peers_.find(PeerKey::of(peer));
    if (it == peers_.end()) return std::nullopt;
    const SignIn& last = latest(it->second);
    const auto since = elapsed(last.at, now);
    // A sign-in stamped after `now` (an instant read earlier by another thread) is recent.
    if (now <= last.at || (since && *since < KNOWN_FOR)) return last.device_id;
    return std::nullopt;
}

void KnownPeers::forget_device(std::string_view device_id) {
    for (auto it = peers_.begin(); it != peers_.end();) {
        std::erase_if(it->second,
                      [device_id](const SignIn& s) { return s.device_id == device_id; });
        it = it->second.empty() ? peers_.erase(it) : std::next(it);
    }
}

} // namespace quillmar_proto::ratelimit
