#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "webrtc/rtp.h"
#include "webrtc/tests/engine_pair.h"

using namespace engine_pair;

TEST(EngineClassify, FirstByteDemultiplexing) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        engine::DatagramKind kind;
    } cases[] = {
        {{}, engine::DatagramKind::Unknown},
        {std::vector<std::uint8_t>(20, 0), engine::DatagramKind::Stun},
        {std::vector<std::uint8_t>(19, 0), engine::DatagramKind::Unknown},
        {{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, engine::DatagramKind::Stun},
        {{4, 0, 0}, engine::DatagramKind::Unknown},
        {{20, 0, 0}, engine::DatagramKind::Dtls},
        {{63, 0, 0}, engine::DatagramKind::Dtls},
        {{64, 0, 0}, engine::DatagramKind::Unknown},
        {{128, 108, 0}, engine::DatagramKind::Rtp},
        {{128, 108 | 0x80, 0}, engine::DatagramKind::Rtp},
        {{128, 200, 0}, engine::DatagramKind::Rtcp},
        {{129, 206, 0}, engine::DatagramKind::Rtcp},
        {{191, 201, 0}, engine::DatagramKind::Rtcp},
        {{128, 200}, engine::DatagramKind::Unknown},
        {{192, 0, 0}, engine::DatagramKind::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine::classify(c.bytes), c.kind) << int(c.bytes.empty() ? -1 : c.bytes[0]);
}

TEST(Engine, RefusesUnusableHostCandidatesAndOutOfOrderCalls) {
    auto e = std::move(*Engine::create({}, std::chrono::steady_clock::now()));
    auto bad = e->add_host_candidate(sa("169.254.3.4", 1000));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, engine::Error::Kind::Candidate);
    EXPECT_NE(bad.error().text.find("169.254.3.4"), std::string::npos);

    EXPECT_FALSE(e->writer("0")); // no video yet
    auto nothing = e->apply(e->begin_change());
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);

    auto change = e->begin_change();
    change.add_video_sendonly("quillmar", "screen");
    auto applied = e->apply(std::move(change));
    ASSERT_TRUE(applied && *applied);
    auto again = e->begin_change();
    again.add_video_sendonly("quillmar", "screen");
    EXPECT_FALSE(e->apply(std::move(again)));
    auto w = e->writer("0");
    ASSERT_TRUE(w);
    auto written = w->write(108, std::chrono::steady_clock::now(), 0, keyframe(100, 1));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, engine::Error::Kind::State);

    engine::Config no_verify;
    no_verify.verify_fingerprint = false;
    EXPECT_FALSE(Engine::create(no_verify, std::chrono::steady_clock::now()));
}

