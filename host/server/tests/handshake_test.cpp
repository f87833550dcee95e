// The pre-authentication handshake over real TLS WebSockets: every refusal with its code and audit
// line, the limits, and the "ok" of a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include "base/log.h"
#include "host/server/conn.h"
#include "host/server/tests/handshake_support.h"
#include "host/state.h"
#include "host/util.h"
#include "proto/b64.h"
#include "proto/pairing.h"

using namespace quillmar_host;
using namespace quillmar_host::front_test;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

IpAddr source(int n) {
    return ip("127.0.0." + std::to_string(n));
}

// Whether the front counts the peer as one a device signed in from.
bool known(Host& h, const IpAddr& peer) {
    return h.state().known_peers.lock()->known(peer, h.state().now());
}

std::size_t count_reason(state::AppState& st, std::string_view reason) {
    auto fails = audit_events(st, "auth_fail");
    return std::size_t(std::count_if(fails.begin(), fails.end(),
                                     [&](const json& e) { return e["reason"] == reason; }));
}

} // namespace

TEST(Handshake, HelloThenOkWithEveryMemberInOrder) {
    Host h;
    auto dev = add_device(h.state());
    Greeted g = greet(h.front.port());
    ASSERT_EQ(g.hello["t"], "hello");
    EXPECT_EQ(g.hello["v"], 1);
    EXPECT_EQ(g.hello["hostId"], h.state().identity.host_id);
    EXPECT_EQ(g.hello["hostFp"], h.state().identity.fingerprint);
    EXPECT_EQ(g.hello["name"], "Test Mac");
    EXPECT_EQ(g.nonce().size(), 43u);

    h.unix_now = T0 + 5;
    g.ws.send_json(auth_msg(dev.id, T0, auth_sig(dev.key, h.state(), g.nonce(), T0)));
    auto frame = g.ws.read_frame();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->op, WsClient::Text) << frame->payload;
    const auto ok = json::parse(frame->payload);
    const std::string session = ok["session"];
    EXPECT_EQ(session.size(), 36u);
    // The synthetic source counts as Screen Recording granted; the other grant is the stand-in's.
    const bool ax = ok["grants"]["accessibility"];
    const std::string expected =
        R"({"t":"ok","session":")" + session +
        R"(","perms":["view","control"],"displays":[{"id":1,"name":"Synthetic","w":2560,"h":1440,)"
        R"("scale":1.0,"primary":true}],"caps":["h264","input","clipboard","power","unlock","apps",)"
        R"("appSwitch"],"locked":false,"idleTimeoutS":900,"grants":{"screenRecording":true,)"
        R"("accessibility":)" +
        std::string(ax ? "true" : "false") + R"(},"agent":"0.1.0"})";
    EXPECT_EQ(frame->payload, expected);
    EXPECT_EQ(h.state().device(dev.id)->last_seen, T0 + 5);
    auto sessions = h.state().sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].id, session);
    EXPECT_EQ(sessions[0].device_id, dev.id);
    auto okays = audit_events(h.state(), "auth_ok");
    auto starts = audit_events(h.state(), "session_start");
    ASSERT_EQ(okays.size(), 1u);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(okays[0]["device_id"], dev.id);
    EXPECT_EQ(starts[0]["session"], session);
    EXPECT_EQ(starts[0]["peer"], "127.0.0.1");
}

