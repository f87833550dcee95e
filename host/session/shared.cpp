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
    return std::max(std::min(share, configured_kbps), MIN_TARGET_KBPS);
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
