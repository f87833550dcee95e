#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/log.h"
#include "base/sync/runtime.h"
#include "fake_engine.h"
#include "rtc/driver.h"
#include "within.h"

using namespace quillmar_rtc;
using namespace std::chrono_literals;
using driver::Command;
using driver::Driver;
using events::DisconnectReason;
using events::SessionEvent;
using quillmar_base::IpAddr;
using quillmar_base::SocketAddr;
namespace qsync = quillmar_base::sync;
namespace ev = events::event;
namespace we = quillmar_webrtc::engine;

namespace {

struct Rig {
    std::shared_ptr<fake::State> engine = std::make_shared<fake::State>();
    driver::Instant now{std::chrono::hours(1)};
    std::shared_ptr<video_queue::VideoQueue> video = std::make_shared<video_queue::VideoQueue>(2);
    qsync::mpsc::Receiver<SessionEvent> events;
    std::unique_ptr<Driver> d;

    explicit Rig(std::size_t event_queue = 64) {
        config::SessionConfig c;
        c.bind_addrs = {IpAddr::v4(127, 0, 0, 1)};
        c.min_kbps = 300;
        c.max_kbps = 4000;
        c.initial_kbps = 1000;
        c.event_queue = event_queue;
        auto [tx, rx] = qsync::mpsc::channel<SessionEvent>(event_queue);
        events = std::move(rx);
        auto r = Driver::create(std::make_unique<fake::Engine>(engine), nullptr, driver::Role::Host,
                                c, std::move(tx), video, [this] { return now; });
        EXPECT_TRUE(r);
        d = std::move(*r);
    }
    template <class T> quillmar_base::Result<T, error::RtcError> run_command(auto make) {
        auto [tx, rx] = qsync::oneshot::channel<quillmar_base::Result<T, error::RtcError>>();
        d->handle_command(make(std::move(tx)));
        return std::move(*rx.try_recv());
    }
    quillmar_base::Result<std::string, error::RtcError> offer() {
        return run_command<std::string>(
            [](auto r) -> Command { return driver::command::CreateOffer{std::move(r)}; });
    }
    quillmar_base::Result<void, error::RtcError> answer(std::string sdp) {
        return run_command<void>([&](auto r) -> Command {
            return driver::command::AcceptAnswer{std::move(sdp), std::move(r)};
        });
    }
    quillmar_base::Result<void, error::RtcError> candidate(std::string line) {
        return run_command<void>([&](auto r) -> Command {
            return driver::command::AddRemoteCandidate{std::move(line), std::move(r)};
        });
    }
    quillmar_base::Result<void, error::RtcError> send(channels::DataChannel c, std::size_t n) {
        return run_command<void>([&](auto r) -> Command {
            return driver::command::Send{c, true, std::vector<std::uint8_t>(n, 'x'), std::move(r)};
        });
    }
    quillmar_base::Result<void, error::RtcError> bitrate(std::uint64_t lo, std::uint64_t hi) {
        return run_command<void>([&](auto r) -> Command {
            return driver::command::SetBitrate{lo, hi, std::move(r)};
        });
    }
    // Offer, answer and connection: video can flow.
    void connect() {
        ASSERT_TRUE(offer());
        ASSERT_TRUE(answer("v=0\r\n"));
        engine->outputs.push_back(we::Event(we::event::Connected{}));
        ASSERT_TRUE(d->drain());
    }
    std::vector<SessionEvent> take_events() {
        std::vector<SessionEvent> out;
        while (auto e = events.try_recv())
            out.push_back(std::move(*e));
        return out;
    }
};

std::string text(const quillmar_base::Result<void, error::RtcError>& r) {
    return r ? "ok" : to_string(r.error());
}

we::Event data(we::ChannelId id, std::size_t n) {
    return we::event::ChannelData{id, true, std::vector<std::uint8_t>(n, 'm')};
}

} // namespace

TEST(Driver, NewAddsHostCandidatesAndBwBounds) {
    Rig r;
    EXPECT_EQ(r.engine->bounds,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{300000, 4000000}}));
    EXPECT_DOUBLE_EQ(r.d->pacing().rate, 1.5e6);
}

TEST(Driver, FullEventQueueOverloadsForRequiredCountsLossy) {
    Rig r(1);
    ASSERT_TRUE(r.offer());
    EXPECT_FALSE(r.d->on_event(data(2, 5))); // "input" fills the one place
    EXPECT_FALSE(r.d->on_event(data(1, 5))); // "ptr" is lost, counted
    EXPECT_EQ(r.d->events().lost(), 1u);
    EXPECT_EQ(r.d->on_event(data(3, 5)), DisconnectReason::overload()); // "ctl"
    // A closed queue ends a required event with LocalClose.
    r.events = {};
    EXPECT_EQ(r.d->on_event(we::event::ChannelOpen{3, "ctl"}), DisconnectReason::local_close());
}

