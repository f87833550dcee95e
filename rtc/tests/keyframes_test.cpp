#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "rtc/keyframes.h"

using namespace quillmar_rtc::keyframes;
using namespace std::chrono_literals;

namespace {

// One step of a script: what happens at `at` after the start, and what the policy must answer.
struct Step {
    enum Kind { Connect, Peer, ChainBroken, Sent, Rtt, Settle } kind;
    std::chrono::milliseconds at;
    // Connect: the first keyframe is still to come; Peer and Settle: a keyframe is on its way.
    bool coming = false;
    KeyframeReason reason = KeyframeReason::PeerPli; // Peer
    std::chrono::microseconds rtt{0};                // Rtt
    std::optional<Verdict> verdict{};                // Connect and Peer
    std::optional<KeyframeReason> asks{};            // Settle
};

Step connect(std::chrono::milliseconds at, bool first_to_come, Verdict v) {
    return {Step::Connect, at, first_to_come, {}, {}, v};
}
Step peer(std::chrono::milliseconds at, Verdict v, bool coming = false,
          KeyframeReason reason = KeyframeReason::PeerPli) {
    return {Step::Peer, at, coming, reason, {}, v};
}
Step broken(std::chrono::milliseconds at) {
    return {Step::ChainBroken, at};
}
Step sent(std::chrono::milliseconds at) {
    return {Step::Sent, at};
}
Step rtt(std::chrono::milliseconds at, std::chrono::microseconds value) {
    return {Step::Rtt, at, false, {}, value};
}
Step settle(std::chrono::milliseconds at, std::optional<KeyframeReason> asks, bool coming = false) {
    return {Step::Settle, at, coming, {}, {}, {}, asks};
}

std::string name(Verdict v) {
    switch (v) {
    case Verdict::Ask:
        return "Ask";
    case Verdict::Answered:
        return "Answered";
    case Verdict::Merged:
        return "Merged";
    }
    return "?";
}

} // namespace

TEST(KeyframePolicy, Scripts) {
    constexpr auto Pli = KeyframeReason::PeerPli;
    constexpr auto Fir = KeyframeReason::PeerFir;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // A request is never lost to the merge: folded, it is asked for when the merge ends.
        {"folded and asked when the merge ends",
         {connect(0ms, false, Verdict::Ask), peer(30ms, Verdict::Merged), settle(199ms, {}),
          settle(200ms, Pli), settle(500ms, {})}},
        // A phone decodes the stream's first keyframe and loses the delta after it; its request
        // follows the keyframe by 10 ms. With no round trip measured nothing is guessed.
        {"first second: a keyframe sent before the request does not answer it",
         {connect(0ms, false, Verdict::Ask), sent(40ms), peer(55ms, Verdict::Merged),
          settle(200ms, Pli)}},
        {"a keyframe sent after a folded request answers it",
         {connect(0ms, false, Verdict::Ask), peer(30ms, Verdict::Merged), sent(60ms),
          settle(200ms, {})}},
        {"a keyframe on its way when the merge ends answers the folded request",
         {connect(0ms, false, Verdict::Ask), peer(30ms, Verdict::Merged), settle(200ms, {}, true)}},
        {"the latest folded request is the one weighed",
         {connect(0ms, false, Verdict::Ask), peer(10ms, Verdict::Merged), sent(50ms),
          peer(100ms, Verdict::Merged, false, Fir), settle(200ms, Fir)}},
        // On loopback the round trip is about a millisecond: a request 10 ms after a keyframe
        // left the peer after that keyframe reached it.
        {"loopback: 10 ms after a keyframe asks",
         {rtt(0ms, 1ms), sent(1000ms), peer(1010ms, Verdict::Ask)}},
        {"within the least round trip and the margin: answered",
         {rtt(0ms, 1ms), sent(1000ms), peer(1005ms, Verdict::Answered)}},
        // The round trip measured while a queue builds includes the queue.
        {"the least recent round trip, not the last",
         {rtt(0ms, 1ms), rtt(1000ms, 300ms), sent(2000ms), peer(2010ms, Verdict::Ask)}},
        {"round trips older than the window are forgotten",
         {rtt(0ms, 1ms), rtt(11000ms, 300ms), sent(11500ms), peer(11800ms, Verdict::Answered)}},
        {"a claimed round trip of 5 s answers for 500 ms at most",
         {rtt(0ms, 5000ms), sent(1000ms), peer(1450ms, Verdict::Answered),
          peer(1550ms, Verdict::Ask)}},
        {"a keyframe on its way answers, merge or not",
         {connect(0ms, false, Verdict::Ask), peer(50ms, Verdict::Answered, true),
          peer(5000ms, Verdict::Answered, true), settle(6000ms, {})}},
        // The pipeline's first frame is a keyframe: the connection's request waits for it, and
        // still starts the merge.
        {"connection before the first frame",
         {connect(0ms, true, Verdict::Answered), peer(50ms, Verdict::Answered, true),
          peer(60ms, Verdict::Merged), settle(200ms, Pli)}},
        {"a broken chain asks and starts the merge",
         {broken(0ms), peer(50ms, Verdict::Merged), sent(70ms), settle(200ms, {})}},
        {"past the merge a request asks at once",
         {connect(0ms, false, Verdict::Ask), peer(200ms, Verdict::Ask),
          peer(399ms, Verdict::Merged), peer(400ms, Verdict::Ask), settle(600ms, {})}},
        {"a clock reading earlier merges",
         {connect(1000ms, false, Verdict::Ask), peer(500ms, Verdict::Merged), settle(1199ms, {}),
          settle(1200ms, Pli)}},
    };
    const Instant t0{std::chrono::hours(1)};
    for (const auto& c : cases) {
        KeyframePolicy p;
        EXPECT_FALSE(p.deadline()) << c.name;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE(testing::Message() << c.name << ", step " << i);
            const Instant now = t0 + s.at;
            switch (s.kind) {
            case Step::Connect:
                EXPECT_EQ(name(p.connected(now, s.coming)), name(*s.verdict));
                break;
            case Step::Peer: {
                const Verdict v = p.peer_request(s.reason, now, s.coming);
                EXPECT_EQ(name(v), name(*s.verdict));
                // Folded, it is settled later; asked for, it covers what was folded before.
                if (v != Verdict::Answered) {
                    EXPECT_EQ(p.deadline().has_value(), v == Verdict::Merged);
                }
                break;
            }
            case Step::ChainBroken:
                p.chain_broken(now);
                break;
            case Step::Sent:
                p.keyframe_sent(now);
                break;
            case Step::Rtt:
                p.round_trip(s.rtt, now);
                break;
            case Step::Settle: {
                const bool due = p.deadline() && now >= *p.deadline();
                EXPECT_EQ(p.settle(now, s.coming), s.asks);
                // Settled once due, whatever the outcome.
                if (due) {
                    EXPECT_FALSE(p.deadline());
                }
                break;
            }
            }
        }
    }
}

TEST(KeyframePolicy, RoundTripsAreBoundedByCount) {
    KeyframePolicy p;
    const Instant t0{std::chrono::hours(1)};
    EXPECT_FALSE(p.answer_window());
    p.round_trip(1ms, t0);
    for (std::size_t i = 0; i < MAX_RTTS; ++i)
        p.round_trip(100ms, t0 + std::chrono::milliseconds(i));
    // The 1 ms sample was pushed out by count though it is recent.
    EXPECT_EQ(p.answer_window(), std::chrono::microseconds(100ms + ANSWER_MARGIN));
}
