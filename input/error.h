// The one error type of the input library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"

namespace quillmar_input::error {

// The longest text type_text accepts, in Unicode code points.
inline constexpr std::size_t MAX_TEXT_CHARS = 4096;
// The reason every failed event creation or cursor read reports.
inline constexpr std::string_view EVENT_CREATION_NULL = "CGEvent creation returned null";

class InputError {
public:
    enum class Kind : std::uint8_t {
        UnknownDisplay,
        TextTooLong,
        EventPost,
        Unsupported,
        System,
        AppNotInstalled,
        Poisoned,
    };

    static InputError unknown_display(std::uint32_t display);
    static InputError text_too_long(std::size_t chars);
    // `reason` must outlive the error: it is a fixed text such as EVENT_CREATION_NULL.
    static InputError event_post(std::string_view reason = EVENT_CREATION_NULL);
    static InputError unsupported();
    static InputError system(std::string text);
    static InputError app_not_installed(std::string bundle_id);
    static InputError poisoned();

    Kind kind() const { return kind_; }
    // UnknownDisplay: the display id.
    std::uint32_t display() const { return display_; }
    // TextTooLong: the text's length in code points.
    std::size_t chars() const { return chars_; }
    // EventPost: the reason; System: the text; AppNotInstalled: the bundle id; empty otherwise.
    std::string_view detail() const;

    // The display text, for example "unknown display 7".
    std::string to_string() const;

    friend bool operator==(const InputError& a, const InputError& b);

private:
    explicit InputError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::uint32_t display_ = 0;
    std::size_t chars_ = 0;
    std::string_view reason_;
    std::string text_;
};

template <class T = void> using InputResult = quillmar_base::Result<T, InputError>;

} // namespace quillmar_input::error

namespace quillmar_input {
using error::InputError;
using error::InputResult;
} // namespace quillmar_input

template <> struct fmt::formatter<quillmar_input::error::InputError> : fmt::formatter<std::string> {
    template <class Ctx> auto format(const quillmar_input::error::InputError& e, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(e.to_string(), ctx);
    }
};
