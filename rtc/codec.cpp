/*
 * Builds the engine configuration for a session. It offers only an H.264 payload with every
 * feedback on and fingerprint checking on, and takes the statistics interval and starting estimate
 * from the settings.
 */
#include "rtc/codec.h"

#include <chrono>

namespace quillmar_rtc::codec {

namespace engine = quillmar_webrtc::engine;

engine::Config rtc_config(const config::SessionConfig& cfg) {
    engine::Config c;
    // Emptied first so that the H.264 payload added below is the only codec left.
    c.clear_codecs();
    engine::Payload h264;
    h264.payload_type = H264_PAYLOAD_TYPE;
    h264.rtx_payload_type = H264_RTX_PAYLOAD_TYPE;
    h264.clock_rate = 90000;
    h264.profile_level_id = "42e01f";
    h264.packetization_mode = 1;
    h264.feedback = engine::Feedback{}; // every feedback the stack has, on
    c.add_h264(h264);
    c.stats_interval = std::chrono::duration_cast<engine::Duration>(cfg.stats_interval);
    c.verify_fingerprint = true;
    // The settings are in kbps and the engine's estimate in bps, so the default 4000 starts it at
    // 4,000,000.
    c.bwe_initial_bps = cfg.initial_kbps * 1000;
    c.max_message_size = MAX_MESSAGE_SIZE;
    return c;
}

} // namespace quillmar_rtc::codec
