/*
 * Checks a session's settings one rule at a time and returns the first broken rule as a
 * configuration error. An empty result means every rule holds.
 */
#include "rtc/config.h"

#include <algorithm>

namespace quillmar_rtc::config {

using error::RtcError;
using quillmar_base::err;

Result<void, RtcError> SessionConfig::validate() const {
    // An empty list is refused here because the size and per-address checks below would all pass
    // it.
    if (bind_addrs.empty()) return err(RtcError::config("no bind address"));
    if (bind_addrs.size() > MAX_BIND_ADDRS) return err(RtcError::config("too many bind addresses"));
    // Every address is checked for the wildcard before any for multicast.
    if (std::any_of(bind_addrs.begin(), bind_addrs.end(),
                    [](const BindAddr& a) { return a.ip.is_unspecified(); }))
        return err(RtcError::config("wildcard bind address is not allowed"));
    if (std::any_of(bind_addrs.begin(), bind_addrs.end(),
                    [](const BindAddr& a) { return a.ip.is_multicast(); }))
        return err(RtcError::config("multicast bind address is not allowed"));
    // min_kbps is tested for zero before the order; for example, min 300 with max 200 fails here.
    if (min_kbps == 0 || max_kbps < min_kbps)
        return err(RtcError::config("need 0 < min_kbps <= max_kbps"));
    // The defaults of 300, 4000 and 4000 put the initial rate at the top of the range, which
    // passes because both ends are included.
    if (initial_kbps < min_kbps || initial_kbps > max_kbps)
        return err(RtcError::config("initial_kbps outside min..=max"));
    if (video_queue == 0 || event_queue == 0)
        return err(RtcError::config("queues must hold at least one item"));
    if (pacing_window.count() == 0 || stats_interval.count() == 0)
        return err(RtcError::config("durations must be non-zero"));
    return {};
}

} // namespace quillmar_rtc::config
