/*
 * Builds the two RtcError kinds whose payload is not text, and renders every kind as a readable
 * message, which the fmt formatter in the header prints.
 */
#include "rtc/error.h"

namespace quillmar_rtc::error {

// The text stays empty; code_ is set after construction because the private constructor takes only
// a kind and a text.
RtcError RtcError::socket(std::error_code code) {
    RtcError e(Kind::Socket, {});
    e.code_ = code;
    return e;
}

RtcError RtcError::too_large(std::size_t bytes) {
    RtcError e(Kind::TooLarge, {});
    e.bytes_ = bytes;
    return e;
}

std::string to_string(const RtcError& e) {
    using Kind = RtcError::Kind;
    switch (e.kind()) {
    case Kind::Config:
        return fmt::format("invalid session config: {}", e.text());
    case Kind::Socket:
        // Shows both the system message and the raw OS value, as in "socket error: <message> (os
        // error N)".
        return fmt::format("socket error: {} (os error {})", e.code().message(), e.code().value());
    case Kind::BadSdp:
        return fmt::format("bad sdp: {}", e.text());
    case Kind::BadCandidate:
        return fmt::format("bad ice candidate: {}", e.text());
    case Kind::State:
        return fmt::format("invalid state: {}", e.text());
    case Kind::TooLarge:
        return fmt::format("data channel message too large: {} bytes", e.bytes());
    case Kind::SendBufferFull:
        return fmt::format("data channel {} send buffer full", e.text());
    case Kind::NotOpen:
        return fmt::format("data channel {} is not open", e.text());
    case Kind::Engine:
        return fmt::format("webrtc engine: {}", e.text());
    case Kind::Closed:
        return "session closed";
    }
    // Reached only for a value outside the enumerators, which yields an empty string.
    return {};
}

} // namespace quillmar_rtc::error