TEST(Handshake, RefusalsWithTheirCodesAndAuditLines) {
    Host h;
    auto dev = add_device(h.state());
    auto stranger = quillmar_proto::crypto::Identity::generate();
    const std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    const std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        std::string device_id;
        const quillmar_proto::crypto::Identity* key;
        std::int64_t ts;
        const char* answer; // "ok" or an error code
    } cases[] = {
        {"unknown device", util::new_uuid(), &dev.key, T0, "unauthorized"},
        {"bad signature", dev.id, &*stranger, T0, "unauthorized"},
        {"60 s ahead", dev.id, &dev.key, T0 + 60, "ok"},
        {"60 s behind", dev.id, &dev.key, T0 - 60, "ok"},
        {"61 s ahead", dev.id, &dev.key, T0 + 61, "unauthorized"},
        {"61 s behind", dev.id, &dev.key, T0 - 61, "unauthorized"},
        {"smallest ts", dev.id, &dev.key, MIN, "unauthorized"},
        {"largest ts", dev.id, &dev.key, MAX, "unauthorized"},
    };
    int n = 10;
    std::size_t failures = 0;
    for (const auto& c : cases) {
        Greeted g = greet(h.front.port(), source(n++));
        g.ws.send_json(auth_msg(c.device_id, c.ts, auth_sig(*c.key, h.state(), g.nonce(), c.ts)));
        auto r = g.ws.recv();
        ASSERT_TRUE(r) << c.what;
        if (std::string_view(c.answer) == "ok") {
            EXPECT_EQ((*r)["t"], "ok") << c.what;
        } else {
            EXPECT_EQ(*r, error_msg(c.answer)) << c.what;
            EXPECT_FALSE(g.ws.recv()) << c.what; // then the link closes
            ++failures;
        }
        EXPECT_EQ(count_reason(h.state(), "bad_credentials"), failures) << c.what;
        auto last = audit_events(h.state(), "auth_fail");
        if (!last.empty() && std::string_view(c.answer) != "ok") {
            EXPECT_EQ(last.back()["peer"], source(n - 1).to_string()) << c.what;
        }
    }
    EXPECT_TRUE(audit_events(h.state(), "rate_limited").empty());
}

TEST(Handshake, TheFifthFailureIsRateLimitedAndLocksThePeerOut) {
    Host h;
    auto dev = add_device(h.state());
    auto stranger = quillmar_proto::crypto::Identity::generate();
    const Paired fake{dev.id, std::move(*stranger)};
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(try_auth(h, fake, T0, source(40)), error_msg("unauthorized")) << i;
    EXPECT_EQ(try_auth(h, fake, T0, source(40)), error_msg("rate_limited"));
    EXPECT_EQ(audit_events(h.state(), "auth_fail").size(), 5u);
    auto limited = audit_events(h.state(), "rate_limited");
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_EQ(limited[0]["peer"], "127.0.0.40");

    // A new connection during the lock is refused before "hello", even with a good signature.
    TlsClient::Options o;
    o.source = source(40);
    auto c = WsClient::open(h.front.port(), o);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.recv(), error_msg("rate_limited"));
    EXPECT_FALSE(c.recv());
    // Other addresses are not affected.
    EXPECT_EQ((*try_auth(h, dev, T0, source(41)))["t"], "ok");
}

