// Data channels between two engines of ours, in memory: SCTP on usrsctp over DTLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "webrtc/tests/engine_pair.h"

using namespace engine_pair;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills `size` bytes from a Mersenne Twister seeded with `seed`, keeping the low byte of each
// draw. The same seed always gives the same bytes, so a receiver can rebuild what was written and
// compare it: pattern(65536, 3) read at the peer must equal what the host wrote with that seed.
Bytes pattern(std::size_t size, std::uint32_t seed) {
    Bytes b(size);
    std::mt19937 rng(seed);
    for (auto& x : b)
        x = std::uint8_t(rng());
    return b;
}

// Copies the characters of `s` as bytes, with no terminator added; text("") is an empty message.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// One message to write: whether it goes as binary or as text, and its payload.
struct Sent {
    bool binary;
    Bytes data;
};

// Opens the three channels on both sides; every datagram must fit 1200 bytes.
struct Channels : Session {
    // Counts datagrams over 1200 bytes that pass the filter in either direction; the tests expect
    // it to stay zero.
    int oversized_datagrams = 0;
    // The largest datagram seen in either direction. It must come close to 1200 to show that large
    // messages fill their datagrams.
    std::size_t largest_datagram = 0;

    explicit Channels(Options o = {}) : Session(std::move(o)) {
        // Looks at every transmit in both directions and always returns true, so nothing is
        // dropped. A test that assigns its own filter, as the lossy and silent-peer tests do, also
        // stops these two counts.
        filter = [this](const engine::Transmit& t, bool) {
            if (t.bytes.size() > 1200) ++oversized_datagrams;
            largest_datagram = std::max(largest_datagram, t.bytes.size());
            return true;
        };
    }

    // Steps the session until each side has recorded three ChannelOpen events; its result is
    // run_until's, so false means the wait ran out first.
    bool open_all() {
        return run_until(
            [&] { return opened(host_events).size() == 3 && opened(peer_events).size() == 3; });
    }
    // The ChannelOpen events in one side's event list, in the order they were recorded.
    std::vector<engine::event::ChannelOpen> opened(const std::vector<engine::Event>& v) const {
        return events_of<engine::event::ChannelOpen>(v);
    }
    // The ChannelData events for one channel id, in the order they were recorded, which the
    // ordered-channel checks compare with the order of writing.
    std::vector<engine::event::ChannelData> data_on(const std::vector<engine::Event>& v,
                                                    engine::ChannelId id) const {
        std::vector<engine::event::ChannelData> out;
        for (auto& d : events_of<engine::event::ChannelData>(v))
            if (d.id == id) out.push_back(d);
        return out;
    }
};

} // namespace

