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
    enum Kind { Connect, Peer, ChainBroken, Sent, Rtt, Loss, Settle } kind;
    std::chrono::milliseconds at;
    // Connect: the first keyframe is still to come; Peer and Settle: a keyframe is on its way;
    // ChainBroken: a keyframe queued behind the lost frame mends it.
    bool coming = false;
    KeyframeReason reason = KeyframeReason::PeerPli; // Peer
    std::chrono::microseconds rtt{0};                // Rtt
    std::optional<Verdict> verdict{};                // Connect, Peer and ChainBroken
    std::optional<KeyframeReason> asks{};            // Settle
    std::optional<std::uint64_t> sequence{}; // Peer: the highest it had; Sent: the final packet
    std::optional<std::uint64_t> missing{};  // Peer: the highest reported missing; Sent: first
    std::chrono::milliseconds crossing{0};   // Sent: its bits at the pacing rate
};

Step connect(std::chrono::milliseconds at, bool first_to_come, Verdict v) {
    return {.kind = Step::Connect, .at = at, .coming = first_to_come, .verdict = v};
}
Step peer(std::chrono::milliseconds at, Verdict v, bool coming = false,
          KeyframeReason reason = KeyframeReason::PeerPli) {
    return {.kind = Step::Peer, .at = at, .coming = coming, .reason = reason, .verdict = v};
}
// A request whose packet carried a receiver report: the peer had packets up to `highest`.
Step reported(std::chrono::milliseconds at, std::uint64_t highest, Verdict v,
              KeyframeReason reason = KeyframeReason::PeerPli,
              std::optional<std::uint64_t> missing = {}) {
    return {.kind = Step::Peer,
            .at = at,
            .reason = reason,
            .verdict = v,
            .sequence = highest,
            .missing = missing};
}
// A request after the peer had reported packets up to `missing` missing.
Step nacked(std::chrono::milliseconds at, std::uint64_t missing, Verdict v) {
    return {.kind = Step::Peer, .at = at, .verdict = v, .missing = missing};
}
Step broken(std::chrono::milliseconds at, Verdict v, bool mended = false) {
    return {.kind = Step::ChainBroken, .at = at, .coming = mended, .verdict = v};
}
Step sent(std::chrono::milliseconds at, std::chrono::milliseconds crossing = 0ms,
          std::optional<std::uint64_t> first = {}, std::optional<std::uint64_t> final = {}) {
    return {
        .kind = Step::Sent, .at = at, .sequence = final, .missing = first, .crossing = crossing};
}
Step rtt(std::chrono::milliseconds at, std::chrono::microseconds value) {
    return {.kind = Step::Rtt, .at = at, .rtt = value};
}
Step loss(std::chrono::milliseconds at) {
    return {.kind = Step::Loss, .at = at};
}
Step settle(std::chrono::milliseconds at, std::optional<KeyframeReason> asks, bool coming = false) {
    return {.kind = Step::Settle, .at = at, .coming = coming, .asks = asks};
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
    constexpr auto Chain = KeyframeReason::ChainBroken;
    constexpr auto Ask = Verdict::Ask;
    constexpr auto Answered = Verdict::Answered;
    constexpr auto Merged = Verdict::Merged;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // A request is never lost to the merge: folded, it is asked for when the merge ends.
        {"folded and asked when the merge ends",
         {connect(0ms, false, Ask), peer(30ms, Merged), settle(199ms, {}), settle(200ms, Pli),
          settle(500ms, {})}},
        // A phone decodes the stream's first keyframe and loses the delta after it; its request
        // follows the keyframe by 10 ms. Nothing has been measured: the request is asked for.
        {"first second: a keyframe sent before the request does not answer it",
         {connect(0ms, false, Ask), sent(40ms), peer(55ms, Merged), settle(200ms, Pli)}},
        {"a keyframe sent after a folded request answers it",
         {connect(0ms, false, Ask), peer(30ms, Merged), sent(60ms), settle(200ms, {})}},
        {"a keyframe on its way when the merge ends answers the folded request",
         {connect(0ms, false, Ask), peer(30ms, Merged), settle(200ms, {}, true)}},
        {"the latest folded request is the one weighed",
         {connect(0ms, false, Ask), peer(10ms, Merged), sent(50ms), peer(100ms, Merged, false, Fir),
          settle(200ms, Fir)}},
        {"a keyframe on its way answers, merge or not",
         {connect(0ms, false, Ask), peer(50ms, Answered, true), peer(5000ms, Answered, true),
          settle(6000ms, {})}},
        // The pipeline's first frame is a keyframe: the connection's request waits for it, and
        // still starts the merge.
        {"connection before the first frame",
         {connect(0ms, true, Answered), peer(50ms, Answered, true), peer(60ms, Merged),
          settle(200ms, Pli)}},
        {"past the merge a request asks at once",
         {connect(0ms, false, Ask), peer(200ms, Ask), peer(399ms, Merged), peer(400ms, Ask),
          settle(600ms, {})}},
        {"a clock reading earlier merges",
         {connect(1000ms, false, Ask), peer(500ms, Merged), settle(1199ms, {}),
          settle(1200ms, Pli)}},

        // On a link that loses nothing there is no storm to stop, and the host cannot tell
        // whether a request crossed a keyframe (loopback delivers one at once): it asks, whatever
        // round trips a busy machine has measured and however long the pacing rate would take.
        {"no loss: a request right after a keyframe asks",
         {rtt(0ms, 1ms), sent(1000ms, 150ms), peer(1001ms, Ask)}},
        {"no loss: grown round trips widen nothing",
         {rtt(0ms, 30ms), rtt(500ms, 40ms), sent(1000ms), peer(1010ms, Ask)}},
        // While the peer reports loss, a request after a keyframe was sent waits until that
        // keyframe can have reached the peer (the latest round trip and its bits), then asks:
        // whether the request left the peer before the keyframe arrived, time cannot tell.
        {"loss: a request right after a keyframe waits for it to reach the peer, then asks",
         {loss(0ms), rtt(0ms, 40ms), rtt(0ms, 40ms), peer(700ms, Ask), sent(1000ms, 30ms),
          peer(1010ms, Merged), settle(1069ms, {}), settle(1070ms, Pli)}},
        // A phone that keeps asking while the keyframe crosses a standing queue gets one more.
        {"loss: a standing queue",
         {loss(0ms), rtt(0ms, 650ms), rtt(0ms, 650ms), peer(700ms, Ask), sent(1000ms, 300ms),
          peer(1200ms, Merged), peer(1500ms, Merged), peer(1949ms, Merged), settle(1949ms, {}),
          settle(1950ms, Pli)}},
        // A link pushed past its rate mid-stream: the queue is in the latest round trip, not the
        // least.
        {"loss: a queue built since holds back the next keyframe",
         {loss(0ms), rtt(0ms, 40ms), rtt(2000ms, 600ms), peer(2950ms, Ask), sent(3000ms, 100ms),
          peer(3100ms, Merged), settle(3699ms, {}), settle(3700ms, Pli)}},
        {"loss: no round trip measured yet", {loss(0ms), sent(100ms, 200ms), peer(110ms, Ask)}},
        // A link the starting rate overruns: its queue is not known yet, and another keyframe
        // at the end of the merge would only deepen it.
        {"loss: before a round trip is measured the next keyframe waits the longest",
         {loss(0ms), peer(50ms, Ask), sent(100ms, 50ms), peer(300ms, Merged), settle(1099ms, {}),
          settle(1100ms, Pli)}},
        // The first report of a session on a busy machine gave 214 ms where the path takes 6;
        // it is not taken as the path's: the next keyframe waits as while nothing is measured,
        // until the second report settles the path.
        {"loss: one report's round trip tells nothing",
         {loss(0ms), rtt(1000ms, 214ms), peer(2000ms, Ask), sent(2030ms, 10ms),
          peer(2090ms, Merged), settle(3029ms, {}), settle(3030ms, Pli)}},
        {"loss: the second report's round trip",
         {loss(0ms), rtt(1000ms, 214ms), peer(2000ms, Ask), sent(2030ms, 10ms),
          peer(2090ms, Merged), rtt(2100ms, 6ms), settle(2199ms, {}), settle(2200ms, Pli)}},
        {"loss: forgotten after a while",
         {loss(0ms), rtt(0ms, 40ms), rtt(0ms, 40ms), peer(4700ms, Ask), sent(5000ms, 300ms),
          peer(5010ms, Ask)}},
        {"loss: a keyframe holds the next back a second at most",
         {loss(0ms), rtt(0ms, 800ms), rtt(0ms, 800ms), peer(500ms, Ask), sent(1000ms, 800ms),
          peer(1999ms, Merged), settle(1999ms, {}), settle(2000ms, Pli)}},
        // The receiver report in the request's packet answers it while no packet of the keyframe
        // (100 to 120) has been reported missing; once one has, it answers nothing: the request
        // may be about that loss. It is asked for once the keyframe's hold has passed, so that
        // one keyframe is known lost before another follows it onto the lossy link.
        {"loss: a keyframe reported damaged",
         {loss(0ms), rtt(0ms, 650ms), rtt(0ms, 650ms), peer(950ms, Ask),
          sent(1000ms, 100ms, 100, 120), reported(1100ms, 110, Answered),
          nacked(1200ms, 105, Merged), reported(1300ms, 110, Merged), settle(1749ms, {}),
          settle(1750ms, Pli)}},
        {"loss: a broken chain waits for the keyframe's hold",
         {loss(0ms), rtt(0ms, 300ms), rtt(0ms, 300ms), peer(950ms, Ask), sent(1000ms, 100ms),
          broken(1300ms, Merged), settle(1399ms, {}), settle(1400ms, Chain)}},
        {"no loss: the merge alone",
         {rtt(0ms, 300ms), peer(950ms, Ask), sent(1000ms, 100ms), peer(1100ms, Merged),
          settle(1150ms, Pli)}},
        // The receiver report in the request's packet settles it either way, PLI or FIR.
        {"report: the peer had not got the final packet",
         {rtt(0ms, 1ms), sent(1000ms, 0ms, 480, 500), reported(1200ms, 499, Answered),
          reported(1300ms, 480, Answered, Fir)}},
        {"report: the peer had the final packet",
         {loss(0ms), rtt(0ms, 40ms), sent(1000ms, 30ms, 480, 500), reported(1010ms, 500, Ask),
          reported(1100ms, 530, Merged, Fir), settle(1210ms, Fir)}},
        {"report: a packet of the keyframe reported missing outweighs it",
         {rtt(0ms, 1ms), sent(1000ms, 0ms, 480, 500), reported(1200ms, 499, Ask, Pli, 490)}},
        {"report: without the final packet's number, it is asked for",
         {loss(0ms), rtt(0ms, 40ms), rtt(0ms, 40ms), sent(1000ms), reported(1010ms, 500, Ask)}},

        // A broken chain asks at once outside the merge; within it, it is folded like a
        // request and mended only by a keyframe that leaves after it.
        {"a broken chain asks and starts the merge",
         {broken(0ms, Ask), peer(50ms, Merged), sent(70ms), settle(200ms, {})}},
        {"a broken chain within the merge waits for it",
         {connect(0ms, false, Ask), broken(100ms, Merged), settle(199ms, {}),
          settle(200ms, Chain)}},
        {"a keyframe sent before the break does not mend it",
         {connect(0ms, false, Ask), sent(40ms), broken(100ms, Merged), settle(200ms, Chain)}},
        {"a keyframe sent after the break mends it",
         {connect(0ms, false, Ask), broken(100ms, Merged), sent(130ms), settle(200ms, {})}},
        {"a keyframe queued behind the lost frame mends it",
         {broken(0ms, Answered, true), peer(1000ms, Ask)}},
        // The keyframe a drop asked for, and the delta after it dropped again: the second
        // keyframe waits for the merge, so drops come at most one keyframe a merge apart.
        {"a break after the keyframe it asked for waits for the merge",
         {broken(0ms, Ask), sent(33ms), broken(66ms, Merged), broken(70ms, Merged),
          settle(199ms, {}), settle(200ms, Chain)}},
        {"a broken chain is asked before a folded request",
         {connect(0ms, false, Ask), peer(50ms, Merged), broken(60ms, Merged), settle(200ms, Chain),
          settle(400ms, {})}},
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
                const Verdict v = p.peer_request(s.reason, now, s.coming, {s.sequence, s.missing});
                EXPECT_EQ(name(v), name(*s.verdict));
                // Folded, it is settled later; asked for, it covers what was folded before.
                if (v != Verdict::Answered) {
                    EXPECT_EQ(p.deadline().has_value(), v == Verdict::Merged);
                }
                break;
            }
            case Step::ChainBroken: {
                const Verdict v = p.chain_broken(now, s.coming);
                EXPECT_EQ(name(v), name(*s.verdict));
                if (v == Verdict::Merged) {
                    EXPECT_TRUE(p.deadline());
                }
                break;
            }
            case Step::Sent:
                p.keyframe_sent({now, s.crossing, s.missing, s.sequence});
                break;
            case Step::Rtt:
                p.round_trip(s.rtt);
                break;
            case Step::Loss:
                p.loss_reported(now);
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

TEST(KeyframePolicy, ThePathIsTheLatestRoundTripOnceThereAreTwo) {
    KeyframePolicy p;
    EXPECT_FALSE(p.path_delay());
    p.round_trip(300ms);
    EXPECT_FALSE(p.path_delay());
    p.round_trip(500ms);
    EXPECT_EQ(p.path_delay(), std::chrono::microseconds(500ms));
    p.round_trip(40ms);
    EXPECT_EQ(p.path_delay(), std::chrono::microseconds(40ms));
}

// The engine's statistics come every second and repeat the latest report's round trip until
// another report comes: a repeat is not a second sample.
TEST(KeyframePolicy, AReportRepeatedInTheStatisticsCountsOnce) {
    KeyframePolicy p;
    const Instant t0{std::chrono::hours(1)};
    quillmar_webrtc::engine::PeerStats st;
    st.rtt = 214ms;
    st.round_trips = 1;
    for (int i = 0; i < 3; ++i)
        p.peer_stats(st, t0 + i * 1s);
    EXPECT_FALSE(p.path_delay());
    st.rtt = 6ms;
    st.round_trips = 2;
    p.peer_stats(st, t0 + 3s);
    EXPECT_EQ(p.path_delay(), std::chrono::microseconds(6ms));
}
