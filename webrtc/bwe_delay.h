// The delay-based part of the bandwidth estimator (webrtc/bwe.h), over transport-wide feedback:
// the packets acknowledged form groups (a frame leaves as a burst), the delay between groups
// feeds the trend and its over-use detector (webrtc/bwe_trendline.h), and an AIMD rate control
// answers it, bounded by the acknowledged rate (webrtc/bwe_acked.h). It keeps the link's capacity
// where an over-use last found it full (the mean acknowledged rate at the cuts) and climbs near
// it by a packet per response time; it takes back a cut that a hold-up on the path caused, and
// finds a link overrun by a little from a trend that stays up under the threshold.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "webrtc/bwe_acked.h"
#include "webrtc/bwe_probe.h"
#include "webrtc/bwe_queue.h"
#include "webrtc/bwe_rate.h"
#include "webrtc/bwe_trendline.h"
#include "webrtc/rtcp.h"

namespace quillmar_webrtc::bwe {

class DelayBased {
public:
    explicit DelayBased(std::uint64_t initial_bps);

    // A packet that carries a transport-wide sequence number left at `at`; `bytes` is its size on
    // the wire.
    void on_packet_sent(std::uint16_t transport_sequence, std::size_t bytes, Instant at);
    // Transport-wide feedback: the packets it acknowledges, into the acknowledged rate and the
    // packet groups whose delay feeds the trend.
    void on_feedback(const rtcp::TransportFeedback& feedback);
    // The rate control after a feedback at `now`, `rtt` the latest round trip. Returns whether
    // it found the link full, which ends the probe's stand.
    bool update(Instant now, std::chrono::microseconds rtt, const Bounds& bounds);
    // A stand past the capacity lasted (see ProbeStand), since `stand_acked`: where more got
    // through than the capacity, the link grew and the climb searches for it.
    void probe_stood(const AckedRate::Mark& stand_acked);
    // Loss, a queue or a retransmission request ends the search.
    void end_search() { searching_ = false; }
    // New bounds: the estimate moves into them.
    void bound(const Bounds& bounds) { delay_based_ = bounds.clamp(double(delay_based_)); }

    std::uint64_t estimate() const { return delay_based_; }
    // The capacity: the mean acknowledged rate at the cuts, bit/s.
    std::optional<double> capacity() const { return capacity_; }
    // Whether the climb searches for a link shown to have grown (padded), and how fast a climb
    // multiplies: faster in the search.
    bool searching() const { return searching_; }
    double climb_per_second() const;
    // Whether the rate control is on its way up.
    bool increasing() const { return rate_state_ == RateState::Increase; }
    // When it last updated: when the path last told what got through.
    std::optional<Instant> last_update() const { return last_rate_update_; }
    const AckedRate& acked() const { return acked_; }
    // The queue standing on the path by the newest packet acknowledged.
    Duration queue() const { return one_way_.queue(); }
    Usage usage() const { return detector_.usage(); }

private:
    enum class RateState : std::uint8_t { Hold, Increase, Decrease };
    struct Sent {
        bool used = false;
        bool acked = false;
        std::uint16_t sequence = 0;
        std::uint32_t bytes = 0;
        Instant at{};
    };
    struct Group {
        Instant first_send{};
        Instant last_send{};
        std::int64_t first_arrival_us = 0;
        std::int64_t last_arrival_us = 0;
        std::uint64_t bytes = 0;
    };

    void on_group(const Group& group);
    // Whether a packet sent at `sent` and arriving at `arrival_us` belongs to the current group
    // as part of a burst.
    bool in_burst(Instant sent, std::int64_t arrival_us) const;
    // The rate control's state from the delay trend's usage.
    void follow_usage();
    // A cut that a hold-up on the path caused is taken back (see HOLDUP_MARGIN).
    void take_back_holdup(Instant now, std::optional<std::uint64_t> acked);
    // A link overrun by a little (see FULL_TREND): the acknowledged rate is the capacity, and
    // the estimate steps back from `current` so that the queue drains.
    double back_off_full_link(double current, std::optional<std::uint64_t> acked);
    // The climb from `current` over `dt`: multiplying, or near the capacity a packet per
    // response time, and never far above what got through.
    double increase(double current, Duration dt, std::chrono::microseconds rtt,
                    std::optional<std::uint64_t> acked) const;
    // The cut for an over-use, under what got through; the episode's last one is the capacity's
    // sample.
    double decrease(double current, Instant now, std::optional<std::uint64_t> acked);
    // Takes the acknowledged rate at an over-use into the capacity.
    void sample_capacity(double bps);
    double capacity_deviation_bps() const;

    std::vector<Sent> sent_;
    std::optional<std::int64_t> last_reference_us_;
    std::int64_t reference_offset_us_ = 0;
    std::optional<Group> current_;
    std::optional<Group> previous_;
    TrendlineDetector detector_;
    AckedRate acked_;
    OneWayDelay one_way_;
    std::uint64_t delay_based_;
    RateState rate_state_ = RateState::Hold;
    std::optional<Instant> last_rate_update_;
    std::optional<double> capacity_; // mean acknowledged rate at decreases, bit/s
    // Its variance in kbit/s, normalised by the mean in kbit/s (as the published rate control
    // keeps it): the deviation is sqrt(variance × mean).
    double capacity_variance_ = 0.4;
    // Whether the updates since the last increase were over-use, and the capacity before them.
    bool overuse_episode_ = false;
    std::optional<double> episode_capacity_;
    double episode_variance_ = 0.4;
    std::uint64_t episode_before_ = 0; // the estimate before the episode
    bool episode_searching_ = false;   // whether the climb searched before it
    // The last update that cut the estimate: when, what got through then, and the estimate
    // before its episode.
    struct Cut {
        Instant at;
        double acked_bps;
        std::uint64_t before;
    };
    std::optional<Cut> last_cut_;
    // Packet groups in a row whose delay trend shows the link overrun by a little.
    int full_groups_ = 0;
    // A stand showed the link grew, and the climb searches for it (padded) until the link is met.
    bool searching_ = false;
};

} // namespace quillmar_webrtc::bwe