TEST(Handshake, PausedAndBusyAfterAGoodSignature) {
    Host h;
    auto dev = add_device(h.state());
    h.state().paused = true;
    EXPECT_EQ(try_auth(h, dev, T0, source(50)), error_msg("paused"));
    h.state().paused = false;
    // Only a sign-in that is accepted makes its peer known.
    EXPECT_FALSE(known(h, source(50)));

    // Eight handshakes race for the four places.
    constexpr int N = 8;
    std::vector<Greeted> clients;
    for (int i = 0; i < N; ++i)
        clients.push_back(greet(h.front.port(), source(60 + i)));
    std::vector<std::optional<json>> answers(N);
    std::barrier go(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i) {
        threads.emplace_back([&, i] {
            auto& g = clients[std::size_t(i)];
            const auto msg = auth_msg(dev.id, T0, auth_sig(dev.key, h.state(), g.nonce(), T0));
            go.arrive_and_wait();
            g.ws.send_json(msg);
            answers[std::size_t(i)] = g.ws.recv();
        });
    }
    for (auto& t : threads)
        t.join();
    int ok = 0, busy = 0;
    for (int i = 0; i < N; ++i) {
        const auto& a = answers[std::size_t(i)];
        ASSERT_TRUE(a);
        if ((*a)["t"] == "ok") ++ok;
        if (*a == error_msg("busy")) ++busy;
        EXPECT_EQ(known(h, source(60 + i)), (*a)["t"] == "ok") << i;
    }
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(busy, 4);
    EXPECT_EQ(h.state().session_count(), 4u);

    // A refused "busy" still counts as a good signature: the peer's failures are forgotten.
    auto stranger = quillmar_proto::crypto::Identity::generate();
    EXPECT_EQ(try_auth(h, Paired{dev.id, std::move(*stranger)}, T0, source(70)),
              error_msg("unauthorized"));
    ASSERT_NE(h.state().limiter.lock()->entry(source(70)), nullptr);
    EXPECT_EQ(try_auth(h, dev, T0, source(70)), error_msg("busy"));
    EXPECT_EQ(h.state().limiter.lock()->entry(source(70)), nullptr);

    // A session that ends gives its place back.
    clients.clear();
    EXPECT_TRUE(eventually([&] { return h.state().session_count() == 0; }));
    EXPECT_EQ((*try_auth(h, dev, T0, source(71)))["t"], "ok");
}

TEST(Handshake, BadFramesAndUnexpectedMessagesAreFailedAttempts) {
    Host h;
    const struct {
        std::uint8_t op;
        std::string payload;
        const char* reason;
    } cases[] = {
        {WsClient::Binary, "\x01", "binary_frame"},
        {WsClient::Text, "{\"t\":\"auth\"", "malformed"},
        {WsClient::Text, R"({"t":"auth","deviceId":"","ts":1,"sig":"x"})", "out_of_bounds"},
        {WsClient::Text, R"({"t":"start","display":1,"maxW":1,"maxH":1,"fps":1,"kbps":1})",
         "unexpected_before_auth"},
        {WsClient::Text, R"({"t":"bye","reason":"other"})", "unexpected_before_auth"},
    };
    int n = 80;
    for (const auto& c : cases) {
        Greeted g = greet(h.front.port(), source(n++));
        g.ws.send_frame(c.op, c.payload);
        EXPECT_EQ(g.ws.recv(), error_msg("unauthorized")) << c.reason;
        EXPECT_FALSE(g.ws.recv()) << c.reason;
    }
    for (const auto& [reason, times] :
         {std::pair{"binary_frame", 1u}, std::pair{"malformed", 1u}, std::pair{"out_of_bounds", 1u},
          std::pair{"unexpected_before_auth", 2u}})
        EXPECT_EQ(count_reason(h.state(), reason), times) << reason;
}

TEST(Handshake, PingIsAnsweredAndUnknownMessagesIgnored) {
    Host h;
    auto dev = add_device(h.state());
    Greeted g = greet(h.front.port());
    for (std::int64_t ts : {std::int64_t(-1), std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max()}) {
        g.ws.send_json({{"t", "ping"}, {"ts", ts}});
        EXPECT_EQ(g.ws.recv(), (json{{"t", "pong"}, {"ts", ts}}));
    }
    g.ws.send_json({{"t", "hover"}, {"x", 1}});
    g.ws.send_json(auth_msg(dev.id, T0, auth_sig(dev.key, h.state(), g.nonce(), T0)));
    EXPECT_EQ((*g.ws.recv())["t"], "ok");
    EXPECT_TRUE(audit_events(h.state(), "auth_fail").empty());
}

TEST(Handshake, SilenceEndsTheLinkAfterFifteenSecondsWithoutAnswer) {
    Host h;
    Greeted g = greet(h.front.port());
    const auto start = Clock::now();
    EXPECT_FALSE(g.ws.recv()); // the close frame, with nothing before it
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("[ measured ] silent client closed after %lld ms\n",
                static_cast<long long>(waited.count()));
    EXPECT_GE(waited, 14s);
    EXPECT_LT(waited, 19s);
    EXPECT_TRUE(audit_events(h.state(), "auth_fail").empty());
    EXPECT_EQ(h.state().limiter.lock()->size(), 0u);
}

