/*
 * Drives MediaPipeline with a scripted source and encoder to check when keyframes are forced, how
 * the bounded queue drops frames, how settings reach each side and how stop behaves. FakeSource
 * keeps the sink the pipeline hands it, so the test can push frames itself. factory_of records
 * each EncoderConfig and keeps the newest encoder's output callback, so the test can emit results
 * as if encoding had finished. Both record into shared structs guarded by their own mutex, which
 * pipeline and test threads read and write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "media/pipeline.h"

using namespace quillmar_media;
using error::MediaError;
using pipeline::MediaPipeline;
namespace cv = quillmar_platform::corevideo;
using quillmar_base::err;
using quillmar_base::Result;

namespace {

// A source the test drives: frames are pushed on the test's (or a helper) thread.
struct SourceLog {
    std::mutex mu;
    source::FrameSink sink;
    std::vector<config::SourceConfig> starts, updates;
    int stops = 0;
    // When a fail_ field is set, the matching FakeSource call returns that error; a failing start
    // returns before the sink is kept.
    std::optional<MediaError> fail_start, fail_update, fail_stop;
};

class FakeSource final : public source::VideoSource {
public:
    explicit FakeSource(std::shared_ptr<SourceLog> log) : log_(std::move(log)) {}
    Result<void, MediaError> start(const config::SourceConfig& c, source::FrameSink s) override {
        std::lock_guard lock(log_->mu);
        log_->starts.push_back(c);
        if (log_->fail_start) return err(*log_->fail_start);
        log_->sink = std::move(s);
        return {};
    }
    Result<void, MediaError> update(const config::SourceConfig& c) override {
        std::lock_guard lock(log_->mu);
        log_->updates.push_back(c);
        if (log_->fail_update) return err(*log_->fail_update);
        return {};
    }
    Result<void, MediaError> stop() override {
        std::lock_guard lock(log_->mu);
        ++log_->stops;
        // Clearing the sink means any push after a stop finds none and fails its assertion.
        log_->sink = nullptr;
        if (log_->fail_stop) return err(*log_->fail_stop);
        return {};
    }
    std::optional<std::pair<std::uint32_t, std::uint32_t>> output_size() const override {
        return std::nullopt;
    }

private:
    std::shared_ptr<SourceLog> log_;
};

struct Submit {
    int encoder;
    bool force;
};

// Encoders the test inspects; outputs are emitted by the test.
struct EncoderLog {
    std::mutex mu;
    std::vector<config::EncoderConfig> created;
    std::vector<Submit> submits;
    std::vector<std::pair<int, std::uint32_t>> fps_sets, bitrate_sets;
    int flushes = 0;
    encoder::EncoderOutput output; // of the newest encoder
    // A refused creation is still recorded in created, so attempts at the refused size show up in
    // the count.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> fail_size;
    bool fail_encode = false;
    bool fail_fps = false;
};

class FakeEncoder final : public encoder::VideoEncoder {
public:
    FakeEncoder(std::shared_ptr<EncoderLog> log, config::EncoderConfig c, int id)
        : log_(std::move(log)), config_(c), id_(id) {}
    // The submission and its force flag are recorded before any injected failure, so failed
    // submits still appear in forces().
    Result<void, MediaError> encode(const frame::VideoFrame&, bool force) override {
        std::lock_guard lock(log_->mu);
        log_->submits.push_back({id_, force});
        if (log_->fail_encode)
            return err(MediaError::encoder_status("VTCompressionSessionEncodeFrame", -1));
        return {};
    }
    Result<void, MediaError> set_bitrate(std::uint32_t kbps) override {
        std::lock_guard lock(log_->mu);
        log_->bitrate_sets.emplace_back(id_, kbps);
        config_.bitrate_kbps = kbps;
        return {};
    }
    // The call is recorded even when it fails, and a failure keeps the old fps in config_.
    Result<void, MediaError> set_fps(std::uint32_t fps) override {
        std::lock_guard lock(log_->mu);
        log_->fps_sets.emplace_back(id_, fps);
        if (log_->fail_fps) return err(MediaError::encoder_status("set ExpectedFrameRate", -2));
        config_.fps = fps;
        return {};
    }
    config::EncoderConfig config() const override { return config_; }
    Result<void, MediaError> flush() override {
        std::lock_guard lock(log_->mu);
        ++log_->flushes;
        return {};
    }

private:
    std::shared_ptr<EncoderLog> log_;
    config::EncoderConfig config_;
    int id_;
};

// Encoder ids count every creation attempt so far, refused ones included, so the first encoder is
// 1.
encoder::EncoderFactory factory_of(std::shared_ptr<EncoderLog> log) {
    return [log](const config::EncoderConfig& c, encoder::EncoderOutput out)
               -> Result<std::unique_ptr<encoder::VideoEncoder>, MediaError> {
        std::lock_guard lock(log->mu);
        log->created.push_back(c);
        if (log->fail_size == std::pair{c.width, c.height})
            return err(MediaError::invalid_config("refused"));
        log->output = std::move(out);
        return std::unique_ptr<encoder::VideoEncoder>(
            new FakeEncoder(log, c, int(log->created.size())));
    };
}

// The one-byte payload is the tag, which lets drain() tell frames apart by their first byte.
frame::EncodedFrame encoded(bool key, int tag = 0) {
    frame::EncodedFrame f;
    f.keyframe = key;
    f.data = std::make_shared<const std::vector<std::uint8_t>>(1, std::uint8_t(tag));
    f.width = 64;
    f.height = 48;
    return f;
}

class PipelineTest : public ::testing::Test {
protected:
    std::shared_ptr<SourceLog> src = std::make_shared<SourceLog>();
    std::shared_ptr<EncoderLog> enc = std::make_shared<EncoderLog>();
    std::unique_ptr<MediaPipeline> pipe;
    std::optional<pipeline::FrameReceiver> rx;

    // Starts through the scripted factory and keeps both the pipeline and its receiver. The
    // default asks for 1920x1080 at 30 fps and 2000 kbps.
    void start(config::StreamConfig c = {std::nullopt, 1920, 1080, 30, 2000}) {
        auto r = MediaPipeline::start_with_encoder(std::make_unique<FakeSource>(src), c,
                                                   factory_of(enc));
        ASSERT_TRUE(r);
        pipe = std::move(r->first);
        rx.emplace(std::move(r->second));
    }
    // The sink is copied under the lock and called after the lock is released. The tests check
    // submissions right after push returns, relying on the frame being handled on this thread.
    void push(std::uint32_t w = 64, std::uint32_t h = 48) {
        source::FrameSink sink;
        {
            std::lock_guard lock(src->mu);
            sink = src->sink;
        }
        ASSERT_TRUE(sink);
        sink({cv::PixelBuffer::create(w, h, cv::PIXEL_FORMAT_NV12_VIDEO_RANGE),
              std::chrono::milliseconds(1)});
    }
    // The output is called outside enc->mu, since FakeEncoder's methods take that same mutex.
    void emit(encoder::EncodeResult r) {
        encoder::EncoderOutput out;
        {
            std::lock_guard lock(enc->mu);
            out = enc->output;
        }
        out(std::move(r));
    }
    std::vector<bool> forces() {
        std::lock_guard lock(enc->mu);
        std::vector<bool> out;
        for (auto& s : enc->submits)
            out.push_back(s.force);
        return out;
    }
    // Tags of the frames waiting in the queue, taken out.
    std::vector<int> drain() {
        std::vector<int> tags;
        while (auto f = rx->try_recv())
            tags.push_back((*f->data)[0]);
        return tags;
    }
};

} // namespace

// The clamped values reach the source as {display, fps, max width, max height}. The encoder is
// created at the first frame's own size, 64x48, not at the stream maximum, with a 10 s keyframe
// interval. The receiver holds 4 frames.
TEST_F(PipelineTest, TheSourceGetsTheClampedSettings) {
    start({std::nullopt, 10, 5000, 0, 0});
    ASSERT_EQ(src->starts.size(), 1u);
    EXPECT_EQ(src->starts[0], (config::SourceConfig{std::nullopt, 1, 16, 4096}));
    EXPECT_EQ(pipe->config(), (config::StreamConfig{std::nullopt, 16, 4096, 1, 100}));
    push();
    ASSERT_EQ(enc->created.size(), 1u);
    EXPECT_EQ(enc->created[0], (config::EncoderConfig{std::chrono::seconds(10), 64, 48, 1, 100}));
    EXPECT_EQ(rx->capacity(), 4u);
}

// An error from the source's start comes back unchanged from start_with_encoder.
TEST_F(PipelineTest, AFailedStartReturnsTheSourceError) {
    src->fail_start = MediaError::permission_denied();
    auto r =
        MediaPipeline::start_with_encoder(std::make_unique<FakeSource>(src), {}, factory_of(enc));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MediaError::permission_denied());
}

// A submit is forced when it is the first of a session, when it follows request_keyframe, and when
// a new size starts a new session. The failed submit at 128x96 is recorded unforced, and the next
// frame then opens a third session and is forced, giving T F T F T F F T F.
TEST_F(PipelineTest, KeyframesAreRequestedWhereTheyMustBe) {
    quillmar_base::log::CaptureSink logs;
    start();
    push(); // first frame of a session
    push();
    pipe->request_keyframe();
    push();
    push();
    push(128, 96); // another size: a new session
    push(128, 96);
    enc->fail_encode = true;
    push(128, 96); // a failed submission empties the slot
    enc->fail_encode = false;
    push(128, 96);
    push(128, 96);
    EXPECT_EQ(forces(),
              (std::vector<bool>{true, false, true, false, true, false, false, true, false}));
    EXPECT_EQ(enc->created.size(), 3u);
    EXPECT_EQ(logs.find("encoder session started").size(), 3u);
    EXPECT_EQ(logs.find("encode submit failed; recreating session").size(), 1u);
    // An output error forces a keyframe and holds back delta frames until one arrives.
    emit(quillmar_base::err(MediaError::encoder_status("encode", -12911)));
    EXPECT_TRUE(logs.contains("encoder output error"));
    push(128, 96);
    EXPECT_TRUE(forces().back());
    // Delta 1 is held back because no keyframe has arrived since the error; keyframe 2 opens the
    // gate, so delta 3 follows it.
    emit(encoded(false, 1));
    emit(encoded(true, 2));
    emit(encoded(false, 3));
    EXPECT_EQ(drain(), (std::vector<int>{2, 3}));
}

// The queue holds 4: key 1 and deltas 2..4 fill it, so delta 5 is dropped and the next submit is
// forced. After one frame is taken, deltas are still refused until keyframe 7 arrives. The queue
// then holds 2,3,4,7, so delta 8 is dropped as full. That drop again means waiting for a keyframe,
// so 9 is dropped and 10 goes in.
TEST_F(PipelineTest, AFullQueueDropsUntilTheNextKeyframe) {
    quillmar_base::log::CaptureSink logs;
    start();
    push();
    emit(encoded(true, 1));
    for (int i = 2; i <= 4; ++i)
        emit(encoded(false, i));
    emit(encoded(false, 5)); // full: dropped, and a keyframe forced
    EXPECT_EQ(logs.find("consumer behind; dropping frame and forcing IDR").size(), 1u);
    push();
    EXPECT_EQ(forces(), (std::vector<bool>{true, true}));
    ASSERT_TRUE(rx->try_recv()); // room for one
    emit(encoded(false, 6));     // still waiting for a keyframe
    emit(encoded(true, 7));
    emit(encoded(false, 8)); // full again
    EXPECT_EQ(drain(), (std::vector<int>{2, 3, 4, 7}));
    emit(encoded(false, 9)); // dropped: after the loss only a keyframe goes in
    emit(encoded(true, 10));
    EXPECT_EQ(drain(), (std::vector<int>{10}));
}

// Creation at a refused size is tried once, not on every frame. set_bitrate clears the mark, so
// the next frame retries at 3000 kbps and is refused again. A frame of another size creates an
// encoder and also clears the mark, so 1366x768 is tried a fourth time. The 64x48 submit is the
// first recorded one, and it is forced.
TEST_F(PipelineTest, AFailedCreationIsNotRetriedAtThatSize) {
    quillmar_base::log::CaptureSink logs;
    enc->fail_size = std::pair{1366u, 768u};
    start();
    for (int i = 0; i < 3; ++i)
        push(1366, 768);
    EXPECT_EQ(enc->created.size(), 1u);
    auto failed = logs.find("encoder creation failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("width"), "1366");
    EXPECT_EQ(*failed[0].field("error"), "invalid config: refused");
    pipe->set_bitrate(3000);
    push(1366, 768);
    EXPECT_EQ(enc->created.size(), 2u);
    EXPECT_EQ(enc->created[1].bitrate_kbps, 3000u);
    push(64, 48); // another size works, and clears the mark
    push(1366, 768);
    EXPECT_EQ(enc->created.size(), 4u);
    EXPECT_TRUE(forces().front());
}

// Changing only the bitrate calls set_bitrate on encoder 1 and leaves the source alone. Changing
// the display updates the source and forces the next frame. When fps and bitrate both change,
// set_fps runs first and its failure skips set_bitrate, yet the stored config still takes 60 fps
// and 7000 kbps, as the last check shows.
TEST_F(PipelineTest, SetStream) {
    quillmar_base::log::CaptureSink logs;
    start({std::nullopt, 1920, 1080, 30, 2000});
    push();
    // Only the bitrate: the source is left alone.
    ASSERT_TRUE(pipe->set_stream({std::nullopt, 1920, 1080, 30, 5000}));
    EXPECT_TRUE(src->updates.empty());
    EXPECT_EQ(enc->bitrate_sets, (std::vector<std::pair<int, std::uint32_t>>{{1, 5000}}));
    EXPECT_TRUE(enc->fps_sets.empty());
    // The display: the source is updated and a keyframe forced.
    push();
    ASSERT_TRUE(pipe->set_stream({2u, 1920, 1080, 30, 5000}));
    ASSERT_EQ(src->updates.size(), 1u);
    EXPECT_EQ(src->updates[0].display, 2u);
    push();
    EXPECT_EQ(forces(), (std::vector<bool>{true, false, true}));
    // fps and bitrate; a failed set_fps leaves the bitrate alone and is only logged.
    enc->fail_fps = true;
    ASSERT_TRUE(pipe->set_stream({2u, 1920, 1080, 60, 7000}));
    EXPECT_EQ(enc->bitrate_sets.size(), 1u);
    EXPECT_TRUE(logs.contains("encoder property update failed"));
    EXPECT_EQ(pipe->config().fps, 60u);
    // A failed update changes nothing.
    src->fail_update = MediaError::display_not_found(9);
    // After a failed source update, the error is returned and the stored config keeps its previous
    // values.
    auto r = pipe->set_stream({9u, 1280, 720, 60, 7000});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MediaError::display_not_found(9));
    EXPECT_EQ(pipe->config(), (config::StreamConfig{2u, 1920, 1080, 60, 7000}));
}

// With the receiver gone, a pushed frame creates no encoder, and the expired weak pointer shows
// the pipeline kept no reference to its buffer.
TEST_F(PipelineTest, FramesAfterTheReceiverIsGoneAreReleased) {
    start();
    rx.reset();
    auto buf = cv::PixelBuffer::create(64, 48, cv::PIXEL_FORMAT_NV12_VIDEO_RANGE);
    std::weak_ptr<cv::PixelBuffer> weak = buf;
    src->sink({std::move(buf), {}});
    EXPECT_TRUE(enc->created.empty());
    EXPECT_TRUE(weak.expired());
}

// The first stop stops the source and flushes the encoder; repeating it flushes nothing more. Once
// the source's stop fails, stop returns the error, and by the time the pipeline is destroyed the
// failure has been logged. The receiver still works after the pipeline is gone.
TEST_F(PipelineTest, StopFlushesOnceAndCanBeRepeated) {
    start();
    push();
    ASSERT_TRUE(pipe->stop());
    EXPECT_EQ(src->stops, 1);
    EXPECT_EQ(enc->flushes, 1);
    ASSERT_TRUE(pipe->stop());
    EXPECT_EQ(enc->flushes, 1);
    src->fail_stop = MediaError::capture("gone");
    quillmar_base::log::CaptureSink logs;
    auto r = pipe->stop();
    ASSERT_FALSE(r);
    pipe.reset();
    EXPECT_TRUE(logs.contains("pipeline stop failed"));
    // The receiver stays with its owner.
    EXPECT_EQ(rx->capacity(), 4u);
}

// A source thread keeps delivering while the pipeline stops: stop must wait for the frame in
// flight and leave no encoder behind.
TEST(PipelineRace, StopRacingAFrameInFlight) {
    // The source thread calls the sink in a tight loop until stop sets the flag and joins it; the
    // destructor stops the source too.
    class Threaded final : public source::VideoSource {
    public:
        Result<void, MediaError> start(const config::SourceConfig&, source::FrameSink s) override {
            stop_ = false;
            thread_ = std::thread([this, s = std::move(s)] {
                auto buf = cv::PixelBuffer::create(32, 32, cv::PIXEL_FORMAT_NV12_VIDEO_RANGE);
                while (!stop_.load()) {
                    s({buf, {}});
                    delivered.fetch_add(1);
                }
            });
            return {};
        }
        Result<void, MediaError> update(const config::SourceConfig&) override { return {}; }
        Result<void, MediaError> stop() override {
            stop_ = true;
            if (thread_.joinable()) thread_.join();
            return {};
        }
        std::optional<std::pair<std::uint32_t, std::uint32_t>> output_size() const override {
            return std::nullopt;
        }
        ~Threaded() override { (void)stop(); }
        std::atomic<int> delivered{0};

    private:
        std::atomic<bool> stop_{false};
        std::thread thread_;
    };
    // In each of twenty rounds, a draining consumer and a thread requesting keyframes and bitrate
    // changes race the source thread. Once stop returns, the delivered count must no longer change
    // and the encoder must have been flushed exactly once.
    for (int round = 0; round < 20; ++round) {
        auto log = std::make_shared<EncoderLog>();
        auto source = std::make_unique<Threaded>();
        auto* raw = source.get();
        auto r = MediaPipeline::start_with_encoder(std::move(source), {}, factory_of(log));
        ASSERT_TRUE(r);
        auto [pipe, rx] = std::move(r).value();
        std::thread consumer([&rx] {
            for (int i = 0; i < 50; ++i)
                (void)rx.try_recv();
        });
        std::thread keyframes([&pipe] {
            for (int i = 0; i < 50; ++i) {
                pipe->request_keyframe();
                pipe->set_bitrate(1000 + i);
            }
        });
        // Waits for five deliveries, so that stop lands while frames are still flowing.
        while (raw->delivered.load() < 5) {
            std::this_thread::yield();
        }
        keyframes.join();
        ASSERT_TRUE(pipe->stop());
        int after = raw->delivered.load();
        consumer.join();
        EXPECT_EQ(raw->delivered.load(), after);
        std::lock_guard lock(log->mu);
        EXPECT_EQ(log->flushes, 1);
    }
}
