// The pairing exchange over real TLS WebSockets, with the decisions given through the approvals
// queue as the approval window and the deny command give them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include <boost/asio/this_coro.hpp>

#include "host/server/conn.h"
#include "host/server/link.h"
#include "host/server/pair.h"
#include "host/server/tests/handshake_support.h"
#include "host/state.h"
#include "host/util.h"
#include "platform/process.h"
#include "proto/b64.h"
#include "proto/pairing.h"

using namespace quillmar_host;
using namespace quillmar_host::front_test;
using namespace std::chrono_literals;
using nlohmann::json;
using pairing::DecisionSource;
namespace crypto = quillmar_proto::crypto;
namespace b64 = quillmar_proto::b64;
namespace asio = boost::asio;

namespace {

IpAddr source(int n) {
    return ip("127.0.1." + std::to_string(n));
}

// A new device's side of one pairing attempt.
struct Phone {
    crypto::Identity key = std::move(*crypto::Identity::generate());
    std::string name = "Phone";
    Greeted g;

    Phone(std::uint16_t port, const IpAddr& from, std::string n = "Phone")
        : name(std::move(n)), g(greet(port, from)) {}

    // "pair" with a MAC under `secret` (the window's, read from its URI).
    void pair(state::AppState& st, const quillmar_proto::SecretBuffer& secret) {
        const auto text = quillmar_proto::pairing::pair_text(g.hello["hostFp"].get<std::string>(),
                                                             st.identity.cert_fingerprint,
                                                             key.public_key_b64(), g.nonce());
        g.ws.send_json({{"t", "pair"},
                        {"devPub", key.public_key_b64()},
                        {"devName", name},
                        {"devOs", "iOS"},
                        {"mac", b64::encode(crypto::hmac_sha256(secret.span(), text))}});
    }
    std::string expected_code(const quillmar_proto::SecretBuffer& secret) const {
        auto s = quillmar_proto::pairing::PairSecret::from_bytes(
            std::span<const std::uint8_t, 32>(secret.data(), 32));
        return s.sas(key.public_key_b64(), g.nonce());
    }
};

quillmar_proto::SecretBuffer open_window(state::AppState& st) {
    auto uri = st.open_pairing();
    EXPECT_TRUE(uri);
    return uri ? std::move(uri->secret) : quillmar_proto::SecretBuffer(32);
}

// Decides the pending request with this code, as the approval window or the deny command does.
bool decide(state::AppState& st, const std::string& code, bool approve, DecisionSource via) {
    bool found = eventually([&] {
        auto ap = st.approvals.lock();
        for (const auto& row : ap->list(st.now()))
            if (row.sas == code) return true;
        return false;
    });
    if (!found) return false;
    auto ap = st.approvals.lock();
    for (const auto& row : ap->list(st.now())) {
        if (row.sas != code) continue;
        ap->finish(*ap->position(row.id), approve, via, st.now());
        return true;
    }
    return false;
}

json pending(const std::string& code) {
    return {{"t", "pairPending"}, {"sas", code}};
}

json last(state::AppState& st, std::string_view ev) {
    auto all = audit_events(st, ev);
    return all.empty() ? json() : all.back();
}

} // namespace

