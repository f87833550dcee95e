// Encoding one frame: the host's H.264 encoder (the VideoToolbox stand-in on libx264, with its
// AVCC-to-Annex B output path and its callback thread) against libx264 driven the way
// `ffmpeg -preset ultrafast -tune zerolatency -b:v <rate> -threads 1` drives it, on the same
// NV12 frames of the moving test pattern. The two run interleaved frame by frame, so both see the
// same machine; the counters give milliseconds per frame for each and their ratio, in wall time
// and in the process's CPU time (steadier when other work shares the machine). The `_auto`
// run gives the reference with ffmpeg's default thread count for comparison. The `Stream` runs
// measure throughput as the pipeline drives the encoder (no wait for each output), one encoder
// at a time.
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <x264.h>
}

#include "media/pattern.h"
#include "media/platform/macos/pixel.h"
#include "media/platform/macos/vt_encoder.h"

namespace {

using namespace quillmar_media;
namespace cv = quillmar_platform::corevideo;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t FPS = 60;
constexpr int DISTINCT_FRAMES = 30;

std::int64_t process_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<cv::PixelBufferRef> pattern_frames(std::uint32_t w, std::uint32_t h) {
    std::vector<cv::PixelBufferRef> frames;
    for (int i = 0; i < DISTINCT_FRAMES; ++i) {
        auto b = cv::PixelBuffer::create(w, h, cv::PIXEL_FORMAT_NV12_VIDEO_RANGE);
        b->lock_base_address(0);
        auto v = platform::macos::pixel::nv12_view(*b);
        pattern::draw_test_pattern(v, std::uint64_t(i));
        b->unlock_base_address(0);
        frames.push_back(std::move(b));
    }
    return frames;
}

// libx264 as ffmpeg's libx264 wrapper sets it up for the options above.
class Reference {
public:
    Reference(std::uint32_t w, std::uint32_t h, std::uint32_t kbps, int threads) {
        x264_param_default_preset(&p_, "ultrafast", "zerolatency");
        p_.i_log_level = X264_LOG_NONE;
        p_.i_width = int(w);
        p_.i_height = int(h);
        p_.i_csp = X264_CSP_NV12;
        p_.i_fps_num = FPS;
        p_.i_fps_den = 1;
        p_.i_timebase_num = 1;
        p_.i_timebase_den = FPS;
        p_.rc.i_rc_method = X264_RC_ABR;
        p_.rc.i_bitrate = int(kbps);
        p_.i_threads = threads;
        p_.b_annexb = 1;
        p_.b_repeat_headers = 1;
        p_.vui.b_fullrange = 0;
        enc_ = x264_encoder_open(&p_);
    }
    ~Reference() {
        if (enc_) x264_encoder_close(enc_);
    }
    bool ok() const { return enc_ != nullptr; }
    std::size_t encode(const cv::PixelBufferRef& b, std::int64_t pts) {
        b->lock_base_address(cv::LOCK_READ_ONLY);
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        for (int k = 0; k < 2; ++k) {
            in.img.plane[k] = b->base_address_of_plane(std::size_t(k));
            in.img.i_stride[k] = int(b->bytes_per_row_of_plane(std::size_t(k)));
        }
        in.i_pts = pts;
        x264_nal_t* nals;
        int count;
        int size = x264_encoder_encode(enc_, &nals, &count, &in, &out);
        b->unlock_base_address(cv::LOCK_READ_ONLY);
        return size > 0 ? std::size_t(size) : 0;
    }

private:
    x264_param_t p_;
    x264_t* enc_ = nullptr;
};

// The host's encoder, each frame submitted and waited for until its access unit is out.
class Ours {
public:
    Ours(std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
        auto made = platform::macos::vt_encoder::H264Encoder::create(
            {std::chrono::seconds(10), w, h, FPS, kbps}, [this](encoder::EncodeResult r) {
                std::lock_guard lock(mu_);
                bytes_ = r ? r->data->size() : 0;
                done_ = true;
                cv_.notify_one();
            });
        if (made) enc_ = std::move(made).value();
    }
    bool ok() const { return enc_ != nullptr; }
    std::size_t encode(const cv::PixelBufferRef& b, std::int64_t n) {
        {
            std::lock_guard lock(mu_);
            done_ = false;
        }
        frame::VideoFrame f{b, std::chrono::nanoseconds(n * 1000000000 / FPS)};
        if (!enc_->encode(f, false)) return 0;
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_; });
        return bytes_;
    }