TEST(Engine, TwoEnginesConnectAndCarryVideo) {
    Session s;
    ASSERT_TRUE(s.connect()) << (s.host_error ? s.host_error->text : "")
                             << (s.peer_error ? s.peer_error->text : "");
    EXPECT_EQ(s.host->ice_state(), ice::ConnectionState::Connected);
    ASSERT_TRUE(s.host->nominated_pair());
    EXPECT_EQ(s.host->nominated_pair()->remote, s.peer_addr);
    EXPECT_EQ(s.host->remote_payload_types(s.mid), (std::vector<std::uint8_t>{108, 109}));
    auto connected = s.events_of<engine::event::Connected>(s.host_events);
    EXPECT_EQ(connected.size(), 1u);

    // A 100 KB keyframe with SPS and PPS, tiny and one-MTU delta frames.
    std::vector<std::vector<std::uint8_t>> sent = {keyframe(100 * 1024, 1), delta(1, 2),
                                                   delta(1100, 3), delta(5000, 4)};
    std::uint64_t last_sequence = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto written = s.write(sent[i], 3000 * i);
        ASSERT_TRUE(written);
        // Each frame's packets follow the last one's.
        if (i > 0) {
            EXPECT_EQ(written->first_sequence, last_sequence + 1);
        }
        EXPECT_GE(written->last_sequence, written->first_sequence);
        last_sequence = written->last_sequence;
    }
    ASSERT_TRUE(s.run_until([&] { return s.frames().size() == sent.size(); }));
    auto frames = s.frames();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(frames[i].data, sent[i]) << i;
        EXPECT_EQ(frames[i].rtp_time, 3000 * i);
        EXPECT_EQ(frames[i].keyframe, i == 0);
    }

    // The peer asks for keyframes: the host reports each request once.
    ASSERT_TRUE(s.peer->request_keyframe(s.mid));
    ASSERT_TRUE(s.peer->request_keyframe(s.mid, engine::KeyframeKind::Fir));
    ASSERT_TRUE(s.run_until(
        [&] { return s.events_of<engine::event::KeyframeRequest>(s.host_events).size() == 2; }));
    auto requests = s.events_of<engine::event::KeyframeRequest>(s.host_events);
    EXPECT_EQ(requests[0].kind, engine::KeyframeKind::Pli);
    EXPECT_EQ(requests[1].kind, engine::KeyframeKind::Fir);
    EXPECT_EQ(requests[1].mid, s.mid);
    // Each came in a compound packet with the peer's receiver report: the highest sequence
    // number it had is the last frame's final packet.
    EXPECT_EQ(requests[0].highest_sequence, last_sequence);
    EXPECT_EQ(requests[1].highest_sequence, last_sequence);

    // Sender reports go out, the peer's receiver reports come back: the host learns the RTT.
    ASSERT_TRUE(s.run_until(
        [&] {
            for (const auto& st : s.events_of<engine::event::Stats>(s.host_events))
                if (st.stats.rtt) return true;
            return false;
        },
        10000ms));
    auto stats = s.events_of<engine::event::Stats>(s.host_events).back().stats;
    // A loose bound: it catches unit mistakes in the LSR/DLSR arithmetic, not slowness.
    EXPECT_GE(stats.rtt->count(), 0);
    EXPECT_LT(*stats.rtt, 5s);
    EXPECT_GT(stats.packets_sent, 80u);
    EXPECT_EQ(stats.plis, 1u);
    EXPECT_EQ(stats.firs, 1u);
    EXPECT_TRUE(stats.jitter);
    // Without bandwidth estimation there is no estimate.
    EXPECT_TRUE(s.events_of<engine::event::BandwidthEstimate>(s.host_events).empty());
    EXPECT_EQ(s.host->bwe_estimate(), std::nullopt);

    // Closing reaches the peer.
    s.host->close();
    EXPECT_TRUE(s.host->is_closed());
    ASSERT_TRUE(s.run_until([&] { return s.peer->is_closed(); }));
    EXPECT_EQ(s.events_of<engine::event::Closed>(s.peer_events).size(), 1u);
}

// With bandwidth estimation on, retransmissions draw on a budget of the estimate (here 1 Mbit/s)
// and still repair every loss.
class EngineRepair : public ::testing::TestWithParam<std::optional<std::uint64_t>> {};

