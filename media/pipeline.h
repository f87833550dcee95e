// The capture-and-encode pipeline of one stream: one source, an encoder made lazily from the
// first frame's size, and a queue of at most 4 encoded frames towards the session. It never
// waits for its consumer: a full queue or an encoder error drops the frame, discards the delta
// frames that follow and forces a keyframe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.h"
#include "base/sync/mpsc.h"
#include "media/config.h"
#include "media/encoder.h"
#include "media/error.h"
#include "media/frame.h"
#include "media/source.h"

namespace quillmar_media::pipeline {

inline constexpr std::size_t QUEUE_CAPACITY = 4;

using FrameSender = quillmar_base::sync::mpsc::Sender<frame::EncodedFrame>;
using FrameReceiver = quillmar_base::sync::mpsc::Receiver<frame::EncodedFrame>;

struct Slot {
    std::unique_ptr<encoder::VideoEncoder> encoder;
    // The size at which the last encoder creation failed.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> failed_size;
};

// What the frame handler and the output handler share.
class Shared {
public:
    Shared(encoder::EncoderFactory factory, FrameSender tx, std::uint32_t fps,
           std::uint32_t bitrate_kbps);

    // The frame handler, run on the source's delivery thread.
    void on_frame(frame::VideoFrame frame);

    // Runs f on the live encoder, if any, with the slot locked.
    template <class F> void with_encoder(F&& f) {
        std::lock_guard lock(slot_mu);
        if (slot.encoder) f(*slot.encoder);
    }

    encoder::EncoderFactory factory;
    std::shared_ptr<std::atomic<bool>> force_keyframe;
    std::shared_ptr<std::atomic<bool>> awaiting_keyframe;
    FrameSender tx;
    std::mutex slot_mu;
    Slot slot;
    std::atomic<std::uint32_t> fps;
    std::atomic<std::uint32_t> bitrate_kbps;
};

// The output handler, run on the encoder's callback thread without taking any lock.
void deliver(encoder::EncodeResult out, const FrameSender& tx, std::atomic<bool>& force_keyframe,
             std::atomic<bool>& awaiting_keyframe);

class MediaPipeline {
public:
    // Starts the source with the clamped settings; the receiver goes to the session's video pump.
    static quillmar_base::Result<std::pair<std::unique_ptr<MediaPipeline>, FrameReceiver>,
                                 error::MediaError>
    start_with_encoder(std::unique_ptr<source::VideoSource> source,
                       const config::StreamConfig& config, encoder::EncoderFactory factory);

    MediaPipeline(const MediaPipeline&) = delete;
    MediaPipeline& operator=(const MediaPipeline&) = delete;
    // Stops the pipeline; a failure is logged.
    ~MediaPipeline();

    quillmar_base::Result<void, error::MediaError> set_stream(const config::StreamConfig& config);
    void set_bitrate(std::uint32_t kbps);
    // The next submitted frame is encoded as a keyframe.
    void request_keyframe();
    // Stops the source and finishes the encoder; the source's stop result.
    quillmar_base::Result<void, error::MediaError> stop();

    config::StreamConfig config() const;

private:
    MediaPipeline(std::shared_ptr<Shared> shared, std::unique_ptr<source::VideoSource> source,
                  config::StreamConfig config);

    std::shared_ptr<Shared> shared_;
    std::mutex source_mu_;
    std::unique_ptr<source::VideoSource> source_;
    mutable std::mutex config_mu_;
    config::StreamConfig config_;
};

// The factory the host passes: one H264Encoder per encoder session.
quillmar_base::Result<std::unique_ptr<encoder::VideoEncoder>, error::MediaError>
h264_factory(const config::EncoderConfig& config, encoder::EncoderOutput output);

} // namespace quillmar_media::pipeline
