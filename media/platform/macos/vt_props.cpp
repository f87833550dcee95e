/*
 * Sets the compression session's properties in two tiers. configure applies the required
 * properties in order and stops at the first refusal, then tries each optional one and only logs
 * refusals, including the keyframe interval given both as a duration and as a frame count.
 * set_keyframe_interval re-applies the frame count after a rate change, and set_bitrate sets the
 * average rate together with a one-second byte cap.
 */
#include "media/platform/macos/vt_props.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "base/log.h"

namespace quillmar_media::platform::macos::vt_props {

namespace vt = quillmar_platform::videotoolbox;
using error::MediaError;
using quillmar_base::err;

namespace {

constexpr const char* TARGET = "quillmar_media::platform::macos::vt_props";

} // namespace

quillmar_base::Result<void, MediaError> configure(vt::CompressionSession& session,
                                                  const config::EncoderConfig& config) {
    // Applied in this order; after a refusal the later entries are not attempted.
    const std::pair<vt::PropertyKey, vt::PropertyValue> required[] = {
        {vt::PropertyKey::RealTime, true},
        {vt::PropertyKey::AllowFrameReordering, false},
        {vt::PropertyKey::ProfileLevel, vt::ProfileLevel::H264_ConstrainedBaseline_AutoLevel},
    };
    for (const auto& [key, value] : required) {
        vt::Status s = session.set_property(key, value);
        if (s != vt::NO_ERR) {
            QLOG_ERROR(TARGET, "required encoder property refused", {"property", vt::name(key)},
                       {"status", s});
            return err(MediaError::encoder_status("VTSessionSetProperty", s));
        }
    }
    // The interval is split into whole seconds and the remaining nanoseconds: 2.5 s becomes 2 +
    // 500,000,000 / 10^9 = 2.5.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(config.keyframe_interval);
    auto nanos = config.keyframe_interval - secs;
    double interval = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
    // The duration keeps fractional seconds but the frame count uses whole seconds, so 2.5 s at 30
    // fps gives 2.5 s and 60 frames.
    const std::pair<vt::PropertyKey, vt::PropertyValue> optional[] = {
        {vt::PropertyKey::PrioritizeEncodingSpeedOverQuality, true},
        {vt::PropertyKey::MaximizePowerEfficiency, false},
        {vt::PropertyKey::MaxFrameDelayCount, std::int32_t{0}},
        {vt::PropertyKey::MaxKeyFrameIntervalDuration, interval},
        {vt::PropertyKey::MaxKeyFrameInterval, keyframe_interval_frames(config)},
    };
    for (const auto& [key, value] : optional) {
        vt::Status s = session.set_property(key, value);
        if (s != vt::NO_ERR)
            QLOG_WARN(TARGET, "optional encoder property not set", {"property", vt::name(key)},
                      {"status", s});
    }
    return {};
}

std::int32_t keyframe_interval_frames(const config::EncoderConfig& config) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(config.keyframe_interval);
    // Intervals under one second count as one second: 0.5 s at 30 fps gives 30 frames.
    const auto whole = static_cast<std::uint64_t>(std::max<std::int64_t>(secs.count(), 1));
    return config::limit_i32(whole * config.fps);
}

void set_keyframe_interval(vt::CompressionSession& session, const config::EncoderConfig& config) {
    vt::Status s = session.set_property(vt::PropertyKey::MaxKeyFrameInterval,
                                        keyframe_interval_frames(config));
    if (s != vt::NO_ERR)
        QLOG_WARN(TARGET, "optional encoder property not set",
                  {"property", vt::name(vt::PropertyKey::MaxKeyFrameInterval)}, {"status", s});
}

quillmar_base::Result<void, MediaError> set_bitrate(vt::CompressionSession& session,
                                                    std::uint32_t kbps) {
    // Computed in 64 bits so a large kbps value cannot wrap before being limited to int32.
    vt::Status s = session.set_property(vt::PropertyKey::AverageBitRate,
                                        config::limit_i32(std::uint64_t(kbps) * 1000));
    if (s != vt::NO_ERR) return err(MediaError::encoder_status("set AverageBitRate", s));
    // The cap is in bytes over 1.0 second: 4,000 kbps gives 4,000 × 1,500 / 8 = 750,000 bytes,
    // that is 6 Mbit/s, or 1.5 times the average.
    std::vector<vt::Number> limits{config::limit_i32(std::uint64_t(kbps) * 1500 / 8), 1.0};
    s = session.set_property(vt::PropertyKey::DataRateLimits, limits);
    if (s != vt::NO_ERR) QLOG_WARN(TARGET, "DataRateLimits not set", {"status", s});
    return {};
}

} // namespace quillmar_media::platform::macos::vt_props
