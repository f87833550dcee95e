// The engine's inner state and the helpers its source files share. Not part of the engine's
// interface: only webrtc/engine*.cpp include it.
#pragma once

#include <algorithm>

#include <fmt/format.h>

#include "webrtc/dtls.h"
#include "webrtc/engine.h"
#include "webrtc/h264.h"
#include "webrtc/random.h"
#include "webrtc/rtcp.h"
#include "webrtc/rtp.h"
#include "webrtc/sctp.h"
#include "webrtc/send_stream.h"
#include "webrtc/srtp.h"

namespace quillmar_webrtc::engine {

namespace detail {

constexpr auto REPORT_INTERVAL = std::chrono::seconds(1);
// Receiving side (tests): packets held while a gap waits for its retransmission.
constexpr std::size_t MAX_HELD_PACKETS = 512;
constexpr auto GIVE_UP_ON_GAP = std::chrono::milliseconds(1000);
// A NACK may arrive before the sender would send the packet again; missing packets are asked
// for again at this pace while the gap stays open.
constexpr auto NACK_REPEAT = std::chrono::milliseconds(30);

inline Error dtls_error(const dtls::Error& e) {
    return Error{Error::Kind::Dtls, dtls::to_string(e)};
}
inline Error srtp_error(srtp::Error e) {
    return Error{Error::Kind::Srtp, fmt::format("srtp: {}", srtp::to_string(e))};
}
inline Error random_error(random::Error e) {
    return Error{Error::Kind::Random, std::string(random::to_string(e))};
}

// A random non-zero SSRC.
inline Result<std::uint32_t, Error> random_ssrc() {
    while (true) {
        auto v = random::value<std::uint32_t>();
        if (!v) return quillmar_base::err(random_error(v.error()));
        if (*v != 0) return *v;
    }
}

// A random RTCP CNAME of 16 ICE characters.
inline Result<std::string, Error> random_cname() {
    auto c = ice::random_credentials();
    if (!c) return quillmar_base::err(random_error(c.error()));
    return c->pwd.substr(0, 16);
}

} // namespace detail

struct Engine::Impl {
    std::shared_ptr<const dtls::Certificate> certificate;
    std::unique_ptr<dtls::Connection> dtls;
    std::optional<srtp::Context> srtp;

    // Sending side
    send_stream::SendStream video;
    rtp::ExtensionIds extensions;

    // Receiving side (answering mode)
    struct Held {
        std::vector<std::uint8_t> payload;
        bool marker;
        std::uint32_t timestamp;
    };
    struct Receiver {
        std::uint32_t ssrc = 0;
        std::uint32_t rtx_ssrc = 0;
        std::uint8_t payload_type = 108;
        std::optional<std::uint8_t> rtx_payload_type;
        bool started = false;
        std::uint16_t expected = 0;
        std::uint32_t cycles = 0;
        std::map<std::uint16_t, Held> held; // by sequence, while a gap is open
        std::optional<Instant> gap_since;
        std::optional<Instant> next_nack;
        std::vector<std::uint16_t> nacked;
        h264::Depacketizer depacketizer;
        std::optional<std::uint32_t> frame_timestamp;
        std::optional<std::uint32_t> last_sr; // compact NTP
        std::optional<Instant> last_sr_at;
        std::uint64_t frames = 0;
        std::uint8_t fir_sequence = 0;

        // The receiver's own time-outs: an open gap's give-up and its next NACK.
        std::optional<Instant> next_timeout() const {
            if (!gap_since) return std::nullopt;
            const Instant give_up = *gap_since + detail::GIVE_UP_ON_GAP;
            return next_nack ? std::min(give_up, *next_nack) : give_up;
        }
    };
    std::optional<Receiver> receiver;

    // DTLS datagrams that arrived before the answer.
    std::vector<std::vector<std::uint8_t>> early_dtls;

    // Data channels: the association (from the DTLS connection on) and each channel's state.
    std::unique_ptr<sctp::Association> sctp;
    struct Channel {
        bool open = false;        // the association came up
        bool local_reset = false; // we reset our outgoing stream
        bool closed = false;      // the peer reset its stream, or the association ended
    };
    std::map<ChannelId, Channel> channel_states;
    // SCTP packets that arrived before the association exists.
    std::uint64_t sctp_dropped = 0;
};

} // namespace quillmar_webrtc::engine
