// The padding of the bandwidth estimator (webrtc/bwe.h): where the estimate probes the path
// (without transport-wide feedback, at or past the last known capacity; with it, in the search for
// a link that grew) the sender pads its frames so that the wire carries the estimate, and not
// past what the path was shown to carry and a little more. Here is when it pads, when it stops
// and for how long, and how much a frame carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "webrtc/bwe_rate.h"

namespace quillmar_webrtc::bwe {

// Whether a receiver report leaves the path quiet enough to pad on: no loss, the round trip
// (`rtt`, the one before it `previous`) close to its least and no longer falling, and little
// queue standing. `padding` is whether the sender pads now.
bool quiet_for_padding(std::uint8_t fraction_lost, std::chrono::microseconds rtt,
                       std::chrono::microseconds least,
                       std::optional<std::chrono::microseconds> previous, Duration noise,
                       Duration standing, bool padding);

// Whether, without transport-wide feedback, the estimate probes the path, so that the sender
// pads up to it: the path `quiet`, the estimate at or past the last known capacity (`ceiling`,
// or none known) and below the upper bound, and a report has told what got through.
bool probes_the_path(bool quiet, std::uint64_t estimate, std::uint64_t max_bps, double through_bps,
                     std::optional<double> ceiling);

// How much more than `through_bps` (what got through, as the path last told it, `since` ago)
// the wire may carry a second, bit/s: a share of it, for a while after it was told, and near or
// past a capacity found without transport-wide feedback, no more than the link's queue holds
// beside the frames' bursts (`largest_frame`, bytes).
double pad_excess(bool feedback, bool search, double through_bps, Duration since,
                  double largest_frame);

class Padding {
public:
    // Whether the sender pads up to the estimate.
    bool on() const { return pad_; }
    // When it last stopped.
    std::optional<Instant> stopped_at() const { return stopped_at_; }
    // Whether it padded lately: a queue that forms now may be the padding's.
    bool padded_lately(Instant now) const;

    // What a frame's padding is sized by.
    struct Sizing {
        bool feedback = false; // transport-wide feedback is in charge
        // What got through (by the acknowledged rate, or by the last receiver report alone),
        // and when the path last told it.
        double through_bps = 0;
        std::optional<Instant> told;
        // Without transport-wide feedback, the search for a link past any known capacity: the
        // wire runs ahead of the estimate, and passes what got through by the share alone.
        bool search = false;
        std::uint64_t estimate = 0;
        std::optional<std::uint64_t> remb;
        std::uint64_t max_bps = 0;
    };
    // Bytes of padding for the frame of `frame_bytes` about to be sent at `now` (0 for none).
    std::size_t size(std::size_t frame_bytes, Instant now, const Sizing& sizing);
    // A media packet of `bytes` (its padding included) left at `at`, under `estimate`.
    void on_media_sent(std::size_t bytes, Instant at, std::uint64_t estimate);
    // A receiver report came: the frames since are of a new interval.
    void on_report();

    // Pads, or not, from `now`.
    void set(bool on, Instant now);
    // Without transport-wide feedback, after a receiver report: pads where the estimate probes
    // the path, unless a padded probe met the link lately (the report not `calm`, having
    // `padded_lately`), which keeps the padding off for a while.
    void follow_report(bool probing, bool calm, bool padded_lately, Instant now);
    // A padded probe stood: the link it met no longer holds the padding off.
    void reset_backoff() { backoff_ = Duration{}; }

private:
    // Whether the sender pads up to the estimate (with transport-wide feedback, only in the
    // search), its credit and when it was last asked; and, without transport-wide feedback, when
    // it last stopped, and how long a probe that met the link keeps it off.
    bool pad_ = false;
    std::optional<Instant> stopped_at_;
    double credit_ = 0; // bits the estimate still allows on the wire
    std::optional<Instant> asked_at_;
    std::optional<Instant> off_until_;
    Duration backoff_{};
    // The frame being sent (its bytes so far and the instant its packets leave at), and the
    // largest since the last receiver report and over the interval before it.
    std::size_t frame_bytes_ = 0;
    std::optional<Instant> frame_at_;
    std::size_t largest_frame_ = 0;
    std::size_t largest_frame_before_ = 0;
};

} // namespace quillmar_webrtc::bwe
