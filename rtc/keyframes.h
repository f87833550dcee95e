// When the encoder is asked for a keyframe. Every request passes through here, whoever makes it
// (the connection coming up, the peer, a broken chain), so that one place decides both what a
// keyframe already on its way answers and how often the encoder is asked.
//
// A peer asks when it sees a loss. A keyframe answers the request when the request left the
// peer before the keyframe reached it whole: the damage the request reports is older than the
// keyframe, which mends it. One still to be sent always does. For one already sent the host
// judges by what it can know:
// - once the peer has reported a packet of the keyframe, or a later one, missing (NACK), the
//   keyframe answers no request after that: the request may be about that very loss;
// - the peer's own word: a receiver report in the request's packet gives the highest sequence
//   number the peer had when it asked, below the keyframe's final packet or not.
// Time answers nothing. Whether a request left the peer before the keyframe reached it turns on
// the path's delay, and every round trip the peer's reports give is an upper bound on it: a busy
// machine lengthens them all (a phone on loopback decoded a keyframe and asked again 45 ms after
// it was written, while the least round trip of its session was 25 ms, and its only one 214 ms
// in another run). Guessing wide leaves a peer that asks once with a broken picture until the
// next periodic keyframe; asking costs a keyframe, and the merge bounds how often: the encoder is
// asked at most once in MERGE, and while the peer reports loss at most once in the time the last
// keyframe may take to reach the peer as the path is now (the latest round trip, which holds any
// queue the keyframe joined, and its bits in full; a second until the peer has reported
// PATH_SAMPLES round trips), so that a lossy link learns whether one keyframe got through before
// it carries another. A peer that keeps asking while its picture is broken gets one keyframe in
// that time, however often it asks. A request or a broken chain within the merge is folded in and
// asked for when the merge ends unless a keyframe answers it: a request is never lost, only
// delayed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "rtc/events.h"

namespace quillmar_rtc::keyframes {

using events::KeyframeReason;
using Instant = std::chrono::steady_clock::time_point;

// The encoder is asked at most once in this long, whoever asks.
inline constexpr std::chrono::milliseconds MERGE{200};
// A keyframe sent holds back the next one no longer than this, whatever round trip the peer's
// reports claim.
inline constexpr std::chrono::seconds MAX_HOLD{1};
// How long after the peer last reported a loss a keyframe sent still holds back the next. A peer
// may ask long after the loss it asks about (aiortc waits for 128 more packets: seconds at a low
// rate).
inline constexpr std::chrono::seconds LOSS_MEMORY{5};
// Round trips the peer must have reported before the latest is taken as the path's: the first
// report of a session can carry the peer's own stall at start-up.
inline constexpr std::uint64_t PATH_SAMPLES = 2;

enum class Verdict {
    Ask,      // ask the encoder now
    Answered, // a keyframe on its way or already sent mends what the request is about
    Merged,   // folded into the request made less than the merge ago; settled when it ends
};

// A keyframe written to the engine.
struct SentKeyframe {
    Instant at;
    // How long its own bits take at the pacing rate.
    std::chrono::nanoseconds crossing{0};
    // The sequence numbers of its first and final packets, when known.
    std::optional<std::uint64_t> first_sequence;
    std::optional<std::uint64_t> final_sequence;
};

// What the peer's RTCP told with a request, in the numbering of SentKeyframe.
struct PeerReport {
    // The highest sequence number it had, from a receiver report in the request's packet.
    std::optional<std::uint64_t> highest;
    // The highest it had reported missing before it asked.
    std::optional<std::uint64_t> missing;
};

class KeyframePolicy {
public:
    // The connection came up with the video queue just emptied. Nothing is asked while the
    // pipeline's first frame, a keyframe, is still to come; either way this counts as the
    // request the merge runs from.
    Verdict connected(Instant now, bool first_keyframe_to_come);

    // A request of the peer that arrived at `now`. `on_its_way`: a keyframe that leaves after
    // `now` is already coming (one waiting in the video queue, or the pipeline's first).
    Verdict peer_request(KeyframeReason reason, Instant now, bool on_its_way,
                         const PeerReport& report = {});

    // A delta frame was lost on the host at `now`: the peer cannot see that, so it is not the
    // peer's word that decides but whether a keyframe leaves after the loss. `mended`: one
    // already waits in the queue behind the lost frame.
    Verdict chain_broken(Instant now, bool mended);

    // When the merge ends, what was folded into it is asked for unless a keyframe answers it:
    // one sent after a break mends it, a request is weighed as when it came, with what the peer
    // has reported missing since. The reason to ask with, if any.
    std::optional<KeyframeReason> settle(Instant now, bool on_its_way);
    // When settle has something to do; nothing while nothing is folded.
    std::optional<Instant> deadline() const;

    void keyframe_sent(const SentKeyframe& k) { sent_ = k; }
    // A round-trip sample of the peer's reports.
    void round_trip(std::chrono::microseconds rtt);
    // The peer reported a loss (a NACK, or a receiver report's fraction lost).
    void loss_reported(Instant now);
    // The peer's statistics as the engine gives them: a round trip of a report not seen before,
    // the NACKs it has sent in all and its last report's fraction lost; a rise in the NACKs or
    // any fraction is a loss.
    void peer_stats(const quillmar_webrtc::engine::PeerStats& stats, Instant now);
    // How long `bytes` take at `bps`: a keyframe's crossing; zero without a rate.
    static std::chrono::nanoseconds crossing(std::size_t bytes, double bps);

    // The path's round trip as it is now: the latest sample, once there are PATH_SAMPLES.
    std::optional<std::chrono::microseconds> path_delay() const;

private:
    struct Request {
        Instant at;
        KeyframeReason reason;
        std::optional<std::uint64_t> highest;
    };

    bool answers(const Request& r) const;
    bool lossy(Instant at) const;
    // How long after it was sent the last keyframe holds back the next one; nothing when the
    // peer reports no loss.
    std::optional<std::chrono::nanoseconds> held_back(Instant at) const;
    // When the merge of the last request ends, as judged at `now`.
    std::optional<Instant> merge_end(Instant now) const;
    bool merging(Instant now) const;
    void ask(Instant now);

    std::optional<Instant> asked_;
    std::optional<SentKeyframe> sent_;
    // Folded into the merge: the latest request of the peer, and the first break of the chain.
    std::optional<Request> folded_;
    std::optional<Instant> broken_;
    std::optional<std::chrono::microseconds> last_rtt_;
    std::uint64_t rtt_samples_ = 0;
    // The engine's count of reports that gave a round trip, as last seen.
    std::uint64_t peer_round_trips_ = 0;
    std::optional<Instant> loss_;
    std::uint64_t peer_nacks_ = 0;
    // The highest sequence number the peer has reported missing, from its latest request.
    std::optional<std::uint64_t> missing_;
};

} // namespace quillmar_rtc::keyframes