TEST(Driver, MessageSizeLimitOnEveryChannel) {
    for (we::ChannelId id : {1, 2, 3}) {
        quillmar_base::log::CaptureSink logs;
        Rig r;
        ASSERT_TRUE(r.offer());
        EXPECT_FALSE(r.d->on_event(data(id, 65536)));
        auto got = r.take_events();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(std::get<ev::ChannelMessage>(got[0]).data.size(), 65536u);
        EXPECT_EQ(r.d->on_event(data(id, 65537)), DisconnectReason::message_too_large());
        auto warn = logs.find("oversized data channel message", "quillmar_rtc::dispatch");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(*warn[0].field("len"), "65537");
        // The engine's own report of a message cut off at the limit ends the session too.
        EXPECT_EQ(r.d->on_event(we::event::ChannelTooLarge{id, 65537}),
                  DisconnectReason::message_too_large());
    }
    Rig r;
    ASSERT_TRUE(r.offer());
    EXPECT_FALSE(r.d->on_event(data(9, 10))); // unknown id: refused
    EXPECT_EQ(r.d->refused(), 1u);
}

TEST(Driver, SendLimitIsOnlyARefusal) {
    Rig r;
    ASSERT_TRUE(r.offer());
    EXPECT_EQ(text(r.send(channels::DataChannel::Ctl, 10)), "data channel ctl is not open");
    r.engine->open = {1, 2, 3};
    EXPECT_EQ(text(r.send(channels::DataChannel::Ctl, 65536)), "ok");
    EXPECT_EQ(text(r.send(channels::DataChannel::Ctl, 65537)),
              "data channel message too large: 65537 bytes");
    r.engine->buffer_full = true;
    EXPECT_EQ(text(r.send(channels::DataChannel::Ptr, 1)), "data channel ptr send buffer full");
}

TEST(Driver, KeyframeRequestsMergeWithin200ms) {
    Rig r;
    // The encoder's first frame came and went before the connection: the connection asks.
    r.video->push(video_queue::QueuedFrame{std::vector<std::uint8_t>(10, 1), 0ns, {}, true});
    ASSERT_TRUE(r.d->pump_video());
    r.connect();
    auto kinds = [&] {
        std::vector<events::KeyframeReason> out;
        for (auto& e : r.take_events())
            if (auto* k = std::get_if<ev::KeyframeNeeded>(&e)) out.push_back(k->reason);
        return out;
    };
    EXPECT_EQ(kinds(), std::vector{events::KeyframeReason::Connected});
    r.now += 150ms;
    r.d->on_event(
        we::event::KeyframeRequest{"0", we::KeyframeKind::Pli}); // within 200 ms of connect
    EXPECT_TRUE(kinds().empty());
    r.now += 100ms;
    r.d->on_event(we::event::KeyframeRequest{"0", we::KeyframeKind::Pli});
    r.now += 150ms;
    r.d->on_event(we::event::KeyframeRequest{"0", we::KeyframeKind::Fir});
    EXPECT_EQ(kinds(), std::vector{events::KeyframeReason::PeerPli});
    r.now += 200ms;
    r.d->on_event(we::event::KeyframeRequest{"0", we::KeyframeKind::Fir});
    r.now -= 1s; // a clock reading earlier merges too
    r.d->on_event(we::event::KeyframeRequest{"0", we::KeyframeKind::Pli});
    EXPECT_EQ(kinds(), std::vector{events::KeyframeReason::PeerFir});
    // Merged is not lost: the request is asked for once the merge of the last one has ended.
    r.now += 1s + 199ms;
    r.d->settle_keyframes();
    EXPECT_TRUE(kinds().empty());
    r.now += 1ms;
    r.d->settle_keyframes();
    EXPECT_EQ(kinds(), std::vector{events::KeyframeReason::PeerPli});
    r.d->settle_keyframes();
    EXPECT_TRUE(kinds().empty());
}

TEST(Driver, TheConnectionAsksUnlessTheFirstKeyframeIsStillToCome) {
    // The encoder starts with a keyframe. Until a frame has reached the video queue that keyframe
    // is on its way and answers the connection and the peer alike; once frames have come (and
    // were discarded before the connection), the connection asks for one.
    struct Case {
        bool frame_before;
        std::vector<events::KeyframeReason> at_connection;
        std::vector<events::KeyframeReason> peer_request_50ms_later;
    };
    const Case cases[] = {
        {false, {}, {}}, {true, {events::KeyframeReason::Connected}, {}}, // merged, settled later
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "a frame before the connection " << c.frame_before);
        Rig r;
        auto kinds = [&] {
            std::vector<events::KeyframeReason> out;
            for (auto& e : r.take_events())
                if (auto* k = std::get_if<ev::KeyframeNeeded>(&e)) out.push_back(k->reason);
            return out;
        };
        if (c.frame_before) {
            r.video->push(
                video_queue::QueuedFrame{std::vector<std::uint8_t>(10, 1), 0ns, {}, true});
            ASSERT_TRUE(r.d->pump_video());
        }
        r.connect();
        EXPECT_EQ(kinds(), c.at_connection);
        r.now += 50ms;
        r.d->on_event(we::event::KeyframeRequest{"0", we::KeyframeKind::Pli});
        EXPECT_EQ(kinds(), c.peer_request_50ms_later);
        EXPECT_EQ(r.d->keyframes().deadline().has_value(), c.frame_before);
    }
}

