// The properties the H.264 encoder sets on its compression session.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "media/config.h"
#include "media/error.h"
#include "platform/videotoolbox.h"

namespace quillmar_media::platform::macos::vt_props {

// The real-time, low-latency set-up: the required properties (a refusal ends creation with
// EncoderStatus "VTSessionSetProperty"), then the optional ones (a refusal is logged).
quillmar_base::Result<void, error::MediaError>
configure(quillmar_platform::videotoolbox::CompressionSession& session,
          const config::EncoderConfig& config);

// The longest keyframe interval in frames at the config's frame rate (whole seconds of the
// interval, at least one, times fps). Set again after a frame-rate change: left at the starting
// rate's count, a stream raised from 1 to 60 fps would get a keyframe every 10 frames.
std::int32_t keyframe_interval_frames(const config::EncoderConfig& config);
void set_keyframe_interval(quillmar_platform::videotoolbox::CompressionSession& session,
                           const config::EncoderConfig& config);

// The average bitrate (kbps × 1000 bit/s) and a one-second data-rate cap of 1.5 times it. A
// refused average is EncoderStatus "set AverageBitRate"; a refused cap is only logged.
quillmar_base::Result<void, error::MediaError>
set_bitrate(quillmar_platform::videotoolbox::CompressionSession& session, std::uint32_t kbps);

} // namespace quillmar_media::platform::macos::vt_props
