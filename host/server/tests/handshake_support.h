// What the handshake and pairing tests share: a host with a clock of the test's own, paired
// devices made in its store, the client's side of the signed texts, and the audit lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/server/conn.h"
#include "host/server/tests/support.h"
#include "host/server/tests/ws_client.h"
#include "proto/crypto.h"

namespace quillmar_host::front_test {

// The unix time every test host starts at.
inline constexpr std::int64_t T0 = 1'800'000'000;

// A front on a synthetic display, notifications off, whose wall clock the test sets. Its
// upgraded connections run conn::run, or the test's own handler.
struct Host {
    std::atomic<std::int64_t> unix_now{T0};
    // Upgraded connections still running. A task parked on a queue when the runtime stops is
    // never freed, so the host waits for them all to end before it goes.
    std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
    Front front;

    // `socket_buffer`: see Front.
    explicit Host(server::http::RouterOptions options = {}, int socket_buffer = 0);
    // Waits (at most 20 s) for every connection to end; the test's clients are gone by then.
    ~Host();
    state::AppState& state() { return front.state(); }
};

// Router options whose upgraded connections run the real handshake within these limits.
server::http::RouterOptions handshake_within(server::conn::HandshakeLimits limits);

struct Paired {
    std::string id;
    quillmar_proto::crypto::Identity key;
};
// A device stored with the permissions view and control, its key made here.
Paired add_device(state::AppState& state, std::string name = "Phone");

// The client's auth signature over this connection's nonce.
std::string auth_sig(const quillmar_proto::crypto::Identity& key, state::AppState& state,
                     const std::string& nonce, std::int64_t ts);
nlohmann::json auth_msg(const std::string& device_id, std::int64_t ts, const std::string& sig);

// An open link that has read "hello".
struct Greeted {
    WsClient ws;
    nlohmann::json hello;
    std::string nonce() const { return hello.value("nonce", ""); }
};
Greeted greet(std::uint16_t port, TlsClient::Options options);
Greeted greet(std::uint16_t port, const IpAddr& source = ip("127.0.0.1"));

// A fresh connection that authenticates `dev` with `ts`, returning the host's answer (nullopt
// when the link closed without one); `keep` takes the open link.
std::optional<nlohmann::json> try_auth(Host& h, const Paired& dev, std::int64_t ts,
                                       TlsClient::Options options, Greeted* keep = nullptr);
std::optional<nlohmann::json> try_auth(Host& h, const Paired& dev, std::int64_t ts,
                                       const IpAddr& from, Greeted* keep = nullptr);

// Every audit event of the state's log, in order.
std::vector<nlohmann::json> audit_events(state::AppState& state);
// The events of one kind.
std::vector<nlohmann::json> audit_events(state::AppState& state, std::string_view ev);

nlohmann::json error_msg(std::string_view code);

} // namespace quillmar_host::front_test
