/*
 * Adapts the concrete WebRTC engine to the EngineApi seam so the driver works only through the
 * interface. RealEngine owns the engine and forwards most calls unchanged. It adds work in a few
 * places: it builds an offer from one engine change, wraps the engine's pending offer in
 * RealPending, and parses answer SDP and STUN datagrams before handing them on. It also reduces
 * writer lookups to a presence check or an optional result. A pending offer returned by
 * create_offer has to come back through accept_answer, which recovers the engine state from it by
 * downcast.
 */
#include "rtc/engine_port.h"

#include "webrtc/sdp.h"
#include "webrtc/stun.h"

namespace quillmar_rtc::engine_port {

using quillmar_base::err;

namespace {

// Carries the engine's own pending-offer state behind the opaque PendingOffer type; accept_answer
// moves that state back out.
class RealPending final : public PendingOffer {
public:
    explicit RealPending(we::PendingOffer p) : pending(std::move(p)) {}
    we::PendingOffer pending;
};

class RealEngine final : public EngineApi {
public:
    explicit RealEngine(std::unique_ptr<we::Engine> e) : e_(std::move(e)) {}

    // The engine's success value, whatever it holds, is dropped; only its error is passed on.
    Result<void, Error> add_host_candidate(const SocketAddr& local) override {
        auto r = e_->add_host_candidate(local);
        if (!r) return err(std::move(r).error());
        return {};
    }
    Result<void, Error> add_remote_candidate(const quillmar_webrtc::ice::Candidate& c) override {
        return e_->add_remote_candidate(c);
    }
    Result<std::optional<std::pair<Offer, std::unique_ptr<PendingOffer>>>, Error>
    create_offer(const OfferSpec& spec) override {
        // Video and channel additions go into one change, and each add returns its id in order, so
        // channel_ids lines up with spec.channels.
        auto change = e_->begin_change();
        Offer offer;
        offer.video_mid = change.add_video_sendonly(spec.stream_id, spec.track_id);
        for (const auto& c : spec.channels)
            offer.channel_ids.push_back(change.add_channel(c));
        // Applying yields an error, an empty optional when the change has nothing to offer, or the
        // description together with its pending state.
        auto applied = e_->apply(std::move(change));
        if (!applied) return err(std::move(applied).error());
        // Nothing to offer is success with an empty optional; the mid and channel ids assigned
        // above are discarded.
        if (!*applied) return std::optional<std::pair<Offer, std::unique_ptr<PendingOffer>>>{};
        auto& [desc, pending] = **applied;
        offer.sdp = desc.to_string();
        std::unique_ptr<PendingOffer> p = std::make_unique<RealPending>(std::move(pending));
        return std::optional(std::make_pair(std::move(offer), std::move(p)));
    }
    Result<void, AnswerError> accept_answer(std::unique_ptr<PendingOffer> pending,
                                            std::string_view sdp) override {
        // The SDP is parsed before the pending offer is checked, so unparsable text reports
        // parse=true even when no offer is pending.
        auto parsed = quillmar_webrtc::sdp::SessionDescription::parse(sdp);
        if (!parsed) return err(AnswerError{true, parsed.error().text});
        // Only a RealPending made by create_offer carries engine state; any other PendingOffer, or
        // a null pointer, is refused as "no offer pending".
        auto* real = dynamic_cast<RealPending*>(pending.get());
        if (!real) return err(AnswerError{false, "no offer pending"});
        auto r = e_->accept_answer(std::move(real->pending), *parsed);
        if (!r) return err(AnswerError{false, r.error().text});
        return {};
    }
    Result<void, Error> handle_input(const SocketAddr& source, const SocketAddr& local,
                                     std::span<const std::uint8_t> bytes, Instant now) override {
        return e_->handle_input(source, local, bytes, now);
    }
    Result<void, Error> handle_timeout(Instant now) override { return e_->handle_timeout(now); }
    // Parsing first separates malformed bytes from a well-formed message the ICE agent refuses;
    // the agent gets both the parsed message and the raw bytes.
    StunCheck check_stun(std::span<const std::uint8_t> bytes) const override {
        auto msg = quillmar_webrtc::stun::parse(bytes);
        if (!msg) return StunCheck::Malformed;
        return e_->accepts_stun(*msg, bytes) ? StunCheck::Accepted : StunCheck::Refused;
    }
    bool is_viable_remote(const SocketAddr& source) const override {
        return e_->is_viable_remote(source);
    }
    std::optional<quillmar_webrtc::ice::PairAddrs> nominated_pair() const override {
        return e_->nominated_pair();
    }
    Result<Output, Error> poll() override { return e_->poll(); }
    // The writer is looked up afresh on each call rather than kept.
    bool has_writer(const Mid& mid) override { return e_->writer(mid).has_value(); }
    std::optional<Result<we::FrameSent, Error>>
    write_frame(const Mid& mid, std::uint8_t pt, Instant wallclock, std::uint64_t rtp_time,
                std::span<const std::uint8_t> data) override {
        auto w = e_->writer(mid);
        // No writer gives nullopt, which differs from a failed write; a failed write comes back as
        // an error inside the optional.
        if (!w) return std::nullopt;
        return w->write(pt, wallclock, rtp_time, data);
    }
    std::vector<std::uint8_t> remote_payload_types(const Mid& mid) const override {
        return e_->remote_payload_types(mid);
    }
    bool channel_open(ChannelId id) const override { return e_->channel_open(id); }
    Result<void, Error> channel_write(ChannelId id, bool binary,
                                      std::span<const std::uint8_t> data) override {
        return e_->channel_write(id, binary, data);
    }
    bool bwe_enabled() const override { return e_->bwe_enabled(); }
    void set_bwe_bounds(std::uint64_t min_bps, std::uint64_t max_bps) override {
        e_->set_bwe_bounds(min_bps, max_bps);
    }
    void close() override { e_->close(); }
    bool is_closed() const override { return e_->is_closed(); }

private:
    std::unique_ptr<we::Engine> e_;
};

} // namespace

// Takes ownership of the engine, which the returned EngineApi destroys along with itself.
std::unique_ptr<EngineApi> adapt(std::unique_ptr<we::Engine> engine) {
    return std::make_unique<RealEngine>(std::move(engine));
}

} // namespace quillmar_rtc::engine_port
