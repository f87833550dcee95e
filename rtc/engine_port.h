// The seam between the driver and the WebRTC engine: the operations the driver needs, which the
// real engine adapts to and a scripted engine can stand in for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "webrtc/engine.h"
#include "webrtc/ice.h"

namespace quillmar_rtc::engine_port {

namespace we = quillmar_webrtc::engine;
using quillmar_base::Result;
using quillmar_base::SocketAddr;
using we::ChannelConfig;
using we::ChannelId;
using we::Error;
using we::Instant;
using we::Mid;
using we::Output;

// What the offer adds: one send-only video and the data channels, in order.
struct OfferSpec {
    std::string stream_id;
    std::string track_id;
    std::vector<ChannelConfig> channels;
};

struct Offer {
    std::string sdp;
    Mid video_mid;
    std::vector<ChannelId> channel_ids; // one per channel of the spec, in its order
};

// The engine's state of an offer waiting for its answer.
class PendingOffer {
public:
    virtual ~PendingOffer() = default;
};

// Why an answer was not taken: its text does not parse, or the engine refused it.
struct AnswerError {
    bool parse = false;
    std::string text;
};

enum class StunCheck : std::uint8_t { Malformed, Accepted, Refused };

class EngineApi {
public:
    virtual ~EngineApi() = default;

    virtual Result<void, Error> add_host_candidate(const SocketAddr& local) = 0;
    virtual Result<void, Error> add_remote_candidate(const quillmar_webrtc::ice::Candidate& c) = 0;

    // Nothing when the change adds nothing to offer.
    virtual Result<std::optional<std::pair<Offer, std::unique_ptr<PendingOffer>>>, Error>
    create_offer(const OfferSpec& spec) = 0;
    virtual Result<void, AnswerError> accept_answer(std::unique_ptr<PendingOffer> pending,
                                                    std::string_view sdp) = 0;

    virtual Result<void, Error> handle_input(const SocketAddr& source, const SocketAddr& local,
                                             std::span<const std::uint8_t> bytes, Instant now) = 0;
    virtual Result<void, Error> handle_timeout(Instant now) = 0;
    // A STUN datagram: whether it parses and whether the ICE agent accepts it.
    virtual StunCheck check_stun(std::span<const std::uint8_t> bytes) const = 0;
    virtual bool is_viable_remote(const SocketAddr& source) const = 0;
    virtual std::optional<quillmar_webrtc::ice::PairAddrs> nominated_pair() const = 0;

    virtual Result<Output, Error> poll() = 0;

    virtual bool has_writer(const Mid& mid) = 0;
    // Nothing when the engine has no writer for the media (for example while it closes).
    virtual std::optional<Result<we::FrameSent, Error>>
    write_frame(const Mid& mid, std::uint8_t pt, Instant wallclock, std::uint64_t rtp_time,
                std::span<const std::uint8_t> data) = 0;
    virtual std::vector<std::uint8_t> remote_payload_types(const Mid& mid) const = 0;

    virtual bool channel_open(ChannelId id) const = 0;
    virtual Result<void, Error> channel_write(ChannelId id, bool binary,
                                              std::span<const std::uint8_t> data) = 0;

    virtual bool bwe_enabled() const = 0;
    virtual void set_bwe_bounds(std::uint64_t min_bps, std::uint64_t max_bps) = 0;

    virtual void close() = 0;
    virtual bool is_closed() const = 0;
};

// The real engine behind the seam.
std::unique_ptr<EngineApi> adapt(std::unique_ptr<we::Engine> engine);

} // namespace quillmar_rtc::engine_port
