// Three seconds of the synthetic source through the real encoder, checked by Debian's ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "media/pipeline.h"
#include "media/synthetic.h"
#include "platform/testing/temp_dir.h"

using namespace quillmar_media;
namespace asio = boost::asio;

namespace {

struct Run {
    int status = -1;
    std::string out;
};

// Runs a shell command (stderr joined to stdout) and returns its output.
Run run(const std::string& command) {
    Run r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
        auto end = s.find('\n', start);
        if (end == std::string::npos) end = s.size();
        if (end > start) out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

} // namespace

TEST(EncodeFile, ThreeSecondsOfTheSyntheticSourceDecodeWithFfmpeg) {
    if (run("command -v ffprobe").status != 0) GTEST_SKIP() << "ffprobe is not installed";
    constexpr std::uint32_t FPS = 30;
    constexpr std::size_t FRAMES = 3 * FPS;
    constexpr std::size_t FORCE_AT = 45;
    auto made = pipeline::MediaPipeline::start_with_encoder(
        std::make_unique<synthetic::SyntheticSource>(1280, 720),
        {std::nullopt, 640, 640, FPS, 1500}, pipeline::h264_factory);
    ASSERT_TRUE(made) << to_string(made.error());
    auto [pipe, rx] = std::move(made).value();

    std::vector<frame::EncodedFrame> frames;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (frames.size() < FRAMES) {
                auto f = co_await rx.recv();
                if (!f) break;
                frames.push_back(std::move(*f));
                // The session asks for a keyframe, as on a picture-loss report.
                if (frames.size() == FORCE_AT) pipe->request_keyframe();
            }
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(pipe->stop());
    ASSERT_EQ(frames.size(), FRAMES);

    quillmar_platform::testing::TempDir dir;
    auto path = (dir / "stream.h264").string();
    {
        std::ofstream file(path, std::ios::binary);
        for (const auto& f : frames)
            file.write(reinterpret_cast<const char*>(f.data->data()),
                       std::streamsize(f.data->size()));
    }
    // The first unit is an IDR with its parameter sets in front.
    ASSERT_TRUE(frames[0].keyframe);
    EXPECT_EQ((*frames[0].data)[4] & 0x1f, 7);
    EXPECT_EQ(frames[0].width, 640u);
    EXPECT_EQ(frames[0].height, 360u);
    // The forced keyframe arrives within the frames already in flight, as an IDR.
    std::size_t forced = 0;
    for (std::size_t i = 1; i < FRAMES; ++i) {
        if (!frames[i].keyframe) continue;
        EXPECT_EQ(forced, 0u) << "a second keyframe at " << i;
        forced = i;
        const auto& d = *frames[i].data;
        bool idr = false;
        for (std::size_t k = 0; k + 4 < d.size(); ++k)
            if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 0 && d[k + 3] == 1 &&
                (d[k + 4] & 0x1f) == 5)
                idr = true;
        EXPECT_TRUE(idr);
    }
    EXPECT_GE(forced, FORCE_AT);
    EXPECT_LE(forced, FORCE_AT + 2);

    auto stream = run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                      "stream=codec_name,profile,width,height,has_b_frames,nb_read_frames "
                      "-of default=noprint_wrappers=1 " +
                      path);
    ASSERT_EQ(stream.status, 0) << stream.out;
    for (const char* want : {"codec_name=h264", "profile=Constrained Baseline", "width=640",
                             "height=360", "has_b_frames=0", "nb_read_frames=90"})
        EXPECT_NE(stream.out.find(want), std::string::npos) << want << " in\n" << stream.out;

    auto types = run("ffprobe -v error -select_streams v:0 -show_entries frame=pict_type,key_frame "
                     "-of csv=p=0 " +
                     path);
    ASSERT_EQ(types.status, 0) << types.out;
    auto rows = lines(types.out);
    ASSERT_EQ(rows.size(), FRAMES);
    EXPECT_EQ(rows[0].substr(0, 3), "1,I");
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].substr(0, 3), i == forced ? "1,I" : "0,P") << "frame " << i;

    auto decode = run("ffmpeg -v error -i " + path + " -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.out, "");

    // Decoded frame N shows the barcode of the source frame it came from.
    auto gray = (dir / "stream.gray").string();
    auto raw = run("ffmpeg -v error -i " + path + " -f rawvideo -pix_fmt gray " + gray);
    ASSERT_EQ(raw.status, 0) << raw.out;
    std::ifstream in(gray, std::ios::binary);
    std::vector<std::uint8_t> pic(640 * 360);
    const double period_ns = 1e9 / FPS;
    for (std::size_t n = 0; n < FRAMES; ++n) {
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(pic.data()), std::streamsize(pic.size())));
        std::uint64_t code = 0;
        for (int i = 0; i < 32; ++i)
            if (pic[4 * 640 + 8 * i + 4] > 125) code |= std::uint64_t(1) << i;
        // The source numbers every frame it attempts; the frame's time says which one it was.
        auto index = std::uint64_t(double(frames[n].pts.count()) / period_ns + 0.5);
        EXPECT_EQ(code, index) << "decoded frame " << n;
    }
}
