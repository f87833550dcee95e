#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <vector>

#include "webrtc/send_stream.h"
#include "webrtc/tests/engine_pair.h"

using namespace quillmar_webrtc;

namespace {

constexpr std::uint32_t SSRC = 1234;
constexpr auto PROFILE = srtp::Profile::Aes128CmSha1_80;

// A video stream on a loopback pair, its packets protected with fixed keys and queued on `out`.
struct Sending {
    explicit Sending(std::uint16_t first_sequence, bwe::Estimator* estimator = nullptr)
        : ctx(srtp::Context::create(
                  srtp::Keys::from_export(PROFILE, std::vector<std::uint8_t>(60, 7), true).value())
                  .value()),
          link{ctx,
               ice::PairAddrs{{quillmar_base::IpAddr::v4(127, 0, 0, 1), 1000},
                              {quillmar_base::IpAddr::v4(127, 0, 0, 1), 2000}},
               out,
               events,
               estimator,
               SSRC} {
        rtp::SenderConfig config;
        config.ssrc = SSRC;
        config.first_sequence = first_sequence;
        stream.start(config, "0", 1200, srtp::rtp_overhead(PROFILE));
    }

    srtp::Context ctx;
    send_stream::SendStream stream;
    std::deque<engine::Transmit> out;
    std::deque<engine::Event> events;
    send_stream::Link link;
};

} // namespace

TEST(SendStream, AKeyframeRequestCarriesWhatTheReportInItsPacketSaysThePeerHad) {
    Sending s(65530); // the frame's packets run past 65535
    auto& stream = s.stream;
    auto& out = s.out;
    auto& events = s.events;
    auto& link = s.link;
    const auto now = engine::Instant{std::chrono::seconds(10)};

    auto sent = stream.write_frame(now, 0, engine_pair::keyframe(10000, 1), now, link);
    ASSERT_TRUE(sent);
    // Counted on past 16 bits from the first packet.
    ASSERT_GT(out.size(), 6u);
    const std::uint64_t last = sent->last_sequence;
    EXPECT_EQ(sent->first_sequence, 65530u);
    EXPECT_EQ(last, 65530 + out.size() - 1);

    const struct {
        const char* name;
        std::optional<std::uint32_t> reported; // a report block in the request's packet
        std::optional<std::uint64_t> highest;
    } cases[] = {
        {"a request alone", std::nullopt, std::nullopt},
        // The peer counts its own cycles from its first packet: only the low 16 bits are ours.
        {"the final packet", (7u << 16) | std::uint16_t(last), last},
        {"before the wrap", 65533, 65533},
        {"after the wrap", std::uint16_t(last - 2), last - 2},
        {"a packet not sent yet", std::uint16_t(last + 5), std::nullopt},
        {"half the space behind", std::uint16_t(last - 40000), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<rtcp::Packet> packets;
        if (c.reported) {
            rtcp::ReceiverReport rr;
            rr.ssrc = 99;
            rtcp::ReportBlock block;
            block.ssrc = SSRC;
            block.highest_sequence = *c.reported;
            rr.reports.push_back(block);
            packets.push_back(rr);
        }
        packets.push_back(rtcp::Pli{.sender_ssrc = 99, .media_ssrc = SSRC});
        events.clear();
        stream.handle_rtcp(packets, 90000, now, link);
        ASSERT_EQ(events.size(), 1u);
        const auto& k = std::get<engine::event::KeyframeRequest>(events[0]);
        EXPECT_EQ(k.kind, engine::KeyframeKind::Pli);
        EXPECT_EQ(k.highest_sequence, c.highest);
        EXPECT_FALSE(k.missing_sequence);
    }

    // What the peer reports missing comes with its later requests, the highest so far.
    auto nack = [&](std::vector<std::uint16_t> lost) {
        rtcp::Nack n;
        n.sender_ssrc = 99;
        n.media_ssrc = SSRC;
        n.lost = std::move(lost);
        stream.handle_rtcp({n}, 90000, now, link);
    };
    nack({65533, 65534});
    nack({std::uint16_t(last - 1)});
    nack({65531});
    events.clear();
    stream.handle_rtcp({rtcp::Pli{.sender_ssrc = 99, .media_ssrc = SSRC}}, 90000, now, link);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<engine::event::KeyframeRequest>(events[0]).missing_sequence, last - 1);
}

