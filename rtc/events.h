// What the driver tells the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rtc/channels.h"
#include "webrtc/engine.h"

namespace quillmar_rtc::events {

using channels::DataChannel;

// The numbers are set explicitly, so reordering the enumerators does not change any of them.
enum class KeyframeReason : std::uint8_t {
    Connected = 0,
    PeerPli = 1,
    PeerFir = 2,
    ChainBroken = 3
};
std::string_view to_string(KeyframeReason r);

// Only Engine and Socket carry text. The factories leave it empty for every other kind, so
// equality between two such reasons comes down to the kind alone.
struct DisconnectReason {
    enum class Kind : std::uint8_t {
        LocalClose,
        RemoteClosed,
        IceDisconnected,
        Engine,
        Overload,
        MessageTooLarge,
        Socket,
    };
    // A default-constructed reason is LocalClose with no text.
    Kind kind = Kind::LocalClose;
    std::string text; // Engine and Socket

    static DisconnectReason local_close() { return {Kind::LocalClose, {}}; }
    static DisconnectReason remote_closed() { return {Kind::RemoteClosed, {}}; }
    static DisconnectReason ice_disconnected() { return {Kind::IceDisconnected, {}}; }
    static DisconnectReason engine(std::string t) { return {Kind::Engine, std::move(t)}; }
    static DisconnectReason overload() { return {Kind::Overload, {}}; }
    static DisconnectReason message_too_large() { return {Kind::MessageTooLarge, {}}; }
    static DisconnectReason socket(std::string t) { return {Kind::Socket, std::move(t)}; }

    friend bool operator==(const DisconnectReason&, const DisconnectReason&) = default;
};
// The debug form: "LocalClose", "Engine(\"text\")", ...
std::string to_string(const DisconnectReason& r);

// The payload of event::Stats; bwe is optional and, unlike the counters, has no zero default.
struct SessionStats {
    std::optional<std::uint64_t> bwe; // kbit/s
    quillmar_webrtc::engine::PeerStats peer;
    std::uint64_t sent = 0;
    std::uint64_t dropped = 0;
    std::uint64_t events_dropped = 0;
    std::uint64_t refused = 0;
};

namespace event {
// Carries no data, so the defaulted equality makes every Connected equal.
struct Connected {
    friend bool operator==(const Connected&, const Connected&) = default;
};
struct Disconnected {
    DisconnectReason reason;
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
struct ChannelOpen {
    DataChannel channel;
    friend bool operator==(const ChannelOpen&, const ChannelOpen&) = default;
};
struct ChannelMessage {
    DataChannel channel;
    std::vector<std::uint8_t> data;
    bool binary = false;
    friend bool operator==(const ChannelMessage&, const ChannelMessage&) = default;
};
struct KeyframeNeeded {
    KeyframeReason reason;
    friend bool operator==(const KeyframeNeeded&, const KeyframeNeeded&) = default;
};
struct BandwidthEstimate {
    std::uint64_t kbps;
    friend bool operator==(const BandwidthEstimate&, const BandwidthEstimate&) = default;
};
// Stats defines no operator==, so comparing two SessionEvent variants with == does not compile
// even though every other alternative supports it.
struct Stats {
    SessionStats stats;
};
} // namespace event

using SessionEvent =
    std::variant<event::Connected, event::Disconnected, event::ChannelOpen, event::ChannelMessage,
                 event::KeyframeNeeded, event::BandwidthEstimate, event::Stats>;

} // namespace quillmar_rtc::events

// Prints a reason in its debug form, so {} on a DisconnectReason gives, for example,
// Engine("text").
template <>
struct fmt::formatter<quillmar_rtc::events::DisconnectReason> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quillmar_rtc::events::DisconnectReason& r, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(r), ctx);
    }
};
