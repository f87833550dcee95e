#include "host/session/shared.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmar_host::session::shared {

std::optional<quillmar_proto::messages::ws::host::Stream>
StreamShared::on_frame(const EncodedFrame& frame) {
    ++frames;
    bytes += frame.data ? frame.data->size() : 0;
    encode_time += frame.encode_time;
    width = frame.width;
    height = frame.height;
    const Announced now{display, frame.width, frame.height, config.fps};
    if (announced == now) return std::nullopt;
    announced = now;
    return quillmar_proto::messages::ws::host::Stream{now.display, now.width, now.height, now.fps};
}

std::uint32_t target_kbps(std::uint64_t estimate_kbps, std::uint32_t configured_kbps) {
    const auto share =
        static_cast<std::uint32_t>(static_cast<double>(saturate(estimate_kbps)) * ESTIMATE_SHARE);
    // The floor keeps a poor estimate from starving the picture; it never lifts the encoder over
    // what the phone asked for, which may be less (to save its data or power).
    return std::min(std::max(share, MIN_TARGET_KBPS), configured_kbps);
}

std::optional<std::uint32_t> StreamShared::on_estimate(std::uint64_t kbps) {
    const std::uint32_t est = saturate(kbps);
    bwe_kbps = est;
    const std::uint32_t target = target_kbps(est, config.bitrate_kbps);
    const std::uint32_t current = std::max<std::uint32_t>(bitrate, 1);
    const double change =
        std::abs(static_cast<double>(target) - static_cast<double>(current)) / current;
    if (change < MIN_CHANGE) return std::nullopt;
    bitrate = target;
    return target;
}

} // namespace quillmar_host::session::shared
