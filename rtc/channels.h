// The three data channels of a stream, pre-negotiated on fixed stream ids.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmar_rtc::channels {

enum class DataChannel : std::uint8_t { Ptr, Input, Ctl };

// The channel's label: "ptr", "input" or "ctl".
constexpr std::string_view label(DataChannel c) {
    switch (c) {
    case DataChannel::Ptr:
        return "ptr";
    case DataChannel::Input:
        return "input";
    case DataChannel::Ctl:
        break;
    }
    return "ctl";
}

} // namespace quillmar_rtc::channels
