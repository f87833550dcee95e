/*
 * Exercises HostSession on real loopback sockets driven by a Runtime. A config with no bind
 * address fails at start. An offer can be made only once and carries H264, a host candidate and
 * the bound port. Closing or dropping the session ends its events with a local-close Disconnected,
 * after which requests answer "session closed". A real UDP peer that opens the channels and then
 * closes ends the session as remote_closed. Each awaited operation goes through rtc_test::within.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/sync/runtime.h"
#include "rtc/host.h"
#include "rtc/tests/udp_peer.h"
#include "within.h"

using namespace quillmar_rtc;
using quillmar_base::IpAddr;
namespace qsync = quillmar_base::sync;
namespace ev = events::event;

namespace {
config::SessionConfig loopback() {
    config::SessionConfig c;
    c.bind_addrs = {IpAddr::v4(127, 0, 0, 1)};
    c.initial_kbps = 1000;
    return c;
}
} // namespace

TEST(HostSession, InvalidSettingsNeverStart) {
    qsync::Runtime rt(1);
    auto c = loopback();
    // An empty bind list must be refused by start itself, so no session or event channel is
    // returned.
    c.bind_addrs.clear();
    auto s = host::HostSession::start(rt.executor(), c);
    ASSERT_FALSE(s);
    EXPECT_EQ(to_string(s.error()), "invalid session config: no bind address");
}

TEST(HostSession, OffersThenClosesAndAnswersSessionClosedAfterwards) {
    qsync::Runtime rt(2);
    auto s = host::HostSession::start(rt.executor(), loopback());
    ASSERT_TRUE(s);
    auto& [session, events] = *s;
    ASSERT_EQ(session.local_addrs().size(), 1u);
    // Zero would not be a usable port; the offer is checked below for the same port number.
    EXPECT_NE(session.local_addrs()[0].port, 0);
    auto offer = rtc_test::within(rt, session.offer());
    ASSERT_TRUE(offer && *offer);
    EXPECT_NE((*offer)->find("H264/90000"), std::string::npos);
    EXPECT_NE((*offer)->find("a=candidate:"), std::string::npos);
    EXPECT_NE((*offer)->find(std::to_string(session.local_addrs()[0].port)), std::string::npos);
    auto again = rtc_test::within(rt, session.offer());
    // A second offer is a state error rather than a fresh offer.
    EXPECT_EQ(to_string((*again).error()), "invalid state: offer already created");
    // No peer has connected, so Ctl is not open and the send fails at once.
    EXPECT_EQ(
        to_string(
            (*rtc_test::within(rt, session.send_text(channels::DataChannel::Ctl, "hi"))).error()),
        "data channel ctl is not open");
    EXPECT_FALSE(session.is_closed());
    ASSERT_TRUE(rtc_test::within(rt, session.close()));
    std::vector<events::SessionEvent> got;
    // Drains the events until the wait times out or the channel ends, so the Disconnected sent on
    // close is collected.
    for (;;) {
        auto e = rtc_test::within(rt, events.recv());
        if (!e || !*e) break;
        got.push_back(std::move(**e));
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(std::get<ev::Disconnected>(got.back()).reason,
              events::DisconnectReason::local_close());
    EXPECT_TRUE(session.is_closed());
    auto after = rtc_test::within(rt, session.offer());
    EXPECT_EQ(to_string((*after).error()), "session closed");
    auto bitrate = rtc_test::within(rt, session.set_bitrate(300, 500));
    EXPECT_EQ(to_string((*bitrate).error()), "session closed");
}

TEST(HostSession, DroppingTheSessionEndsItWithLocalClose) {
    qsync::Runtime rt(2);
    auto s = host::HostSession::start(rt.executor(), loopback());
    ASSERT_TRUE(s);
    // The events receiver is kept while the session is destroyed at the closing brace; s is then
    // overwritten so no HostSession remains in the result.
    auto events = std::move(s->second);
    { auto gone = std::move(s->first); }
    s = quillmar_base::err(error::RtcError::closed());
    auto e = rtc_test::within(rt, events.recv());
    ASSERT_TRUE(e && *e);
    EXPECT_EQ(std::get<ev::Disconnected>(**e).reason, events::DisconnectReason::local_close());
}

TEST(HostSession, APeerThatClosesEndsItAsRemoteClosed) {
    // A real peer on loopback connects, then closes its connection: that is the peer's own
    // close, not a lost path, and the session says so.
    qsync::Runtime rt(2);
    auto started = host::HostSession::start(rt.executor(), loopback());
    ASSERT_TRUE(started);
    auto& [session, events] = *started;
    quillmar_rtc::testing::UdpPeer peer;
    ASSERT_TRUE(peer.bind(IpAddr::v4(127, 0, 0, 1)));
    auto offer = rtc_test::within(rt, session.offer());
    ASSERT_TRUE(offer && *offer);
    const auto answer = peer.answer(**offer);
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(*rtc_test::within(rt, session.answer(answer)));

    std::vector<events::SessionEvent> got;
    // Takes the events already queued, then checks pred; between checks the peer steps its own
    // engine. It gives up after 20 seconds.
    auto seen = [&](auto pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            while (auto e = events.try_recv())
                got.push_back(std::move(*e));
            if (std::any_of(got.begin(), got.end(), pred)) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            peer.wait_and_step();
        }
    };
    // Open means the session has reported three ChannelOpen events and the peer sees its channels
    // open too.
    auto open = [&](const events::SessionEvent&) {
        return std::count_if(
                   got.begin(), got.end(),
                   [](const auto& e) { return std::holds_alternative<ev::ChannelOpen>(e); }) == 3 &&
               peer.channels_open();
    };
    ASSERT_TRUE(seen(open));
    // Closing the peer's engine only queues its close; flush sends it to the session.
    peer.engine().close();
    peer.flush();
    ASSERT_TRUE(seen(
        [](const events::SessionEvent& e) { return std::holds_alternative<ev::Disconnected>(e); }));
    EXPECT_EQ(std::get<ev::Disconnected>(got.back()).reason,
              events::DisconnectReason::remote_closed());
}
