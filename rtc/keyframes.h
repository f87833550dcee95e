// When the encoder is asked for a keyframe. Every request passes through here, whoever makes it
// (the connection coming up, the peer, a broken chain), so that one place decides both what a
// keyframe already on its way answers and how often the encoder is asked.
//
// A peer asks when it sees a loss. A keyframe answers the request only when the request can have
// left the peer before that keyframe reached it: one still to be sent always does; one sent
// earlier does within the smallest recent round trip and a small margin, and not at all until a
// round trip is measured. Guessing wider leaves a peer that asks once with a broken picture until
// the next periodic keyframe. Requests closer together than the merge are folded into one, asked
// for when the merge ends unless a keyframe sent meanwhile answers them: a request is never lost,
// only delayed.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "rtc/events.h"

namespace quillmar_rtc::keyframes {

using events::KeyframeReason;
using Instant = std::chrono::steady_clock::time_point;

// The encoder is asked at most once in this long, except after a broken chain.
inline constexpr std::chrono::milliseconds MERGE{200};
// Added to the least round trip: how much a peer's reports and the host's own scheduling may
// blur it.
inline constexpr std::chrono::milliseconds ANSWER_MARGIN{5};
// The round trip is the peer's word: a request is never left to a sent keyframe for longer.
inline constexpr std::chrono::milliseconds MAX_ANSWER_WINDOW{500};
// The round trips the least is taken over: the recent ones, bounded by age and by count.
inline constexpr std::chrono::seconds RTT_WINDOW{10};
inline constexpr std::size_t MAX_RTTS = 32;

enum class Verdict {
    Ask,      // ask the encoder now
    Answered, // a keyframe on its way or just sent mends what the request is about
    Merged,   // folded into the request made less than the merge ago; settled when it ends
};

class KeyframePolicy {
public:
    // The connection came up with the video queue just emptied. Nothing is asked while the
    // pipeline's first frame, a keyframe, is still to come; either way this counts as the
    // request the merge runs from.
    Verdict connected(Instant now, bool first_keyframe_to_come);

    // A request of the peer. `on_its_way`: a keyframe that leaves after `now` is already coming
    // (one waiting in the video queue, or the pipeline's first).
    Verdict peer_request(KeyframeReason reason, Instant now, bool on_its_way);

    // A delta frame was lost on the host: the peer cannot see that, so the encoder is asked at
    // once, merge or not. Like every request asked for, it starts the merge.
    void chain_broken(Instant now);

    // When the merge of a folded request ends, that request is asked for unless a keyframe sent
    // after it left the peer, or one on its way, answers it. The reason to ask with, if any.
    std::optional<KeyframeReason> settle(Instant now, bool on_its_way);
    // When settle has something to do; nothing while no request is folded.
    std::optional<Instant> deadline() const;

    // A keyframe was written to the engine at `at`.
    void keyframe_sent(Instant at) { sent_ = at; }
    // A round-trip sample of the peer's reports.
    void round_trip(std::chrono::microseconds rtt, Instant now);

    // How long after a keyframe was sent a request may still have left the peer before the
    // keyframe reached it; nothing before a round trip is measured.
    std::optional<std::chrono::microseconds> answer_window() const;

private:
    void ask(Instant now);
    bool answers(Instant request) const;

    std::optional<Instant> asked_;
    std::optional<Instant> sent_;
    // The latest folded request: when it arrived and why.
    std::optional<std::pair<Instant, KeyframeReason>> folded_;
    std::deque<std::pair<Instant, std::chrono::microseconds>> rtts_;
};

} // namespace quillmar_rtc::keyframes