TEST(Driver, ChannelCloseAndEstimate) {
    Rig r;
    ASSERT_TRUE(r.offer());
    EXPECT_FALSE(r.d->on_event(we::event::ChannelClosed{1}));
    EXPECT_FALSE(r.d->on_event(we::event::ChannelClosed{7}));
    EXPECT_EQ(r.d->on_event(we::event::ChannelClosed{2}), DisconnectReason::remote_closed());
    EXPECT_EQ(r.d->on_event(we::event::ChannelClosed{3}), DisconnectReason::remote_closed());
    EXPECT_EQ(r.d->on_event(we::event::Closed{}), DisconnectReason::remote_closed());
    EXPECT_EQ(
        r.d->on_event(we::event::IceState{quillmar_webrtc::ice::ConnectionState::Disconnected}),
        DisconnectReason::ice_disconnected());
    // The data channels' association given up on a silent peer: a failed path, not a close.
    EXPECT_EQ(r.d->on_event(we::event::TransportLost{}), DisconnectReason::ice_disconnected());
    EXPECT_FALSE(r.d->on_event(we::event::BandwidthEstimate{0}));
    EXPECT_DOUBLE_EQ(r.d->pacing().rate, 1500.0);
    EXPECT_FALSE(r.d->on_event(we::event::BandwidthEstimate{2'500'999}));
    EXPECT_DOUBLE_EQ(r.d->pacing().rate, 2500 * 1500.0);
    auto got = r.take_events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<ev::BandwidthEstimate>(got[1]).kbps, 2500u);
    EXPECT_FALSE(r.d->on_event(we::event::ChannelOpen{2, "ctl"})); // label of another channel
    EXPECT_TRUE(r.take_events().empty());
}

TEST(Driver, CommandRules) {
    Rig r;
    EXPECT_EQ(text(r.answer("v=0\r\n")), "invalid state: no offer pending");
    ASSERT_TRUE(r.offer());
    EXPECT_EQ(to_string(r.offer().error()), "invalid state: offer already created");
    r.engine->remote_pts = {96, 97};
    EXPECT_EQ(text(r.answer("v=0\r\n")), "bad sdp: peer did not accept H.264 42e01f");
    EXPECT_EQ(text(r.answer("v=0\r\n")), "invalid state: no offer pending");
    EXPECT_EQ(to_string(r.offer().error()), "invalid state: offer already created");
    EXPECT_EQ(text(r.bitrate(0, 10)), "invalid session config: need 0 < min_kbps <= max_kbps");
    EXPECT_EQ(text(r.bitrate(11, 10)), "invalid session config: need 0 < min_kbps <= max_kbps");
    EXPECT_EQ(text(r.bitrate(500, 800)), "ok");
    EXPECT_EQ(r.engine->bounds.back(),
              std::make_pair(std::uint64_t{500000}, std::uint64_t{800000}));
}

TEST(Driver, UnparsableAnswerAndCandidateCap) {
    Rig r;
    ASSERT_TRUE(r.offer());
    std::string sdp = "unparsable\r\n";
    for (int i = 1; i <= 10; ++i)
        sdp += "a=candidate:1 1 udp 1 10.0.0." + std::to_string(i) + " 5000 typ host\r\n";
    EXPECT_EQ(text(r.answer(sdp)), "bad sdp: line 1: no version");
    EXPECT_EQ(r.d->remote_candidates(), 10u); // counted by the answer's lines
    for (int i = 11; i <= 16; ++i)
        EXPECT_EQ(
            text(r.candidate("candidate:1 1 udp 1 10.0.0." + std::to_string(i) + " 5000 typ host")),
            "ok");
    EXPECT_EQ(text(r.candidate("candidate:1 1 udp 1 10.0.0.17 5000 typ host")),
              "bad ice candidate: too many remote candidates");
    EXPECT_EQ(text(r.candidate("candidate:1 1 tcp 1 10.0.0.17 5000 typ host")),
              "bad ice candidate: only udp candidates");
}

TEST(Driver, MdnsCandidateReachesTheEngine) {
    Rig r;
    EXPECT_EQ(
        text(r.candidate(
            "a=candidate:1 1 udp 1 0b6e3a5c-1111-2222-3333-444455556666.local 5000 typ host")),
        "ok");
    ASSERT_EQ(r.engine->remote.size(), 1u);
    EXPECT_TRUE(r.engine->remote[0].is_mdns());
}