TEST(Pairing, ApprovedDeviceIsStoredSignedForAndAuthenticatesOnTheSameLink) {
    Host h;
    auto secret = open_window(h.state());
    Phone p(h.front.port(), source(1), "Ana's \"phone\"");
    p.pair(h.state(), secret);
    const std::string code = p.expected_code(secret);
    EXPECT_EQ(p.g.ws.recv(), pending(code));
    EXPECT_FALSE(h.state().pairable()); // one window, one pairing
    ASSERT_TRUE(decide(h.state(), code, true, DecisionSource::Window));

    auto frame = p.g.ws.read_frame();
    ASSERT_TRUE(frame);
    const auto paired = json::parse(frame->payload);
    const std::string id = paired["deviceId"];
    EXPECT_EQ(frame->payload, R"({"t":"paired","deviceId":")" + id + R"(","hostPub":")" +
                                  h.state().identity.identity.public_key_b64() + R"(","sig":")" +
                                  paired["sig"].get<std::string>() +
                                  R"(","perms":["view","control"]})");
    auto host_key = crypto::parse_public_key(paired["hostPub"].get<std::string>());
    ASSERT_TRUE(host_key);
    EXPECT_TRUE(crypto::verify_signature(
        *host_key, quillmar_proto::pairing::paired_text(p.key.public_key_b64(), p.g.nonce()),
        paired["sig"].get<std::string>()));

    auto dev = h.state().device(id);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->name, "Ana's \"phone\"");
    EXPECT_EQ(dev->os, "ios");
    EXPECT_EQ(dev->public_key, p.key.public_key_b64());
    EXPECT_EQ(dev->perms, (devices::PermSet{devices::Perm::View, devices::Perm::Control}));
    EXPECT_EQ(dev->paired_at, T0);
    EXPECT_FALSE(dev->last_seen);
    EXPECT_EQ(last(h.state(), "pair_request")["device_name"], "Ana's \"phone\"");
    auto approved = last(h.state(), "pair_approved");
    EXPECT_EQ(approved["device_id"], id);
    EXPECT_EQ(approved["via"], "window");
    EXPECT_EQ(approved["peer"], "127.0.1.1");

    // The same connection, the same nonce: authentication follows.
    p.g.ws.send_json(auth_msg(id, T0, auth_sig(p.key, h.state(), p.g.nonce(), T0)));
    EXPECT_EQ((*p.g.ws.recv())["t"], "ok");
}

TEST(Pairing, ASecondPairOnTheSameLinkIsRefused) {
    Host h;
    auto secret = open_window(h.state());
    Phone p(h.front.port(), source(2));
    p.pair(h.state(), secret);
    const std::string code = p.expected_code(secret);
    EXPECT_EQ(p.g.ws.recv(), pending(code));
    ASSERT_TRUE(decide(h.state(), code, true, DecisionSource::Window));
    EXPECT_EQ((*p.g.ws.recv())["t"], "paired");
    auto again = open_window(h.state());
    p.pair(h.state(), again);
    EXPECT_EQ(p.g.ws.recv(), error_msg("unauthorized"));
    EXPECT_EQ(last(h.state(), "auth_fail")["reason"], "unexpected_before_auth");
    EXPECT_TRUE(h.state().pairable()); // the refused attempt used nothing up
}

TEST(Pairing, RefusalsBeforeTheCode) {
    Host h;
    // No window.
    {
        Phone p(h.front.port(), source(3));
        p.pair(h.state(), quillmar_proto::SecretBuffer(32));
        EXPECT_EQ(p.g.ws.recv(), error_msg("pair_denied"));
        EXPECT_FALSE(p.g.ws.recv());
        auto d = last(h.state(), "pair_denied");
        EXPECT_EQ(d["reason"], "not_pairable");
        EXPECT_EQ(d["via"], "none");
    }
    // A wrong MAC: a failed attempt, and the window stays open.
    auto secret = open_window(h.state());
    for (int i = 1; i <= 5; ++i) {
        Phone p(h.front.port(), source(4));
        p.pair(h.state(), quillmar_proto::SecretBuffer(32));
        EXPECT_EQ(p.g.ws.recv(), error_msg(i < 5 ? "unauthorized" : "rate_limited")) << i;
        EXPECT_TRUE(h.state().pairable()) << i;
    }
    EXPECT_EQ(audit_events(h.state(), "pair_bad_mac").size(), 5u);
    // A new connection from the locked peer is refused before "hello".
    {
        TlsClient::Options o;
        o.source = source(4);
        auto c = WsClient::open(h.front.port(), o);
        EXPECT_EQ(c.recv(), error_msg("rate_limited"));
    }
    // Paused.
    h.state().paused = true;
    {
        Phone p(h.front.port(), source(5));
        p.pair(h.state(), secret);
        EXPECT_EQ(p.g.ws.recv(), error_msg("pair_denied"));
        auto d = last(h.state(), "pair_denied");
        EXPECT_EQ(d["reason"], "paused");
        EXPECT_EQ(d["via"], "none");
    }
    h.state().paused = false;
    // The window is used by the first correct MAC; a second one for it finds it closed.
    {
        Phone first(h.front.port(), source(6));
        first.pair(h.state(), secret);
        EXPECT_EQ((*first.g.ws.recv())["t"], "pairPending");
        Phone second(h.front.port(), source(7));
        second.pair(h.state(), secret);
        EXPECT_EQ(second.g.ws.recv(), error_msg("pair_denied"));
        EXPECT_EQ(last(h.state(), "pair_denied")["reason"], "not_pairable");
    }
}

