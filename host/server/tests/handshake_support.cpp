/*
 * Provides the shared setup for the handshake tests: a Host whose front wraps every upgrade
 * handler so a shared counter tracks connections still running, plus helpers that store a paired
 * device, sign the auth text as a client would, open a link and read its hello, and send an auth
 * message and read the answer. try_auth chains greet, auth_sig and auth_msg over one fresh link.
 * audit_events reads the state's audit file back as one JSON object per line. The Host destructor
 * depends on the counter falling to zero.
 */
#include "host/server/tests/handshake_support.h"

#include <fstream>

#include "host/server/conn.h"
#include "host/state.h"
#include "host/util.h"
#include "proto/b64.h"
#include "proto/pairing.h"

namespace quillmar_host::front_test {

namespace crypto = quillmar_proto::crypto;

namespace {

server::http::RouterOptions counted(server::http::RouterOptions o,
                                    std::shared_ptr<std::atomic<int>> live) {
    // With no handler given, upgraded connections run the real conn::run.
    server::http::UpgradeHandler inner =
        o.on_upgrade ? std::move(o.on_upgrade) : server::http::UpgradeHandler(server::conn::run);
    o.on_upgrade = [inner, live](server::conn::WebSocketPtr ws, std::shared_ptr<state::AppState> st,
                                 server::ConnInfo info,
                                 server::ConnHold hold) -> boost::asio::awaitable<void> {
        // The closure's captures live in the lambda object rather than the coroutine frame, so
        // copying the handler into a local keeps it alive for the whole co_await.
        auto run = inner;
        // Increments on entry and decrements in its destructor, so the count also falls when run
        // throws or the frame is destroyed.
        struct Count {
            std::shared_ptr<std::atomic<int>> n;
            explicit Count(std::shared_ptr<std::atomic<int>> c) : n(std::move(c)) { ++*n; }
            ~Count() { --*n; }
        } count(live);
        co_await run(std::move(ws), std::move(st), info, std::move(hold));
    };
    return o;
}

} // namespace

// live is declared before front in Host, so it is already built when counted captures it here.
Host::Host(server::http::RouterOptions options, int socket_buffer)
    : front(
          counted(std::move(options), live), ip("::"),
          [this](config::HostConfig& c, state::Seams& s) {
              c.synthetic = true;
              c.notify = false;
              // Reads the atomic on every call, so a test that assigns h.unix_now moves the host's
              // clock at once.
              s.unix_now = [this] { return unix_now.load(); };
          },
          socket_buffer) {}

Host::~Host() {
    // A connection still running after 20 s fails the test and reports how many remain.
    EXPECT_TRUE(eventually([&] { return *live == 0; }, 20s)) << *live << " connections left";
}

server::http::RouterOptions handshake_within(server::conn::HandshakeLimits limits) {
    server::http::RouterOptions o;
    // limits is captured by value, and run_within's awaitable is returned directly to the router.
    o.on_upgrade = [limits](server::conn::WebSocketPtr ws, std::shared_ptr<state::AppState> st,
                            server::ConnInfo info, server::ConnHold hold) {
        return server::conn::run_within(std::move(ws), std::move(st), info, std::move(hold),
                                        limits);
    };
    return o;
}

Paired add_device(state::AppState& state, std::string name) {
    auto key = crypto::Identity::generate();
    EXPECT_TRUE(key);
    devices::Device d{util::new_uuid(),
                      std::move(name),
                      "ios",
                      key->public_key_b64(),
                      {devices::Perm::View, devices::Perm::Control},
                      state.now_unix(),
                      std::nullopt};
    EXPECT_TRUE(state.devices.lock()->add(d.clone()));
    return Paired{d.id, std::move(*key)};
}

std::string auth_sig(const crypto::Identity& key, state::AppState& state, const std::string& nonce,
                     std::int64_t ts) {
    const auto& id = state.identity;
    // The signature binds the nonce, the host's key and certificate fingerprints and ts, and is
    // sent base64-encoded.
    return quillmar_proto::b64::encode(key.sign(
        quillmar_proto::pairing::auth_text(nonce, id.fingerprint, id.cert_fingerprint, ts)));
}

nlohmann::json auth_msg(const std::string& device_id, std::int64_t ts, const std::string& sig) {
    return {{"t", "auth"}, {"deviceId", device_id}, {"ts", ts}, {"sig", sig}};
}

Greeted greet(std::uint16_t port, const IpAddr& source) {
    TlsClient::Options o;
    o.source = source;
    return greet(port, std::move(o));
}

Greeted greet(std::uint16_t port, TlsClient::Options options) {
    Greeted g;
    g.ws = WsClient::open(port, std::move(options));
    EXPECT_TRUE(g.ws.ok());
    // On a failed open, hello stays an empty JSON value, so nonce() yields "".
    if (!g.ws.ok()) return g;
    auto hello = g.ws.recv();
    EXPECT_TRUE(hello);
    if (hello) g.hello = *hello;
    return g;
}

std::optional<nlohmann::json> try_auth(Host& h, const Paired& dev, std::int64_t ts,
                                       TlsClient::Options options, Greeted* keep) {
    Greeted g = greet(h.front.port(), std::move(options));
    if (!g.ws.ok()) return std::nullopt;
    g.ws.send_json(auth_msg(dev.id, ts, auth_sig(dev.key, h.state(), g.nonce(), ts)));
    auto r = g.ws.recv();
    // The link is handed over only after the answer is read, so keep holds it open past the reply.
    if (keep) *keep = std::move(g);
    return r;
}

std::optional<nlohmann::json> try_auth(Host& h, const Paired& dev, std::int64_t ts,
                                       const IpAddr& from, Greeted* keep) {
    TlsClient::Options o;
    o.source = from;
    return try_auth(h, dev, ts, std::move(o), keep);
}

std::vector<nlohmann::json> audit_events(state::AppState& state) {
    std::vector<nlohmann::json> out;
    // A missing log file yields an empty vector, because the stream fails and getline returns
    // false.
    std::ifstream in(state.audit.path());
    std::string line;
    while (std::getline(in, line))
        out.push_back(nlohmann::json::parse(line));
    return out;
}

std::vector<nlohmann::json> audit_events(state::AppState& state, std::string_view ev) {
    std::vector<nlohmann::json> out;
    for (auto& e : audit_events(state))
        if (e.value("ev", "") == ev) out.push_back(std::move(e));
    return out;
}

nlohmann::json error_msg(std::string_view code) {
    return {{"t", "error"}, {"code", code}};
}

} // namespace quillmar_host::front_test