TEST(Driver, DatagramsAreClassifiedAndChecked) {
    Rig r;
    const SocketAddr src{IpAddr::v4(127, 0, 0, 1), 4000, 0};
    const SocketAddr local{IpAddr::v4(127, 0, 0, 1), 5000, 0};
    auto dg = [&](std::vector<std::uint8_t> b) { return net::Datagram{std::move(b), src, local}; };
    EXPECT_FALSE(r.d->handle_datagram(dg({})));
    EXPECT_FALSE(r.d->handle_datagram(dg({0x70, 1, 2})));
    std::vector<std::uint8_t> stun(20, 0);
    stun[1] = 0xee; // the fake's malformed STUN
    EXPECT_FALSE(r.d->handle_datagram(dg(stun)));
    r.engine->viable = false;
    EXPECT_FALSE(r.d->handle_datagram(dg({22, 1, 2})));
    EXPECT_EQ(r.d->refused(), 4u);
    r.engine->viable = true;
    EXPECT_FALSE(r.d->handle_datagram(dg({22, 1, 2})));
    EXPECT_EQ(r.engine->calls.back(), "input");
}

TEST(Driver, PumpVideoPacesAndKeepsTheChain) {
    Rig r;
    auto frame = [](bool key, std::size_t n, std::chrono::nanoseconds pts = 0ns) {
        return video_queue::QueuedFrame{std::vector<std::uint8_t>(n, 1), pts, {}, key};
    };
    // Before the connection a popped frame resets the queue.
    r.video->push(frame(true, 10));
    EXPECT_TRUE(r.d->pump_video());
    EXPECT_TRUE(r.engine->written.empty());
    EXPECT_TRUE(r.video->waiting_for_keyframe());
    r.connect();
    r.take_events();
    r.video->push(frame(true, 10, 1s));
    EXPECT_TRUE(r.d->pump_video());
    EXPECT_EQ(r.engine->rtp_times, std::vector<std::uint64_t>{90000});
    EXPECT_FALSE(r.d->pump_video());
    r.now += 1s; // past the merge of the connection's request
    // 1.5 Mbit/s over 80 ms: 120000 bits. A 10000-byte delta (80000 bits) leaves a debt; the
    // next one waits in the queue until the budget has room for it (26.7 ms), and the one
    // behind it queues.
    r.video->push(frame(false, 10000));
    EXPECT_TRUE(r.d->pump_video());
    r.video->push(frame(false, 10000));
    EXPECT_FALSE(r.d->pump_video());
    EXPECT_FALSE(r.video->push(frame(false, 10000)));
    EXPECT_EQ(r.d->frames_sent(), 2u);
    EXPECT_EQ(r.video->len(), 2u);
    // A third behind it finds the queue full: it is lost, and one keyframe is asked for.
    EXPECT_TRUE(r.video->push(frame(false, 10000)));
    EXPECT_FALSE(r.d->pump_video());
    auto got = r.take_events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<ev::KeyframeNeeded>(got[0]).reason, events::KeyframeReason::ChainBroken);
    EXPECT_TRUE(r.video->waiting_for_keyframe());
    // The two before the loss go out as the budget pays for them; what follows waits for the
    // keyframe.
    r.now += 27ms;
    EXPECT_TRUE(r.d->pump_video());
    EXPECT_FALSE(r.d->pump_video());
    r.now += 54ms;
    EXPECT_TRUE(r.d->pump_video());
    EXPECT_EQ(r.d->frames_sent(), 4u);
    EXPECT_TRUE(r.video->push(frame(false, 100)));
    EXPECT_TRUE(r.take_events().empty());
    // A 16000-byte delta in a stream of 1 frame a second: one interval of the rate (1.5 Mbit)
    // holds it, debt or not.
    r.video->push(frame(true, 10, 2s));
    EXPECT_TRUE(r.d->pump_video());
    auto slow = frame(false, 16000, 3s);
    slow.interval = 1s;
    r.video->push(std::move(slow));
    EXPECT_TRUE(r.d->pump_video());
    EXPECT_EQ(r.d->frames_sent(), 6u);
    EXPECT_TRUE(r.take_events().empty());
}

