/*
 * Builds MediaError values and renders them as text. Each factory sets the kind and one payload: a
 * display id, a text, a call name with its status, or a nested AnnexBError. to_string reads back
 * the payload that belongs to the kind, and kinds with no payload print fixed text.
 */
#include "media/error.h"

namespace quillmar_media::error {

MediaError MediaError::display_not_found(std::uint32_t display) {
    MediaError e(Kind::DisplayNotFound);
    e.display_ = display;
    return e;
}

MediaError MediaError::invalid_config(std::string text) {
    MediaError e(Kind::InvalidConfig);
    e.text_ = std::move(text);
    return e;
}

MediaError MediaError::capture(std::string text) {
    MediaError e(Kind::Capture);
    e.text_ = std::move(text);
    return e;
}

MediaError MediaError::os_status(std::string_view call, std::int32_t status) {
    MediaError e(Kind::OsStatus);
    // The call name goes into text_ next to the status, and to_string prints them as "call failed
    // (OSStatus n)".
    e.text_ = call;
    e.status_ = status;
    return e;
}

MediaError MediaError::encoder_status(std::string_view call, std::int32_t status) {
    MediaError e(Kind::EncoderStatus);
    e.text_ = call;
    e.status_ = status;
    return e;
}

MediaError MediaError::bad_output(annexb::AnnexBError inner) {
    MediaError e(Kind::BadOutput);
    e.annexb_ = inner;
    return e;
}

MediaError MediaError::source_state(std::string_view state) {
    MediaError e(Kind::SourceState);
    e.text_ = state;
    return e;
}

std::string to_string(const MediaError& e) {
    using Kind = MediaError::Kind;
    switch (e.kind()) {
    case Kind::PermissionDenied:
        return "screen recording permission not granted";
    case Kind::DisplayNotFound:
        return fmt::format("display {} not found", e.display());
    case Kind::NoDisplays:
        return "no displays available";
    case Kind::InvalidConfig:
        return fmt::format("invalid config: {}", e.text());
    case Kind::Capture:
        return fmt::format("capture failed: {}", e.text());
    case Kind::OsStatus:
        return fmt::format("{} failed (OSStatus {})", e.text(), e.status());
    case Kind::EncoderStatus:
        return fmt::format("encoder {} failed (OSStatus {})", e.text(), e.status());
    case Kind::BadOutput:
        // The nested converter error keeps its own wording, as in "bad encoder output: truncated
        // AVCC data at offset 12".
        return fmt::format("bad encoder output: {}", annexb::to_string(e.annexb()));
    case Kind::SourceState:
        return fmt::format("source state: {}", e.text());
    case Kind::Unsupported:
        return "not supported on this platform";
    }
    // Reached only for a kind value outside the cases above, and gives an empty text.
    return {};
}

} // namespace quillmar_media::error
