/*
 * Table tests of the size fitting and the config checks. fit_resolution scales a source size down
 * to the stream's maximum, reduces it further when the result exceeds H.264 level 5.1 (at most
 * 36864 macroblocks a frame and 983040 a second), rounds each side down to even and keeps at least
 * 16 a side. StreamConfig::clamped holds each field within its range. EncoderConfig::validate
 * rejects each out-of-range size, rate or interval with its own message.
 */
#include <gtest/gtest.h>

#include "media/config.h"

using namespace quillmar_media::config;
using quillmar_media::error::MediaError;

// Worked case: 3840x2160 at 60 fits inside 4096x4096 but is 240x135 = 32400 macroblocks, or
// 1944000 a second, over 983040. The expected 2716x1528 is 170x96 = 16320 macroblocks, or 979200 a
// second. Fitting 2880x1800 into 1920x1920 keeps the aspect ratio and gives 1920x1200.
TEST(FitResolution, Table) {
    struct Case {
        std::uint32_t sw, sh, mw, mh, fps, w, h;
    } cases[] = {
        {2560, 1440, 1920, 1080, 60, 1920, 1080},
        {3840, 2160, 4096, 4096, 30, 3840, 2160},
        {3840, 2160, 4096, 4096, 60, 2716, 1528}, // one reduction into level 5.1
        {2880, 1800, 1920, 1920, 60, 1920, 1200},
        {1280, 720, 1920, 1080, 60, 1280, 720}, // never enlarged
        {1366, 768, 1366, 768, 30, 1366, 768},
        {1921, 1081, 4096, 4096, 30, 1920, 1080}, // rounded down to even sides
        // Below the encoder's 16 × 16 the stream would never show video: at least 16 a side.
        {1, 1, 16, 16, 60, 16, 16},
        {0, 0, 16, 16, 0, 16, 16},
        {1920, 1080, 16, 16, 60, 16, 16},
        {4096, 16, 64, 4096, 30, 64, 16},
    };
    for (const auto& c : cases) {
        auto [w, h] = fit_resolution(c.sw, c.sh, c.mw, c.mh, c.fps);
        EXPECT_EQ(w, c.w) << c.sw << "x" << c.sh << " max " << c.mw << "x" << c.mh << "@" << c.fps;
        EXPECT_EQ(h, c.h) << c.sw << "x" << c.sh << " max " << c.mw << "x" << c.mh << "@" << c.fps;
    }
}

// Large sources at several rates must always land inside both level limits, come out even and pass
// validate. Macroblocks are counted with each side rounded up to a multiple of 16.
TEST(FitResolution, AlwaysWithinLevel51AndEven) {
    for (std::uint32_t fps : {1u, 30u, 60u, 120u}) {
        for (auto [sw, sh] : {std::pair{7680u, 4320u}, {5120u, 2880u}, {6016u, 3384u}}) {
            auto [w, h] = fit_resolution(sw, sh, 4096, 4096, fps);
            std::uint64_t mbs = std::uint64_t((w + 15) / 16) * ((h + 15) / 16);
            EXPECT_LE(mbs, 36864u);
            EXPECT_LE(mbs * fps, 983040u) << sw << "x" << sh << "@" << fps;
            EXPECT_EQ(w % 2, 0u);
            EXPECT_EQ(h % 2, 0u);
            EXPECT_TRUE((EncoderConfig{std::chrono::seconds(10), w, h, fps, 1000}.validate()));
        }
    }
}

// The fields are, in order, display, max width, max height, fps and bitrate. Values below range
// rise to 16, 1 and 100; values above it fall to 4096, 120 and 100000; the display passes through
// unchanged.
TEST(StreamConfig, Clamps) {
    StreamConfig c{std::nullopt, 10, 5000, 0, 0};
    auto k = c.clamped();
    EXPECT_EQ(k.fps, 1u);
    EXPECT_EQ(k.bitrate_kbps, 100u);
    EXPECT_EQ(k.max_width, 16u);
    EXPECT_EQ(k.max_height, 4096u);
    EXPECT_EQ(k.display, std::nullopt);
    StreamConfig hi{7u, 9000, 1, 500, 400000};
    auto h = hi.clamped();
    EXPECT_EQ(h.fps, 120u);
    EXPECT_EQ(h.bitrate_kbps, 100000u);
    EXPECT_EQ(h.max_width, 4096u);
    EXPECT_EQ(h.max_height, 16u);
    EXPECT_EQ(h.display, 7u);
}

// Worked: 4096x2304 is 256x144 = 36864 macroblocks, exactly the frame limit. At 30 fps that is
// 1105920 a second, over 983040; at 26 it is 958464, under. 4096x4096 has 65536 macroblocks, so it
// fails even at 1 fps. The same rate message covers fps outside 1..120 and bitrate outside
// 100..100000.
TEST(EncoderConfig, Validation) {
    using std::chrono::seconds;
    struct Case {
        EncoderConfig config;
        const char* text; // null: valid
    } cases[] = {
        {{seconds(10), 1920, 1080, 60, 8000}, nullptr},
        {{seconds(10), 1921, 1080, 60, 8000}, "invalid config: odd size 1921x1080"},
        {{seconds(10), 8, 8, 60, 8000}, "invalid config: size 8x8 out of range"},
        {{seconds(10), 4098, 16, 60, 8000}, "invalid config: size 4098x16 out of range"},
        {{seconds(10), 4096, 2304, 30, 8000},
         "invalid config: 4096x2304@30 exceeds H.264 level 5.1"},
        {{seconds(10), 4096, 2304, 26, 8000}, nullptr}, // 36864 macroblocks, 958464 per second
        {{seconds(10), 4096, 4096, 1, 8000}, "invalid config: 4096x4096@1 exceeds H.264 level 5.1"},
        {{seconds(10), 1920, 1080, 0, 8000}, "invalid config: rate out of range"},
        {{seconds(10), 1280, 720, 121, 8000}, "invalid config: rate out of range"},
        {{seconds(10), 1920, 1080, 60, 99}, "invalid config: rate out of range"},
        {{seconds(10), 1920, 1080, 60, 100001}, "invalid config: rate out of range"},
        {{seconds(0), 1920, 1080, 60, 8000}, "invalid config: zero keyframe interval"},
        {{std::chrono::nanoseconds(1), 1920, 1080, 60, 8000}, nullptr},
    };
    for (const auto& c : cases) {
        auto r = c.config.validate();
        if (!c.text) {
            EXPECT_TRUE(r) << c.config.width << "x" << c.config.height;
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), MediaError::Kind::InvalidConfig);
        EXPECT_EQ(to_string(r.error()), c.text);
    }
}