TEST(DataChannels, ThreeChannelsOpenAndCarryMessagesBothWays) {
    Channels s;
    ASSERT_TRUE(s.open_all()) << (s.host_error ? s.host_error->text : "")
                              << (s.peer_error ? s.peer_error->text : "");
    for (auto* events : {&s.host_events, &s.peer_events}) {
        auto open = s.opened(*events);
        std::vector<std::pair<engine::ChannelId, std::string>> got;
        for (auto& o : open)
            got.emplace_back(o.id, o.label);
        // Sorting by id makes the comparison independent of the order in which the opens were
        // reported.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::pair<engine::ChannelId, std::string>>{
                           {1, "ptr"}, {2, "input"}, {3, "ctl"}}));
    }
    for (engine::ChannelId id : {1, 2, 3}) {
        EXPECT_TRUE(s.host->channel_open(id));
        EXPECT_TRUE(s.peer->channel_open(id));
    }
    // Id 4 was never opened on either side.
    EXPECT_FALSE(s.host->channel_open(4));

    // Empty text and binary messages, a single byte, short strings, and 64 KiB payloads that must
    // be split across many datagrams of at most 1200 bytes.
    const std::vector<Sent> messages = {
        {false, {}},
        {true, {}},
        {true, {0x7f}},
        {false, text("a")},
        {false, text("{\"t\":\"key\"}")},
        {true, pattern(65536, 1)},
        {false, Bytes(65536, 'x')},
    };
    // Each direction in turn: the host writes and the peer's events are checked, then the reverse;
    // `events` is always the receiving side's list.
    for (bool from_host : {true, false}) {
        auto& sender = from_host ? *s.host : *s.peer;
        auto& events = from_host ? s.peer_events : s.host_events;
        for (engine::ChannelId id : {1, 2, 3})
            for (const auto& m : messages) {
                auto r = sender.channel_write(id, m.binary, m.data);
                ASSERT_TRUE(r) << r.error().text;
            }
        // Waits until every channel holds at least as many messages as were written; the ASSERT_EQ
        // below then catches any extra.
        ASSERT_TRUE(s.run_until([&] {
            for (engine::ChannelId id : {1, 2, 3})
                if (s.data_on(events, id).size() < messages.size()) return false;
            return true;
        })) << "from host "
            << from_host;
        for (engine::ChannelId id : {1, 2, 3}) {
            auto got = s.data_on(events, id);
            ASSERT_EQ(got.size(), messages.size());
            auto same = [&](const engine::event::ChannelData& d, const Sent& m) {
                return d.binary == m.binary && d.data == m.data;
            };
            // A message counts as present on channel 1 if any delivered one matches it; channels 2
            // and 3 must deliver in the order of writing.
            if (id == 1) {
                // Unordered: every message arrives, in some order.
                for (const auto& m : messages)
                    EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                                            [&](const auto& d) { return same(d, m); }));
            } else {
                for (std::size_t i = 0; i < messages.size(); ++i)
                    EXPECT_TRUE(same(got[i], messages[i])) << "channel " << id << " #" << i;
            }
        }
    }
    EXPECT_EQ(s.oversized_datagrams, 0);
    // Large messages fill their datagrams up to the limit: the path MTU is not set too low.
    EXPECT_GT(s.largest_datagram, 1180u);
    // Records the size in the test's report output.
    RecordProperty("largest_datagram", int(s.largest_datagram));
}

TEST(DataChannels, MessageOverTheLimitIsReportedNotDelivered) {
    Channels::Options o;
    // The peer advertises 65536 bytes as the largest message it takes.
    o.peer_config.max_message_size = 65536;
    Channels honest(o);
    ASSERT_TRUE(honest.open_all());
    // The peer said 65536: the host does not send more.
    auto refused = honest.host->channel_write(3, true, Bytes(65537, 1));
    // A write one byte over the peer's limit fails at the host with TooLarge instead of being
    // sent.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, engine::Error::Kind::TooLarge);

    // A host that ignores the peer's limit (its answer edited to say more).
    o.edit_answer = [](sdp::SessionDescription& answer) {
        for (auto& m : answer.media)
            if (m.kind == "application") m.max_message_size = 1 << 20;
    };
    Channels s(o);
    ASSERT_TRUE(s.open_all());
    // Channels 3 and 1 each get an oversize message, one of exactly the limit, then a short text.
    for (engine::ChannelId id : {3, 1}) {
        ASSERT_TRUE(s.host->channel_write(id, true, pattern(65537, 2)));
        ASSERT_TRUE(s.host->channel_write(id, true, pattern(65536, 3)));
        ASSERT_TRUE(s.host->channel_write(id, false, text("after")));
    }
    // Only the two messages within the limit arrive as data on each channel; the oversize one is
    // reported instead.
    ASSERT_TRUE(s.run_until([&] {
        return s.data_on(s.peer_events, 3).size() == 2 && s.data_on(s.peer_events, 1).size() == 2;
    }));
    auto too_large = s.events_of<engine::event::ChannelTooLarge>(s.peer_events);
    // One ChannelTooLarge for each channel's 65537-byte message.
    ASSERT_EQ(too_large.size(), 2u);
    for (const auto& t : too_large)
        EXPECT_GT(t.size, 65536u);
    auto got = s.data_on(s.peer_events, 3);
    // Channel 3 keeps the order of writing without the refused message, which did not hold back
    // those after it.
    EXPECT_EQ(got[0].data, pattern(65536, 3));
    EXPECT_EQ(got[1].data, text("after"));
    for (const auto& d : s.events_of<engine::event::ChannelData>(s.peer_events))
        EXPECT_LE(d.data.size(), 65536u);
}