// At the stop, a link that has not signed in stops waiting for the client's next message: its
// first, or one after a ping. It gets a close frame, and nothing is held against its peer.
TEST(Handshake, TheStopEndsTheWaitForAMessageWithACloseFrame) {
    Host h(handshake_within({120s, 120s}));
    quillmar_base::log::CaptureSink sink;
    Greeted first = greet(h.front.port(), source(60));
    Greeted pinged = greet(h.front.port(), source(61));
    pinged.ws.send_json({{"t", "ping"}, {"ts", 5}});
    ASSERT_EQ(pinged.ws.recv(), (json{{"t", "pong"}, {"ts", 5}}));

    ASSERT_TRUE(h.front.stop());
    for (Greeted* g : {&first, &pinged}) {
        EXPECT_TRUE(g->ws.wait_close());
        EXPECT_TRUE(g->ws.wait_end());
    }
    EXPECT_TRUE(audit_events(h.state(), "auth_fail").empty());
    EXPECT_EQ(h.state().limiter.lock()->size(), 0u);
    EXPECT_FALSE(sink.contains("handshake took too long"));
}

namespace {

// The keys and signatures the signature check was called with.
struct Checked {
    std::string key;
    std::string signature;
};
std::vector<Checked> checked;

quillmar_base::Result<void, quillmar_proto::crypto::CryptoError>
watched_check(const quillmar_proto::crypto::DeviceKey& key, std::string_view nonce,
              std::string_view host_fp, std::string_view cert_hash, std::int64_t ts,
              std::int64_t now, std::string_view signature) {
    checked.push_back({quillmar_proto::b64::encode(key.bytes()), std::string(signature)});
    return quillmar_proto::pairing::verify_auth(key, nonce, host_fp, cert_hash, ts, now, signature);
}

} // namespace

// An unknown device, a known one with a bad signature and one whose stored key does not parse are
// all refused after the same work: one signature check, against the dummy key where there is no
// usable key, so the time taken tells nothing (bench_host_handshake measures it).
TEST(Handshake, UnknownDeviceAndBadSignatureDoTheSameWork) {
    Host h;
    auto dev = add_device(h.state());
    devices::Device broken{util::new_uuid(),      "Broken", "ios",       "not a key",
                           {devices::Perm::View}, T0,       std::nullopt};
    ASSERT_TRUE(h.state().devices.lock()->add(broken.clone()));
    auto stranger = quillmar_proto::crypto::Identity::generate();
    ASSERT_TRUE(stranger);
    const std::string nonce(43, 'n');
    const std::string sig = auth_sig(*stranger, h.state(), nonce, T0);
    const std::string dummy = server::conn::dummy_key().public_key_b64();
    const struct {
        const char* what;
        std::string id;
        std::string key; // the key the signature must be checked against
    } cases[] = {
        {"unknown device", util::new_uuid(), dummy},
        {"known device, bad signature", dev.id, dev.key.public_key_b64()},
        {"stored key unusable", broken.id, dummy},
    };
    for (const auto& c : cases) {
        checked.clear();
        EXPECT_FALSE(server::conn::verify(h.state(), nonce, c.id, T0, sig, &watched_check))
            << c.what;
        ASSERT_EQ(checked.size(), 1u) << c.what;
        EXPECT_EQ(checked[0].key, c.key) << c.what;
        EXPECT_EQ(checked[0].signature, sig) << c.what;
    }
    // The seam watches the real check: the device's own signature passes through it.
    checked.clear();
    const std::string good = auth_sig(dev.key, h.state(), nonce, T0);
    EXPECT_TRUE(server::conn::verify(h.state(), nonce, dev.id, T0, good, &watched_check));
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0].key, dev.key.public_key_b64());

    // Over the wire both are the same refusal.
    const Paired fake{dev.id, std::move(*stranger)};
    for (int i = 0; i < 4; ++i) {
        Greeted g = greet(h.front.port(), source(100 + i));
        const bool known = i % 2;
        const auto msg = auth_msg(known ? dev.id : util::new_uuid(), T0,
                                  auth_sig(fake.key, h.state(), g.nonce(), T0));
        g.ws.send_json(msg);
        EXPECT_EQ(g.ws.recv(), error_msg("unauthorized")) << (known ? "known" : "unknown");
    }
}

