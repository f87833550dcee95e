// The host's one error type, into which every component error is wrapped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/result.h"
#include "input/error.h"
#include "media/error.h"
#include "proto/crypto.h"
#include "proto/json.h"
#include "rtc/error.h"

namespace quillmar_host::error {

// An I/O failure: an operating-system error number, or a failure described here.
struct IoError {
    std::error_code code; // set for an operating-system error
    std::string message;  // set otherwise

    static IoError os(int errnum) { return {std::error_code(errnum, std::system_category()), {}}; }
    // The error of the last failed system call (errno).
    static IoError last_os_error();
    static IoError other(std::string message) { return {{}, std::move(message)}; }

    // "No such file or directory (os error 2)", or the message.
    std::string to_string() const;

    friend bool operator==(const IoError&, const IoError&) = default;
};

class HostError {
public:
    // Display prefixes in the order of the kinds: "io: ", "json: ", ... and none for Message.
    enum class Kind : std::uint8_t {
        Io,
        Json,
        Crypto,
        Tls,
        Certificate,
        Keychain,
        Rtc,
        Media,
        Input,
        NotFound,
        Invalid,
        Control,
        Message,
    };

    // Component errors convert implicitly into their kind.
    HostError(IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}
    HostError(std::error_code code) : HostError(IoError{code, {}}) {}
    HostError(quillmar_proto::json::Error e) : kind_(Kind::Json), payload_(std::move(e)) {}
    HostError(quillmar_proto::crypto::CryptoError e) : kind_(Kind::Crypto), payload_(e) {}
    HostError(quillmar_rtc::error::RtcError e) : kind_(Kind::Rtc), payload_(std::move(e)) {}
    HostError(quillmar_media::error::MediaError e) : kind_(Kind::Media), payload_(std::move(e)) {}
    HostError(quillmar_input::error::InputError e) : kind_(Kind::Input), payload_(std::move(e)) {}

    // A JSON error known only by its text.
    static HostError json(std::string message) { return {Kind::Json, std::move(message)}; }
    static HostError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
    static HostError certificate(std::string text) { return {Kind::Certificate, std::move(text)}; }
    static HostError keychain(std::string text) { return {Kind::Keychain, std::move(text)}; }
    static HostError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
    static HostError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
    static HostError control(std::string text) { return {Kind::Control, std::move(text)}; }
    static HostError message(std::string text) { return {Kind::Message, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The payload's own display text, without the kind's prefix.
    std::string detail() const;
    // The prefix of the kind followed by the payload's display text.
    std::string to_string() const;

    // The payload, when it is of that type.
    const IoError* io() const { return std::get_if<IoError>(&payload_); }
    const quillmar_proto::json::Error* json_error() const {
        return std::get_if<quillmar_proto::json::Error>(&payload_);
    }
    const quillmar_proto::crypto::CryptoError* crypto() const {
        return std::get_if<quillmar_proto::crypto::CryptoError>(&payload_);
    }
    const quillmar_rtc::error::RtcError* rtc() const {
        return std::get_if<quillmar_rtc::error::RtcError>(&payload_);
    }
    const quillmar_media::error::MediaError* media() const {
        return std::get_if<quillmar_media::error::MediaError>(&payload_);
    }
    const quillmar_input::error::InputError* input() const {
        return std::get_if<quillmar_input::error::InputError>(&payload_);
    }

    friend bool operator==(const HostError&, const HostError&) = default;

private:
    HostError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

    Kind kind_;
    std::variant<std::string, IoError, quillmar_proto::json::Error,
                 quillmar_proto::crypto::CryptoError, quillmar_rtc::error::RtcError,
                 quillmar_media::error::MediaError, quillmar_input::error::InputError>
        payload_;
};

std::string_view prefix(HostError::Kind kind);
inline std::string to_string(const HostError& e) {
    return e.to_string();
}

template <class T> using HostResult = quillmar_base::Result<T, HostError>;

} // namespace quillmar_host::error

namespace quillmar_host {
using error::HostError;
using error::HostResult;
} // namespace quillmar_host

template <>
struct fmt::formatter<quillmar_host::error::HostError> : fmt::formatter<std::string_view> {
    auto format(const quillmar_host::error::HostError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
