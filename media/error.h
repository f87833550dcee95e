// The error of every operation of the media library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "media/annexb.h"

namespace quillmar_media::error {

class MediaError {
public:
    enum class Kind : std::uint8_t {
        PermissionDenied,
        DisplayNotFound,
        NoDisplays,
        InvalidConfig,
        Capture,
        OsStatus,
        EncoderStatus,
        BadOutput,
        SourceState,
        Unsupported,
    };

    static MediaError permission_denied() { return MediaError(Kind::PermissionDenied); }
    static MediaError display_not_found(std::uint32_t display);
    static MediaError no_displays() { return MediaError(Kind::NoDisplays); }
    static MediaError invalid_config(std::string text);
    static MediaError capture(std::string text);
    // `call` names a system function and must be static text.
    static MediaError os_status(std::string_view call, std::int32_t status);
    static MediaError encoder_status(std::string_view call, std::int32_t status);
    static MediaError bad_output(annexb::AnnexBError e);
    // `state` is "already running" or "not running".
    static MediaError source_state(std::string_view state);
    static MediaError unsupported() { return MediaError(Kind::Unsupported); }

    Kind kind() const { return kind_; }
    std::uint32_t display() const { return display_; }
    // The text of InvalidConfig and Capture, the call of OsStatus and EncoderStatus, the state of
    // SourceState.
    const std::string& text() const { return text_; }
    std::int32_t status() const { return status_; }
    const annexb::AnnexBError& annexb() const { return annexb_; }

    friend bool operator==(const MediaError&, const MediaError&) = default;

private:
    explicit MediaError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::uint32_t display_ = 0;
    std::string text_;
    std::int32_t status_ = 0;
    annexb::AnnexBError annexb_{annexb::AnnexBError::Kind::BadLengthSize, 0};
};

std::string to_string(const MediaError& e);

} // namespace quillmar_media::error

template <>
struct fmt::formatter<quillmar_media::error::MediaError> : fmt::formatter<std::string_view> {
    auto format(const quillmar_media::error::MediaError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(e), ctx);
    }
};
