/*
 * Checks the H.264 compression session model through its public calls: the level table, a small
 * session's property checks, keyframe timing, parameter sets and invalidation, then rate control
 * across changing bitrates. Each session is created with Sink::callback and a Sink as its context,
 * so every encoded frame lands in Sink::outs. Encoding reports asynchronous completion, so each
 * test calls complete_frames before reading the outputs. Frames are NV12 pixel buffers whose size
 * must match the session's.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <vector>

#include "platform/videotoolbox.h"

using namespace quillmar_platform;
using namespace quillmar_platform::videotoolbox;
using coremedia::Time;

namespace {

// One call of the output callback, kept as delivered: the caller's frame reference, its status,
// flags and the encoded sample.
struct Out {
    std::uint64_t ref;
    Status status;
    std::uint32_t flags;
    coremedia::SampleBufferRef sample;
};

struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Out> outs;
    // Passed to the session together with &sink as ctx, so it casts ctx back and appends under the
    // mutex from whatever thread the session calls it on.
    static void callback(void* ctx, std::uint64_t ref, Status status, std::uint32_t flags,
                         const coremedia::SampleBufferRef& sample) {
        auto* s = static_cast<Sink*>(ctx);
        std::lock_guard lock(s->mu);
        s->outs.push_back({ref, status, flags, sample});
        s->cv.notify_all();
    }
};

// The NAL types of a length-prefixed sample.
std::vector<int> nal_types(const coremedia::SampleBuffer& s) {
    std::vector<std::uint8_t> bytes(s.data_buffer->data_length());
    EXPECT_EQ(s.data_buffer->copy_data_bytes(0, bytes.size(), bytes.data()), 0);
    std::vector<int> types;
    // Walks 4-byte big-endian length prefixes. For example, bytes 00 00 00 05 65 give len 5 and
    // type 0x65 & 0x1f = 5, then off moves on by 9. The bound off + 4 < size ensures the header
    // byte after a prefix exists.
    for (std::size_t off = 0; off + 4 < bytes.size();) {
        std::size_t len = std::size_t(bytes[off]) << 24 | std::size_t(bytes[off + 1]) << 16 |
                          std::size_t(bytes[off + 2]) << 8 | bytes[off + 3];
        types.push_back(bytes[off + 4] & 0x1f);
        off += 4 + len;
    }
    return types;
}

bool has(const std::vector<int>& v, int t) {
    return std::find(v.begin(), v.end(), t) != v.end();
}

} // namespace

// Each row is width, height, frame rate, kbit/s and the expected level times ten (31 is 3.1).
// 1920×1080 at 30 fps gives 40 at 8000 kbit/s but 41 at 30000, so bitrate alone can raise the
// level.
TEST(VideoToolbox, LevelsFollowSizeRateAndBitrate) {
    struct Case {
        std::uint32_t w, h;
        double fps;
        std::uint64_t kbps;
        int level;
    } cases[] = {
        {176, 144, 15, 0, 10},       {640, 360, 30, 1500, 30},   {1280, 720, 30, 4000, 31},
        {1280, 720, 60, 6000, 32},   {1920, 1080, 30, 8000, 40}, {1920, 1080, 30, 30000, 41},
        {1920, 1080, 60, 12000, 42}, {2716, 1528, 60, 0, 51},    {3840, 2160, 30, 150000, 51},
        {4096, 2304, 60, 0, 52},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h264_level_for(c.w, c.h, c.fps, c.kbps), c.level) << c.w << "x" << c.h;
}

TEST(VideoToolbox, TheModelEncodesConstrainedBaselineAndHonoursItsProperties) {
    Sink sink;
    CompressionSessionRef s;
    // A 17×16 size is refused as a parameter error, and an unknown codec value as no encoder
    // found; neither leaves a usable session.
    ASSERT_EQ(X264().create_compression_session(17, 16, CODEC_H264, {}, Sink::callback, &sink, s),
              ERROR_PARAMETER);
    ASSERT_EQ(X264().create_compression_session(64, 48, 0x1234, {}, Sink::callback, &sink, s),
              ERROR_COULD_NOT_FIND_VIDEO_ENCODER);
    ASSERT_EQ(X264().create_compression_session(64, 48, CODEC_H264, {}, Sink::callback, &sink, s),
              NO_ERR);
    // Values of the wrong shape are refused: a bool for the bitrate, and a one-element list where
    // DataRateLimits takes bytes and seconds.
    EXPECT_EQ(s->set_property(PropertyKey::AverageBitRate, true), ERROR_PARAMETER);
    EXPECT_EQ(s->set_property(PropertyKey::DataRateLimits, std::vector<Number>{1}),
              ERROR_PARAMETER);
    EXPECT_EQ(s->set_property(PropertyKey::ProfileLevel,
                              ProfileLevel::H264_ConstrainedBaseline_AutoLevel),
              NO_ERR);
    EXPECT_EQ(s->set_property(PropertyKey::AverageBitRate, 500000), NO_ERR);
    // 93750 bytes per 1.0 s is 750 kbit/s, the cap that the level check below relies on.
    EXPECT_EQ(s->set_property(PropertyKey::DataRateLimits, std::vector<Number>{93750, 1.0}),
              NO_ERR);
    EXPECT_EQ(s->set_property(PropertyKey::ExpectedFrameRate, 10), NO_ERR);
    // A keyframe at least every 0.5 s, whatever the frame count says.
    EXPECT_EQ(s->set_property(PropertyKey::MaxKeyFrameIntervalDuration, 0.5), NO_ERR);
    // A 1000-frame interval never triggers within 12 frames, so only the 0.5 s duration decides
    // the later keyframes.
    EXPECT_EQ(s->set_property(PropertyKey::MaxKeyFrameInterval, 1000), NO_ERR);
    EXPECT_EQ(s->prepare_to_encode_frames(), NO_ERR);
    auto img = corevideo::PixelBuffer::create(64, 48, corevideo::PIXEL_FORMAT_NV12_VIDEO_RANGE);
    auto wrong = corevideo::PixelBuffer::create(32, 48, corevideo::PIXEL_FORMAT_NV12_VIDEO_RANGE);
    // A 32×48 buffer does not match the session's 64×48 and is refused before anything is queued.
    EXPECT_EQ(s->encode_frame(wrong, Time::make(0, 1000), Time::make(1, 10), {}, 99, nullptr),
              ERROR_PARAMETER);
    for (int i = 0; i < 12; ++i) {
        std::uint32_t flags = 0;
        std::optional<FrameOptions> opts;
        if (i == 2) opts = FrameOptions{.force_key_frame = true};
        // Frame i is stamped i/10 s (100·i over 1000) and carries i as its reference, which the
        // outputs are checked against.
        ASSERT_EQ(s->encode_frame(img, Time::make(100 * i, 1000), Time::make(1, 10), opts,
                                  std::uint64_t(i), &flags),
                  NO_ERR);
        EXPECT_EQ(flags, INFO_ASYNCHRONOUS);
        if (i == 7) {
            EXPECT_EQ(s->set_property(PropertyKey::AverageBitRate, 300000), NO_ERR);
        }
    }
    // An invalid time flushes everything pending, after which all 12 outputs must already be in
    // the sink.
    ASSERT_EQ(s->complete_frames(Time::invalid()), NO_ERR);
    ASSERT_EQ(sink.outs.size(), 12u);
    std::vector<int> idr;
    for (std::size_t i = 0; i < 12; ++i) {
        const auto& o = sink.outs[i];
        EXPECT_EQ(o.ref, i);
        ASSERT_EQ(o.status, NO_ERR);
        ASSERT_TRUE(o.sample);
        // Times come back on a 1,000,000 timescale: frame 3 is 300000/1000000 = 0.3 s.
        EXPECT_EQ(o.sample->presentation_time_stamp, Time::make(100000 * std::int64_t(i), 1000000));
        auto types = nal_types(*o.sample);
        // NAL type 7 is the sequence parameter set, 9 the access unit delimiter and 5 an IDR
        // slice.
        EXPECT_FALSE(has(types, 7)); // parameter sets travel in the format description
        EXPECT_FALSE(has(types, 9));
        if (has(types, 5)) idr.push_back(int(i));
    }
    // Frame 0, the forced frame 2, then every 0.5 s: frames 7 and 12 would be next.
    EXPECT_EQ(idr, (std::vector<int>{0, 2, 7}));
    const auto& format = *sink.outs[0].sample->format_description;
    std::size_t count = 0;
    int header = 0;
    // Asked with no output span, the call reports two sets (sequence and picture) and the 4-byte
    // length prefix used in samples.
    ASSERT_EQ(format.h264_parameter_set_at_index(0, nullptr, &count, &header), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(header, 4);
    std::span<const std::uint8_t> sps;
    ASSERT_EQ(format.h264_parameter_set_at_index(0, &sps, nullptr, nullptr), 0);
    ASSERT_GE(sps.size(), 4u);
    EXPECT_EQ(sps[0] & 0x1f, 7);
    EXPECT_EQ(sps[1], 66);      // baseline
    EXPECT_TRUE(sps[2] & 0x40); // constraint_set1: constrained baseline
    EXPECT_EQ(sps[3], 13);      // level 1.3: 12 macroblocks at 10 fps, capped at 750 kbit/s
    std::span<const std::uint8_t> none;
    // Index 2 is past the two sets and fails with Core Media's parameter error.
    EXPECT_EQ(format.h264_parameter_set_at_index(2, &none, nullptr, nullptr),
              coremedia::ERROR_PARAMETER);
    s->invalidate();
    // Once invalidated, both encoding and flushing fail with the invalid-session status.
    EXPECT_EQ(s->encode_frame(img, Time::make(5000, 1000), Time::make(1, 10), {}, 50, nullptr),
              ERROR_INVALID_SESSION);
    EXPECT_EQ(s->complete_frames(Time::invalid()), ERROR_INVALID_SESSION);
}

namespace {

// Frames with fine moving texture, so every rate under test is the encoder's limit, not the
// picture's.
corevideo::PixelBufferRef textured(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    // Fills both NV12 planes between lock and unlock. The second plane is interleaved chroma with
    // h/2 rows of w bytes. Rows are addressed through bytes_per_row_of_plane so any row padding is
    // skipped.
    auto img = corevideo::PixelBuffer::create(w, h, corevideo::PIXEL_FORMAT_NV12_VIDEO_RANGE);
    img->lock_base_address(0);
    // The seed is scrambled into the starting state, so each k gives its own sequence.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t plane = 0; plane < 2; ++plane) {
        auto* base = img->base_address_of_plane(plane);
        const std::size_t rows = plane == 0 ? h : h / 2;
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < w; ++c) {
                x = x * 1664525u + 1013904223u;
                // (x >> 24) & 31 is 0..31, so every byte lies in 112..143: mid-grey with fine
                // noise.
                base[r * img->bytes_per_row_of_plane(plane) + c] =
                    std::uint8_t(112 + ((x >> 24) & 31));
            }
    }
    img->unlock_base_address(0);
    return img;
}

} // namespace

// The average follows every change of AverageBitRate, down and up, and no second of the stream
// carries more than DataRateLimits allows, as on the Mac.
TEST(VideoToolbox, TheAverageFollowsEachNewRateWithinTheDataRateLimit) {
    constexpr int FPS = 30;
    Sink sink;
    CompressionSessionRef s;
    ASSERT_EQ(X264().create_compression_session(320, 240, CODEC_H264, {}, Sink::callback, &sink, s),
              NO_ERR);
    auto set_rate = [&](std::int32_t kbps) {
        EXPECT_EQ(s->set_property(PropertyKey::AverageBitRate, kbps * 1000), NO_ERR);
        // The limit is 1.5 times the average, in bytes per second. For 2000 kbit/s: 2000 · 1500 /
        // 8 = 375000 bytes, which is 3000 kbit/s.
        EXPECT_EQ(s->set_property(PropertyKey::DataRateLimits,
                                  std::vector<Number>{std::int32_t(kbps * 1500 / 8), 1.0}),
                  NO_ERR);
    };
    EXPECT_EQ(s->set_property(PropertyKey::ExpectedFrameRate, FPS), NO_ERR);
    set_rate(2000);
    ASSERT_EQ(s->prepare_to_encode_frames(), NO_ERR);
    std::vector<corevideo::PixelBufferRef> frames;
    for (std::uint32_t k = 0; k < 8; ++k)
        frames.push_back(textured(320, 240, k));
    // Three seconds at each rate; the last two of each are judged.
    const std::int32_t rates[] = {2000, 300, 1200, 600};
    int frame = 0;
    for (auto kbps : rates) {
        set_rate(kbps);
        // Ninety frames per rate, stamped frame/30 s, cycling through the eight textured frames.
        for (int i = 0; i < 3 * FPS; ++i, ++frame)
            ASSERT_EQ(s->encode_frame(frames[std::size_t(frame) % frames.size()],
                                      Time::make(frame, FPS), Time::make(1, FPS), {},
                                      std::uint64_t(frame), nullptr),
                      NO_ERR);
        // Flushed before the next set_rate, so no frame of this block is still pending when the
        // rate changes.
        ASSERT_EQ(s->complete_frames(Time::invalid()), NO_ERR);
    }
    ASSERT_EQ(sink.outs.size(), std::size_t(frame));
    std::vector<double> kbit;
    for (const auto& o : sink.outs) {
        ASSERT_EQ(o.status, NO_ERR);
        // A frame without a sample counts as zero bits; bytes · 8 / 1000 gives kbit.
        kbit.push_back(o.sample ? double(o.sample->data_buffer->data_length()) * 8 / 1000 : 0);
    }
    // Block r starts at frame r · 90. Its first second is left to settle, and frames 30..89 are
    // summed and halved into kbit/s, which must stay within 60%–110% of the rate: 180..330 at 300.
    // Every one-second window in the block must also stay within 1.5 · 1.05 of the rate: 945 kbit
    // at 600.
    for (std::size_t r = 0; r < std::size(rates); ++r) {
        const auto from = kbit.begin() + std::ptrdiff_t(r * 3 * FPS);
        const double judged = std::accumulate(from + FPS, from + 3 * FPS, 0.0) / 2;
        EXPECT_LE(judged, rates[r] * 1.1) << "at " << rates[r] << " kbit/s";
        EXPECT_GE(judged, rates[r] * 0.6) << "at " << rates[r] << " kbit/s";
        // Every window of one second that starts after the change, against that rate's limit.
        for (auto w = from; w + FPS <= from + 3 * FPS; ++w)
            EXPECT_LE(std::accumulate(w, w + FPS, 0.0), rates[r] * 1.5 * 1.05)
                << "at " << rates[r] << " kbit/s, frame " << (w - kbit.begin());
    }
}