TEST(Driver, APacerDropIsMendedByOneKeyframe) {
    // 700 kbit/s estimated: a pacing rate of 1.05 Mbit/s and a cap of 84000 bits (80 ms). A
    // stream at 30 fps: its keyframe of 45 KB is four times the cap.
    Rig r;
    r.connect();
    r.engine->outputs.push_back(we::Event(we::event::BandwidthEstimate{700000}));
    ASSERT_TRUE(r.d->drain());
    r.now += 1s; // past the merge of the connection's request
    r.take_events();
    std::chrono::nanoseconds pts{0};
    auto pump = [&] {
        while (r.d->pump_video()) {
        }
    };
    // Pushes a frame `after` the last one and runs the driver; whether the queue took it.
    auto push = [&](bool key, std::size_t n, std::chrono::milliseconds after) {
        r.now += after;
        pts += after;
        video_queue::QueuedFrame f{std::vector<std::uint8_t>(n, 1), pts, r.now, key};
        f.interval = 33ms;
        const bool dropped = r.video->push(std::move(f));
        pump();
        return !dropped;
    };
    auto idle = [&](std::chrono::milliseconds d) {
        for (auto t = 0ms; t < d; t += 1ms) {
            r.now += 1ms;
            pump();
        }
    };
    auto chain_broken = [&] {
        int n = 0;
        for (auto& e : r.take_events())
            if (auto* k = std::get_if<ev::KeyframeNeeded>(&e))
                n += k->reason == events::KeyframeReason::ChainBroken;
        return n;
    };
    // The deltas behind the keyframe, at the stream's pace, go out at once.
    EXPECT_TRUE(push(true, 45000, 0ms));
    for (std::uint64_t i = 1; i <= 5; ++i) {
        EXPECT_TRUE(push(false, 5000, 33ms));
        EXPECT_EQ(r.d->frames_sent(), 1 + i);
    }
    // Two larger deltas 10 ms apart: the budget holds them back, and they go out paced.
    EXPECT_TRUE(push(false, 9000, 10ms));
    EXPECT_TRUE(push(false, 9000, 10ms));
    EXPECT_EQ(r.d->frames_sent(), 6u);
    idle(150ms);
    EXPECT_EQ(r.d->frames_sent(), 8u);
    EXPECT_EQ(chain_broken(), 0);
    // A burst beyond what the queue holds: one delta lost, one keyframe asked for; the deltas
    // after it wait for that keyframe without asking again.
    for (int i = 0; i < 6; ++i)
        push(false, 20000, 5ms);
    EXPECT_TRUE(r.video->waiting_for_keyframe());
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(push(false, 3000, 33ms));
    idle(300ms);
    EXPECT_EQ(chain_broken(), 1);
    // The keyframe mends it, and the stream goes on at its pace.
    const auto sent = r.d->frames_sent();
    EXPECT_TRUE(push(true, 45000, 33ms));
    for (std::uint64_t i = 1; i <= 10; ++i) {
        EXPECT_TRUE(push(false, 4000, 33ms));
        EXPECT_EQ(r.d->frames_sent(), sent + 1 + i);
    }
    EXPECT_EQ(chain_broken(), 0);
}

TEST(Driver, StatsCountWhatWasRefusedAndLost) {
    Rig r(1);
    r.d->handle_datagram(net::Datagram{{}, {}, {}});
    r.d->on_event(we::event::BandwidthEstimate{500000});
    r.d->on_event(we::event::BandwidthEstimate{600000}); // lost: queue full
    auto s = r.d->stats({});
    EXPECT_EQ(s.bwe, 600u);
    EXPECT_EQ(s.refused, 1u);
    EXPECT_EQ(s.events_dropped, 1u);
}

// --- the loop, on a real runtime

namespace {
struct Loop {
    Rig rig;
    qsync::Runtime rt{2};
    quillmar_base::sync::notify::Notify wake;
    qsync::mpsc::Sender<Command> ctx;
    qsync::mpsc::Sender<net::Datagram> dtx;
    qsync::mpsc::Receiver<Command> crx;
    qsync::mpsc::Receiver<net::Datagram> drx;
    Loop() {
        rig.now = {};
        auto [c1, c2] = qsync::mpsc::channel<Command>(driver::COMMAND_QUEUE);
        auto [d1, d2] = qsync::mpsc::channel<net::Datagram>(net::DATAGRAM_QUEUE);
        ctx = std::move(c1);
        crx = std::move(c2);
        dtx = std::move(d1);
        drx = std::move(d2);
    }
    qsync::JoinHandle<void> start(driver::Clock clock) {
        // The rig's driver is rebuilt with the loop's clock.
        auto [tx, rx] = qsync::mpsc::channel<SessionEvent>(64);
        rig.events = std::move(rx);
        config::SessionConfig c;
        c.bind_addrs = {IpAddr::v4(127, 0, 0, 1)};
        c.initial_kbps = 1000; // a pacing budget that takes small frames
        auto d = Driver::create(std::make_unique<fake::Engine>(rig.engine), nullptr,
                                driver::Role::Host, c, std::move(tx), rig.video, std::move(clock));
        return qsync::spawn(rt.executor(),
                            Driver::run(std::move(*d), std::move(crx), std::move(drx), wake));
    }
    // A command reaches a waiting driver only with a wake-up, as the session handle gives one.
    bool command(Command c) {
        if (!ctx.try_send(std::move(c))) return false;
        wake.notify();
        return true;
    }
    template <class T> std::optional<T> within(boost::asio::awaitable<T> op) {
        return rtc_test::within(rt, std::move(op));
    }
    std::optional<SessionEvent> next_event() {
        auto e = within(rig.events.recv());
        if (!e || !*e) return std::nullopt;
        return std::move(**e);
    }
    // Every event until the driver closes the queue.
    std::vector<SessionEvent> all_events() {
        std::vector<SessionEvent> out;
        for (;;) {
            auto e = within(rig.events.recv());
            if (!e || !*e) return out;
            out.push_back(std::move(**e));
        }
    }
    bool joined(const qsync::JoinHandle<void>& task) {
        auto r = task.join_blocking_for(rtc_test::WAIT);
        return r && *r;
    }
};
net::Datagram dtls() {
    return net::Datagram{
        {22, 254, 253}, {IpAddr::v4(127, 0, 0, 1), 1, 0}, {IpAddr::v4(127, 0, 0, 1), 2, 0}};
}
} // namespace

