// The loss-based part of the bandwidth estimator (webrtc/bwe.h), over receiver reports: loss
// below 2 % lets the estimate grow, 10 % and more cuts it, and between them it holds. Without
// transport-wide feedback the reports are all that tell where the path ends: each is tied to the
// packets it covers (webrtc/bwe_reports.h), so that it tells what got through, how much stood in
// the link's queue as the peer wrote it, and whether its packets left before or after the last
// cut, and the round trip (webrtc/bwe_rtt.h) tells of a queue. The part keeps the link's
// capacity where it last found it full: near it the estimate climbs a packet per response time,
// and past it probes (webrtc/bwe_probe.h) only while padded and quiet.
//
// Each rule of a report is a function of its own, in the order the estimator applies them
// (Estimator::on_loss_report).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "webrtc/bwe_rate.h"
#include "webrtc/bwe_reports.h"
#include "webrtc/bwe_rtt.h"

namespace quillmar_webrtc::bwe {

// A receiver report as the loss-based part reads it: what ReportCoverage read of its packets,
// and the rest of what it tells.
struct LossReport : Reading {
    std::uint8_t fraction_lost = 0; // in 1/256
    // Whether it named the highest sequence number received (whether or not the packets up to
    // it could be placed: see `covered`).
    bool names_packets = false;
    // The latest and the least round trip, what they tell of a queue (nothing, with
    // transport-wide feedback, whose delay trend tells it), and whether two in a row were high.
    std::chrono::microseconds rtt{};
    std::chrono::microseconds least_rtt{};
    Queue queue = Queue::None;
    bool queued = false;
    bool feedback = false; // transport-wide feedback is in charge
    // With transport-wide feedback, what it acknowledged over the last half second, bit/s, and
    // the queue standing on the path by the newest packet it acknowledged.
    std::optional<double> acked{};
    Duration queue_delay{};
    // What the estimate let the sender send over the report's interval, bit/s.
    double sent = 0;

    // Reports count loss in 1/256, rounded down: 10 % arrives as 25 (9.8 %) and counts as 10 %.
    double loss() const { return fraction_lost / 256.0; }
};

// A queue stands past the frames' bursts in this report and the one before.
bool link_full(Duration standing, Duration was_standing);
// No loss, the round trip close to its least, and little queue standing.
bool quiet_report(std::uint8_t fraction_lost, std::chrono::microseconds rtt,
                  std::chrono::microseconds least_rtt, Duration standing);
// No loss and no queue, by the round trip alone.
bool calm_report(std::uint8_t fraction_lost, Queue queue, bool queued);

// The share (by bytes) of the report's packets that left before the last cut, which was made
// when `total_at_cut` media bytes had been sent.
double left_before_cut(const std::optional<Coverage>& covered,
                       std::optional<std::uint64_t> total_at_cut);
// Whether the report tells of the rate the last cut answered, and nothing of the new one.
bool told_of_the_cut(bool feedback, double left_before_cut, bool start_capacity, double loss);
// Whether, after a start that overran the link, the report is the first on packets that all
// left after its cut.
bool measures_afresh(bool start_capacity, const std::optional<Coverage>& covered,
                     double left_before_cut);
// Whether a queue that drains measures a link that dropped below the capacity.
bool draining_queue_measures(bool feedback, Queue queue, std::optional<double> delivered,
                             std::optional<double> ceiling);
// How far, without transport-wide feedback, a probe may pass what got through.
std::optional<double> report_probe_limit(std::optional<double> delivered);
// Whether the first report shows the start's rate overran the link.
bool overran_at_start(bool feedback, const std::optional<Coverage>& covered);
// Whether the report shows the link's own congestion: loss with a queue, or a start that overran.
bool congested(const LossReport& r, bool overran);

// What the loss-based part does on a report: climb, cut or hold.
enum class Response : std::uint8_t { Climb, Cut, Hold };
Response respond(std::uint8_t fraction_lost, Queue queue, bool overran, bool congested);

// The cut from `estimate` for loss (by half of it where it is high, else as for a queue), below
// what got through where that is known.
double loss_cut(double estimate, std::uint8_t fraction_lost, std::optional<double> delivered);
// The share of what got through that the sender may put on the wire for a queue of `queue` on
// the path to drain within `within`, but no less than half: a cut deeper than that costs the
// picture more than the queue does.
double drain_share(Duration queue, Duration within);
// After a start that overran the link: a cut that leaves the queue room to drain.
double start_drain_cut(double cut, std::chrono::microseconds rtt, Duration newest_age,
                       double delivered);
// With transport-wide feedback: the cut to a share of what got through (`through`) that drains
// the queue standing on the path within about a second, and where none stands, the delay trend's
// own share; never above the estimate.
double feedback_cut(double estimate, double through, Duration queue);

class LossBased {
public:
    explicit LossBased(std::uint64_t initial_bps) : loss_based_(initial_bps) {}

