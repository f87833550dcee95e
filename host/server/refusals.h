// The log of refused peers: at most one INFO record per address per REFUSAL_WINDOW, and a count of
// the refusals that found no room in the table of recently logged addresses. Owned by the accept
// loop alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

#include "base/ip.h"

namespace quillmar_host::server::refusals {

using quillmar_base::IpAddr;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds REFUSAL_WINDOW{60};
inline constexpr std::size_t MAX_TRACKED = 1024;

class RefusalLog {
public:
    // Whether an INFO record is due for `peer` at `now`; records it as due when so.
    bool should_log(const IpAddr& peer, Instant now);
    // Writes one record of a refusal: INFO when due, DEBUG otherwise.
    void refused(const IpAddr& peer, bool tailnet_only, Instant now);

    std::size_t tracked() const { return last_logged_.size(); }
    std::uint64_t suppressed() const { return suppressed_; }

private:
    std::map<IpAddr, Instant> last_logged_;
    std::uint64_t suppressed_ = 0;
};

} // namespace quillmar_host::server::refusals
