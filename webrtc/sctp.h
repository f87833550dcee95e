// SCTP over DTLS for the data channels (RFC 8831), on usrsctp in AF_CONN mode without threads.
//
// usrsctp is one process-wide stack: it is initialised once, every call into it is made under
// one lock, and one timer tick advances the timers of every association, fed with the real time
// elapsed since the last tick (usrsctp reads the monotonic clock itself for round trips). Its
// callbacks run only inside those calls, on the caller's thread and under the lock; they find
// their association through a registry keyed by a number, never through a pointer, so an
// association destroyed while the peer still sends is simply no longer found.
//
// An Association is sans-IO like the rest of the engine: SCTP packets go in with handle_packet,
// come out through poll_packet (each one DTLS record), and what happened is polled as events.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

struct socket; // usrsctp's
using usrsctp_socket_t = struct socket;

namespace quillmar_webrtc::sctp {

using quillmar_base::Result;
using Instant = std::chrono::steady_clock::time_point;

// Payload protocol identifiers of WebRTC data channels (RFC 8831 section 8).
namespace ppid {
constexpr std::uint32_t DCEP = 50;
constexpr std::uint32_t STRING = 51;
constexpr std::uint32_t BINARY = 53;
constexpr std::uint32_t STRING_EMPTY = 56;
constexpr std::uint32_t BINARY_EMPTY = 57;
} // namespace ppid

// The largest SCTP packet handed to DTLS is `max_packet`. usrsctp's path MTU leaves out the
// 12-byte SCTP common header, so it is set to max_packet - 12.
constexpr std::size_t COMMON_HEADER = 12;
// How often the shared timer ticks while an association lives.
constexpr auto TICK = std::chrono::milliseconds(10);

struct Error {
    enum class Kind : std::uint8_t {
        Setup,      // usrsctp refused a socket or an option
        NotOpen,    // the association is not up, or the stream was reset
        BufferFull, // the send buffer has no room for the message (EWOULDBLOCK)
        TooLarge,   // larger than the peer accepts
        Failed,     // usrsctp refused the message for another reason
    };
    Kind kind;
    std::string text;
};

struct Config {
    std::uint16_t local_port = 5000;
    std::uint16_t remote_port = 5000;
    // Largest SCTP packet: the DTLS record payload that still fits one datagram.
    std::size_t max_packet = 1163;
    // Largest message received whole; a larger one is reported and dropped.
    std::size_t max_receive_message = 262144;
    // Largest message sent (the peer's a=max-message-size; 0: no limit of its own).
    std::size_t max_send_message = 65536;
    std::size_t send_buffer = 1024 * 1024;
    std::size_t receive_buffer = 1024 * 1024;
    // Retransmissions of a chunk before the peer is given up as gone (none: usrsctp's 10).
    // Tests lower it to see a silent peer given up in a second.
    std::optional<std::uint16_t> max_retransmits;
};

// Why an association ended: the peer closed it, or the path to it failed.
enum class Ending : std::uint8_t {
    Closed, // the peer shut it down or sent an ABORT
    Lost,   // our retransmissions went unanswered, or it never came up
};

namespace event {
struct Up {}; // the association is established
struct Down { // the association ended
    Ending ending;
};
struct Message {
    std::uint16_t stream;
    bool binary;
    std::vector<std::uint8_t> data;
};
// A message over max_receive_message: dropped; `size` is what had arrived when it crossed.
struct TooLarge {
    std::uint16_t stream;
    std::size_t size;
};
// The peer reset its outgoing stream (our incoming one).
struct IncomingReset {
    std::uint16_t stream;
};
// Our reset of an outgoing stream completed.
struct OutgoingReset {
    std::uint16_t stream;
};
} // namespace event
using Event = std::variant<event::Up, event::Down, event::Message, event::TooLarge,
                           event::IncomingReset, event::OutgoingReset>;

// How a message travels.
struct Delivery {
    bool ordered = true;
    std::optional<std::uint16_t> max_retransmits; // partial reliability; none: reliable
};

// What an SCTP_ASSOC_CHANGE notification (as usrsctp delivers it) says about the end of the
// association: nothing while it is (again) up or the notification is cut short. usrsctp
// reports both a peer's ABORT and its own give-up as a lost association; only the peer's
// carries the ABORT chunk after the fixed fields.
std::optional<Ending> assoc_change_ending(std::span<const std::uint8_t> notification);

class Association {
public:
    // Creates the socket and starts the association (both sides send INIT; SCTP resolves it).
    static Result<std::unique_ptr<Association>, Error> create(const Config& config, Instant now);
    // Aborts the association if it is still up; safe at any time.
    ~Association();
    Association(const Association&) = delete;
    Association& operator=(const Association&) = delete;

    // One SCTP packet received (a DTLS record's payload).
    void handle_packet(std::span<const std::uint8_t> packet, Instant now);
    // Advances the shared timers to `now`.
    void handle_timeout(Instant now);
    std::optional<Instant> next_timeout() const;

    Result<void, Error> send(std::uint16_t stream, const Delivery& delivery, bool binary,
                             std::span<const std::uint8_t> data);
    // Resets one outgoing stream (closing a channel); requests are queued while another one
    // is in flight.
    void reset_stream(std::uint16_t stream);
    // Starts a graceful shutdown (data still queued is sent first).
    void shutdown();

    bool established() const;
    // SCTP packets to send, oldest first.
    std::optional<std::vector<std::uint8_t>> poll_packet();
    std::optional<Event> poll_event();

    struct State;

private:
    Association() = default;
    void flush_resets();

    std::uint64_t token_ = 0;
    usrsctp_socket_t* sock_ = nullptr;
    Config config_;
    std::unique_ptr<State> state_;
    std::optional<Instant> last_tick_;
    std::deque<std::uint16_t> resets_;
    bool reset_in_flight_ = false;
};

} // namespace quillmar_webrtc::sctp