// What a receiver report says got through is the media it counts: the retransmissions sent
// meanwhile are lost at their own rate, which the report on the media does not give.
TEST(SendStream, RetransmissionsAreNotCountedInWhatAReportSaysGotThrough) {
    bwe::Estimator est(4'000'000, 300'000, 20'000'000);
    Sending s(100, &est);
    auto& stream = s.stream;
    auto& out = s.out;
    auto& link = s.link;
    const auto t0 = engine::Instant{std::chrono::seconds(10)};

    auto sent = stream.write_frame(t0, 0, engine_pair::keyframe(10000, 1), t0, link);
    ASSERT_TRUE(sent);
    std::size_t media = 0;
    for (const auto& t : out)
        media += t.bytes.size();
    const std::size_t packets = out.size();

    // The peer asks for half of them again; they are sent.
    rtcp::Nack nack{.sender_ssrc = 99, .media_ssrc = SSRC, .lost = {}};
    for (auto seq = sent->first_sequence; seq <= sent->last_sequence; seq += 2)
        nack.lost.push_back(std::uint16_t(seq));
    stream.handle_rtcp({nack}, 90000, t0 + std::chrono::milliseconds(100), link);
    ASSERT_GT(out.size(), packets);
    out.clear();
    // Then the next frame.
    const auto t1 = t0 + std::chrono::milliseconds(200);
    auto next = stream.write_frame(t1, 18000, engine_pair::keyframe(10000, 2), t1, link);
    ASSERT_TRUE(next);
    for (const auto& t : out)
        media += t.bytes.size();

    // A second after the first, the report says every media packet arrived.
    rtcp::ReceiverReport rr;
    rr.ssrc = 99;
    rtcp::ReportBlock block;
    block.ssrc = SSRC;
    block.highest_sequence = std::uint32_t(next->last_sequence);
    rr.reports.push_back(block);
    stream.handle_rtcp({rr}, 90000, t0 + std::chrono::seconds(1), link);
    ASSERT_TRUE(est.delivered_bps());
    EXPECT_EQ(*est.delivered_bps(), media * 8);
}

// Where the estimator probes the path without transport-wide feedback, the frames carry
// padding: the wire carries the estimate (or a little more), not the 0.9 of it the encoder gave.
TEST(SendStream, FramesCarryThePaddingTheEstimatorAsksFor) {
    bwe::Estimator est(2'000'000, 300'000, 20'000'000);
    Sending s(100, &est);
    auto& out = s.out;
    const auto t0 = engine::Instant{std::chrono::seconds(10)};
    const auto frame_at = [&](int i) { return t0 + i * std::chrono::microseconds(33'333); };
    // A second of frames before the first report: nothing padded, and what got through is
    // what they put on the wire.
    std::optional<engine::FrameSent> sent;
    for (int i = 0; i < 30; ++i) {
        sent = s.stream
                   .write_frame(frame_at(i), std::uint64_t(i) * 3000,
                                engine_pair::delta(7500, unsigned(i)), frame_at(i), s.link)
                   .value();
    }
    std::size_t unpadded = 0;
    for (const auto& t : out)
        unpadded += t.bytes.size();
    rtcp::ReceiverReport rr;
    rr.ssrc = 99;
    rr.reports.push_back(
        rtcp::ReportBlock{.ssrc = SSRC, .highest_sequence = std::uint32_t(sent->last_sequence)});
    s.stream.handle_rtcp({rr}, 90000, t0 + std::chrono::seconds(1), s.link);
    ASSERT_TRUE(est.padding_wanted());

    // The next second carries 1.08 times what got through, or times the estimate if that is
    // less (no capacity is known: the search runs ahead of the estimate).
    out.clear();
    for (int i = 30; i < 60; ++i)
        ASSERT_TRUE(s.stream.write_frame(frame_at(i), std::uint64_t(i) * 3000,
                                         engine_pair::delta(7500, unsigned(i)), frame_at(i),
                                         s.link));
    std::size_t bytes = 0;
    for (const auto& t : out)
        bytes += t.bytes.size();
    const double want = 1.08 * std::min(double(est.estimate()), double(*est.delivered_bps()));
    EXPECT_GT(bytes, unpadded + 2000);
    EXPECT_NEAR(double(bytes) * 8, want, 0.02 * want);

    // A keyframe carries none (when a request crossed it is judged from its size); a delta a
    // second later, as much as itself at most.
    for (const bool keyframe : {true, false}) {
        SCOPED_TRACE(keyframe ? "keyframe" : "delta");
        out.clear();
        const auto at =
            t0 + std::chrono::seconds(3) + std::chrono::milliseconds(keyframe ? 0 : 1000);
        const auto frame =
            keyframe ? engine_pair::keyframe(7500, 99) : engine_pair::delta(7500, 99);
        ASSERT_TRUE(s.stream.write_frame(at, 270000, frame, at, s.link));
        bytes = 0;
        for (const auto& t : out)
            bytes += t.bytes.size();
        EXPECT_GT(bytes, frame.size());
        if (keyframe) {
            EXPECT_LT(bytes, frame.size() + out.size() * 40);
        } else {
            EXPECT_GT(bytes, frame.size() + 5000);
            EXPECT_LT(bytes, 2 * frame.size() + out.size() * 40);
        }
    }
}
