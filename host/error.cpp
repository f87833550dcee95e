/*
 * Turns a HostError into text. prefix maps each kind to a fixed label, and detail picks the
 * payload's formatter from the type the variant holds. to_string joins the two, so
 * HostError::invalid("bad seed") prints "invalid: bad seed".
 */
#include "host/error.h"

#include <cerrno>

namespace quillmar_host::error {

// Reads errno at once, so it must be called before any other call can overwrite it.
IoError IoError::last_os_error() {
    return os(errno);
}

std::string IoError::to_string() const {
    // A zero code converts to false, so errors made with other() show their message alone.
    if (code) return fmt::format("{} (os error {})", code.message(), code.value());
    return message;
}

std::string_view prefix(HostError::Kind kind) {
    using Kind = HostError::Kind;
    switch (kind) {
    case Kind::Io:
        return "io: ";
    case Kind::Json:
        return "json: ";
    case Kind::Crypto:
        return "crypto: ";
    case Kind::Tls:
        return "tls: ";
    case Kind::Certificate:
        return "certificate: ";
    case Kind::Keychain:
        return "keychain: ";
    case Kind::Rtc:
        return "rtc: ";
    case Kind::Media:
        return "media: ";
    case Kind::Input:
        return "input: ";
    case Kind::NotFound:
        return "not found: ";
    case Kind::Invalid:
        return "invalid: ";
    case Kind::Control:
        return "control: ";
    case Kind::Message:
        return "";
    }
    // Reached only for a value outside the listed kinds, which gets no prefix.
    return "";
}

std::string HostError::detail() const {
    return std::visit(
        [](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            // Text-built kinds hold a plain string shown unchanged; the final else covers
            // MediaError, the one alternative left.
            if constexpr (std::is_same_v<P, std::string>)
                return p;
            else if constexpr (std::is_same_v<P, IoError> ||
                               std::is_same_v<P, quillmar_input::error::InputError>)
                return p.to_string();
            else if constexpr (std::is_same_v<P, quillmar_proto::json::Error>)
                return quillmar_proto::json::to_string(p);
            else if constexpr (std::is_same_v<P, quillmar_proto::crypto::CryptoError>)
                return quillmar_proto::crypto::to_string(p);
            else if constexpr (std::is_same_v<P, quillmar_rtc::error::RtcError>)
                return quillmar_rtc::error::to_string(p);
            else
                return quillmar_media::error::to_string(p);
        },
        payload_);
}

std::string HostError::to_string() const {
    std::string out(prefix(kind_));
    out += detail();
    return out;
}

} // namespace quillmar_host::error
