// The host's H.264 encoder: one compression session tuned for real-time, low-latency streaming
// (constrained baseline, no frame reordering, no frame delay, a bitrate cap over one second).
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "media/config.h"
#include "media/encoder.h"
#include "media/error.h"
#include "media/platform/macos/vt_output.h"
#include "platform/videotoolbox.h"

namespace quillmar_media::platform::macos::vt_encoder {

class H264Encoder final : public encoder::VideoEncoder {
public:
    static quillmar_base::Result<std::unique_ptr<H264Encoder>, error::MediaError>
    create(const config::EncoderConfig& config, encoder::EncoderOutput output);

    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;
    // Completes what is in flight, then ends the session.
    ~H264Encoder() override;

    quillmar_base::Result<void, error::MediaError> encode(const frame::VideoFrame& frame,
                                                          bool force_keyframe) override;
    quillmar_base::Result<void, error::MediaError> set_bitrate(std::uint32_t kbps) override;
    quillmar_base::Result<void, error::MediaError> set_fps(std::uint32_t fps) override;
    config::EncoderConfig config() const override { return config_; }
    quillmar_base::Result<void, error::MediaError> flush() override;

    bool low_latency() const { return low_latency_; }

private:
    H264Encoder(config::EncoderConfig config,
                quillmar_platform::videotoolbox::CompressionSessionRef session,
                std::unique_ptr<vt_output::CallbackCtx> ctx, bool low_latency);

    config::EncoderConfig config_;
    // Declared after ctx_, so it goes first: the session is invalidated before the context it
    // was lent is released.
    std::unique_ptr<vt_output::CallbackCtx> ctx_;
    quillmar_platform::videotoolbox::CompressionSessionRef session_;
    std::uint64_t frame_number_ = 0;
    std::int64_t last_pts_us_ = -1;
    bool low_latency_;
};

// Creates the H.264 session for the context, with low-latency rate control asked for or not.
quillmar_platform::videotoolbox::Status
create_session(std::uint32_t width, std::uint32_t height, bool low_latency,
               vt_output::CallbackCtx& ctx,
               quillmar_platform::videotoolbox::CompressionSessionRef& out);

} // namespace quillmar_media::platform::macos::vt_encoder