    std::uint64_t estimate() const { return loss_based_; }
    // The last known capacity: what got through at the last cut or loss, or what the path
    // carried quietly since.
    std::optional<double> ceiling() const { return ceiling_; }
    // When the last report came.
    std::optional<Instant> last_report() const { return last_report_; }
    // The media bytes sent by the last cut, if there was one.
    std::optional<std::uint64_t> total_at_cut() const;
    // Whether the last report told of no loss and no queue.
    bool calm() const { return calm_; }
    // Whether the capacity is the one a start that overran the link left.
    bool start_capacity() const { return start_capacity_; }

    // New bounds: the estimate moves into them.
    void bound(const Bounds& bounds) { loss_based_ = bounds.clamp(double(loss_based_)); }
    // Adds the estimate since the last call to the interval's bits.
    void integrate(std::uint64_t estimate, Instant now);
    // What the estimate let the sender send over the interval of the report at `now`, bit/s;
    // the next interval starts.
    double take_sent(std::uint64_t estimate, Instant now);
    // A report came at `now` (its rules applied).
    void reported(Instant now) { last_report_ = now; }
    // With transport-wide feedback: whether the report was `calm`, for the probe's stand.
    void set_calm(bool calm) { calm_ = calm; }

    // Takes what got through at a cut (`measured` from the packets a report covers, else
    // reckoned from the estimate) into the capacity.
    void sample_ceiling(double bps, bool measured);
    // What got through, measured afresh after a start that overran the link (`through`): the
    // capacity the start left is that where lower.
    void measured_afresh(double through);
    // A stand past the capacity lasted, `padded` or not (see ProbeStand); `limit` bounds the
    // probe.
    void probe_stood(std::optional<double> limit, bool padded);

    // What a climb on a report starts from: the estimate, where multiplying would take it, and
    // the seconds since the last report (at most two).
    struct Climb {
        double current = 0;
        double multiplied = 0;
        double dt = 0;
    };
    // What the estimator tells the climb besides the report.
    struct Climbing {
        std::uint64_t estimate = 0;
        double per_second = 1; // how fast the climb multiplies
        bool padding = false;  // the sender pads now
        std::optional<Instant> padding_stopped_at;
        bool padded_queue = false; // a queue formed where the sender padded lately
        bool link_full = false;
        bool quiet = false;
        std::optional<double> probe_limit;
    };
    // The climb on a report at `now` with little loss and no queue.
    void climb(const LossReport& r, const Climbing& c, Instant now, const Bounds& bounds);
    // Far from any known capacity, a queue forming stops the search.
    double climb_far_from_capacity(const LossReport& r, const Climb& climb, const Climbing& c);
    // Near the capacity, up to it and past it.
    double climb_near_capacity(const LossReport& r, const Climb& climb, const Climbing& c);
    // Past the capacity, by a packet per response time (`step`) while padded and quiet.
    double probe_past_capacity(const LossReport& r, const Climb& climb, double step, bool padding);
    // The bounds of a climb to `next`.
    double bound_climb(double next, const LossReport& r, const Climb& climb,
                       std::optional<double> probe_limit) const;

    // The cut on a report at `now` of loss or a queue; `overran` after a start that overran the
    // link, `media_total` the media bytes sent by now.
    void cut(const LossReport& r, bool overran, std::uint64_t estimate, std::uint64_t media_total,
             Instant now, const Bounds& bounds);
    // The hold: between 2 % and 10 % of loss, a queue that drains, or a round trip seen high
    // only once.
    void hold(const LossReport& r, std::uint64_t estimate, const Bounds& bounds);

private:
    std::uint64_t loss_based_;
    std::optional<Instant> last_report_;
    std::optional<Instant> last_decrease_;
    std::uint64_t total_at_decrease_ = 0; // the media bytes sent by then
    std::optional<double> ceiling_;
    // How many probes were carried in a row since the capacity was last found.
    int probes_carried_ = 0;
    double interval_bits_ = 0; // the estimate over time since the last report
    std::optional<Instant> integrated_at_;
    bool calm_ = false;
    // The capacity is the one a start that overran the link left, which the first report on
    // packets that all left after its cut sets.
    bool start_capacity_ = false;
};

} // namespace quillmar_webrtc::bwe
