// The error of every fallible operation of the WebRTC transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace quillmar_rtc::error {

// Each error is one Kind plus at most one payload: text for most kinds, an error_code for Socket,
// a byte count for TooLarge, and none for Closed. The unused fields keep their defaults.
class RtcError {
public:
    enum class Kind : std::uint8_t {
        Config,
        Socket,
        BadSdp,
        BadCandidate,
        State,
        TooLarge,
        SendBufferFull,
        NotOpen,
        Engine,
        Closed,
    };

    static RtcError config(std::string text) { return RtcError(Kind::Config, std::move(text)); }
    static RtcError socket(std::error_code code);
    static RtcError bad_sdp(std::string text) { return RtcError(Kind::BadSdp, std::move(text)); }
    static RtcError bad_candidate(std::string text) {
        return RtcError(Kind::BadCandidate, std::move(text));
    }
    static RtcError state(std::string text) { return RtcError(Kind::State, std::move(text)); }
    static RtcError too_large(std::size_t bytes);
    static RtcError send_buffer_full(std::string label) {
        return RtcError(Kind::SendBufferFull, std::move(label));
    }
    static RtcError not_open(std::string label) {
        return RtcError(Kind::NotOpen, std::move(label));
    }
    static RtcError engine(std::string text) { return RtcError(Kind::Engine, std::move(text)); }
    static RtcError closed() { return RtcError(Kind::Closed, {}); }

    Kind kind() const { return kind_; }
    // The text of the kinds that carry one (the channel label for SendBufferFull and NotOpen).
    const std::string& text() const { return text_; }
    std::error_code code() const { return code_; }
    std::size_t bytes() const { return bytes_; }

    // Compares every field, so two errors of one kind with different text, code or byte count are
    // unequal.
    friend bool operator==(const RtcError&, const RtcError&) = default;

private:
    // Private, so errors are made only through the named factories, which decide which payload
    // each kind carries.
    RtcError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::error_code code_;
    // Stays zero unless the error was built by too_large.
    std::size_t bytes_ = 0;
};

std::string to_string(const RtcError& e);

} // namespace quillmar_rtc::error

// Lets an RtcError go straight into fmt::format, printing its to_string message with the usual
// string_view format options.
template <>
struct fmt::formatter<quillmar_rtc::error::RtcError> : fmt::formatter<std::string_view> {
    auto format(const quillmar_rtc::error::RtcError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(e), ctx);
    }
};
