#include "rtc/keyframes.h"

#include <algorithm>

namespace quillmar_rtc::keyframes {

Verdict KeyframePolicy::connected(Instant now, bool first_keyframe_to_come) {
    ask(now);
    return first_keyframe_to_come ? Verdict::Answered : Verdict::Ask;
}

Verdict KeyframePolicy::peer_request(KeyframeReason reason, Instant now, bool on_its_way,
                                     const PeerReport& report) {
    if (report.missing) missing_ = std::max(missing_.value_or(0), *report.missing);
    const Request r{now, reason, report.highest};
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

bool KeyframePolicy::lossy(Instant at) const {
    return loss_ && at < *loss_ + LOSS_MEMORY;
}

std::optional<std::chrono::nanoseconds> KeyframePolicy::held_back(Instant at) const {
    if (!sent_ || !lossy(at)) return std::nullopt;
    // Until the path is known nothing tells how long the link takes. Loss while the stream
    // starts is most often a link the starting rate overruns, with a queue of hundreds of
    // milliseconds that grows faster than the first report can show, and a keyframe at every
    // merge is what keeps it overrun.
    const auto path = path_delay();
    if (!path) return MAX_HOLD;
    // The round trip as it is now holds the queue the keyframe joined (a link pushed past its
    // rate mid-stream queues where earlier round trips did not), and its bits count in full.
    // Guessing long here answers no request, it only delays the next keyframe.
    return std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(*path) + sent_->crossing,
                                              MAX_HOLD);
}

std::optional<Instant> KeyframePolicy::merge_end(Instant now) const {
    if (!asked_) return std::nullopt;
    Instant end = *asked_ + MERGE;
    // While the peer reports loss, the keyframe last asked for is given the time that tells
    // whether it got through before another follows it onto the link.
    if (sent_ && sent_->at >= *asked_) {
        if (const auto h = held_back(now)) end = std::max(end, sent_->at + *h);
    }
    return end;
}

bool KeyframePolicy::merging(Instant now) const {
    const auto end = merge_end(now);
    // A clock that reads earlier than the last request is taken as within its merge.
    return end && (now < *asked_ || now < *end);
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
    if (!folded_ && !broken_) return std::nullopt;
    return merge_end(folded_ ? folded_->at : *broken_);
}

void KeyframePolicy::round_trip(std::chrono::microseconds rtt) {
    last_rtt_ = rtt;
    ++rtt_samples_;
}

std::optional<std::chrono::microseconds> KeyframePolicy::path_delay() const {
    if (rtt_samples_ < PATH_SAMPLES) return std::nullopt;
    return last_rtt_;
}

void KeyframePolicy::peer_stats(const quillmar_webrtc::engine::PeerStats& stats, Instant now) {
    // The engine repeats its latest round trip until another report comes.
    if (stats.rtt && stats.round_trips > peer_round_trips_) round_trip(*stats.rtt);
    peer_round_trips_ = stats.round_trips;
    if (stats.nacks > peer_nacks_ || stats.fraction_lost > 0) loss_reported(now);
    peer_nacks_ = stats.nacks;
}

std::chrono::nanoseconds KeyframePolicy::crossing(std::size_t bytes, double bps) {
    if (bps <= 0) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(8.0 * static_cast<double>(bytes) / bps));
}

void KeyframePolicy::loss_reported(Instant now) {
    loss_ = loss_ ? std::max(*loss_, now) : now;
}

bool KeyframePolicy::answers(const Request& r) const {
    if (!sent_) return false;
    // Sent after the request came in: it reaches the peer after the request left it.
    if (sent_->at >= r.at) return true;
    if (missing_ && sent_->first_sequence && *missing_ >= *sent_->first_sequence) return false;
    return r.highest && sent_->final_sequence && *r.highest < *sent_->final_sequence;
}

} // namespace quillmar_rtc::keyframes