// One address sending "pair" with no window open, again and again: every attempt is refused, and
// the log keeps the sign-in before the flood, with one written refusal and the count of the rest.
TEST(Pairing, AFloodOfPairsWithNoWindowLeavesTheLogAlone) {
    Host h;
    auto dev = add_device(h.state());
    ASSERT_EQ(try_auth(h, dev, T0, source(40)).value_or(json())["t"], "ok");
    const auto before = audit_events(h.state());
    constexpr int FLOOD = 150;
    for (int i = 0; i < FLOOD; ++i) {
        Phone p(h.front.port(), source(41), "Flood " + std::to_string(i));
        p.pair(h.state(), quillmar_proto::SecretBuffer(32));
        ASSERT_EQ(p.g.ws.recv(), error_msg("pair_denied")) << i;
        EXPECT_FALSE(p.g.ws.recv()) << i;
    }
    // Each attempt would have written two lines; the flood as a whole wrote two.
    auto after = audit_events(h.state());
    ASSERT_GE(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    EXPECT_EQ(audit_events(h.state(), "pair_request").size(), 1u);
    EXPECT_EQ(audit_events(h.state(), "pair_denied").size(), 1u);
    EXPECT_EQ(audit_events(h.state(), "auth_ok").size(), 1u);
    // The count goes out when the agent stops.
    h.state().audit.record(audit::AgentStop{});
    auto denied = audit_events(h.state(), "pair_denied");
    ASSERT_EQ(denied.size(), 2u);
    EXPECT_EQ(denied[1]["repeats"], FLOOD - 1);
    EXPECT_EQ(denied[1]["peer"], "127.0.1.41");
    EXPECT_EQ(denied[1]["device_name"], "Flood " + std::to_string(FLOOD - 1));
}

TEST(Pairing, EachDecisionSourceDenies) {
    Host h;
    const struct {
        const char* via;
        std::function<void(state::AppState&, const std::string&, Phone&)> act;
    } cases[] = {
        {"window",
         [](auto& st, auto& code, auto&) { decide(st, code, false, DecisionSource::Window); }},
        {"window_closed", [](auto& st, auto& code,
                             auto&) { decide(st, code, false, DecisionSource::WindowClosed); }},
        {"cli", [](auto& st, auto& code, auto&) { decide(st, code, false, DecisionSource::Cli); }},
        {"phone_left",
         [](auto& st, auto& code, Phone& p) {
             ASSERT_TRUE(eventually([&] { return !st.approvals.lock()->list(st.now()).empty(); }));
             p.g.ws.send_json({{"t", "ping"}, {"ts", 1}});
         }},
        {"paused",
         [](auto& st, auto&, auto&) {
             ASSERT_TRUE(eventually([&] { return !st.approvals.lock()->list(st.now()).empty(); }));
             st.kill_all();
         }},
        {"quit",
         [](auto& st, auto&, auto&) {
             // The menu bar goes away with the request undecided: its sender is dropped.
             ASSERT_TRUE(eventually([&] { return !st.approvals.lock()->list(st.now()).empty(); }));
             auto ap = st.approvals.lock();
             ap->withdraw(ap->list(st.now())[0].id);
         }},
    };
    int n = 10;
    for (const auto& c : cases) {
        h.state().paused = false;
        auto secret = open_window(h.state());
        Phone p(h.front.port(), source(n++));
        p.pair(h.state(), secret);
        const std::string code = p.expected_code(secret);
        EXPECT_EQ(p.g.ws.recv(), pending(code)) << c.via;
        c.act(h.state(), code, p);
        EXPECT_EQ(p.g.ws.recv(), error_msg("pair_denied")) << c.via;
        EXPECT_FALSE(p.g.ws.recv()) << c.via;
        auto d = last(h.state(), "pair_denied");
        EXPECT_EQ(d["reason"], "denied_or_timeout") << c.via;
        EXPECT_EQ(d["via"], c.via);
        EXPECT_TRUE(h.state().approvals.lock()->pending().empty()) << c.via;
    }
    EXPECT_TRUE(h.state().device_list().empty());
    EXPECT_TRUE(audit_events(h.state(), "pair_approved").empty());
}

TEST(Pairing, AFifthPendingRequestIsDeniedAtOnce) {
    Host h;
    std::vector<std::unique_ptr<Phone>> waiting;
    for (int i = 0; i < 4; ++i) {
        auto secret = open_window(h.state());
        waiting.push_back(std::make_unique<Phone>(h.front.port(), source(20 + i)));
        waiting.back()->pair(h.state(), secret);
        EXPECT_EQ((*waiting.back()->g.ws.recv())["t"], "pairPending");
    }
    ASSERT_TRUE(
        eventually([&] { return h.state().approvals.lock()->list(h.state().now()).size() == 4; }));
    auto secret = open_window(h.state());
    Phone fifth(h.front.port(), source(30));
    fifth.pair(h.state(), secret);
    EXPECT_EQ(fifth.g.ws.recv(), pending(fifth.expected_code(secret)));
    EXPECT_EQ(fifth.g.ws.recv(), error_msg("pair_denied"));
    auto d = last(h.state(), "pair_denied");
    EXPECT_EQ(d["reason"], "too_many_pending");
    EXPECT_EQ(d["via"], "none");
    EXPECT_EQ(h.state().approvals.lock()->list(h.state().now()).size(), 4u);
}

TEST(Pairing, RepairingAStoredKeyReplacesTheDevice) {
    Host h;
    auto secret = open_window(h.state());
    Phone p(h.front.port(), source(40));
    p.pair(h.state(), secret);
    std::string code = p.expected_code(secret);
    p.g.ws.recv();
    ASSERT_TRUE(decide(h.state(), code, true, DecisionSource::Window));
    const std::string first = (*p.g.ws.recv())["deviceId"];
    ASSERT_TRUE(h.state().set_perms(first, std::vector{devices::Perm::Power}, {}));

    auto again = open_window(h.state());
    Phone q(h.front.port(), source(41));
    q.key = std::move(p.key);
    q.pair(h.state(), again);
    code = q.expected_code(again);
    q.g.ws.recv();
    ASSERT_TRUE(decide(h.state(), code, true, DecisionSource::Window));
    const std::string second = (*q.g.ws.recv())["deviceId"];
    EXPECT_NE(first, second);
    auto list = h.state().device_list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, second);
    EXPECT_EQ(list[0].perms, (devices::PermSet{devices::Perm::View, devices::Perm::Control}));
}