TEST(DriverLoop, ReadyCommandBeforeReadyDatagramAndDisconnectedLast) {
    quillmar_base::log::CaptureSink logs;
    Loop l;
    ASSERT_TRUE(l.dtx.try_send(dtls()));
    auto [tx, rx] = qsync::oneshot::channel<quillmar_base::Result<std::string, error::RtcError>>();
    ASSERT_TRUE(l.ctx.try_send(driver::command::CreateOffer{std::move(tx)}));
    ASSERT_TRUE(l.ctx.try_send(driver::command::Close{}));
    auto task = l.start([] { return std::chrono::steady_clock::now(); });
    auto events = l.all_events(); // ends when the driver has closed the queue
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<ev::Disconnected>(events.back()).reason, DisconnectReason::local_close());
    EXPECT_TRUE(l.joined(task));
    // Both commands went first; the datagram was never served before the Close.
    EXPECT_EQ(l.rig.engine->calls, (std::vector<std::string>{"offer", "close"}));
    EXPECT_TRUE(rx.try_recv());
    EXPECT_TRUE(l.ctx.is_closed());
    auto ended = logs.find("rtc session ended", "quillmar_rtc::driver");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(*ended[0].field("reason"), "LocalClose");
    EXPECT_EQ(*ended[0].field("role"), "Host");
}

TEST(DriverLoop, TimeoutsRunUnderADatagramFlood) {
    Loop l;
    const auto t0 = std::chrono::steady_clock::now();
    l.rig.engine->next_timeout = t0; // already due
    l.rig.engine->timeout_step = std::chrono::hours(1);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(l.dtx.try_send(dtls()));
    l.dtx = {}; // then the readers are gone
    auto task = l.start([] { return std::chrono::steady_clock::now(); });
    auto events = l.all_events();
    EXPECT_EQ(std::get<ev::Disconnected>(events.back()).reason,
              DisconnectReason::socket("all sockets failed"));
    const auto& calls = l.rig.engine->calls;
    ASSERT_GE(calls.size(), 2u);
    // The due time-out ran right after the first datagram, not after the flood.
    EXPECT_EQ(calls[0], "input");
    EXPECT_EQ(calls[1], "timeout");
}

TEST(DriverLoop, DroppingEverySenderEndsWithLocalClose) {
    Loop l;
    l.ctx = {};
    auto task = l.start([] { return std::chrono::steady_clock::now(); });
    auto events = l.all_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ev::Disconnected>(events[0]).reason, DisconnectReason::local_close());
}

TEST(DriverLoop, EngineCloseEndsWithRemoteClosedAndFailureWithEngine) {
    Loop l;
    l.rig.engine->closed = true;
    auto task = l.start([] { return std::chrono::steady_clock::now(); });
    auto events = l.all_events();
    EXPECT_EQ(std::get<ev::Disconnected>(events.back()).reason, DisconnectReason::remote_closed());
}