TEST(DataChannels, LossyPathKeepsReliableChannelsWholeAndPtrUnrepaired) {
    Channels s;
    ASSERT_TRUE(s.open_all());
    int seen = 0;
    // Drops every fifth datagram in either direction, counted over both from the moment this
    // filter is installed.
    s.filter = [&](const engine::Transmit&, bool) { return ++seen % 5 != 0; };
    constexpr int COUNT = 60;
    // A 900-byte payload seeded by `i` with `i` in its first byte, so each delivered message names
    // its own index and can be checked against it.
    auto numbered = [](int i) {
        Bytes b = pattern(900, std::uint32_t(i));
        b[0] = std::uint8_t(i);
        return b;
    };
    for (int i = 0; i < COUNT; ++i)
        for (engine::ChannelId id : {1, 2, 3})
            ASSERT_TRUE(s.host->channel_write(id, true, numbered(i)));
    // Waits only on the reliable channels 2 and 3, which must get all 60 messages despite the
    // loss.
    ASSERT_TRUE(s.run_until([&] {
        return s.data_on(s.peer_events, 2).size() == COUNT &&
               s.data_on(s.peer_events, 3).size() == COUNT;
    }));
    for (engine::ChannelId id : {2, 3}) {
        auto got = s.data_on(s.peer_events, id);
        for (int i = 0; i < COUNT; ++i)
            EXPECT_EQ(got[std::size_t(i)].data, numbered(i)) << "channel " << id << " #" << i;
    }
    // Long enough for any retransmission time-out to pass: what "ptr" lost stays lost.
    auto ptr_now = s.data_on(s.peer_events, 1).size();
    // A predicate that is never true runs the session for the full 1500 ms.
    s.run_until([] { return false; }, 1500ms);
    auto ptr = s.data_on(s.peer_events, 1);
    // Nothing more reached channel 1 in that time, so what it lost was not resent.
    EXPECT_EQ(ptr.size(), ptr_now);
    // With one datagram in five dropped, some messages are lost but more than half arrive.
    EXPECT_LT(ptr.size(), std::size_t(COUNT));
    EXPECT_GT(ptr.size(), std::size_t(COUNT / 2));
    std::set<int> ids;
    // Each message that did arrive is whole and was delivered once.
    for (const auto& d : ptr) {
        EXPECT_TRUE(ids.insert(d.data[0]).second) << "message " << int(d.data[0]) << " twice";
        EXPECT_EQ(d.data, numbered(d.data[0]));
    }
}

TEST(DataChannels, FullSendBufferIsItsOwnError) {
    Channels s;
    ASSERT_TRUE(s.open_all());
    // Nothing leaves while the network is not stepped: the send buffer fills.
    std::optional<engine::Error> full;
    int written = 0;
    // The failing write is counted too, so `written - 1` messages were accepted.
    for (; written < 1000 && !full; ++written) {
        auto r = s.host->channel_write(3, true, pattern(65536, 4));
        if (!r) full = r.error();
    }
    ASSERT_TRUE(full);
    EXPECT_EQ(full->kind, engine::Error::Kind::BufferFull);
    EXPECT_EQ(full->text, "data channel 3 send buffer full");
    // At least one 64 KiB message was accepted before the buffer filled.
    EXPECT_GT(written, 1);
    // Once the peer has taken what was queued, writing works again.
    ASSERT_TRUE(s.run_until([&] { return int(s.data_on(s.peer_events, 3).size()) == written - 1; },
                            20000ms));
    EXPECT_TRUE(s.host->channel_write(3, true, pattern(65536, 4)));
}

