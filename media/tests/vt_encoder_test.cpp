/*
 * Exercises H264Encoder against a fake VideoToolbox installed by ScopedVideoToolbox, reading back
 * what the encoder did through the fake's records of session creations, property writes,
 * submissions and invalidations, and through captured log lines. The tests cover the order and
 * values of the real-time properties, how bitrate and frame-rate changes are clamped and stored,
 * which refusals at creation are fatal and which are only logged, how presentation times are kept
 * increasing, and the NAL unit types of forced and delta frames. Outputs gathers the encoder's
 * asynchronous results under a mutex so a test can wait for a given count. The last two tests
 * create no ScopedVideoToolbox.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "media/pipeline.h"
#include "media/platform/macos/vt_encoder.h"
#include "platform/testing/videotoolbox.h"

using namespace quillmar_media;
using platform::macos::vt_encoder::H264Encoder;
using quillmar_platform::testing::ScopedVideoToolbox;
namespace vt = quillmar_platform::videotoolbox;
namespace cv = quillmar_platform::corevideo;
using Key = vt::PropertyKey;

namespace {

// The leading ten seconds becomes the session's MaxKeyFrameIntervalDuration; the first test reads
// it back as 10.0, and at 60 fps as a MaxKeyFrameInterval of 600 frames.
config::EncoderConfig cfg(std::uint32_t w = 320, std::uint32_t h = 240, std::uint32_t fps = 30,
                          std::uint32_t kbps = 2000) {
    return {std::chrono::seconds(10), w, h, fps, kbps};
}

frame::VideoFrame frame_of(std::uint32_t w, std::uint32_t h, std::chrono::nanoseconds pts) {
    // Frames are NV12 video-range buffers, so the frame size must match the session size or encode
    // rejects the frame, as the 640x480 case below shows.
    return {cv::PixelBuffer::create(w, h, cv::PIXEL_FORMAT_NV12_VIDEO_RANGE), pts};
}

// Outputs of an encoder, waited for.
struct Outputs {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<encoder::EncodeResult> got;
    encoder::EncoderOutput output() {
        // The callback may run on another thread, so each append is made under the mutex, and
        // notify_all wakes any wait_for blocked on the count.
        return [this](encoder::EncodeResult r) {
            std::lock_guard lock(mu);
            got.push_back(std::move(r));
            cv.notify_all();
        };
    }
    void wait_for(std::size_t n) {
        std::unique_lock lock(mu);
        // A fatal assertion in a void helper returns only from the helper; the test goes on, and
        // its own checks on got then fail.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; }));
    }
};

// Only the keys are kept, so comparing the result checks the order in which properties were
// written, whatever their values.
std::vector<Key> keys(const std::vector<std::pair<Key, vt::PropertyValue>>& props) {
    std::vector<Key> out;
    for (const auto& p : props)
        out.push_back(p.first);
    return out;
}

} // namespace

TEST(H264Encoder, SetsTheRealTimePropertiesInOrder) {
    ScopedVideoToolbox vtb;
    Outputs out;
    auto enc = H264Encoder::create(cfg(320, 240, 60, 4000), out.output());
    ASSERT_TRUE(enc) << to_string(enc.error());
    EXPECT_TRUE((*enc)->low_latency());
    auto creations = vtb.fake->creations();
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0].width, 320);
    ASSERT_TRUE(creations[0].spec);
    // Low-latency rate control is asked for in the creation spec, not as a property, which is why
    // it is read from the recorded creation.
    EXPECT_TRUE(creations[0].spec->enable_low_latency_rate_control);
    EXPECT_EQ(keys(vtb.fake->properties()),
              (std::vector<Key>{Key::RealTime, Key::AllowFrameReordering, Key::ProfileLevel,
                                Key::PrioritizeEncodingSpeedOverQuality,
                                Key::MaximizePowerEfficiency, Key::MaxFrameDelayCount,
                                Key::MaxKeyFrameIntervalDuration, Key::MaxKeyFrameInterval,
                                Key::ExpectedFrameRate, Key::AverageBitRate, Key::DataRateLimits}));
    EXPECT_EQ(*vtb.fake->last_value(Key::ProfileLevel),
              vt::PropertyValue(vt::ProfileLevel::H264_ConstrainedBaseline_AutoLevel));
    // 600 is 60 fps times the config's 10-second interval.
    EXPECT_EQ(*vtb.fake->last_value(Key::MaxKeyFrameInterval), vt::PropertyValue(600));
    EXPECT_EQ(*vtb.fake->last_value(Key::MaxKeyFrameIntervalDuration), vt::PropertyValue(10.0));
    EXPECT_EQ(*vtb.fake->last_value(Key::MaxFrameDelayCount), vt::PropertyValue(0));
    EXPECT_EQ(*vtb.fake->last_value(Key::ExpectedFrameRate), vt::PropertyValue(60));
    // 4000 kbps is written as 4,000,000 bits per second.
    EXPECT_EQ(*vtb.fake->last_value(Key::AverageBitRate), vt::PropertyValue(4000000));
}

TEST(H264Encoder, BitrateAndDataRateLimits) {
    ScopedVideoToolbox vtb;
    Outputs out;
    auto enc = H264Encoder::create(cfg(), out.output());
    ASSERT_TRUE(enc);
    // bits is the AverageBitRate written, bytes the first DataRateLimits entry (bytes per 1.0
    // second), and stored the kbps the config keeps afterwards.
    struct Case {
        std::uint32_t kbps;
        std::int32_t bits, bytes;
        std::uint32_t stored;
    } cases[] = {
        {0, 100000, 18750, 100},
        {4000, 4000000, 750000, 4000},
        {250000, 100000000, 18750000, 100000},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE((*enc)->set_bitrate(c.kbps));
        EXPECT_EQ(*vtb.fake->last_value(Key::AverageBitRate), vt::PropertyValue(c.bits));
        EXPECT_EQ(*vtb.fake->last_value(Key::DataRateLimits),
                  vt::PropertyValue(std::vector<vt::Number>{c.bytes, 1.0}));
        EXPECT_EQ((*enc)->config().bitrate_kbps, c.stored);
    }
    // A frame rate of 0 is stored as 1, and 500 below is written as 120, the upper bound.
    ASSERT_TRUE((*enc)->set_fps(0));
    EXPECT_EQ((*enc)->config().fps, 1u);
    ASSERT_TRUE((*enc)->set_fps(500));
    EXPECT_EQ(*vtb.fake->last_value(Key::ExpectedFrameRate), vt::PropertyValue(120));

    vtb.fake->refuse_property(Key::ExpectedFrameRate, -12900);
    auto fps = (*enc)->set_fps(30);
    ASSERT_FALSE(fps);
    EXPECT_EQ(to_string(fps.error()), "encoder set ExpectedFrameRate failed (OSStatus -12900)");
    // A refused frame rate leaves the stored rate at its last accepted value, 120.
    EXPECT_EQ((*enc)->config().fps, 120u);
    vtb.fake->refuse_property(Key::DataRateLimits, -12900);
    quillmar_base::log::CaptureSink logs;
    // With only the cap refused the call succeeds and 3000 kbps is stored, which the refused
    // average-bitrate call below must then leave in place.
    EXPECT_TRUE((*enc)->set_bitrate(3000)); // a refused cap is only logged
    EXPECT_TRUE(logs.contains("DataRateLimits not set"));
    vtb.fake->refuse_property(Key::AverageBitRate, -12902);
    auto rate = (*enc)->set_bitrate(2000);
    ASSERT_FALSE(rate);
    EXPECT_EQ(to_string(rate.error()), "encoder set AverageBitRate failed (OSStatus -12902)");
    EXPECT_EQ((*enc)->config().bitrate_kbps, 3000u);
}

TEST(H264Encoder, RefusalsAtCreation) {
    {
        // An invalid config never reaches the system.
        ScopedVideoToolbox vtb;
        Outputs out;
        // 1921 is odd, so validation fails before any session is created and the fake records no
        // creation.
        auto enc = H264Encoder::create(cfg(1921, 1080), out.output());
        ASSERT_FALSE(enc);
        EXPECT_EQ(to_string(enc.error()), "invalid config: odd size 1921x1080");
        EXPECT_TRUE(vtb.fake->creations().empty());
    }
    {
        // Without low-latency rate control the encoder still works, after one WARN.
        ScopedVideoToolbox vtb;
        // The fake refuses only the low-latency spec, so the encoder retries once without it and
        // logs a single WARN carrying the refused flag and status.
        vtb.fake->refuse_low_latency(-12908);
        quillmar_base::log::CaptureSink logs;
        Outputs out;
        auto enc = H264Encoder::create(cfg(), out.output());
        ASSERT_TRUE(enc);
        EXPECT_FALSE((*enc)->low_latency());
        auto warns = logs.find("VTCompressionSessionCreate refused");
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_EQ(*warns[0].field("low_latency"), "true");
        EXPECT_EQ(*warns[0].field("status"), "-12908");
        // The frame is forced, so the first output must be a keyframe even from the fallback
        // session.
        ASSERT_TRUE((*enc)->encode(frame_of(320, 240, std::chrono::milliseconds(0)), true));
        out.wait_for(1);
        ASSERT_TRUE(out.got[0]);
        EXPECT_TRUE(out.got[0]->keyframe);
    }
    {
        ScopedVideoToolbox vtb;
        // Every creation is refused, so both attempts, with and without low latency, are logged
        // before the error is returned.
        vtb.fake->refuse_creations(-12908);
        quillmar_base::log::CaptureSink logs;
        Outputs out;
        auto enc = H264Encoder::create(cfg(), out.output());
        ASSERT_FALSE(enc);
        EXPECT_EQ(to_string(enc.error()),
                  "encoder VTCompressionSessionCreate failed (OSStatus -12908)");
        EXPECT_EQ(logs.find("VTCompressionSessionCreate refused").size(), 2u);
    }
    {
        ScopedVideoToolbox vtb;
        // ProfileLevel is written before MaxFrameDelayCount, so creation stops at the first
        // required refusal; only one refusal is logged and the half-built session is invalidated
        // once.
        vtb.fake->refuse_property(Key::ProfileLevel, -12900);
        vtb.fake->refuse_property(Key::MaxFrameDelayCount, -12900);
        quillmar_base::log::CaptureSink logs;
        Outputs out;
        auto enc = H264Encoder::create(cfg(), out.output());
        ASSERT_FALSE(enc);
        EXPECT_EQ(to_string(enc.error()), "encoder VTSessionSetProperty failed (OSStatus -12900)");
        auto refused = logs.find("required encoder property refused");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(*refused[0].field("property"), "ProfileLevel");
        EXPECT_EQ(vtb.fake->invalidations(), 1u);
    }
    {
        // Optional properties and the frame rate may be refused; the bitrate may not.
        ScopedVideoToolbox vtb;
        vtb.fake->refuse_property(Key::MaxFrameDelayCount, -12900);
        vtb.fake->refuse_property(Key::ExpectedFrameRate, -12900);
        // Neither the two refused properties nor a failed PrepareToEncodeFrames stops creation;
        // each is only logged.
        vtb.fake->fail_prepare(-12903);
        quillmar_base::log::CaptureSink logs;
        Outputs out;
        ASSERT_TRUE(H264Encoder::create(cfg(), out.output()));
        auto optional = logs.find("optional encoder property not set");
        ASSERT_EQ(optional.size(), 1u);
        EXPECT_EQ(*optional[0].field("property"), "MaxFrameDelayCount");
        EXPECT_EQ(*logs.find("ExpectedFrameRate not set")[0].field("error"),
                  "encoder set ExpectedFrameRate failed (OSStatus -12900)");
        EXPECT_TRUE(logs.contains("PrepareToEncodeFrames failed"));
        // The same fake now also refuses AverageBitRate, and this refusal alone makes creation
        // fail.
        vtb.fake->refuse_property(Key::AverageBitRate, -12902);
        auto enc = H264Encoder::create(cfg(), out.output());
        ASSERT_FALSE(enc);
        EXPECT_EQ(to_string(enc.error()), "encoder set AverageBitRate failed (OSStatus -12902)");
    }
}

TEST(H264Encoder, PresentationTimesOnlyGrow) {
    ScopedVideoToolbox vtb;
    // In manual mode the fake records submissions, which lets the test inspect the times handed to
    // VideoToolbox.
    vtb.fake->manual(true);
    Outputs out;
    auto enc = H264Encoder::create(cfg(), out.output());
    ASSERT_TRUE(enc);
    using std::chrono::microseconds;
    for (auto pts :
         {microseconds(5000), microseconds(5000), microseconds(4000), microseconds(9000)})
        ASSERT_TRUE((*enc)->encode(frame_of(320, 240, pts), false));
    auto subs = vtb.fake->submissions();
    ASSERT_EQ(subs.size(), 4u);
    std::vector<std::int64_t> pts;
    for (const auto& s : subs) {
        EXPECT_EQ(s.pts.timescale, 1000000);
        // Each frame's duration is one frame at the configured 30 fps.
        EXPECT_EQ(s.duration, quillmar_platform::coremedia::Time::make(1, 30));
        pts.push_back(s.pts.value);
    }
    // Times are in microseconds, and any time not past the previous one is moved to one tick after
    // it: 5000 stays, the repeated 5000 becomes 5001, 4000 becomes 5002, and 9000 is already
    // larger.
    EXPECT_EQ(pts, (std::vector<std::int64_t>{5000, 5001, 5002, 9000}));
    EXPECT_EQ(subs[3].frame_ref, 3u);

    auto wrong = (*enc)->encode(frame_of(640, 480, microseconds(1)), false);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(to_string(wrong.error()), "invalid config: frame 640x480 != session 320x240");
    // The size check rejects the wrong frame before submission, so the next call is the submission
    // the fake is set to refuse.
    vtb.fake->fail_submission(5, -12903);
    auto refused = (*enc)->encode(frame_of(320, 240, microseconds(1)), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()),
              "encoder VTCompressionSessionEncodeFrame failed (OSStatus -12903)");
    vtb.fake->fail_completion(-12903);
    auto flushed = (*enc)->flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(to_string(flushed.error()),
              "encoder VTCompressionSessionCompleteFrames failed (OSStatus -12903)");
}

// No fake is installed here; frames 0 and 4 are forced keyframes and the rest are left to the
// encoder.
TEST(H264Encoder, ForcedKeyframesAreIdrAndDeltaFramesAreNot) {
    Outputs out;
    auto enc = H264Encoder::create(cfg(), out.output());
    ASSERT_TRUE(enc);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE((*enc)->encode(frame_of(320, 240, std::chrono::milliseconds(33 * i)),
                                   i == 0 || i == 4));
    // Output count and contents are checked right after flush returns, with no wait_for.
    ASSERT_TRUE((*enc)->flush());
    ASSERT_EQ(out.got.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(out.got[i]) << to_string(out.got[i].error());
        const auto& f = *out.got[i];
        EXPECT_EQ(f.keyframe, i == 0 || i == 4) << i;
        EXPECT_EQ(f.width, 320u);
        ASSERT_GE(f.data->size(), 5u);
        // Each payload must start with the four-byte Annex B start code 00 00 00 01.
        EXPECT_EQ((std::vector<std::uint8_t>(f.data->begin(), f.data->begin() + 4)),
                  (std::vector<std::uint8_t>{0, 0, 0, 1}));
        // Keyframes start with the SPS; delta frames with a slice.
        EXPECT_EQ((*f.data)[4] & 0x1f, f.keyframe ? 7 : 1) << i;
        // Output times match input times, 33 ms apart.
        EXPECT_EQ(f.pts, std::chrono::milliseconds(33 * i));
    }
}

TEST(H264Encoder, ARaisedFrameRateKeepsTheKeyframeIntervalOfTheNewRate) {
    // Keyframes over 600 frames at 60 fps: a stream started at 60 fps against one started at
    // 1 fps and raised to 60. Left at the starting rate's 10 frames, the raised one would get 60.
    auto keyframes_at_60 = [](std::uint32_t start_fps) {
        Outputs out;
        auto enc = H264Encoder::create(cfg(160, 120, start_fps), out.output());
        EXPECT_TRUE(enc);
        if (!enc) return -1;
        std::chrono::nanoseconds pts{0};
        // Only the stream started below 60 fps encodes three frames first, the first of them
        // forced, at its start rate.
        for (int i = 0; i < (start_fps == 60 ? 0 : 3); ++i) { // a few seconds at the start rate
            EXPECT_TRUE((*enc)->encode(frame_of(160, 120, pts), i == 0));
            // At 1 fps each step is one second.
            pts += std::chrono::seconds(1) / start_fps;
        }
        EXPECT_TRUE((*enc)->flush());
        if (start_fps != 60) {
            EXPECT_TRUE((*enc)->set_fps(60));
        }
        const std::size_t before = out.got.size();
        for (int i = 0; i < 600; ++i) {
            // Only a stream started at 60 forces its first frame here, since the other already
            // forced one before the raise.
            EXPECT_TRUE((*enc)->encode(frame_of(160, 120, pts), i == 0 && start_fps == 60));
            // 1,000,000,000 / 60 truncates to 16,666,666 ns per frame.
            pts += std::chrono::nanoseconds(1'000'000'000 / 60);
        }
        EXPECT_TRUE((*enc)->flush());
        int keyframes = 0;
        // Only outputs after the raise are counted, so the keyframe forced at the start rate is
        // excluded.
        for (std::size_t i = before; i < out.got.size(); ++i)
            if (out.got[i] && out.got[i]->keyframe) ++keyframes;
        EXPECT_EQ(out.got.size(), before + 600);
        return keyframes;
    };
    const int started_at_60 = keyframes_at_60(60);
    EXPECT_GE(started_at_60, 1);
    EXPECT_LE(started_at_60, 2);
    EXPECT_EQ(keyframes_at_60(1), started_at_60);
}
