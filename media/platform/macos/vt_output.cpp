/*
 * Turns each sample the compression session emits into an EncodedFrame for the encoder's output.
 * on_encoded recovers the CallbackCtx from the context pointer and contains any exception; handle
 * forwards encoder errors, drops frames marked dropped or missing, and otherwise converts. The
 * conversion copies the length-prefixed payload, reads the format's parameter sets, and rewrites
 * the payload to Annex B, passing the sets along only for keyframes. Encode time comes from the
 * submission time that record_submit stored in a 64-slot ring on the encoding thread.
 */
#include "media/platform/macos/vt_output.h"

#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "base/log.h"
#include "media/annexb.h"

namespace quillmar_media::platform::macos::vt_output {

namespace cm = quillmar_platform::coremedia;
namespace vt = quillmar_platform::videotoolbox;
using error::MediaError;
using quillmar_base::err;
using quillmar_base::Result;

namespace {

constexpr const char* TARGET = "quillmar_media::platform::macos::vt_output";

std::uint64_t nanos_since(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // Clamped to zero so a negative difference never wraps into a huge unsigned value.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::chrono::nanoseconds pts_of(const cm::Time& t) {
    // A non-positive value or timescale gives zero, which also keeps the division below from
    // dividing by zero.
    if (t.value < 1 || t.timescale < 1) return std::chrono::nanoseconds(0);
    std::int64_t secs = t.value / t.timescale;
    // Example: value 1,500,000 at timescale 1,000,000 gives 1 s plus 500,000 × 10^9 / 10^6 =
    // 500,000,000 ns, that is 1.5 s.
    std::int64_t frac = (t.value % t.timescale) * 1000000000 / t.timescale;
    // Saturates rather than overflowing when the seconds are converted to nanoseconds.
    if (secs > std::numeric_limits<std::int64_t>::max() / 1000000000 - 1)
        return std::chrono::nanoseconds::max();
    return std::chrono::seconds(secs) + std::chrono::nanoseconds(frac);
}

Result<frame::EncodedFrame, MediaError> convert(const CallbackCtx& ctx, std::uint64_t n,
                                                const cm::SampleBuffer& sample) {
    // A missing buffer has no status of its own, so it is reported with status 0.
    if (!sample.data_buffer) return err(MediaError::os_status("CMSampleBufferGetDataBuffer", 0));
    std::vector<std::uint8_t> data(sample.data_buffer->data_length());
    cm::Status s = sample.data_buffer->copy_data_bytes(0, data.size(), data.data());
    if (s != cm::NO_ERR) return err(MediaError::os_status("CMBlockBufferCopyDataBytes", s));

    if (!sample.format_description)
        return err(MediaError::os_status("CMSampleBufferGetFormatDescription", 0));
    const auto& format = *sample.format_description;
    std::size_t count = 0;
    int header_length = 0;
    // The first call only asks for the number of parameter sets and the size of each unit's length
    // prefix.
    s = format.h264_parameter_set_at_index(0, nullptr, &count, &header_length);
    if (s != cm::NO_ERR) return err(MediaError::os_status("GetH264ParameterSetAtIndex", s));
    std::vector<std::vector<std::uint8_t>> sets;
    for (std::size_t i = 0; i < count; ++i) {
        std::span<const std::uint8_t> set;
        s = format.h264_parameter_set_at_index(i, &set, nullptr, nullptr);
        if (s != cm::NO_ERR) return err(MediaError::os_status("GetH264ParameterSetAtIndex", s));
        if (set.data() == nullptr)
            return err(MediaError::os_status("GetH264ParameterSetAtIndex", 0));
        sets.emplace_back(set.begin(), set.end());
    }
    // A non-positive prefix size falls back to 4-byte lengths.
    std::size_t length_size = header_length > 0 ? static_cast<std::size_t>(header_length) : 4;

    auto units = annexb::avcc_nal_units(data, length_size);
    if (!units) return err(MediaError::bad_output(units.error()));
    bool keyframe = false;
    // The low five bits of the first byte are the NAL unit type; type 5 is an IDR slice, which
    // makes the sample a keyframe.
    for (const auto& u : *units)
        if (!u.empty() && (u[0] & 0x1f) == 5) keyframe = true;
    std::vector<std::span<const std::uint8_t>> views;
    // Only keyframes get the parameter sets, so each keyframe carries them in-band.
    if (keyframe)
        for (const auto& set : sets)
            views.emplace_back(set);
    auto annexb = annexb::avcc_to_annexb(data, length_size, views);
    if (!annexb) return err(MediaError::bad_output(annexb.error()));

    frame::EncodedFrame f;
    f.pts = pts_of(sample.presentation_time_stamp);
    std::uint64_t now = nanos_since(ctx.start);
    // Slots repeat every 64 frames: frames 3 and 67 share slot 3, so with more than 64 frames in
    // flight the newer time may be read.
    std::uint64_t submitted = ctx.submit_times[n % RING].load(std::memory_order_acquire);
    // A slot holding a later time than now gives an encode time of zero instead of wrapping.
    f.encode_time = std::chrono::nanoseconds(now > submitted ? now - submitted : 0);
    f.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(annexb).value());
    // The size comes from the context, which is the session size, and is not read from the sample.
    f.width = ctx.width;
    f.height = ctx.height;
    f.keyframe = keyframe;
    return f;
}

} // namespace

CallbackCtx::CallbackCtx(encoder::EncoderOutput out, std::uint32_t w, std::uint32_t h)
    : start(std::chrono::steady_clock::now()), output(std::move(out)), width(w), height(h) {}

void CallbackCtx::record_submit(std::uint64_t n) {
    submit_times[n % RING].store(nanos_since(start), std::memory_order_release);
}

void CallbackCtx::handle(std::uint64_t n, vt::Status status, std::uint32_t flags,
                         const cm::SampleBufferRef& sample) {
    // An error status goes to the output as an error result; nothing is converted.
    if (status != vt::NO_ERR) {
        output(err(MediaError::encoder_status("encode", status)));
        return;
    }
    // A dropped or missing sample is only traced, and the output is not called at all.
    if ((flags & vt::INFO_FRAME_DROPPED) || !sample) {
        QLOG_TRACE(TARGET, "encoder dropped frame", {"seq", n});
        return;
    }
    output(convert(*this, n, *sample));
}

void on_encoded(void* context, std::uint64_t frame_ref, vt::Status status, std::uint32_t info_flags,
                const cm::SampleBufferRef& sample) {
    // Catches everything so that no exception crosses back into the session's callback; a null
    // context is ignored.
    try {
        if (!context) return;
        static_cast<CallbackCtx*>(context)->handle(frame_ref, status, info_flags, sample);
    } catch (...) {
        QLOG_ERROR(TARGET, "panic in encoder output callback (contained)");
    }
}

} // namespace quillmar_media::platform::macos::vt_output