TEST(DataChannels, StreamResetClosesTheChannelOnBothSides) {
    Channels s;
    ASSERT_TRUE(s.open_all());
    ASSERT_TRUE(s.host->channel_write(3, false, text("last")));
    // Closing resets channel 3's stream; the host treats it as closed at once, before any network
    // step.
    ASSERT_TRUE(s.host->channel_close(3));
    EXPECT_FALSE(s.host->channel_open(3));
    auto refused = s.host->channel_write(3, false, text("more"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "data channel 3 is not open");
    // Waits until both sides have a ChannelClosed event.
    ASSERT_TRUE(s.run_until([&] {
        return !s.events_of<engine::event::ChannelClosed>(s.peer_events).empty() &&
               !s.events_of<engine::event::ChannelClosed>(s.host_events).empty();
    }));
    for (auto* events : {&s.host_events, &s.peer_events}) {
        auto closed = s.events_of<engine::event::ChannelClosed>(*events);
        // Exactly one close on each side, and it is for channel 3.
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].id, 3);
    }
    // The message written before the reset arrived; the other channels still work.
    ASSERT_EQ(s.data_on(s.peer_events, 3).size(), 1u);
    EXPECT_FALSE(s.peer->channel_open(3));
    EXPECT_TRUE(s.peer->channel_open(2));
    ASSERT_TRUE(s.peer->channel_write(2, false, text("still here")));
    ASSERT_TRUE(s.run_until([&] { return s.data_on(s.host_events, 2).size() == 1; }));
}

TEST(DataChannels, CloseShutsTheAssociationDown) {
    Channels s;
    ASSERT_TRUE(s.open_all());
    // Closing the engine takes the whole association down; the host reports channel 2 closed at
    // once.
    s.host->close();
    EXPECT_FALSE(s.host->channel_open(2));
    ASSERT_TRUE(s.run_until([&] { return s.peer->is_closed(); }));
    // The SHUTDOWN reached the peer ahead of close_notify: its channels closed with it.
    EXPECT_EQ(s.events_of<engine::event::ChannelClosed>(s.peer_events).size(), 3u);
    EXPECT_EQ(s.events_of<engine::event::Closed>(s.peer_events).size(), 1u);
    // The peer saw an orderly close, not a lost transport.
    EXPECT_TRUE(s.events_of<engine::event::TransportLost>(s.peer_events).empty());
}

TEST(DataChannels, ASilentPeerIsLostAndItsAbortSeenAsAClose) {
    // Few retransmissions: the host gives the silent peer up in about a second, well before
    // ICE consent would.
    Session::Options o;
    // With only two retransmissions allowed, the host gives up after a few time-outs.
    o.host_config.sctp_max_retransmits = 2;
    Channels s(std::move(o));
    ASSERT_TRUE(s.open_all());
    // The peer's network goes: nothing of it reaches the host any more.
    s.filter = [](const engine::Transmit&, bool from_host) { return from_host; };
    // Gives the host data that goes unacknowledged, which drives its retransmissions and its
    // giving up.
    ASSERT_TRUE(s.host->channel_write(2, false, text("anyone there?")));
    ASSERT_TRUE(s.run_until(
        [&] { return s.events_of<engine::event::ChannelClosed>(s.host_events).size() == 3; }));
    // The host's association was lost, said before its channels closed.
    auto lost = std::find_if(s.host_events.begin(), s.host_events.end(), [](const auto& e) {
        return std::holds_alternative<engine::event::TransportLost>(e);
    });
    auto first_close = std::find_if(s.host_events.begin(), s.host_events.end(), [](const auto& e) {
        return std::holds_alternative<engine::event::ChannelClosed>(e);
    });
    ASSERT_NE(lost, s.host_events.end());
    // TransportLost must come before the first ChannelClosed in the host's event order.
    EXPECT_LT(lost, first_close);
    EXPECT_EQ(s.events_of<engine::event::TransportLost>(s.host_events).size(), 1u);
    // The ABORT the host sent on giving up still reaches the peer: for it the other side closed.
    ASSERT_TRUE(s.run_until(
        [&] { return s.events_of<engine::event::ChannelClosed>(s.peer_events).size() == 3; }));
    // The peer sees the ABORT as its channels closing, with no TransportLost event.
    EXPECT_TRUE(s.events_of<engine::event::TransportLost>(s.peer_events).empty());
}

