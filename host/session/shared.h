// The record the three tasks of one stream share: its settings, the counters of the frames
// encoded since the last "stats" message, what the client was last told of the video, and the
// bandwidth figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "host/session/dispatch.h"
#include "host/state.h"
#include "media/config.h"
#include "media/frame.h"
#include "proto/messages/ws.h"

namespace quillmar_host::session::shared {

using quillmar_media::config::StreamConfig;
using quillmar_media::frame::EncodedFrame;

// The floor of the encoder bitrate the bandwidth rule sets, unless the stream asks for less.
inline constexpr std::uint32_t MIN_TARGET_KBPS = 300;
// Share of the estimate the encoder may use.
inline constexpr double ESTIMATE_SHARE = 0.9;
// A target closer than this to the applied bitrate is not worth an encoder change.
inline constexpr double MIN_CHANGE = 0.05;

// What the last "stream" message said.
struct Announced {
    std::uint32_t display = 0, width = 0, height = 0, fps = 0;
    friend bool operator==(const Announced&, const Announced&) = default;
};

struct StreamShared {
    StreamConfig config;
    std::uint32_t display = 0;
    std::uint32_t bitrate = 0; // kbit/s applied to the encoder
    std::optional<std::uint32_t> bwe_kbps;
    // The driver's starting estimate: what the bandwidth rule works from until it reports one.
    std::uint32_t initial_kbps = 0;
    std::uint32_t frames = 0;
    std::uint64_t bytes = 0;
    std::chrono::nanoseconds encode_time{0};
    std::uint32_t width = 0, height = 0; // of the last encoded frame
    std::optional<Announced> announced;
    // The pasteboard change count last seen or set by the client: shared with the stream's
    // dispatcher, which records its own writes there under the mark's lock.
    std::shared_ptr<dispatch::ClipboardMark> clip;
    bool ctl_open = false;

    // Counts the frame; the "stream" message to send when the client has not been told of this
    // display, size and rate yet.
    std::optional<quillmar_proto::messages::ws::host::Stream> on_frame(const EncodedFrame& frame);

    // Records a bandwidth estimate; the encoder bitrate to set when it moves by 5 % or more:
    // 0.9 × the estimate, at least 300, at most the configured bitrate.
    std::optional<std::uint32_t> on_estimate(std::uint64_t kbps);

    // The estimate the bandwidth rule works from now: the last one reported, else the initial.
    std::uint32_t estimate() const { return bwe_kbps.value_or(initial_kbps); }
};

using Shared = std::shared_ptr<state::Guarded<StreamShared>>;

// The encoder bitrate the bandwidth rule sets for an estimate: 0.9 × the estimate, at least 300,
// at most the configured bitrate (which wins when it is under 300).
std::uint32_t target_kbps(std::uint64_t estimate_kbps, std::uint32_t configured_kbps);

// The estimate saturated to 32 bits.
inline std::uint32_t saturate(std::uint64_t v) {
    return quillmar_media::config::saturate_u32(v);
}

} // namespace quillmar_host::session::shared
