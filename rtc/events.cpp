/*
 * Gives the debug names of keyframe and disconnect reasons; the Engine and Socket disconnects also
 * show their text, quoted and escaped.
 */
#include "rtc/events.h"

namespace quillmar_rtc::events {

std::string_view to_string(KeyframeReason r) {
    switch (r) {
    case KeyframeReason::Connected:
        return "Connected";
    case KeyframeReason::PeerPli:
        return "PeerPli";
    case KeyframeReason::PeerFir:
        return "PeerFir";
    // ChainBroken breaks to the return after the switch, which also covers any value outside the
    // enum.
    case KeyframeReason::ChainBroken:
        break;
    }
    return "ChainBroken";
}

std::string to_string(const DisconnectReason& r) {
    using Kind = DisconnectReason::Kind;
    switch (r.kind) {
    case Kind::LocalClose:
        return "LocalClose";
    case Kind::RemoteClosed:
        return "RemoteClosed";
    case Kind::IceDisconnected:
        return "IceDisconnected";
    case Kind::Engine:
        // The {:?} spec prints the text quoted and escaped inside the kind's name.
        return fmt::format("Engine({:?})", r.text);
    case Kind::Overload:
        return "Overload";
    case Kind::MessageTooLarge:
        return "MessageTooLarge";
    case Kind::Socket:
        break;
    }
    return fmt::format("Socket({:?})", r.text);
}

} // namespace quillmar_rtc::events
