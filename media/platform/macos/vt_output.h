// The compression session's output callback: each compressed sample becomes an Annex B access
// unit with the time it spent in the encoder.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "media/encoder.h"
#include "platform/coremedia.h"
#include "platform/videotoolbox.h"

namespace quillmar_media::platform::macos::vt_output {

inline constexpr std::size_t RING = 64;

// The callback's state, lent to the session as its context.
struct CallbackCtx {
    CallbackCtx(encoder::EncoderOutput output, std::uint32_t width, std::uint32_t height);

    // Records now as the submission time of frame n (before the frame is submitted).
    void record_submit(std::uint64_t n);
    // The body of on_encoded.
    void handle(std::uint64_t n, quillmar_platform::videotoolbox::Status status,
                std::uint32_t flags, const quillmar_platform::coremedia::SampleBufferRef& sample);

    const std::chrono::steady_clock::time_point start;
    const encoder::EncoderOutput output;
    // Entry n mod RING: the submission time of frame n in nanoseconds since start.
    std::array<std::atomic<std::uint64_t>, RING> submit_times{};
    const std::uint32_t width;
    const std::uint32_t height;
};

// The session's output callback; `context` is the CallbackCtx. Nothing escapes it.
void on_encoded(void* context, std::uint64_t frame_ref,
                quillmar_platform::videotoolbox::Status status, std::uint32_t info_flags,
                const quillmar_platform::coremedia::SampleBufferRef& sample);

} // namespace quillmar_media::platform::macos::vt_output
