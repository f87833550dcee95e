/*
 * Keeps a sorted set of the timestamps accepted from one signer. Each check first drops stamps
 * older than twice the window, then answers Replayed, Full or Fresh, inserting only on Fresh.
 */
#include "proto/replay.h"

#include <limits>

namespace quillmar_proto::replay {

namespace {

using Limits = std::numeric_limits<std::int64_t>;

std::int64_t saturating_mul2(std::int64_t v) {
    std::int64_t out;
    if (__builtin_mul_overflow(v, 2, &out)) return v < 0 ? Limits::min() : Limits::max();
    return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    // On overflow, a positive b pushed the result below the minimum and a negative b above the
    // maximum, so it clamps to that end.
    if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? Limits::min() : Limits::max();
    return out;
}

} // namespace

std::string_view to_string(ReplayVerdict v) {
    switch (v) {
    case ReplayVerdict::Replayed:
        return "Replayed";
    case ReplayVerdict::Full:
        return "Full";
    case ReplayVerdict::Fresh:
        return "Fresh";
    }
    return "Replayed";
}

ReplayVerdict ReplayCache::check_and_insert(std::int64_t ts, std::int64_t now) {
    if (!seen_.empty()) {
        // Example: window 30 and now 1000 give cutoff 940; lower_bound finds the first stamp not
        // below 940, so 940 is kept and everything earlier is erased.
        const std::int64_t cutoff = saturating_sub(now, saturating_mul2(window_));
        seen_.erase(seen_.begin(), seen_.lower_bound(cutoff));
    }
    if (seen_.contains(ts)) return ReplayVerdict::Replayed;
    if (seen_.size() >= CAPACITY) return ReplayVerdict::Full;
    seen_.insert(ts);
    return ReplayVerdict::Fresh;
}

} // namespace quillmar_proto::replay
