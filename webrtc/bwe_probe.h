// The probe of the bandwidth estimator (webrtc/bwe.h) past the capacity of the part in charge:
// near the last known capacity the estimate climbs to a tenth above it and stands there, and a
// stand that the path carries quietly for a while says the capacity no longer holds as it was.
// What follows is the part's: without transport-wide feedback the capacity rises to the probe,
// or after a padded probe or a second one in a row it is let go (LossBased::probe_stood); with
// it, a stand that got more through than the capacity starts the search for a link that grew
// (DelayBased::probe_stood).
#pragma once

#include <cstdint>
#include <optional>

#include "webrtc/bwe_acked.h"
#include "webrtc/bwe_rate.h"

namespace quillmar_webrtc::bwe {

// Near a known capacity the estimate climbs no further than this share of it: the sender puts
// most of the estimate on the wire, so past that it would overrun the link before the queue
// shows in the feedback.
constexpr double PROBE_CAP = 1.1;

class ProbeStand {
public:
    // What the stand is judged on besides the capacity.
    struct Watch {
        bool feedback = false; // transport-wide feedback is in charge
        std::uint64_t estimate = 0;
        bool padding = false; // the sender pads now
        // When the last receiver report came (before the one under way), and when the estimate
        // last moved.
        std::optional<Instant> last_report;
        std::optional<Instant> estimate_set_at;
        AckedRate::Mark acked; // all acknowledged so far
    };
    // A stand that lasted: whether it was padded long enough to tell (without transport-wide
    // feedback), and what was acknowledged as it began.
    struct Stood {
        bool padded = false;
        AckedRate::Mark acked;
    };

    // Watches the estimate's probe past `capacity`, which stands at a tenth above it or at
    // `limit` where that is lower, with the path `quiet`; returns the stand once it has lasted
    // long enough to tell, and starts watching afresh.
    std::optional<Stood> watch(std::optional<double> capacity, std::optional<double> limit,
                               bool quiet, Instant now, const Watch& w);
    // The link was found full: the stand is over.
    void end() { since_.reset(); }

private:
    // Since when the estimate has stood at its probe with the path quiet, what was acknowledged
    // then, and for how long the sender padded in it.
    std::optional<Instant> since_;
    AckedRate::Mark acked_;
    Duration padded_for_{};
};

} // namespace quillmar_webrtc::bwe
