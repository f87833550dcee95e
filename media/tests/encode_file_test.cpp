// Three seconds of the synthetic source through the real encoder, checked by Debian's ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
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

// The synthetic source with a tap on its frames: the index each frame's barcode carries, by
// presentation time in microseconds (the encoder's time base).
class TappedSource final : public source::VideoSource {
public:
    TappedSource() : inner_(1280, 720) {}
    quillmar_base::Result<void, error::MediaError> start(const config::SourceConfig& c,
                                                         source::FrameSink sink) override {
        return inner_.start(c, [this, sink = std::move(sink)](frame::VideoFrame f) {
            auto& b = *f.buffer;
            b.lock_base_address(quillmar_platform::corevideo::LOCK_READ_ONLY);
            const std::uint8_t* row = b.base_address_of_plane(0) + 4 * b.bytes_per_row_of_plane(0);
            std::uint64_t code = 0;
            for (int i = 0; i < 32 && 8 * (i + 1) <= int(b.width()); ++i)
                if (row[8 * i + 4] > 125) code |= std::uint64_t(1) << i;
            b.unlock_base_address(quillmar_platform::corevideo::LOCK_READ_ONLY);
            {
                std::lock_guard lock(mu_);
                index_[f.pts.count() / 1000] = code;
            }
            sink(std::move(f));
        });
    }
    quillmar_base::Result<void, error::MediaError> update(const config::SourceConfig& c) override {
        return inner_.update(c);
    }
    quillmar_base::Result<void, error::MediaError> stop() override { return inner_.stop(); }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> output_size() const override {
        return inner_.output_size();
    }
    std::optional<std::uint64_t> index_at(std::chrono::nanoseconds pts) {
        std::lock_guard lock(mu_);
        auto it = index_.find(pts.count() / 1000);
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }

private:
    synthetic::SyntheticSource inner_;
    std::mutex mu_;
    std::map<std::int64_t, std::uint64_t> index_;
};

} // namespace

TEST(EncodeFile, ThreeSecondsOfTheSyntheticSourceDecodeWithFfmpeg) {
    if (run("command -v ffprobe").status != 0) GTEST_SKIP() << "ffprobe is not installed";
    constexpr std::uint32_t FPS = 30;
    constexpr std::size_t FRAMES = 3 * FPS;
    constexpr std::size_t FORCE_AT = 45;
    auto tapped = std::make_unique<TappedSource>();
    auto* tap = tapped.get();
    auto made = pipeline::MediaPipeline::start_with_encoder(
        std::move(tapped), {std::nullopt, 640, 640, FPS, 1500}, pipeline::h264_factory);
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
    // In flight when it is asked for: the frames waiting in the pipeline's queue and the one the
    // encoder is working on. A loaded machine fills that queue, so the bound is the queue's.
    EXPECT_GE(forced, FORCE_AT);
    EXPECT_LE(forced, FORCE_AT + pipeline::QUEUE_CAPACITY + 1);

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
    for (std::size_t n = 0; n < FRAMES; ++n) {
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(pic.data()), std::streamsize(pic.size())));
        std::uint64_t code = 0;
        for (int i = 0; i < 32; ++i)
            if (pic[4 * 640 + 8 * i + 4] > 125) code |= std::uint64_t(1) << i;
        // The source numbers every frame it attempts, so under load a few may be skipped.
        auto index = tap->index_at(frames[n].pts);
        ASSERT_TRUE(index) << "decoded frame " << n;
        EXPECT_EQ(code, *index) << "decoded frame " << n;
        if (n == 0) EXPECT_EQ(code, 0u);
    }
}
