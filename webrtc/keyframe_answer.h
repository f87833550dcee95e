// Whether a peer's request for a keyframe is already answered by the keyframe last sent. A peer
// asks when it sees a loss; a request that arrives within about one round trip of that keyframe
// left the peer before the keyframe could reach it, so it was about a loss the keyframe already
// mends. Answering it again would put a second keyframe behind the first, into the very queue
// that lost the packets. The round trip measured while a queue builds includes the queue.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace quillmar_webrtc {

class KeyframeAnswer {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // Until a round trip is measured.
    static constexpr std::chrono::milliseconds DEFAULT_RTT{100};
    // The round trip is the peer's word: a request is never left to the last keyframe for
    // longer than this.
    static constexpr std::chrono::milliseconds MAX_WINDOW{500};

    // A keyframe went out at `at`.
    void sent(Instant at) { at_ = at; }

    // Whether a request received at `now` is answered by that keyframe.
    bool answers(Instant now, std::optional<std::chrono::microseconds> rtt) const {
        if (!at_ || now < *at_) return false;
        const std::chrono::microseconds window = rtt.value_or(DEFAULT_RTT);
        return now - *at_ < std::min<std::chrono::microseconds>(window, MAX_WINDOW);
    }

private:
    std::optional<Instant> at_;
};

} // namespace quillmar_webrtc
