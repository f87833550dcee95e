#include "host/server/refusals.h"

#include <limits>

#include "base/log.h"

namespace quillmar_host::server::refusals {

namespace {
constexpr const char* TARGET = "quillmar_host::server::refusals";
}

bool RefusalLog::should_log(const IpAddr& peer, Instant now) {
    auto it = last_logged_.find(peer);
    if (it != last_logged_.end()) {
        if (now < it->second || now - it->second < REFUSAL_WINDOW) return false;
    } else if (last_logged_.size() >= MAX_TRACKED) {
        std::erase_if(last_logged_,
                      [&](const auto& e) { return now - e.second >= REFUSAL_WINDOW; });
        if (last_logged_.size() >= MAX_TRACKED) {
            if (suppressed_ != std::numeric_limits<std::uint64_t>::max()) ++suppressed_;
            return false;
        }
    }
    last_logged_[peer] = now;
    return true;
}

void RefusalLog::refused(const IpAddr& peer, bool tailnet_only, Instant now) {
    if (should_log(peer, now)) {
        const std::uint64_t also_suppressed = suppressed_;
        suppressed_ = 0;
        QLOG_INFO(TARGET,
                  "refused connection from peer outside the allowlist (further refusals from this "
                  "address are not logged for 60 s)",
                  {"peer", peer}, {"tailnet_only", tailnet_only},
                  {"also_suppressed", also_suppressed});
    } else {
        QLOG_DEBUG(TARGET, "refused peer outside allowlist", {"peer", peer});
    }
}

} // namespace quillmar_host::server::refusals