TEST(DriverLoop, EngineFailuresEndTheSessionAndAFailedWriteBreaksTheChain) {
    auto frame = [](bool key, std::uint8_t fill) {
        return video_queue::QueuedFrame{std::vector<std::uint8_t>(10, fill), 0ns, {}, key};
    };
    struct Case {
        std::string name;
        std::function<void(fake::State&, Loop&)> arrange;             // before the driver runs
        std::function<void(Loop&, std::vector<SessionEvent>&)> drive; // while it runs
        DisconnectReason end;
        std::string warn;       // the WARN logged, if any
        std::string warn_error; // its `error`: the engine's text
        std::vector<std::vector<std::uint8_t>> written;
    };
    const Case cases[] = {
        {"input",
         [](fake::State& e, Loop& l) {
             e.fail_input = "dtls: bad record mac";
             ASSERT_TRUE(l.dtx.try_send(dtls()));
         },
         {},
         DisconnectReason::engine("dtls: bad record mac"),
         "",
         "",
         {}},
        {"time-out",
         [](fake::State& e, Loop&) {
             e.fail_timeout = "srtp: key expired";
             e.next_timeout = std::chrono::steady_clock::now(); // due at once
         },
         {},
         DisconnectReason::engine("srtp: key expired"),
         "",
         "",
         {}},
        {"poll",
         [](fake::State& e, Loop&) { e.fail_poll = "sctp: association torn"; },
         {},
         DisconnectReason::engine("sctp: association torn"),
         "webrtc engine error",
         "sctp: association torn",
         {}},
        // A write failure does not end the session: it breaks the chain like a pacing drop.
        {"write",
         [](fake::State& e, Loop& l) {
             e.fail_write = "srtp: protect failed";
             e.outputs.push_back(we::Event(we::event::Connected{}));
             auto [otx, orx] =
                 qsync::oneshot::channel<quillmar_base::Result<std::string, error::RtcError>>();
             ASSERT_TRUE(l.command(driver::command::CreateOffer{std::move(otx)}));
         },
         [&](Loop& l, std::vector<SessionEvent>& seen) {
             auto [atx, arx] =
                 qsync::oneshot::channel<quillmar_base::Result<void, error::RtcError>>();
             ASSERT_TRUE(l.command(driver::command::AcceptAnswer{"v=0\r\n", std::move(atx)}));
             auto answered = l.within(arx.recv());
             ASSERT_TRUE(answered && *answered && **answered);
             // The first keyframe fails; the deltas after it wait for the next keyframe.
             l.rig.video->push(frame(true, 'a'));
             for (;;) {
                 auto e = l.next_event();
                 ASSERT_TRUE(e);
                 seen.push_back(std::move(*e));
                 auto* k = std::get_if<ev::KeyframeNeeded>(&seen.back());
                 if (k && k->reason == events::KeyframeReason::ChainBroken) break;
             }
             EXPECT_TRUE(l.rig.video->waiting_for_keyframe());
             l.rig.video->push(frame(false, 'b'));
             l.rig.video->push(frame(true, 'c'));
             l.rig.video->push(frame(false, 'd'));
             ASSERT_TRUE(l.command(driver::command::Close{}));
         },
         DisconnectReason::local_close(),
         "video write failed",
         "srtp: protect failed",
         {std::vector<std::uint8_t>(10, 'c'), std::vector<std::uint8_t>(10, 'd')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillmar_base::log::CaptureSink logs;
        Loop l;
        c.arrange(*l.rig.engine, l);
        auto task = l.start([] { return std::chrono::steady_clock::now(); });
        std::vector<SessionEvent> events;
        if (c.drive) c.drive(l, events);
        for (auto& e : l.all_events())
            events.push_back(std::move(e));
        EXPECT_TRUE(l.joined(task));
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(std::get<ev::Disconnected>(events.back()).reason, c.end);
        auto ended = logs.find("rtc session ended", "quillmar_rtc::driver");
        ASSERT_EQ(ended.size(), 1u);
        EXPECT_EQ(*ended[0].field("reason"), to_string(c.end));
        // The WARN of the failure, with the engine's text; no other.
        for (const std::string warn : {"webrtc engine error", "video write failed"}) {
            auto w = logs.find(warn, "quillmar_rtc::driver");
            ASSERT_EQ(w.size(), warn == c.warn ? 1u : 0u) << warn;
            if (w.empty()) continue;
            EXPECT_EQ(w[0].level, quillmar_base::log::Level::Warn);
            EXPECT_EQ(*w[0].field("error"), c.warn_error);
        }
        std::size_t chain_broken = 0;
        for (const auto& e : events)
            if (auto* k = std::get_if<ev::KeyframeNeeded>(&e))
                chain_broken += k->reason == events::KeyframeReason::ChainBroken;
        EXPECT_EQ(chain_broken, c.warn == "video write failed" ? 1u : 0u);
        EXPECT_EQ(l.rig.engine->written, c.written);
    }
}

TEST(Driver, WhatAKeyframeAlreadySentAnswers) {
    // A request that left the peer before the last keyframe reached it whole is answered by
    // that keyframe. The receiver report in the request's packet says so exactly, unless the
    // peer has reported one of the keyframe's packets missing. Otherwise the host cannot tell,
    // and asks: at once without loss, and while the peer reports loss once the keyframe can
    // have reached it. A keyframe still waiting in the video queue goes out after the request,
    // however late the request, so it answers it too; a delta waiting there does not.
    enum class Queued { Nothing, Keyframe, Delta };
    struct Case {
        const char* name;
        bool loss;                                   // the peer's statistics reported a loss
        std::vector<std::chrono::milliseconds> rtts; // none: not measured yet
        std::chrono::milliseconds request_after;
        std::optional<std::uint64_t> highest; // from a report in the request's packet
        bool asks;
        Queued queued = Queued::Nothing;        // when the request arrives
        std::optional<std::uint64_t> missing{}; // what the peer had reported missing
    };
    // The keyframe: 30000 bytes at 1.5 Mbit/s cross in 160 ms; the fake engine numbers its
    // packets 1 to 30.
    const Case cases[] = {
        {"loopback: 10 ms after", false, {1ms}, 10ms, {}, true},
        {"no loss: within the round trip", false, {300ms}, 100ms, {}, true},
        {"no loss, not measured", false, {}, 10ms, {}, true},
        {"loss: within the round trip and the crossing", true, {40ms, 40ms}, 79ms, {}, true},
        {"loss: one report's round trip", true, {214ms}, 60ms, {}, true},
        {"loss: loopback", true, {1ms, 1ms}, 10ms, {}, true},
        {"loss: a standing queue", true, {650ms, 650ms}, 800ms, {}, true},
        {"loss, not measured", true, {}, 10ms, {}, true},
        {"loss: a report before the final packet, a loss before the keyframe reported",
         true,
         {40ms, 40ms},
         20ms,
         29,
         false,
         Queued::Nothing,
         0},
        {"loss: a report before the final packet, one of its packets reported missing",
         true,
         {40ms, 40ms},
         20ms,
         29,
         true,
         Queued::Nothing,
         1},
        {"report: before the final packet", false, {1ms}, 500ms, 29, false},
        {"report: the final packet", true, {40ms}, 20ms, 30, true},
        {"report: past it", true, {40ms}, 20ms, 31, true},
        {"queued keyframe", false, {}, 2000ms, {}, false, Queued::Keyframe},
        {"queued keyframe, measured", true, {300ms}, 2000ms, {}, false, Queued::Keyframe},
        {"queued delta", false, {}, 2000ms, {}, true, Queued::Delta},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.connect();
        std::uint64_t reports = 0;
        for (const auto rtt : c.rtts) {
            we::PeerStats peer;
            peer.rtt = rtt;
            peer.round_trips = ++reports;
            peer.nacks = c.loss ? 1 : 0;
            r.d->on_event(we::event::Stats{peer});
        }
        if (c.loss && c.rtts.empty()) {
            we::PeerStats peer;
            peer.nacks = 1;
            r.d->on_event(we::event::Stats{peer});
        }
        r.now += 1s; // well past the merge of the request made at the connection
        r.take_events();
        r.video->push(video_queue::QueuedFrame{std::vector<std::uint8_t>(30000, 1), 0ns, {}, true});
        if (c.queued != Queued::Keyframe) {
            ASSERT_TRUE(r.d->pump_video());
            ASSERT_EQ(r.d->frames_sent(), 1u);
        }
        if (c.queued == Queued::Delta)
            r.video->push(video_queue::QueuedFrame{std::vector<std::uint8_t>(100, 1), 1ms, {}});
        r.now += c.request_after;
        r.d->on_event(we::event::KeyframeRequest{"0", we::KeyframeKind::Pli, c.highest, c.missing});
        // Asked for now, or (on a lossy link, within the keyframe's hold) when that has passed.
        if (c.queued != Queued::Keyframe) {
            r.now += 1s;
            r.d->settle_keyframes();
        }
        std::vector<events::KeyframeReason> asked;
        for (auto& e : r.take_events())
            if (auto* k = std::get_if<ev::KeyframeNeeded>(&e)) asked.push_back(k->reason);
        EXPECT_EQ(asked, c.asks ? std::vector{events::KeyframeReason::PeerPli}
                                : std::vector<events::KeyframeReason>{});
        if (c.queued == Queued::Keyframe) {
            // The answer: the queued keyframe goes out next.
            ASSERT_TRUE(r.d->pump_video());
            EXPECT_EQ(r.d->frames_sent(), 1u);
            ASSERT_EQ(r.engine->written.size(), 1u);
            EXPECT_EQ(r.engine->written[0].size(), 30000u);
        }
    }
}

TEST(DriverLoop, AMergedRequestIsAskedForWhenTheMergeEnds) {
    // Nothing else wakes the driver (no datagram, no command, an engine with no time-out): the
    // end of the merge alone must, or a peer that asks once keeps a broken picture.
    Loop l;
    l.rig.engine->outputs.push_back(we::Event(we::event::Connected{}));
    l.rig.engine->outputs.push_back(
        we::Event(we::event::KeyframeRequest{"0", we::KeyframeKind::Pli}));
    // The encoder's first frame has reached the queue: the connection asks, the peer's request
    // right after it is merged.
    l.rig.video->push(video_queue::QueuedFrame{std::vector<std::uint8_t>(10, 1), 0ns, {}, true});
    auto task = l.start([] { return std::chrono::steady_clock::now(); });
    std::vector<events::KeyframeReason> asked;
    while (asked.size() < 2) {
        auto e = l.next_event();
        ASSERT_TRUE(e);
        if (auto* k = std::get_if<ev::KeyframeNeeded>(&*e)) asked.push_back(k->reason);
    }
    EXPECT_EQ(asked,
              (std::vector{events::KeyframeReason::Connected, events::KeyframeReason::PeerPli}));
    ASSERT_TRUE(l.command(driver::command::Close{}));
    auto rest = l.all_events();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(std::get<ev::Disconnected>(rest.back()).reason, DisconnectReason::local_close());
    EXPECT_TRUE(l.joined(task));
}
