#include "rtc/keyframes.h"

#include <algorithm>

namespace quillmar_rtc::keyframes {

Verdict KeyframePolicy::connected(Instant now, bool first_keyframe_to_come) {
    ask(now);
    return first_keyframe_to_come ? Verdict::Answered : Verdict::Ask;
}

Verdict KeyframePolicy::peer_request(KeyframeReason reason, Instant now, bool on_its_way) {
    if (on_its_way || answers(now)) return Verdict::Answered;
    // A clock that reads earlier than the last request is taken as within its merge.
    if (asked_ && (now < *asked_ || now - *asked_ < MERGE)) {
        folded_.emplace(now, reason);
        return Verdict::Merged;
    }
    ask(now);
    return Verdict::Ask;
}

void KeyframePolicy::chain_broken(Instant now) {
    ask(now);
}

void KeyframePolicy::ask(Instant now) {
    asked_ = now;
    // The keyframe asked for now leaves after every request folded so far.
    folded_.reset();
}

std::optional<KeyframeReason> KeyframePolicy::settle(Instant now, bool on_its_way) {
    const auto due = deadline();
    if (!due || now < *due) return std::nullopt;
    const auto [at, reason] = *folded_;
    folded_.reset();
    if (on_its_way || answers(at)) return std::nullopt;
    ask(now);
    return reason;
}

std::optional<Instant> KeyframePolicy::deadline() const {
    if (!folded_ || !asked_) return std::nullopt;
    return *asked_ + MERGE;
}

void KeyframePolicy::round_trip(std::chrono::microseconds rtt, Instant now) {
    rtts_.emplace_back(now, rtt);
    while (rtts_.size() > MAX_RTTS || (rtts_.size() > 1 && now - rtts_.front().first > RTT_WINDOW))
        rtts_.pop_front();
}

std::optional<std::chrono::microseconds> KeyframePolicy::answer_window() const {
    if (rtts_.empty()) return std::nullopt;
    auto least = rtts_.front().second;
    for (const auto& [at, rtt] : rtts_)
        least = std::min(least, rtt);
    return std::min<std::chrono::microseconds>(least + ANSWER_MARGIN, MAX_ANSWER_WINDOW);
}

bool KeyframePolicy::answers(Instant request) const {
    if (!sent_) return false;
    // Sent after the request came in: it reaches the peer after the request left it.
    if (*sent_ >= request) return true;
    const auto window = answer_window();
    return window && request - *sent_ < *window;
}

} // namespace quillmar_rtc::keyframes
