/*
 * Builds the H.264 encoder around one compression session. create validates the config, opens a
 * session (asking first for low-latency rate control, then retrying once without it), and applies
 * the properties and bitrate through vt_props before handing the encoder out. encode checks each
 * frame against the session size, makes its presentation time strictly increasing in microseconds
 * and tags it with a running frame number, which the callback context uses to find the frame's
 * submission time. set_bitrate and set_fps change the live session and update the stored config
 * only once the session accepts the change. The destructor flushes pending frames, then
 * invalidates the session.
 */
#include "media/platform/macos/vt_encoder.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "media/platform/macos/vt_props.h"

namespace quillmar_media::platform::macos::vt_encoder {

namespace vt = quillmar_platform::videotoolbox;
namespace cm = quillmar_platform::coremedia;
using error::MediaError;
using quillmar_base::err;
using quillmar_base::Result;

namespace {

constexpr const char* TARGET = "quillmar_media::platform::macos::vt_encoder";
constexpr const char* PROPS_TARGET = "quillmar_media::platform::macos::vt_props";

} // namespace

vt::Status create_session(std::uint32_t width, std::uint32_t height, bool low_latency,
                          vt_output::CallbackCtx& ctx, vt::CompressionSessionRef& out) {
    std::optional<vt::EncoderSpecification> spec;
    // When low latency is not asked for, spec stays empty and the session is created with no
    // encoder specification at all.
    if (low_latency) spec = vt::EncoderSpecification{.enable_low_latency_rate_control = true};
    vt::Status s =
        vt::create_compression_session(config::limit_i32(width), config::limit_i32(height),
                                       vt::CODEC_H264, spec, vt_output::on_encoded, &ctx, out);
    // A success status that still yields no session is turned into an allocation failure, so
    // callers can treat NO_ERR as a usable session.
    if (s == vt::NO_ERR && !out) s = vt::ERROR_ALLOCATION_FAILED;
    return s;
}

H264Encoder::H264Encoder(config::EncoderConfig config, vt::CompressionSessionRef session,
                         std::unique_ptr<vt_output::CallbackCtx> ctx, bool low_latency)
    : config_(config), ctx_(std::move(ctx)), session_(std::move(session)),
      low_latency_(low_latency) {}

Result<std::unique_ptr<H264Encoder>, MediaError>
H264Encoder::create(const config::EncoderConfig& config, encoder::EncoderOutput output) {
    auto valid = config.validate();
    if (!valid) return err(std::move(valid).error());
    // The context lives on the heap so that its address, lent to the session as the callback
    // context, stays the same after the encoder takes ownership of it.
    auto ctx =
        std::make_unique<vt_output::CallbackCtx>(std::move(output), config.width, config.height);
    vt::CompressionSessionRef session;
    bool low_latency = true;
    // Only the second refusal is returned; low_latency records which attempt succeeded, and the
    // encoder reports it.
    vt::Status s = create_session(config.width, config.height, true, *ctx, session);
    if (s != vt::NO_ERR) {
        QLOG_WARN(TARGET, "VTCompressionSessionCreate refused", {"status", s},
                  {"low_latency", true});
        low_latency = false;
        s = create_session(config.width, config.height, false, *ctx, session);
        if (s != vt::NO_ERR) {
            QLOG_WARN(TARGET, "VTCompressionSessionCreate refused", {"status", s},
                      {"low_latency", false});
            return err(MediaError::encoder_status("VTCompressionSessionCreate", s));
        }
    }
    // From here on the encoder owns the session, so every early return ends it.
    std::unique_ptr<H264Encoder> enc(
        new H264Encoder(config, std::move(session), std::move(ctx), low_latency));
    // Resetting session_ here makes the destructor return early, so a half-configured session is
    // invalidated without a flush.
    auto end_session = [&] {
        enc->session_->invalidate();
        enc->session_.reset();
    };

    auto configured = vt_props::configure(*enc->session_, config);
    if (!configured) {
        end_session();
        return err(std::move(configured).error());
    }
    // A refused frame rate is only logged here, while set_fps returns the same refusal as an
    // error.
    s = enc->session_->set_property(vt::PropertyKey::ExpectedFrameRate,
                                    config::limit_i32(config.fps));
    if (s != vt::NO_ERR)
        QLOG_WARN(PROPS_TARGET, "ExpectedFrameRate not set",
                  {"error", MediaError::encoder_status("set ExpectedFrameRate", s)});
    auto rate = vt_props::set_bitrate(*enc->session_, config.bitrate_kbps);
    if (!rate) {
        end_session();
        return err(std::move(rate).error());
    }
    // A failed prepare is logged but the encoder is still returned; the session prepares itself on
    // the first frame instead.
    s = enc->session_->prepare_to_encode_frames();
    if (s != vt::NO_ERR) QLOG_WARN(TARGET, "PrepareToEncodeFrames failed", {"status", s});
    QLOG_DEBUG(TARGET, "H.264 session ready", {"width", config.width}, {"height", config.height},
               {"low_latency", low_latency});
    return enc;
}

H264Encoder::~H264Encoder() {
    // Skips a session already ended by create's error path.
    if (!session_) return;
    auto flushed = flush();
    if (!flushed) QLOG_DEBUG(TARGET, "flush on drop failed", {"error", flushed.error()});
    session_->invalidate();
    session_.reset();
}

Result<void, MediaError> H264Encoder::encode(const frame::VideoFrame& frame, bool force_keyframe) {
    // A frame without a buffer counts as 0x0 and is judged by the same size check.
    std::uint32_t w = frame.buffer ? config::saturate_u32(frame.buffer->width()) : 0;
    std::uint32_t h = frame.buffer ? config::saturate_u32(frame.buffer->height()) : 0;
    if (w != config_.width || h != config_.height)
        return err(MediaError::invalid_config(
            fmt::format("frame {}x{} != session {}x{}", w, h, config_.width, config_.height)));
    // The number is used both as the frame reference handed back to the callback and as the ring
    // slot for its submission time.
    std::uint64_t n = frame_number_++;
    auto count = frame.pts.count();
    std::int64_t pts_us = count / 1000; // whole seconds × 10^6 + nanoseconds / 1000
    // Keeps timestamps strictly increasing: two frames both at 1000 µs become 1000 and 1001, and
    // the first frame, compared against -1, is lifted to 0 if its time is negative.
    if (pts_us <= last_pts_us_) pts_us = last_pts_us_ + 1;
    last_pts_us_ = pts_us;
    std::optional<vt::FrameOptions> options;
    if (force_keyframe) options = vt::FrameOptions{.force_key_frame = true};
    // Recorded before encode_frame so that the slot is already filled when the callback reads it.
    ctx_->record_submit(n);
    // The duration is one frame at the configured rate, with 0 fps treated as 1 so the timescale
    // is never zero.
    vt::Status s = session_->encode_frame(
        frame.buffer, cm::Time::make(pts_us, 1000000),
        cm::Time::make(1, static_cast<std::int32_t>(std::max<std::uint32_t>(config_.fps, 1))),
        options, n, nullptr);
    if (s != vt::NO_ERR)
        return err(MediaError::encoder_status("VTCompressionSessionEncodeFrame", s));
    return {};
}

Result<void, MediaError> H264Encoder::set_bitrate(std::uint32_t kbps) {
    // Clamped first so the stored config holds the value the session actually received; it is
    // stored only on success.
    kbps = config::clamp_bitrate(kbps);
    auto r = vt_props::set_bitrate(*session_, kbps);
    if (r) config_.bitrate_kbps = kbps;
    return r;
}

Result<void, MediaError> H264Encoder::set_fps(std::uint32_t fps) {
    // The keyframe interval is counted in frames, so it is set again for the new rate; a refusal
    // there is only logged.
    fps = config::clamp_fps(fps);
    vt::Status s =
        session_->set_property(vt::PropertyKey::ExpectedFrameRate, config::limit_i32(fps));
    if (s != vt::NO_ERR) return err(MediaError::encoder_status("set ExpectedFrameRate", s));
    config_.fps = fps;
    vt_props::set_keyframe_interval(*session_, config_);
    return {};
}

Result<void, MediaError> H264Encoder::flush() {
    // An invalid time asks the session to complete every pending frame, whose output arrives
    // through the callback.
    vt::Status s = session_->complete_frames(cm::Time::invalid());
    if (s != vt::NO_ERR)
        return err(MediaError::encoder_status("VTCompressionSessionCompleteFrames", s));
    return {};
}

} // namespace quillmar_media::platform::macos::vt_encoder
