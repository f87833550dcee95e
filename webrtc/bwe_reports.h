// Receiver reports tied to the media packets they cover, for the bandwidth estimator
// (webrtc/bwe.h) without transport-wide feedback: which packets a report covers (those after the
// previous report's highest sequence number), what got through of them over the last reports'
// intervals, and how much stood in the link's queue as the peer wrote the report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "webrtc/bwe_rate.h"

namespace quillmar_webrtc::bwe {

// The media packets a receiver report covers: the bytes sent before the first of them and up to
// the last (as ReportCoverage::total counts them), and the rate of what got through over the last
// reports' intervals.
struct Coverage {
    std::uint64_t total_before = 0;
    std::uint64_t total_to = 0;
    double delivered_bps = 0;
    double seconds = 0; // what `delivered_bps` is measured over
    // The first report: what got through of all that left before it could have arrived.
    bool first = false;
    double through_share = 1;
    // How long before the report the newest packet it covers left: the path's delay then, its
    // queue included, whether or not the report carries a round trip.
    Duration newest_age{};
};

// What a receiver report tells of the media packets, read by ReportCoverage::read.
struct Reading {
    std::optional<Coverage> covered; // when its packets are known
    // What got through over the last reports' intervals, and by the reports before this one
    // (with where the time that was measured over began).
    std::optional<double> delivered;
    std::optional<std::uint64_t> was_delivered;
    std::optional<Instant> was_delivered_since;
    // What stood in the link's queue by this report and by the one before.
    Duration standing{};
    Duration was_standing{};
};

class ReportCoverage {
public:
    ReportCoverage();

    // A media packet (not a retransmission) with RTP sequence number `sequence` left at `at`;
    // `bytes` is its size on the wire.
    void on_media_sent(std::uint16_t sequence, std::size_t bytes, Instant at);

    // Reads a report written at `now` whose highest sequence number received is
    // `highest_sequence` (nothing when the report names none): the packets it covers, what got
    // through, and, with `standing`, the queue that stood as it was written. `last_report` is
    // when the report before arrived (nothing before the first), `rtt` and `least_rtt` the
    // latest and the least round trip.
    Reading read(std::optional<std::uint32_t> highest_sequence, std::uint8_t fraction_lost,
                 Instant now, std::optional<Instant> last_report, std::chrono::microseconds rtt,
                 std::chrono::microseconds least_rtt, bool standing);
    // The media packets a report with `highest` covers, and what got through of them.
    std::optional<Coverage> cover(std::uint32_t highest, std::uint8_t fraction_lost, Instant now,
                                  std::optional<Instant> last_report,
                                  std::chrono::microseconds rtt);
    // What stands in the path's queue by a report that got the media up to `total_to`, at the
    // rate that got through by the last report alone.
    Duration standing_queue(std::uint64_t total_to, Instant now,
                            std::chrono::microseconds least_rtt) const;
    // What got through is measured afresh from the last report alone, after a start that overran
    // the link (see measures_afresh in webrtc/bwe_loss.h). Returns it.
    double measure_afresh(Instant now);

    // Media bytes sent so far.
    std::uint64_t total() const { return total_; }
    // What got through over the last reports' intervals (a second and a half or more), when
    // their packets were known.
    std::optional<std::uint64_t> delivered_bps() const { return delivered_bps_; }
    // What got through by the last report alone: the padding follows what the path carries now.
    double through_bps() const { return last_through_bps_; }

private:
    struct Media {
        bool used = false;
        std::uint16_t sequence = 0;
        std::uint64_t total = 0; // media bytes sent up to and with this packet
        Instant at{};
    };

    // The newest media packet that left by `at`, while the packets remembered reach back so far.
    std::optional<std::uint16_t> last_sent_by(Instant at) const;

    // Media packets remembered for the receiver reports that cover them, and the stream's start
    // (the place of the packet before its first), which the first report counts from.
    std::vector<Media> media_;
    std::optional<Media> before_first_;
    std::uint64_t total_ = 0;
    std::uint16_t last_sequence_ = 0;
    std::optional<std::uint32_t> last_highest_;
    std::optional<std::uint64_t> delivered_bps_;
    // Where the time that `delivered_bps_` is measured over begins.
    std::optional<Instant> delivered_since_;
    std::deque<std::pair<double, double>> window_; // (bits through, seconds) a report
    double last_through_bps_ = 0;
    Duration standing_{}; // what stood in the queue by the last report
};

} // namespace quillmar_webrtc::bwe
