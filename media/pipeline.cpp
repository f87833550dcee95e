/*
 * Connects one video source to a lazily made encoder and a bounded channel. Frames reach
 * Shared::on_frame on the source's thread, which, under slot_mu, creates or recreates the encoder
 * for the frame's size and submits the frame. Encoded output returns through deliver on the
 * encoder's thread, which touches only two atomic flags and the sender: force_keyframe asks the
 * next submission for an IDR, and awaiting_keyframe makes deliver drop delta frames until one
 * arrives. MediaPipeline owns the source, guards it with source_mu_ and its settings with
 * config_mu_, and pushes new settings into Shared's atomics and the live encoder.
 */
#include "media/pipeline.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "media/platform/macos/vt_encoder.h"

namespace quillmar_media::pipeline {

using error::MediaError;
using quillmar_base::err;
using quillmar_base::Result;

namespace {

constexpr const char* TARGET = "quillmar_media::pipeline";

} // namespace

Shared::Shared(encoder::EncoderFactory f, FrameSender sender, std::uint32_t fps_,
               std::uint32_t bitrate)
    : factory(std::move(f)), force_keyframe(std::make_shared<std::atomic<bool>>(true)),
      awaiting_keyframe(std::make_shared<std::atomic<bool>>(false)), tx(std::move(sender)),
      fps(fps_), bitrate_kbps(bitrate) {}

void Shared::on_frame(frame::VideoFrame frame) {
    // With the receiver gone, frames are dropped before any locking or encoder work.
    if (tx.is_closed() || !frame.buffer) return;
    std::uint32_t width = config::saturate_u32(frame.buffer->width());
    std::uint32_t height = config::saturate_u32(frame.buffer->height());
    std::lock_guard lock(slot_mu);
    bool force;
    if (slot.encoder) {
        auto cfg = slot.encoder->config();
        // A size change drops the encoder, and the branch below then builds one at the new size.
        if (cfg.width != width || cfg.height != height) slot.encoder.reset();
    }
    if (slot.encoder) {
        force = force_keyframe->exchange(false, std::memory_order_acq_rel);
    } else {
        // A size whose encoder creation failed is not retried on every frame; a successful
        // creation, set_stream or set_bitrate clears it.
        if (slot.failed_size == std::pair{width, height}) return;
        config::EncoderConfig cfg;
        cfg.keyframe_interval = std::chrono::seconds(10);
        cfg.width = width;
        cfg.height = height;
        cfg.fps = fps.load(std::memory_order_relaxed);
        cfg.bitrate_kbps = bitrate_kbps.load(std::memory_order_relaxed);
        // The callback holds its own sender and shared ownership of the two flags, never Shared or
        // its mutex, so deliver runs without taking slot_mu.
        encoder::EncoderOutput output = [tx = tx, force = force_keyframe,
                                         awaiting = awaiting_keyframe](encoder::EncodeResult out) {
            deliver(std::move(out), tx, *force, *awaiting);
        };
        auto made = factory(cfg, std::move(output));
        if (!made) {
            QLOG_ERROR(TARGET, "encoder creation failed", {"error", made.error()}, {"width", width},
                       {"height", height});
            slot.failed_size = std::pair{width, height};
            return;
        }
        QLOG_INFO(TARGET, "encoder session started", {"width", width}, {"height", height});
        slot.encoder = std::move(made).value();
        slot.failed_size.reset();
        // Every new session opens with a keyframe: storing true and then exchanging gives force =
        // true, leaves the flag false and absorbs any earlier request.
        force_keyframe->store(true, std::memory_order_release);
        force = force_keyframe->exchange(false, std::memory_order_acq_rel);
    }
    // The frame is submitted with slot_mu held, so set_stream, set_bitrate and stop cannot swap or
    // change the encoder during the call.
    auto submitted = slot.encoder->encode(frame, force);
    if (!submitted) {
        QLOG_WARN(TARGET, "encode submit failed; recreating session", {"error", submitted.error()});
        // After a failed submit the next frame builds a fresh session, and the flag makes that
        // frame an IDR.
        slot.encoder.reset();
        force_keyframe->store(true, std::memory_order_release);
    }
}

void deliver(encoder::EncodeResult out, const FrameSender& tx, std::atomic<bool>& force_keyframe,
             std::atomic<bool>& awaiting_keyframe) {
    // An output error sets both flags, so the next submission is a keyframe and any delta frames
    // before it are discarded.
    if (!out) {
        QLOG_WARN(TARGET, "encoder output error", {"error", out.error()});
        awaiting_keyframe.store(true, std::memory_order_release);
        force_keyframe.store(true, std::memory_order_release);
        return;
    }
    frame::EncodedFrame f = std::move(out).value();
    // A keyframe reopens the stream for itself and the deltas after it; a delta arriving while
    // awaiting is dropped.
    if (f.keyframe) {
        awaiting_keyframe.store(false, std::memory_order_release);
    } else if (awaiting_keyframe.load(std::memory_order_acquire)) {
        return;
    }
    auto sent = tx.try_send(std::move(f));
    // Only a full queue starts recovery; other send errors drop the frame without touching the
    // flags.
    if (!sent && sent.error() == quillmar_base::sync::mpsc::TrySendError::Full) {
        QLOG_DEBUG(TARGET, "consumer behind; dropping frame and forcing IDR");
        awaiting_keyframe.store(true, std::memory_order_release);
        force_keyframe.store(true, std::memory_order_release);
    }
}

MediaPipeline::MediaPipeline(std::shared_ptr<Shared> shared,
                             std::unique_ptr<source::VideoSource> source,
                             config::StreamConfig config)
    : shared_(std::move(shared)), source_(std::move(source)), config_(config) {}

Result<std::pair<std::unique_ptr<MediaPipeline>, FrameReceiver>, MediaError>
MediaPipeline::start_with_encoder(std::unique_ptr<source::VideoSource> source,
                                  const config::StreamConfig& requested,
                                  encoder::EncoderFactory factory) {
    // Settings are clamped before the channel, Shared and source are made; the channel holds
    // QUEUE_CAPACITY frames.
    auto cfg = requested.clamped();
    auto [tx, rx] = quillmar_base::sync::mpsc::channel<frame::EncodedFrame>(QUEUE_CAPACITY);
    auto shared =
        std::make_shared<Shared>(std::move(factory), std::move(tx), cfg.fps, cfg.bitrate_kbps);
    // The sink holds shared ownership of Shared, so on_frame stays valid for as long as the source
    // keeps the sink.
    source::FrameSink sink = [shared](frame::VideoFrame f) { shared->on_frame(std::move(f)); };
    auto started = source->start(config::SourceConfig::from(cfg), std::move(sink));
    // On a failed start the sender, receiver and Shared are released and no pipeline is returned.
    if (!started) return err(std::move(started).error());
    std::unique_ptr<MediaPipeline> p(new MediaPipeline(std::move(shared), std::move(source), cfg));
    return std::pair{std::move(p), std::move(rx)};
}

MediaPipeline::~MediaPipeline() {
    auto stopped = stop();
    if (!stopped) QLOG_WARN(TARGET, "pipeline stop failed", {"error", stopped.error()});
}

config::StreamConfig MediaPipeline::config() const {
    std::lock_guard lock(config_mu_);
    return config_;
}

Result<void, MediaError> MediaPipeline::set_stream(const config::StreamConfig& requested) {
    auto next = requested.clamped();
    config::StreamConfig before = config();
    bool display_changed = before.display != next.display;
    // Only fields that the source uses trigger an update, so a bitrate-only change never touches
    // the source. If the update fails, config_ and the encoder are left as they were.
    if (before.fps != next.fps || before.max_width != next.max_width ||
        before.max_height != next.max_height || display_changed) {
        std::lock_guard lock(source_mu_);
        auto updated = source_->update(config::SourceConfig::from(next));
        if (!updated) return updated;
    }
    {
        std::lock_guard lock(config_mu_);
        config_ = next;
    }
    shared_->fps.store(next.fps, std::memory_order_relaxed);
    shared_->bitrate_kbps.store(next.bitrate_kbps, std::memory_order_relaxed);
    {
        std::lock_guard lock(shared_->slot_mu);
        // Clearing failed_size lets the next frame retry creation with the new settings at the
        // same size.
        shared_->slot.failed_size.reset();
        if (auto& enc = shared_->slot.encoder) {
            auto cfg = enc->config();
            bool fps_ok = true;
            // The fps is applied first; when it fails, the bitrate is not attempted.
            if (cfg.fps != next.fps) {
                auto r = enc->set_fps(next.fps);
                if (!r) {
                    fps_ok = false;
                    QLOG_WARN(TARGET, "encoder property update failed", {"error", r.error()});
                }
            }
            if (fps_ok && cfg.bitrate_kbps != next.bitrate_kbps) {
                auto r = enc->set_bitrate(next.bitrate_kbps);
                if (!r) QLOG_WARN(TARGET, "encoder property update failed", {"error", r.error()});
            }
        }
    }
    // A new display starts from an IDR.
    if (display_changed) shared_->force_keyframe->store(true, std::memory_order_release);
    return {};
}

void MediaPipeline::set_bitrate(std::uint32_t kbps) {
    // The clamped value is stored for future sessions, then recorded in config_, then applied to
    // the live encoder.
    kbps = config::clamp_bitrate(kbps);
    shared_->bitrate_kbps.store(kbps, std::memory_order_relaxed);
    {
        std::lock_guard lock(config_mu_);
        config_.bitrate_kbps = kbps;
    }
    std::lock_guard lock(shared_->slot_mu);
    shared_->slot.failed_size.reset();
    if (auto& enc = shared_->slot.encoder) {
        auto r = enc->set_bitrate(kbps);
        if (!r) QLOG_WARN(TARGET, "encoder property update failed", {"error", r.error()});
    }
}

void MediaPipeline::request_keyframe() {
    shared_->force_keyframe->store(true, std::memory_order_release);
}

Result<void, MediaError> MediaPipeline::stop() {
    Result<void, MediaError> stopped;
    {
        std::lock_guard lock(source_mu_);
        // The source stops first, so no new frames reach on_frame.
        stopped = source_->stop();
    }
    std::unique_ptr<encoder::VideoEncoder> enc;
    {
        std::lock_guard lock(shared_->slot_mu);
        // The encoder is moved out under the lock and flushed after the lock is released; its
        // output still goes through deliver, which takes no lock.
        enc = std::move(shared_->slot.encoder);
    }
    if (enc) {
        auto flushed = enc->flush();
        if (!flushed) QLOG_WARN(TARGET, "encoder flush failed", {"error", flushed.error()});
        enc.reset();
    }
    // A failed flush is only logged; the result reports the source's stop alone.
    return stopped;
}

Result<std::unique_ptr<encoder::VideoEncoder>, MediaError>
h264_factory(const config::EncoderConfig& config, encoder::EncoderOutput output) {
    // The concrete H264Encoder is returned through the VideoEncoder interface that the pipeline
    // stores.
    auto made = platform::macos::vt_encoder::H264Encoder::create(config, std::move(output));
    if (!made) return err(std::move(made).error());
    return std::unique_ptr<encoder::VideoEncoder>(std::move(made).value());
}

} // namespace quillmar_media::pipeline
