#include "input/error.h"

namespace quillmar_input::error {

InputError InputError::unknown_display(std::uint32_t display) {
    InputError e(Kind::UnknownDisplay);
    e.display_ = display;
    return e;
}

InputError InputError::text_too_long(std::size_t chars) {
    InputError e(Kind::TextTooLong);
    e.chars_ = chars;
    return e;
}

InputError InputError::event_post(std::string_view reason) {
    InputError e(Kind::EventPost);
    e.reason_ = reason;
    return e;
}

InputError InputError::unsupported() {
    return InputError(Kind::Unsupported);
}

InputError InputError::system(std::string text) {
    InputError e(Kind::System);
    e.text_ = std::move(text);
    return e;
}

InputError InputError::app_not_installed(std::string bundle_id) {
    InputError e(Kind::AppNotInstalled);
    e.text_ = std::move(bundle_id);
    return e;
}

InputError InputError::poisoned() {
    return InputError(Kind::Poisoned);
}

std::string_view InputError::detail() const {
    switch (kind_) {
    case Kind::EventPost:
        return reason_;
    case Kind::System:
    case Kind::AppNotInstalled:
        return text_;
    default:
        return {};
    }
}

std::string InputError::to_string() const {
    switch (kind_) {
    case Kind::UnknownDisplay:
        return fmt::format("unknown display {}", display_);
    case Kind::TextTooLong:
        return fmt::format("text too long: {} chars (max {})", chars_, MAX_TEXT_CHARS);
    case Kind::EventPost:
        return fmt::format("event post failed: {}", reason_);
    case Kind::Unsupported:
        return "unsupported on this platform";
    case Kind::System:
        return fmt::format("system call failed: {}", text_);
    case Kind::AppNotInstalled:
        return fmt::format("app not installed: {}", text_);
    case Kind::Poisoned:
        return "internal state poisoned";
    }
    return "input error";
}

bool operator==(const InputError& a, const InputError& b) {
    return a.kind_ == b.kind_ && a.display_ == b.display_ && a.chars_ == b.chars_ &&
           a.detail() == b.detail();
}

} // namespace quillmar_input::error