private:
    std::unique_ptr<platform::macos::vt_encoder::H264Encoder> enc_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::size_t bytes_ = 0;
};

void BM_Encode(benchmark::State& state, std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
    auto frames = pattern_frames(w, h);
    Ours ours(w, h, kbps);
    Reference ref(w, h, kbps, 1);
    if (!ours.ok() || !ref.ok()) {
        state.SkipWithError("encoder could not be made");
        return;
    }
    Clock::duration ours_time{}, ref_time{};
    std::int64_t ours_cpu = 0, ref_cpu = 0;
    std::size_t ours_bytes = 0, ref_bytes = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto& b = frames[std::size_t(n % DISTINCT_FRAMES)];
        auto c0 = process_cpu_ns();
        auto t0 = Clock::now();
        ours_bytes += ours.encode(b, n);
        auto t1 = Clock::now();
        auto c1 = process_cpu_ns();
        ref_bytes += ref.encode(b, n);
        auto t2 = Clock::now();
        auto c2 = process_cpu_ns();
        ours_cpu += c1 - c0;
        ref_cpu += c2 - c1;
        ours_time += t1 - t0;
        ref_time += t2 - t1;
        ++n;
    }
    auto ms = [&](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / double(n ? n : 1);
    };
    state.counters["ours_ms"] = ms(ours_time);
    state.counters["x264_ms"] = ms(ref_time);
    state.counters["ratio"] = ms(ours_time) / ms(ref_time);
    // CPU time of the whole process (both threads of ours), which a busy machine disturbs less.
    double count = double(n ? n : 1);
    state.counters["ours_cpu_ms"] = double(ours_cpu) / 1e6 / count;
    state.counters["x264_cpu_ms"] = double(ref_cpu) / 1e6 / count;
    state.counters["cpu_ratio"] = ref_cpu ? double(ours_cpu) / double(ref_cpu) : 0;
    state.counters["ours_kB"] = double(ours_bytes) / 1024 / double(n ? n : 1);
    state.counters["x264_kB"] = double(ref_bytes) / 1024 / double(n ? n : 1);
}

// Throughput as the pipeline drives the encoder: frames are submitted without waiting for their
// output (the session holds a few in flight), and the last one is waited for at the end.
void BM_OursStream(benchmark::State& state, std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
    auto frames = pattern_frames(w, h);
    std::atomic<std::size_t> out{0};
    auto made = platform::macos::vt_encoder::H264Encoder::create(
        {std::chrono::seconds(10), w, h, FPS, kbps},
        [&out](encoder::EncodeResult r) { out.fetch_add(r ? r->data->size() : 0); });
    if (!made) {
        state.SkipWithError("encoder could not be made");
        return;
    }
    auto& enc = **made;
    std::int64_t n = 0;
    for (auto _ : state) {
        frame::VideoFrame f{frames[std::size_t(n % DISTINCT_FRAMES)],
                            std::chrono::nanoseconds(n * 1000000000 / FPS)};
        if (!enc.encode(f, false)) state.SkipWithError("submission refused");
        ++n;
    }
    (void)enc.flush();
    state.counters["B"] = double(out.load()) / 1024 / double(n ? n : 1);
}

void BM_ReferenceStream(benchmark::State& state, std::uint32_t w, std::uint32_t h,
                        std::uint32_t kbps) {
    auto frames = pattern_frames(w, h);
    Reference ref(w, h, kbps, 1);
    std::size_t bytes = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        bytes += ref.encode(frames[std::size_t(n % DISTINCT_FRAMES)], n);
        ++n;
    }
    state.counters["B"] = double(bytes) / 1024 / double(n ? n : 1);
}

void BM_ReferenceAutoThreads(benchmark::State& state, std::uint32_t w, std::uint32_t h,
                             std::uint32_t kbps) {
    auto frames = pattern_frames(w, h);
    Reference ref(w, h, kbps, X264_THREADS_AUTO);
    std::int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ref.encode(frames[std::size_t(n % DISTINCT_FRAMES)], n));
        ++n;
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_Encode, 1080p, 1920, 1080, 8000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Encode, 720p, 1280, 720, 4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_OursStream, 1080p, 1920, 1080, 8000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReferenceStream, 1080p, 1920, 1080, 8000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_OursStream, 720p, 1280, 720, 4000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReferenceStream, 720p, 1280, 720, 4000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReferenceAutoThreads, 1080p_auto, 1920, 1080, 8000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