// With the failure limiter full of peers it must keep, a peer it has no room for is refused all
// the same ("rate_limited"), and its failed attempts are counted in the audit log, one line for
// each kind and reason, instead of two lines each.
TEST(Handshake, FailuresOfPeersTheLimiterCannotTrackAreCountedNotWritten) {
    using quillmar_proto::ratelimit::FailureLimiter;
    Host h;
    auto dev = add_device(h.state());
    {
        auto limiter = h.state().limiter.lock();
        for (std::size_t i = 0; i < FailureLimiter::CAPACITY; ++i)
            (void)limiter->record_failure(IpAddr::v4(10, 7, std::uint8_t(i >> 8), std::uint8_t(i)),
                                          h.state().now());
    }
    ASSERT_TRUE(h.state().open_pairing());
    const auto before = audit_events(h.state());
    auto stranger = quillmar_proto::crypto::Identity::generate();
    const Paired fake{dev.id, std::move(*stranger)};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(try_auth(h, fake, T0, source(90 + i % 2)), error_msg("rate_limited")) << i;
    {
        Greeted g = greet(h.front.port(), source(92));
        g.ws.send_frame(WsClient::Binary, "\x01");
        EXPECT_EQ(g.ws.recv(), error_msg("rate_limited"));
    }
    for (int i = 0; i < 2; ++i) {
        Greeted g = greet(h.front.port(), source(93));
        g.ws.send_json({{"t", "pair"},
                        {"devPub", fake.key.public_key_b64()},
                        {"devName", "Guess"},
                        {"devOs", "iOS"},
                        {"mac", quillmar_proto::b64::encode(std::vector<std::uint8_t>(32, 7))}});
        EXPECT_EQ(g.ws.recv(), error_msg("rate_limited")) << i;
    }
    EXPECT_EQ(audit_events(h.state()), before);
    EXPECT_EQ(h.state().limiter.lock()->size(), FailureLimiter::CAPACITY);
    // A good signature is not held back by the full limiter.
    EXPECT_EQ((*try_auth(h, dev, T0, source(94)))["t"], "ok");

    // The counts are written at the stop at the latest (a session may still be ending then).
    h.state().audit.record(audit::AgentStop{});
    const auto counted = [&](std::string_view ev) {
        auto all = audit_events(h.state(), ev);
        for (auto& e : all)
            e.erase("ts");
        return all;
    };
    EXPECT_EQ(
        counted("pair_bad_mac"),
        (std::vector<json>{{{"ev", "pair_bad_mac"}, {"peer", "127.0.0.93"}, {"untracked", 2}}}));
    // Sent from two addresses, so the line names neither.
    EXPECT_EQ(
        counted("auth_fail"),
        (std::vector<json>{
            {{"ev", "auth_fail"}, {"reason", "bad_credentials"}, {"untracked", 6}, {"peers", 2}},
            {{"ev", "auth_fail"},
             {"peer", "127.0.0.92"},
             {"reason", "binary_frame"},
             {"untracked", 1}}}));
    EXPECT_TRUE(audit_events(h.state(), "rate_limited").empty());
    EXPECT_TRUE(audit_events(h.state(), "pair_request").empty());
}