// The handshake's overall limit leaves out the wait for the person's decision: a phone whose
// approval took longer than that limit still signs in on the same link.
TEST(Pairing, TheWaitForApprovalDoesNotCountAgainstTheHandshakeLimit) {
    Host h(handshake_within({15s, 3s}));
    auto secret = open_window(h.state());
    Phone p(h.front.port(), source(1));
    // Greeted after the phone, so dropped at the limit before the phone's would run out.
    Greeted idle = greet(h.front.port(), source(2));
    p.pair(h.state(), secret);
    const std::string code = p.expected_code(secret);
    EXPECT_EQ(p.g.ws.recv(), pending(code));
    EXPECT_FALSE(idle.ws.recv()); // its close frame, once the limit has passed
    ASSERT_TRUE(decide(h.state(), code, true, DecisionSource::Window));
    auto paired = p.g.ws.recv();
    ASSERT_TRUE(paired);
    ASSERT_EQ((*paired)["t"], "paired");
    const std::string id = (*paired)["deviceId"];
    p.g.ws.send_json(auth_msg(id, T0, auth_sig(p.key, h.state(), p.g.nonce(), T0)));
    EXPECT_EQ((*p.g.ws.recv())["t"], "ok");
}

// Every place of links not signed in taken, four of them by phones waiting for a person's
// approval: a newcomer gets the place of the oldest idle link instead, and the waiting phones are
// still answered; a session signed in before is left alone. (It signed in from an address of its
// own: a peer that has signed in keeps all its places.)
TEST(Pairing, ALinkWaitingForApprovalKeepsItsPlaceWhenRoomIsMade) {
    Host h(handshake_within({120s, 120s}));
    auto dev = add_device(h.state());
    Greeted signed_in;
    auto first = try_auth(h, dev, T0, ip("127.0.1.19"), &signed_in);
    ASSERT_TRUE(first);
    ASSERT_EQ((*first)["t"], "ok");
    std::vector<std::unique_ptr<Phone>> waiting;
    std::vector<std::string> codes;
    for (int i = 0; i < 4; ++i) {
        auto secret = open_window(h.state());
        waiting.push_back(std::make_unique<Phone>(h.front.port(), source(20)));
        waiting.back()->pair(h.state(), secret);
        codes.push_back(waiting.back()->expected_code(secret));
        EXPECT_EQ(waiting.back()->g.ws.recv(), pending(codes.back()));
    }
    // Four idle links from the same address, then eight from each of seven others.
    std::vector<Greeted> idle;
    for (int i = 0; i < 4 + 7 * 8; ++i)
        idle.push_back(greet(h.front.port(), source(i < 4 ? 20 : 40 + (i - 4) / 8)));
    auto ok = try_auth(h, dev, T0, ip("127.0.0.1"));
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)["t"], "ok");
    // The oldest idle link of the addresses holding eight went, without waiting for its client.
    EXPECT_TRUE(idle[0].ws.wait_end());
    for (std::size_t i = 1; i < idle.size(); ++i)
        EXPECT_FALSE(idle[i].ws.host_closed()) << i;
    EXPECT_FALSE(signed_in.ws.host_closed());
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        EXPECT_FALSE(waiting[i]->g.ws.host_closed()) << i;
        ASSERT_TRUE(decide(h.state(), codes[i], i % 2 == 0, DecisionSource::Window));
        EXPECT_EQ((*waiting[i]->g.ws.recv())["t"], i % 2 == 0 ? "paired" : "error") << i;
    }
}

