// The engine configuration of a session: one H.264 payload, the statistics interval and the
// bandwidth estimate's start.
#pragma once

#include <cstdint>

#include "rtc/config.h"
#include "webrtc/engine.h"

namespace quillmar_rtc::codec {

inline constexpr std::uint8_t H264_PAYLOAD_TYPE = 108;
inline constexpr std::uint8_t H264_RTX_PAYLOAD_TYPE = 109;
// The largest data-channel message the host takes; the stack's default is 262144.
inline constexpr std::uint64_t MAX_MESSAGE_SIZE = 65536;

quillmar_webrtc::engine::Config rtc_config(const config::SessionConfig& cfg);

} // namespace quillmar_rtc::codec
