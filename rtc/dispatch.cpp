// The driver's reaction to each engine event.
#include "base/log.h"
#include "base/overloaded.h"
#include "rtc/driver.h"

namespace quillmar_rtc::driver {

namespace we = quillmar_webrtc::engine;
namespace ev = events::event;

namespace {
constexpr std::string_view TARGET = "quillmar_rtc::dispatch";
} // namespace

// Looks up the channel registered for an engine id; an id the session never registered gives
// nothing.
std::optional<DataChannel> Driver::channel_of(we::ChannelId id) const {
    auto it = channel_map_.find(id);
    if (it == channel_map_.end()) return std::nullopt;
    return it->second;
}

// Scans channel_map_ in key order and returns the first id whose channel matches.
std::optional<we::ChannelId> Driver::id_of(DataChannel c) const {
    for (const auto& [id, ch] : channel_map_)
        if (ch == c) return id;
    return std::nullopt;
}

// Marks the session connected and empties the video queue back to a keyframe. It then reports
// Connected on the required path, so a full event queue ends the session before any keyframe is
// asked.
std::optional<DisconnectReason> Driver::on_connected() {
    QLOG_INFO(TARGET, "webrtc connected (ICE + DTLS, fingerprint verified)",
              {"role", to_string(role_)});
    connected_ = true;
    // Emptied before the connection is told, so that every frame pushed once it is known reaches
    // the peer.
    video_->reset_to_keyframe();
    // Returning at once means no keyframe is asked for a session that is already ending.
    if (auto r = events_.required(ev::Connected{})) return r;
    // Until a frame has reached the queue the encoder's first, a keyframe, is still to come and
    // answers the peer's need of one.
    if (keyframes_.connected(clock_(), !video_->received_any()) == keyframes::Verdict::Ask)
        ask_keyframe(events::KeyframeReason::Connected);
    return std::nullopt;
}

// Always ends the session after logging; callers pass a size above MAX_MESSAGE.
std::optional<DisconnectReason> Driver::too_large(DataChannel c, std::size_t len) {
    QLOG_WARN(TARGET, "oversized data channel message", {"channel", channels::label(c)},
              {"len", len});
    return DisconnectReason::message_too_large();
}

// Ptr messages take the lossy path, where a full queue drops them and counts the loss. Input and
// ctl messages take the required path, where a full queue ends the session.
std::optional<DisconnectReason> Driver::on_channel_data(we::ChannelId id, bool binary,
                                                        std::vector<std::uint8_t> data) {
    const auto c = channel_of(id);
    // Data on an unregistered id is counted as refused and dropped, and the session stays up.
    if (!c) {
        ++refused_;
        return std::nullopt;
    }
    // Only sizes above 65536 end the session; a message of exactly 65536 bytes is delivered.
    if (data.size() > MAX_MESSAGE) return too_large(*c, data.size());
    ev::ChannelMessage m{*c, std::move(data), binary};
    if (*c == DataChannel::Ptr) {
        events_.lossy(std::move(m));
        return std::nullopt;
    }
    return events_.required(std::move(m));
}

bool Driver::keyframe_on_its_way() const {
    return video_->keyframe_queued() || !video_->received_any();
}

// PLI and FIR each keep their own reason. The policy then weighs the time, whether a keyframe is
// on its way and the request's sequence numbers.
void Driver::on_keyframe_request(const we::event::KeyframeRequest& k) {
    const auto reason = k.kind == we::KeyframeKind::Pli ? events::KeyframeReason::PeerPli
                                                        : events::KeyframeReason::PeerFir;
    const bool queued = keyframe_on_its_way();
    switch (keyframes_.peer_request(reason, clock_(), queued,
                                    {k.highest_sequence, k.missing_sequence})) {
    case keyframes::Verdict::Answered:
        // Whether a keyframe still waited to leave, or the peer's report showed one sent crossing
        // it.
        QLOG_DEBUG(TARGET, "keyframe request answered by the keyframe on its way",
                   {"queued", queued});
        return;
    // A merged request is left to settle_keyframes, which the run loop calls on every pass and
    // which asks once the merge has ended.
    case keyframes::Verdict::Merged:
        QLOG_DEBUG(TARGET, "keyframe request coalesced");
        return;
    case keyframes::Verdict::Ask:
        ask_keyframe(reason);
        return;
    }
}

void Driver::settle_keyframes() {
    // With no merge pending there is nothing to settle, and the clock is not read.
    if (!keyframes_.deadline()) return;
    if (auto reason = keyframes_.settle(clock_(), keyframe_on_its_way())) ask_keyframe(*reason);
}

// The policy gets the time and whether a keyframe queued behind the lost frame mends the chain. It
// answers with the same three verdicts as for peer requests.
void Driver::chain_broken(bool mended) {
    switch (keyframes_.chain_broken(clock_(), mended)) {
    case keyframes::Verdict::Answered:
        return;
    case keyframes::Verdict::Merged:
        QLOG_DEBUG(TARGET, "keyframe request coalesced");
        return;
    case keyframes::Verdict::Ask:
        ask_keyframe(events::KeyframeReason::ChainBroken);
        return;
    }
}

// The ask goes on the lossy path: when the event queue is full it is dropped and counted in
// lost(), not retried.
void Driver::ask_keyframe(events::KeyframeReason reason) {
    QLOG_DEBUG(TARGET, "keyframe asked", {"reason", events::to_string(reason)});
    events_.lossy(ev::KeyframeNeeded{reason});
}

// Turns one engine event into at most one session event. It returns a reason only when the event
// ends the session, and drain stops at the first such reason.
std::optional<DisconnectReason> Driver::on_event(we::Event e) {
    using R = std::optional<DisconnectReason>;
    return std::visit(
        quillmar_base::overloaded{
            [&](we::event::Connected&) -> R { return on_connected(); },
            [&](we::event::IceState& s) -> R {
                // Only the Disconnected state ends the session; every other ICE state is ignored
                // here.
                if (s.state == quillmar_webrtc::ice::ConnectionState::Disconnected)
                    return DisconnectReason::ice_disconnected();
                return std::nullopt;
            },
            [&](we::event::ChannelOpen& o) -> R {
                const auto c = channel_of(o.id);
                // An open is ignored when its id is unknown or its label differs from the
                // registered channel's, as with an id mapped to Ptr but labelled "input".
                if (!c || channels::label(*c) != o.label) {
                    QLOG_DEBUG(TARGET, "ignoring unexpected data channel", {"label", o.label});
                    return std::nullopt;
                }
                return events_.required(ev::ChannelOpen{*c});
            },
            [&](we::event::ChannelData& d) -> R {
                return on_channel_data(d.id, d.binary, std::move(d.data));
            },
            [&](we::event::ChannelTooLarge& t) -> R {
                // The engine stops taking a message at the host's size limit; its size is
                // what had arrived by then, so at least one byte over.
                const auto c = channel_of(t.id);
                if (!c) {
                    ++refused_;
                    return std::nullopt;
                }
                // With MAX_MESSAGE at 65536, a reported size of 60000 is logged as 65537, while
                // 70000 stays 70000.
                return too_large(*c, std::max<std::size_t>(t.size, MAX_MESSAGE + 1));
            },
            [&](we::event::ChannelClosed& c) -> R {
                const auto ch = channel_of(c.id);
                // The ptr channel or an unknown id closing leaves the session up; input or ctl
                // closing ends it as a remote close.
                if (ch && *ch != DataChannel::Ptr) return DisconnectReason::remote_closed();
                return std::nullopt;
            },
            [&](we::event::Stats& s) -> R {
                // The policy takes the peer's figures before the snapshot goes out lossily, so a
                // dropped event never costs the policy its update.
                keyframes_.peer_stats(s.stats, clock_());
                events_.lossy(ev::Stats{stats(s.stats)});
                return std::nullopt;
            },
            [&](we::event::BandwidthEstimate& b) -> R {
                // Integer division truncates, so 2,499,999 bps becomes 2499 kbps.
                const std::uint64_t kbps = b.bps / 1000;
                last_estimate_ = kbps;
                // The pacing budget follows each new estimate from now on, and last_estimate_
                // fills the bwe field of later stats.
                pacing_.set_rate(video_queue::pacing_rate(kbps), clock_());
                events_.lossy(ev::BandwidthEstimate{kbps});
                return std::nullopt;
            },
            [&](we::event::KeyframeRequest& k) -> R {
                // Keyframe requests never end the session.
                on_keyframe_request(k);
                return std::nullopt;
            },
            [&](we::event::Closed&) -> R { return DisconnectReason::remote_closed(); },
            // The peer went silent under the data channels: the path failed, as when consent
            // lapses, whichever of the two notices it first.
            [&](we::event::TransportLost&) -> R { return DisconnectReason::ice_disconnected(); },
            [&](we::event::FrameReceived&) -> R { return std::nullopt; },
        },
        e);
}

} // namespace quillmar_rtc::driver