TEST_P(EngineRepair, LostPacketsAreRepairedWithRtx) {
    const auto bwe_bps = GetParam();
    Session::Options o;
    o.host_config.bwe_initial_bps = bwe_bps;
    Session s(o);
    ASSERT_TRUE(s.connect());
    // Drop every 7th RTP packet from the host the first time it is sent.
    int rtp_seen = 0;
    s.filter = [&](const engine::Transmit& t, bool from_host) {
        if (!from_host || engine::classify(t.bytes) != engine::DatagramKind::Rtp) return true;
        if (t.bytes[1] % 128 != 108) return true; // retransmissions (payload type 109) pass
        return ++rtp_seen % 7 != 0;
    };
    const auto sent = s.deliver_five_frames(10);
    auto frames = s.frames();
    ASSERT_EQ(frames.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(frames[i].data, sent[i]) << i;
    EXPECT_GT(rtp_seen, 50);
    // The next statistics report counts the repairs.
    s.host_events.clear();
    ASSERT_TRUE(s.run_until(
        [&] { return !s.events_of<engine::event::Stats>(s.host_events).empty(); }, 10000ms));
    auto stats = s.events_of<engine::event::Stats>(s.host_events).back().stats;
    EXPECT_GT(stats.nacks, 0u);
    EXPECT_GE(stats.retransmitted, std::uint64_t(rtp_seen / 7));
}

INSTANTIATE_TEST_SUITE_P(Bwe, EngineRepair,
                         ::testing::Values(std::nullopt, std::optional<std::uint64_t>(1'000'000)),
                         [](const auto& info) { return info.param ? "WithBwe" : "WithoutBwe"; });

// The zero playout delay reaches the peer on the wire: after an answer that keeps the extension at
// the id offered, every video packet the host sends, first sends and retransmissions alike, asks
// for min = max = 0; after one that drops it or moves it to another id, none carries it.
TEST(Engine, EveryVideoPacketAsksForZeroPlayoutDelayWhereTheAnswerKeepsIt) {
    constexpr std::uint16_t OTHER_ID = 9; // free in the offer
    struct Case {
        const char* name;
        std::function<void(std::vector<sdp::Extmap>&, std::uint16_t)> edit;
        bool sent;
    };
    const Case cases[] = {
        {"kept", [](auto&, std::uint16_t) {}, true},
        {"dropped",
         [](auto& extmaps, std::uint16_t id) {
             std::erase_if(extmaps, [&](const sdp::Extmap& e) { return e.id == id; });
         },
         false},
        {"moved",
         [](auto& extmaps, std::uint16_t id) {
             for (auto& e : extmaps)
                 if (e.id == id) e.id = OTHER_ID;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t offered = 0;
        Session s([&](sdp::SessionDescription& answer) {
            for (auto& m : answer.media) {
                for (const auto& e : m.extmaps)
                    if (e.uri == sdp::URI_PLAYOUT_DELAY) offered = e.id;
                if (m.kind == "video" && offered) c.edit(m.extmaps, offered);
            }
        });
        ASSERT_NE(offered, 0);
        ASSERT_TRUE(s.connect());
        // Every 7th first send is lost, so retransmissions go out as well.
        int first_sends = 0, retransmissions = 0, asking_zero = 0, asking_other = 0;
        s.filter = [&](const engine::Transmit& t, bool from_host) {
            if (!from_host || engine::classify(t.bytes) != engine::DatagramKind::Rtp) return true;
            for (const std::uint16_t id : {offered, OTHER_ID}) {
                auto p = rtp::parse(t.bytes, {.playout_delay = std::uint8_t(id)});
                EXPECT_TRUE(p);
                if (!p || !p->header.playout_delay) continue;
                if (id == offered && *p->header.playout_delay == rtp::PlayoutDelay{0, 0})
                    ++asking_zero;
                else
                    ++asking_other;
            }
            if (t.bytes[1] % 128 != 108) {
                ++retransmissions;
                return true;
            }
            return ++first_sends % 7 != 0;
        };
        const auto sent = s.deliver_five_frames(20);
        ASSERT_EQ(s.frames().size(), sent.size());
        EXPECT_GT(first_sends, 50);
        EXPECT_GT(retransmissions, 0);
        EXPECT_EQ(asking_zero, c.sent ? first_sends + retransmissions : 0);
        EXPECT_EQ(asking_other, 0);
    }
}

TEST(Engine, BandwidthEstimateStartsWithinTheBoundsAndFollowsThem) {
    Session::Options o;
    o.host_config.bwe_initial_bps = 4'000'000;
    Session s(o);
    s.host->set_bwe_bounds(300'000, 3'000'000);
    ASSERT_TRUE(s.connect());
    // The first estimate comes with the connection: the start, within the bounds.
    auto estimates = s.events_of<engine::event::BandwidthEstimate>(s.host_events);
    ASSERT_EQ(estimates.size(), 1u);
    EXPECT_EQ(estimates[0].bps, 3'000'000u);
    s.host->set_bwe_bounds(300'000, 1'000'000);
    ASSERT_TRUE(s.run_until(
        [&] { return s.events_of<engine::event::BandwidthEstimate>(s.host_events).size() == 2; }));
    EXPECT_EQ(s.events_of<engine::event::BandwidthEstimate>(s.host_events)[1].bps, 1'000'000u);
    EXPECT_EQ(s.host->bwe_estimate(), 1'000'000u);
    // Video and the peer's receiver reports keep it within the bounds.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(s.write(i == 0 ? keyframe(30000, 1) : delta(3000, 1 + i), 3000 * i));
    ASSERT_TRUE(s.run_until([&] { return s.frames().size() == 10; }));
    const auto all = s.events_of<engine::event::BandwidthEstimate>(s.host_events);
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_GE(all[i].bps, 300'000u);
        EXPECT_LE(all[i].bps, 1'000'000u);
    }
}

TEST(Engine, WrongFingerprintNeverConnects) {
    Session s([](sdp::SessionDescription& answer) {
        // Another certificate's fingerprint in the answer.
        for (auto& m : answer.media)
            m.fingerprint = "sha-256 "
                            "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:"
                            "77:88:99:AA:BB:CC:DD:EE:FF";
    });
    EXPECT_FALSE(s.connect());
    EXPECT_FALSE(s.host->connected());
    ASSERT_TRUE(s.host_error);
    EXPECT_EQ(s.host_error->kind, engine::Error::Kind::Dtls);
}

TEST(Engine, WritesOnlyWithThePayloadTypeThePeerKept) {
    // The peer answers with another payload type only: nothing can be written, even once
    // connected.
    Session other([](sdp::SessionDescription& answer) {
        for (auto& m : answer.media)
            if (m.kind == "video") {
                m.formats = {"96"};
                m.codecs.resize(1);
                m.codecs[0].payload_type = 96;
            }
    });
    EXPECT_EQ(other.host->remote_payload_types(other.mid), (std::vector<std::uint8_t>{96}));
    ASSERT_TRUE(other.connect());
    for (std::uint8_t pt : {108, 96}) {
        auto w = other.host->writer(other.mid);
        ASSERT_TRUE(w);
        auto r = w->write(pt, std::chrono::steady_clock::now(), 0, keyframe(100, 1));
        ASSERT_FALSE(r) << int(pt);
        EXPECT_EQ(r.error().kind, engine::Error::Kind::Media) << int(pt);
    }

    // The peer kept 108: 108 is written, any other payload type is refused and sends nothing.
    Session s;
    ASSERT_TRUE(s.connect());
    int rtp = 0;
    s.filter = [&](const engine::Transmit& t, bool from_host) {
        if (from_host && engine::classify(t.bytes) == engine::DatagramKind::Rtp) ++rtp;
        return true;
    };
    for (std::uint8_t pt : {109, 96, 0, 127}) {
        auto r =
            s.host->writer(s.mid)->write(pt, std::chrono::steady_clock::now(), 0, keyframe(100, 1));
        ASSERT_FALSE(r) << int(pt);
        EXPECT_EQ(r.error().kind, engine::Error::Kind::Media) << int(pt);
    }
    s.step();
    EXPECT_EQ(rtp, 0);
    ASSERT_TRUE(s.write(keyframe(100, 1), 0));
    ASSERT_TRUE(s.run_until([&] { return s.frames().size() == 1; }));
    EXPECT_GT(rtp, 0);
}

TEST(Engine, ClientHelloBeforeTheAnswerIsKept) {
    Session s({}, true);
    EXPECT_EQ(s.peer_dtls_before_answer, 1);
    int peer_dtls = 0;
    s.filter = [&](const engine::Transmit& t, bool from_host) {
        // Handshake records only (content type 22): SCTP rides in application data.
        if (!from_host && engine::classify(t.bytes) == engine::DatagramKind::Dtls &&
            t.bytes[0] == 22)
            ++peer_dtls;
        return true;
    };
    ASSERT_TRUE(s.connect());
    // Only the client's second flight: the ClientHello was not needed again (the client's
    // first retransmission comes a second later).
    EXPECT_EQ(peer_dtls, 1);
}
