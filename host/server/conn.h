// The life of one WebSocket connection after the upgrade of "/v1/ws", and its pre-authentication
// handshake: "hello" with a fresh nonce, then pairing and authentication.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/devices.h"
#include "host/server.h"
#include "host/session/authed.h"
#include "proto/crypto.h"
#include "proto/messages/ws.h"
#include "proto/pairing.h"

namespace quillmar_host::server::link {
class Link;
}

namespace quillmar_host::server::conn {

// Beast's WebSocket stream over TLS, defined in host/server/websocket.h for the code that reads and
// writes it; elsewhere it is only passed on (and may be dropped, which closes the connection).
class WebSocket;
struct WebSocketDeleter {
    void operator()(WebSocket* ws) const;
};
using WebSocketPtr = std::unique_ptr<WebSocket, WebSocketDeleter>;

// Each client message before authentication must arrive within this time of the previous one.
inline constexpr std::chrono::seconds MESSAGE_LIMIT{15};
// The whole time before authentication, less the wait for a person to approve a pairing: a
// client that keeps sending messages the handshake ignores is dropped all the same.
inline constexpr std::chrono::seconds HANDSHAKE_LIMIT{30};

struct HandshakeLimits {
    std::chrono::steady_clock::duration message = MESSAGE_LIMIT;
    std::chrono::steady_clock::duration overall = HANDSHAKE_LIMIT;
};

// Runs one upgraded connection from its start to its end: the handshake, then the session loop
// when it authenticated, then the close of the link. `hold` (the link's place among those not
// signed in) is given back at the sign-in, or else once the link's socket is closed.
asio::awaitable<void> run(WebSocketPtr ws, std::shared_ptr<state::AppState> state, ConnInfo info,
                          ConnHold hold);
// The same within the given time limits.
asio::awaitable<void> run_within(WebSocketPtr ws, std::shared_ptr<state::AppState> state,
                                 ConnInfo info, ConnHold hold, HandshakeLimits limits);

// Greets the client and reads its messages until it has authenticated (the session is then
// registered and answered "ok") or failed. Nothing means the link is to be closed; so does the
// host's stop while the client is waited for. While it signs in or waits for a person's decision
// on a pairing, the link's `place` is busy: it is not closed to make room then.
asio::awaitable<std::optional<session::Authed>>
handshake(link::Link& link, std::shared_ptr<state::AppState> state, const ConnInfo& info,
          HandshakeLimits limits = {}, ConnHold* place = nullptr);

// True when the peer is locked out; it has then been sent "rate_limited".
asio::awaitable<bool> refuse_if_banned(link::Link& link, state::AppState& state,
                                       const IpAddr& peer);
// What the failure limiter made of a failed attempt.
enum class Failure {
    Counted,   // counted against the peer, which is not locked
    Locked,    // the peer is locked, or has just been
    Untracked, // the limiter is full and keeps nothing of the peer, which is refused all the same
};
// Counts a failed attempt of the peer in the state's failure limiter.
Failure record_failure(state::AppState& state, const IpAddr& peer);
// Counts a failed attempt, audits it and answers "unauthorized", or "rate_limited" once the peer
// is locked or cannot be tracked (the audit log then only counts it).
asio::awaitable<void> fail(link::Link& link, state::AppState& state, const IpAddr& peer,
                           std::string_view reason);
// An "auth" message: a registered session, or nothing (the client has been answered).
asio::awaitable<std::optional<session::Authed>>
auth(link::Link& link, state::AppState& state, const ConnInfo& info, std::string_view nonce,
     const quillmar_proto::messages::ws::client::Auth& msg);

struct Verified {
    devices::Device device;
    quillmar_proto::crypto::DeviceKey key;
};
// How a signature is checked: quillmar_proto::pairing::verify_auth, or, in tests, something that
// watches it being called.
using AuthCheck = quillmar_base::Result<void, quillmar_proto::crypto::CryptoError> (*)(
    const quillmar_proto::crypto::DeviceKey& key, std::string_view nonce, std::string_view host_fp,
    std::string_view cert_hash, std::int64_t ts, std::int64_t now, std::string_view signature_b64);
// Checks the auth signature against the stored key of the device, or against the dummy key when
// the device is unknown or its key unusable: the work is the same either way, so the time taken
// does not tell whether a device id exists.
std::optional<Verified> verify(state::AppState& state, std::string_view nonce,
                               std::string_view device_id, std::int64_t ts,
                               std::string_view signature,
                               AuthCheck check = &quillmar_proto::pairing::verify_auth);
// The key unknown devices are checked against: made from fresh random bytes once per process,
// never from a value that ships in the program. Only its public half is used.
const quillmar_proto::crypto::Identity& dummy_key();

// The "ok" of a new session.
quillmar_proto::messages::ws::WsHostMsg ok_message(state::AppState& state,
                                                   const std::string& session,
                                                   quillmar_proto::messages::common::PermSet perms);

} // namespace quillmar_host::server::conn
