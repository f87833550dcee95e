#include "webrtc/bwe_probe.h"

#include <algorithm>
#include <cmath>

namespace quillmar_webrtc::bwe {

namespace {

using namespace std::chrono_literals;

// A probe that the path carries this long quietly (no loss, no queue) says the capacity below
// it no longer holds.
constexpr auto PROBE_STAND = 5s;
// A padded probe (see PAD_BACKOFF in bwe_padding.cpp) puts itself on the wire: a link full at
// what got through is overrun by the padding's excess (see PAD_LIMIT), and that queue shows within
// a report or two.
constexpr auto PADDED_PROBE_STAND = 2s;
// With transport-wide feedback the delay trend shows a link overrun by a little within a second
// (see FULL_TREND in bwe_delay.cpp), so a shorter stand tells as much, and one that gets more
// through than the capacity says the link grew: the climb searches for it (see
// SEARCH_PER_SECOND). (A sender puts less than the estimate on the wire, so a stand proves the
// link only a few per cent above the capacity; raising the capacity that far and standing again
// cost a link that rose fourfold seconds of its climb.)
constexpr auto FEEDBACK_PROBE_STAND = 1s;

} // namespace

std::optional<ProbeStand::Stood> ProbeStand::watch(std::optional<double> capacity,
                                                   std::optional<double> limit, bool quiet,
                                                   Instant now, const Watch& w) {
    // Only a probe at its full height tells: there the sender overruns a link of that capacity,
    // and a queue shows within a report or two.
    if (!capacity || !quiet ||
        double(w.estimate) < std::min(PROBE_CAP * *capacity, limit.value_or(INFINITY)) * 0.999) {
        since_.reset();
        return std::nullopt;
    }
    if (!since_) {
        since_ = now;
        acked_ = w.acked;
        padded_for_ = Duration{};
        // (Padded at this height since the last report, or since a REMB took it there, the
        // probe has stood that long already.)
        if (w.padding && w.last_report && w.estimate_set_at)
            padded_for_ = now - std::max(*w.last_report, *w.estimate_set_at);
    } else if (w.padding && w.last_report) {
        padded_for_ += now - *w.last_report;
    }
    if (w.feedback) {
        if (now - *since_ < FEEDBACK_PROBE_STAND) return std::nullopt;
        since_.reset();
        return Stood{.acked = acked_};
    }
    // (A round trip seen high once stops the padding for a report, not the stand.)
    const bool padded = padded_for_ >= PADDED_PROBE_STAND;
    if (!padded && now - *since_ < PROBE_STAND) return std::nullopt;
    since_.reset();
    return Stood{.padded = padded, .acked = acked_};
}

} // namespace quillmar_webrtc::bwe