TEST(DataChannels, DestroyingAnEngineWhileThePeerSendsIsSafe) {
    Channels s;
    ASSERT_TRUE(s.open_all());
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(s.peer->channel_write(2, true, pattern(4000, 5)));
    // One step lets part of the 40 messages leave while the rest stays queued.
    s.step(); // some of it is in flight, some queued
    // Destroys the host's engine while the peer still has data in flight and queued for it.
    s.host.reset();
    // The peer goes on sending and retransmitting into the void; the shared timers keep
    // running for its association and for what is left of the destroyed one.
    auto end = std::chrono::steady_clock::now() + 1500ms;
    // For 1.5 s of real time the peer is driven by hand: its time-outs handled, more data written,
    // and poll drained until it yields a Timeout. Their results are ignored because the peer can
    // no longer deliver; only a failing poll ends the test.
    while (std::chrono::steady_clock::now() < end) {
        auto now = std::chrono::steady_clock::now();
        (void)s.peer->handle_timeout(now);
        (void)s.peer->channel_write(2, true, pattern(1000, 6));
        while (true) {
            auto out = s.peer->poll();
            ASSERT_TRUE(out);
            if (std::holds_alternative<engine::Timeout>(*out)) break;
        }
        // Paces the loop so retransmission timers have time to fire.
        std::this_thread::sleep_for(5ms);
    }
}

TEST(DataChannels, FourPairsOnFourThreads) {
    // usrsctp is one stack for the process: four sessions at once, each on its own thread.
    std::atomic<int> ok{0};
    // Why a pair fell short, so that a rare failure under load says where it stopped.
    std::mutex mu;
    std::vector<std::string> why;
    // Appends why one pair stopped, with each side's error text if there is one; the mutex is
    // needed because all four threads call it.
    auto fell_short = [&](int t, const std::string& stage, const Channels& s) {
        std::lock_guard lk(mu);
        why.push_back("pair " + std::to_string(t) + ": " + stage +
                      (s.host_error ? "; host: " + s.host_error->text : "") +
                      (s.peer_error ? "; peer: " + s.peer_error->text : ""));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Channels s;
            if (!s.open_all()) return fell_short(t, "channels not open", s);
            for (int i = 0; i < 20; ++i)
                for (engine::ChannelId id : {1, 2, 3}) {
                    // The host sends 20 binary 3000-byte messages per channel, seeded by t*100+i
                    // so that each pair's payloads differ; the peer answers each with a text
                    // "pong".
                    if (!s.host->channel_write(id, true, pattern(3000, std::uint32_t(t * 100 + i))))
                        return fell_short(t, "host write " + std::to_string(i), s);
                    if (!s.peer->channel_write(id, false, text("pong")))
                        return fell_short(t, "peer write " + std::to_string(i), s);
                }
            // Done once every channel holds at least 20 messages on both sides.
            bool done = s.run_until([&] {
                for (engine::ChannelId id : {1, 2, 3})
                    if (s.data_on(s.peer_events, id).size() < 20 ||
                        s.data_on(s.host_events, id).size() < 20)
                        return false;
                return true;
            });
            if (!done) {
                std::string counts;
                for (engine::ChannelId id : {1, 2, 3})
                    counts += " channel " + std::to_string(id) + " " +
                              std::to_string(s.data_on(s.host_events, id).size()) + "/" +
                              std::to_string(s.data_on(s.peer_events, id).size());
                fell_short(t, "not all delivered (host/peer):" + counts, s);
            }
            // Keeps whether delivery finished, so that a failed order check below is reported
            // apart from a delivery that never completed.
            const bool delivered = done;
            auto got = s.data_on(s.peer_events, 3);
            // The ordered channel 3 must hold the host's messages in the order they were written.
            for (int i = 0; done && i < 20; ++i)
                done = got[std::size_t(i)].data == pattern(3000, std::uint32_t(t * 100 + i));
            if (done)
                ++ok;
            else if (delivered)
                fell_short(t, "channel 3 out of order", s);
            // Even pairs close before their session is destroyed; odd pairs are destroyed with the
            // association still up, while other threads are still running.
            if (t % 2 == 0) s.host->close(); // the others are destroyed while up
        });
    for (auto& th : threads)
        th.join();
    std::string all;
    for (const auto& w : why)
        all += w + "\n";
    // All four pairs must succeed; on failure the message lists every reason collected.
    EXPECT_EQ(ok.load(), 4) << all;
}