// Nobody decides: the request times out (with a short limit here; the exchange uses 60 s).
TEST(Pairing, NoDecisionTimesOut) {
    std::promise<std::string> via;
    server::http::RouterOptions o;
    Host* host = nullptr;
    o.on_upgrade = [&](server::conn::WebSocketPtr socket, std::shared_ptr<state::AppState> st,
                       server::ConnInfo info, server::ConnHold) -> asio::awaitable<void> {
        server::link::Link link(std::move(socket), co_await asio::this_coro::executor);
        server::pair::PairRequest req{host->state().identity.identity.public_key_b64(), "P", "ios",
                                      ""};
        const std::string code = "123456";
        auto d = co_await server::pair::approve(link, *st, info.peer, req, code, 1s);
        via.set_value(d ? std::string(pairing::name(d->source)) : "none");
        co_await link.close();
    };
    Host h(o);
    host = &h;
    auto c = WsClient::open(h.front.port());
    ASSERT_TRUE(c.ok());
    auto f = via.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), "timeout");
    EXPECT_TRUE(h.state().approvals.lock()->pending().empty());
}

// A client written in Python from the protocol's texts alone pairs through the pairing URI while
// the test approves through the approvals queue, as the approval window does; it then checks the
// host's signature, reconnects, authenticates, and has a replayed "auth" refused.
TEST(Pairing, AnIndependentPythonClientPairsReconnectsAndAuthenticates) {
    namespace process = quillmar_platform::process;
    Host h;
    h.unix_now = util::now_unix(); // the client signs with the real clock
    auto uri = h.state().open_pairing();
    ASSERT_TRUE(uri);
    std::string text = uri->to_uri();
    process::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {QUILLMAR_TEST_DATA "/pair_client.py", text};
    cmd.in = process::Stdio::Null;
    cmd.out = process::Stdio::Capture;
    cmd.err = process::Stdio::Capture;
    auto child = process::spawn(cmd);
    quillmar_proto::wipe(text);
    ASSERT_TRUE(child);

    std::string code;
    ASSERT_TRUE(eventually(
        [&] {
            auto rows = h.state().approvals.lock()->list(h.state().now());
            if (rows.empty()) return false;
            code = rows[0].sas;
            return true;
        },
        20s));
    EXPECT_TRUE(decide(h.state(), code, true, DecisionSource::Window));

    auto out = child->wait_with_output();
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->status.success()) << out->status.to_string() << "\n" << out->err;
    const auto seen = json::parse(out->out);
    EXPECT_EQ(seen["sas"], code);
    auto dev = h.state().device(seen["deviceId"].get<std::string>());
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->name, "Python phone");
    EXPECT_EQ(dev->os, "linux");
    EXPECT_EQ(seen["replay"], error_msg("unauthorized"));
    auto okays = audit_events(h.state(), "session_start");
    ASSERT_EQ(okays.size(), 1u);
    EXPECT_EQ(okays[0]["session"], seen["session"]);
    EXPECT_EQ(last(h.state(), "auth_fail")["reason"], "bad_credentials");
    EXPECT_EQ(last(h.state(), "pair_approved")["via"], "window");
}
