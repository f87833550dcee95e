#include "rtc/keyframes.h"

#include <algorithm>

namespace quillmar_rtc::keyframes {

Verdict KeyframePolicy::connected(Instant now, bool first_keyframe_to_come) {
    ask(now);
    return first_keyframe_to_come ? Verdict::Answered : Verdict::Ask;
}

Verdict KeyframePolicy::peer_request(KeyframeReason reason, Instant now, bool on_its_way,
                                     std::optional<std::uint64_t> highest) {
    const Request r{now, reason, highest};
    if (on_its_way || answers(r)) return Verdict::Answered;
    if (merging(now)) {
        folded_ = r;
        return Verdict::Merged;
    }
    ask(now);
    return Verdict::Ask;
}

Verdict KeyframePolicy::chain_broken(Instant now, bool mended) {
    if (mended) return Verdict::Answered;
    if (merging(now)) {
        if (!broken_) broken_ = now;
        return Verdict::Merged;
    }
    ask(now);
    return Verdict::Ask;
}

bool KeyframePolicy::merging(Instant now) const {
    // A clock that reads earlier than the last request is taken as within its merge.
    return asked_ && (now < *asked_ || now - *asked_ < MERGE);
}

void KeyframePolicy::ask(Instant now) {
    asked_ = now;
    // The keyframe asked for now leaves after everything folded so far.
    folded_.reset();
    broken_.reset();
}

std::optional<KeyframeReason> KeyframePolicy::settle(Instant now, bool on_its_way) {
    const auto due = deadline();
    if (!due || now < *due) return std::nullopt;
    std::optional<KeyframeReason> reason;
    if (on_its_way) {
        // A keyframe that leaves after now answers all of it.
    } else if (broken_ && !(sent_ && sent_->at >= *broken_)) {
        reason = KeyframeReason::ChainBroken;
    } else if (folded_ && !answers(*folded_)) {
        reason = folded_->reason;
    }
    folded_.reset();
    broken_.reset();
    if (reason) ask(now);
    return reason;
}

std::optional<Instant> KeyframePolicy::deadline() const {
    if (!(folded_ || broken_) || !asked_) return std::nullopt;
    return *asked_ + MERGE;
}

void KeyframePolicy::keyframe_sent(Instant at, Instant departs,
                                   std::optional<std::uint64_t> final_sequence) {
    sent_ = Sent{at, std::max(at, departs), final_sequence};
}

void KeyframePolicy::round_trip(std::chrono::microseconds rtt) {
    least_rtt_ = least_rtt_ ? std::min(*least_rtt_, rtt) : rtt;
}

void KeyframePolicy::loss_reported(Instant now) {
    loss_ = loss_ ? std::max(*loss_, now) : now;
}

bool KeyframePolicy::answers(const Request& r) const {
    if (!sent_) return false;
    // Sent after the request came in: it reaches the peer after the request left it.
    if (sent_->at >= r.at) return true;
    if (r.highest && sent_->final_sequence) return *r.highest < *sent_->final_sequence;
    if (!least_rtt_ || !loss_ || r.at >= *loss_ + LOSS_MEMORY) return false;
    const std::chrono::nanoseconds path = *least_rtt_;
    const auto crossing = std::min<std::chrono::nanoseconds>(sent_->departs - sent_->at, path);
    return r.at - sent_->at <
           std::min<std::chrono::nanoseconds>(path + crossing, MAX_ANSWER_WINDOW);
}

} // namespace quillmar_rtc::keyframes
