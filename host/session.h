// The life of one authenticated connection: the loop over the client's WebSocket messages, the
// host's bye requests and a 1 s ticker, from the "ok" of the handshake to the audited end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "host/error.h"
#include "host/session/authed.h"
#include "host/session/token_bucket.h"
#include "host/state/sessions.h"
#include "proto/crypto.h"
#include "proto/messages/ws.h"
#include "rtc/error.h"

namespace quillmar_host::state {
class AppState;
}

namespace quillmar_host::session {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using quillmar_proto::crypto::DeviceKey;
using quillmar_proto::messages::common::ByeReason;
using quillmar_proto::messages::common::Perm;
using quillmar_proto::messages::ws::WsClientMsg;
using quillmar_proto::messages::ws::WsHostMsg;

// The instant of the session's latest client activity; the idle time-out reads it.
class Activity {
public:
    Activity(std::function<Instant()> clock, Instant last)
        : clock_(std::move(clock)), last_(last) {}

    void touch() {
        const auto now = clock_();
        std::lock_guard lk(mu_);
        last_ = now;
    }
    // Zero when the clock reads earlier than the last activity.
    Clock::duration idle_for() const {
        const auto now = clock_();
        std::lock_guard lk(mu_);
        return now > last_ ? now - last_ : Clock::duration::zero();
    }

private:
    std::function<Instant()> clock_;
    mutable std::mutex mu_;
    Instant last_;
};

// One read of the link: a checked client message, a bad-frame code ("binary_frame", "too_large",
// "malformed", "out_of_bounds"), or the end of the link.
struct BadFrame {
    std::string code;
};
struct LinkEnded {};
using LinkRead = std::variant<WsClientMsg, BadFrame, LinkEnded>;

// A sender of host messages that other tasks of the session keep; it stays usable (answering
// false) after the link is gone.
using WsOut = std::function<asio::awaitable<bool>(WsHostMsg)>;

// What the session needs of its connection's WebSocket link. One task reads; sends may come from
// several. Both operations end promptly when their wait is cancelled.
class SessionLink {
public:
    virtual ~SessionLink() = default;
    virtual asio::awaitable<LinkRead> next() = 0;
    // Queues the message, waiting for room; false once the link's writer has stopped.
    virtual asio::awaitable<bool> send(WsHostMsg m) = 0;
    // Queues the message only if there is room now; false when there is none or the writer has
    // stopped.
    virtual bool offer(WsHostMsg m) = 0;
    // A sender for the stream's tasks, which may outlive this view of the link.
    virtual WsOut sender() = 0;
};

// A running stream as the loop drives it; made by the stream runtime.
class Stream {
public:
    virtual ~Stream() = default;
    virtual asio::awaitable<void> stop() = 0;
    // The client's SDP answer to the offer; the driver's refusal, or "session closed" when the
    // driver is gone.
    virtual asio::awaitable<quillmar_base::Result<void, quillmar_rtc::error::RtcError>>
    accept_answer(std::string sdp) = 0;
    virtual asio::awaitable<quillmar_base::Result<void, quillmar_rtc::error::RtcError>>
    add_candidate(std::string candidate) = 0;
};

struct StreamStart {
    std::shared_ptr<state::AppState> state;
    const Authed& authed;
    std::shared_ptr<Activity> activity;
    SessionLink& link;
    quillmar_proto::messages::ws::client::Start request;
};
struct StartedStream {
    std::unique_ptr<Stream> stream;
    std::string offer; // the SDP offer for the client
};
// The seam to the stream runtime.
using StreamStarter =
    std::function<asio::awaitable<HostResult<StartedStream>>(const StreamStart& start)>;
// The starter of a host that cannot stream: every start fails.
StreamStarter no_streams();

// A 1 s ticker whose first tick is immediate; ticks missed while the loop was busy are skipped.
class Ticker {
public:
    virtual ~Ticker() = default;
    virtual asio::awaitable<void> tick() = 0;
};
std::unique_ptr<Ticker> steady_ticker(asio::any_io_executor ex, Clock::duration period);

inline constexpr Clock::duration TICK = std::chrono::seconds(1);
// The 17th bad frame ends a session.
inline constexpr std::uint32_t MAX_BAD_FRAMES = 16;
// A send that waits this long means the link's writer makes no progress: the session ends.
inline constexpr Clock::duration SEND_LIMIT = std::chrono::seconds(10);
inline constexpr std::string_view ACTIVITY_REASON = "Quillmar remote session";

// What the loop takes from outside besides the state and the link; empty fields take the host's
// own (the state's monotonic clock, a real 1 s ticker, desktop notifications).
struct Seams {
    std::function<std::unique_ptr<Ticker>(asio::any_io_executor)> ticker;
    std::function<void(std::string_view title, std::string_view body)> notify;
    StreamStarter start_stream;
    std::optional<Clock::duration> send_limit;
};

// Runs the session until it ends, then stops its stream, removes it from the registry and audits
// "session_end". Never fails.
asio::awaitable<void> run_authed(Authed authed, std::shared_ptr<state::AppState> state,
                                 SessionLink& link, Seams seams = {});

// The audit reason of a session ended by a bye reason.
std::string_view audit_reason(ByeReason reason);

} // namespace quillmar_host::session
