// Remembers the timestamps already accepted from one signer, so that a signed request carrying
// only a timestamp cannot be used twice while it is still fresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

namespace quillmar_proto::replay {

enum class ReplayVerdict : std::uint8_t { Replayed, Full, Fresh };

std::string_view to_string(ReplayVerdict v);

class ReplayCache {
public:
    static constexpr std::size_t CAPACITY = 1024;

    explicit ReplayCache(std::int64_t window_secs) : window_(window_secs) {}

    // Prunes stamps older than now - 2 x window, then refuses a stamp already seen, refuses any
    // new stamp when full, and otherwise records it. Only Fresh is acceptance.
    ReplayVerdict check_and_insert(std::int64_t ts, std::int64_t now);

    std::size_t size() const { return seen_.size(); }
    std::int64_t window() const { return window_; }

private:
    std::int64_t window_;
    std::set<std::int64_t> seen_;
};

} // namespace quillmar_proto::replay
