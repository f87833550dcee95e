// Pairing a new device during the handshake: the client proves with a MAC that it holds the secret
// of the open pairing window, both sides show a six-digit code, the user approves or denies on the
// Mac, and an approved device is stored and answered with the host's signature.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "host/pairing.h"
#include "host/server.h"

namespace quillmar_host::server::link {
class Link;
}

namespace quillmar_host::server::pair {

// The members of the client's "pair" message after sanitising.
struct PairRequest {
    std::string dev_pub; // base64url Ed25519 public key, as sent
    std::string dev_name;
    std::string dev_os;
    std::string mac; // base64url HMAC-SHA256 under the window's secret
};

enum class Refusal : std::uint8_t {
    NotPairable, // no window open, or it has expired
    Invalid,     // the public key does not parse or the MAC does not verify
};

// Runs the whole exchange for one "pair" message: the new device's id, or nothing when it was
// refused (the client has been told).
asio::awaitable<std::optional<std::string>> handle(link::Link& link,
                                                   std::shared_ptr<state::AppState> state,
                                                   const ConnInfo& info, std::string_view nonce,
                                                   PairRequest req);

// Checks the window and the MAC under the window's lock; on success the six-digit code, and the
// window is used up.
quillmar_base::Result<std::string, Refusal> check(state::AppState& state, std::string_view nonce,
                                                  const PairRequest& req);

// Queues the request for approval and waits for the first of: the decision, DECISION_LIMIT, or
// anything at all from the client. The request is withdrawn from the queue before returning.
// Nothing when MAX_PENDING requests already wait (nothing was queued).
asio::awaitable<std::optional<pairing::Decision>>
approve(link::Link& link, state::AppState& state, const IpAddr& peer, const PairRequest& req,
        const std::string& code,
        std::chrono::steady_clock::duration limit = pairing::DECISION_LIMIT);

// Stores the approved device and answers "paired"; its id, or nothing when the store refused.
asio::awaitable<std::optional<std::string>> finish(link::Link& link, state::AppState& state,
                                                   const IpAddr& peer, std::string_view nonce,
                                                   const PairRequest& req,
                                                   pairing::DecisionSource source);

// Audits the denial and answers "pair_denied".
asio::awaitable<void> deny(link::Link& link, state::AppState& state, const IpAddr& peer,
                           std::string_view device_name, std::string_view reason,
                           std::string_view via);

} // namespace quillmar_host::server::pair
