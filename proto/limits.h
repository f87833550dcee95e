// Size limits of client messages and the error of size and range checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quillmar_proto::limits {

// Checked on the raw bytes of a message before any JSON is read.
inline constexpr std::size_t MAX_WS_MESSAGE = 262144;
inline constexpr std::size_t MAX_DC_MESSAGE = 65536;

// Bounds the sanitisers enforce on single members.
inline constexpr std::size_t MAX_DEVICE_ID = 128;
inline constexpr std::size_t MAX_DEV_OS = 32;
inline constexpr std::size_t MAX_SDP = 65536;
inline constexpr std::size_t MAX_CANDIDATE = 1024;
inline constexpr std::size_t MAX_SDP_MID = 128;
inline constexpr std::size_t MAX_TEXT_CHARS = 4096;
inline constexpr std::size_t MAX_NAME_CHARS = 64;
inline constexpr std::size_t MAX_BUNDLE_ID = 255;
inline constexpr std::uint32_t MIN_DIMENSION = 16, MAX_DIMENSION = 8192;
inline constexpr std::uint32_t MIN_FPS = 1, MAX_FPS = 120;
inline constexpr std::uint32_t MIN_KBPS = 100, MAX_KBPS = 200000;
inline constexpr double MAX_REL_MOVE = 2000.0;
inline constexpr double MAX_SCROLL = 10000.0;
inline constexpr std::uint8_t MAX_BUTTON = 2;
inline constexpr std::uint8_t MODIFIER_MASK = 0x3f;

// The fixed labels of OutOfRange.
namespace label {
inline constexpr std::string_view BUTTON = "button";
inline constexpr std::string_view CLICK_COUNT = "click count";
inline constexpr std::string_view BUNDLE_ID = "bundle id";
inline constexpr std::string_view DEVICE_ID = "deviceId";
inline constexpr std::string_view ICE_CANDIDATE = "ice candidate";
} // namespace label

struct LimitError {
    enum class Kind : std::uint8_t { TooLarge, NonFinite, TextTooLong, OutOfRange };

    Kind kind;
    std::size_t got = 0; // TooLarge: bytes; TextTooLong: characters
    std::size_t max = 0;
    std::string_view label; // OutOfRange: one of the labels above

    static LimitError too_large(std::size_t got, std::size_t max) {
        return {Kind::TooLarge, got, max, {}};
    }
    static LimitError non_finite() { return {Kind::NonFinite, 0, 0, {}}; }
    static LimitError text_too_long(std::size_t got, std::size_t max) {
        return {Kind::TextTooLong, got, max, {}};
    }
    static LimitError out_of_range(std::string_view label) {
        return {Kind::OutOfRange, 0, 0, label};
    }

    friend bool operator==(const LimitError&, const LimitError&) = default;
};

// "message too large: {got} > {max} bytes", "non-finite number",
// "text too long: {got} > {max} chars", "value out of range: {label}"
std::string to_string(const LimitError& e);

} // namespace quillmar_proto::limits

template <>
struct fmt::formatter<quillmar_proto::limits::LimitError> : fmt::formatter<std::string_view> {
    auto format(const quillmar_proto::limits::LimitError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(quillmar_proto::limits::to_string(e), ctx);
    }
};
