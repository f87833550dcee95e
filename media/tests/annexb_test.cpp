/*
 * Tests the AVCC-to-Annex B conversion and the encoder output callback built on it. avcc_nal_units
 * splits length-prefixed data into NAL units, avcc_to_annexb rewrites a sample with start codes
 * and out-of-band parameter sets, and on_encoded turns one encoder callback into at most one
 * EncodeResult handed to the CallbackCtx's output. The helpers below build sample buffers in
 * memory. Two subclasses make a single platform call fail, so each error path can be matched to
 * its own message text.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/log.h"
#include "media/annexb.h"
#include "media/platform/macos/vt_output.h"

using namespace quillmar_media;
using annexb::AnnexBError;
using error::MediaError;
namespace cm = quillmar_platform::coremedia;
namespace vt = quillmar_platform::videotoolbox;
using Bytes = std::vector<std::uint8_t>;

// Each case gives input bytes, a prefix size, and either the expected error or the expected units.
// An error's offset is where the unusable prefix starts. In {0,0,0,1,0x65,0,0,0} the first unit
// ends at 5, and only three bytes remain there for a four-byte prefix, so the result is
// truncated(5). In {0,0,0,5,1,2} the prefix at 0 asks for 5 bytes but only 2 follow, so the result
// is truncated(0). The 0xff prefix asks for 4294967295 bytes, and it too must come back as
// truncated(0).
TEST(AvccNalUnits, Fixtures) {
    struct Case {
        Bytes data;
        std::size_t size;
        std::optional<AnnexBError> error;
        std::vector<Bytes> units;
    } cases[] = {
        {{}, 4, std::nullopt, {}},
        {{0x00}, 4, AnnexBError::truncated(0), {}},
        {{0, 0, 0, 0}, 4, AnnexBError::empty_nal(0), {}},
        {{0, 0, 0, 5, 1, 2}, 4, AnnexBError::truncated(0), {}},
        {{0, 0, 1, 0x65}, 3, AnnexBError::bad_length_size(3), {}},
        {{0, 0, 0, 1, 0x65, 0, 0, 0, 2, 0x41, 0x9A}, 4, std::nullopt, {{0x65}, {0x41, 0x9A}}},
        {{0, 0, 0, 1, 0x65, 0, 0, 0}, 4, AnnexBError::truncated(5), {}},
        {{0, 0, 0, 1, 0x65, 0, 0, 0, 0}, 4, AnnexBError::empty_nal(5), {}},
        {{1, 0x65, 2, 0x41, 0x9A}, 1, std::nullopt, {{0x65}, {0x41, 0x9A}}},
        {{0, 2, 0x41, 0x9A}, 2, std::nullopt, {{0x41, 0x9A}}},
        {{0xff, 0xff, 0xff, 0xff, 1}, 4, AnnexBError::truncated(0), {}}, // no overflow
    };
    for (const auto& c : cases) {
        auto r = annexb::avcc_nal_units(c.data, c.size);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error) << to_string(*c.error);
            continue;
        }
        ASSERT_TRUE(r) << to_string(r.error());
        std::vector<Bytes> got;
        // Each unit is copied into its own Bytes so that the whole list can be compared with the
        // expected one in a single EXPECT_EQ.
        for (auto u : *r)
            got.emplace_back(u.begin(), u.end());
        EXPECT_EQ(got, c.units);
    }
    EXPECT_EQ(to_string(AnnexBError::truncated(0)), "truncated AVCC data at offset 0");
    EXPECT_EQ(to_string(AnnexBError::bad_length_size(3)), "unsupported NAL length prefix size 3");
}

namespace {

// These are the parameter sets a format description supplies. They differ from the in-band ones
// inside KEY_SAMPLE, so the expectations can tell which copy reached the output.
const Bytes SPS{0x67, 0x42, 0xC0, 0x1F};
const Bytes PPS{0x68, 0xCE, 0x3C, 0x80};
// An access unit delimiter, an in-band SPS and PPS, and an IDR slice, length-prefixed.
const Bytes KEY_SAMPLE{0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 3, 0x67, 0x42, 0x00,
                       0, 0, 0, 2, 0x68, 0x00, 0, 0, 0, 3, 0x65, 0x88, 0x84};
// The expected delta output below keeps only the last two units, so the leading unit it shares
// with KEY_SAMPLE is dropped from delta samples as well.
const Bytes DELTA_SAMPLE{0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x41, 0x9A};

// Gathers every EncodeResult the callback delivers, appending under mu. output() captures this, so
// a Collected must outlive any context that holds the closure.
struct Collected {
    std::mutex mu;
    std::vector<encoder::EncodeResult> outputs;
    encoder::EncoderOutput output() {
        return [this](encoder::EncodeResult r) {
            std::lock_guard lock(mu);
            outputs.push_back(std::move(r));
        };
    }
};

// Builds a sample buffer the way the encoder hands one over: the given bytes as data, the given
// parameter sets and prefix length in the format description, and a presentation time of
// 1500000/1000000, which is 1.5 s; the tests expect 1500 ms from it.
cm::SampleBufferRef sample(Bytes data, std::vector<Bytes> sets = {SPS, PPS}, int header = 4,
                           cm::Time pts = cm::Time::make(1500000, 1000000)) {
    auto s = std::make_shared<cm::SampleBuffer>();
    s->data_buffer = std::make_shared<cm::BlockBuffer>(std::move(data));
    s->format_description = std::make_shared<cm::FormatDescription>(std::move(sets), header);
    s->presentation_time_stamp = pts;
    return s;
}

// Writes Annex B the way the converter does, with every unit behind a four-byte 0,0,0,1 start
// code, so annexb_of({{0x65}}) gives {0,0,0,1,0x65}.
Bytes annexb_of(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// A block buffer holding one well-formed unit whose copy always fails, so the status in the
// expected message comes from here and not from the data.
class FailingCopy final : public cm::BlockBuffer {
public:
    FailingCopy() : BlockBuffer({0, 0, 0, 1, 0x65}) {}
    cm::Status copy_data_bytes(std::size_t, std::size_t, std::uint8_t*) const override {
        return -12700;
    }
};

// A format description whose parameter-set lookup always fails, returning the status that the
// expected message repeats.
class FailingFormat final : public cm::FormatDescription {
public:
    FailingFormat() : FormatDescription({SPS}, 4) {}
    cm::Status h264_parameter_set_at_index(std::size_t, std::span<const std::uint8_t>*,
                                           std::size_t*, int*) const override {
        return -12710;
    }
};

} // namespace

// When parameter sets are passed in, a keyframe's in-band sets and its delimiter are replaced by
// those sets. The empty third span adds no unit to the output.
TEST(AvccToAnnexB, ParameterSetsOnKeyframesOnly) {
    std::vector<std::span<const std::uint8_t>> sets{SPS, PPS, {}};
    auto key = annexb::avcc_to_annexb(KEY_SAMPLE, 4, sets);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, annexb_of({SPS, PPS, {0x65, 0x88, 0x84}}));
    auto delta = annexb::avcc_to_annexb(DELTA_SAMPLE, 4, {});
    ASSERT_TRUE(delta);
    EXPECT_EQ(*delta, annexb_of({{0x06, 0x05}, {0x41, 0x9A}}));
    // Without parameter sets the in-band ones stay.
    auto inband = annexb::avcc_to_annexb(KEY_SAMPLE, 4, {});
    ASSERT_TRUE(inband);
    EXPECT_EQ(*inband, annexb_of({{0x67, 0x42, 0x00}, {0x68, 0x00}, {0x65, 0x88, 0x84}}));
    // A malformed sample fails with the split error even when parameter sets are supplied.
    auto bad = annexb::avcc_to_annexb(Bytes{0, 0, 0, 9, 1}, 4, sets);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), AnnexBError::truncated(0));
}

// on_encoded takes width and height from the context and the pts from the sample time, so 3/2 s
// gives the same 1500 ms as the default. The two samples differ only in data and time, and only
// the key sample comes out as a keyframe. An asynchronous info flag does not suppress output.
// Before each callback, record_submit is called with that callback's token.
TEST(OnEncoded, KeyAndDeltaSamples) {
    Collected got;
    platform::macos::vt_output::CallbackCtx ctx(got.output(), 640, 360);
    ctx.record_submit(7);
    platform::macos::vt_output::on_encoded(&ctx, 7, 0, vt::INFO_ASYNCHRONOUS, sample(KEY_SAMPLE));
    ctx.record_submit(8);
    platform::macos::vt_output::on_encoded(
        &ctx, 8, 0, 0, sample(DELTA_SAMPLE, {SPS, PPS}, 4, cm::Time::make(3, 2)));
    ASSERT_EQ(got.outputs.size(), 2u);
    ASSERT_TRUE(got.outputs[0]);
    const auto& key = *got.outputs[0];
    EXPECT_TRUE(key.keyframe);
    EXPECT_EQ(*key.data, annexb_of({SPS, PPS, {0x65, 0x88, 0x84}}));
    EXPECT_EQ(key.width, 640u);
    EXPECT_EQ(key.height, 360u);
    EXPECT_EQ(key.pts, std::chrono::milliseconds(1500));
    EXPECT_GE(key.encode_time.count(), 0);
    ASSERT_TRUE(got.outputs[1]);
    EXPECT_FALSE(got.outputs[1]->keyframe);
    EXPECT_EQ(*got.outputs[1]->data, annexb_of({{0x06, 0x05}, {0x41, 0x9A}}));
    EXPECT_EQ(got.outputs[1]->pts, std::chrono::milliseconds(1500));
}

// A dropped-frame flag, a null sample and a null context each produce no result; two of the three
// log "encoder dropped frame". Every other failure below reaches the output as exactly one error
// naming the failing step and its status. For a missing data buffer or format description, the
// status shown is the callback's 0.
TEST(OnEncoded, DroppedFramesErrorsAndBadSamples) {
    quillmar_base::log::CaptureSink logs;
    Collected got;
    platform::macos::vt_output::CallbackCtx ctx(got.output(), 16, 16);
    using platform::macos::vt_output::on_encoded;
    on_encoded(&ctx, 1, 0, vt::INFO_FRAME_DROPPED, sample(KEY_SAMPLE));
    on_encoded(&ctx, 2, 0, 0, nullptr);
    on_encoded(nullptr, 3, 0, 0, sample(KEY_SAMPLE));
    EXPECT_TRUE(got.outputs.empty());
    EXPECT_EQ(logs.find("encoder dropped frame").size(), 2u);

    auto no_data = std::make_shared<cm::SampleBuffer>(*sample(KEY_SAMPLE));
    no_data->data_buffer = nullptr;
    auto bad_copy = std::make_shared<cm::SampleBuffer>(*sample(KEY_SAMPLE));
    bad_copy->data_buffer = std::make_shared<FailingCopy>();
    auto no_format = std::make_shared<cm::SampleBuffer>(*sample(KEY_SAMPLE));
    no_format->format_description = nullptr;
    auto bad_format = std::make_shared<cm::SampleBuffer>(*sample(KEY_SAMPLE));
    bad_format->format_description = std::make_shared<FailingFormat>();
    struct Case {
        vt::Status status;
        cm::SampleBufferRef sample;
        const char* text;
    } cases[] = {
        {-12911, sample(KEY_SAMPLE), "encoder encode failed (OSStatus -12911)"},
        {0, no_data, "CMSampleBufferGetDataBuffer failed (OSStatus 0)"},
        {0, bad_copy, "CMBlockBufferCopyDataBytes failed (OSStatus -12700)"},
        {0, no_format, "CMSampleBufferGetFormatDescription failed (OSStatus 0)"},
        {0, bad_format, "GetH264ParameterSetAtIndex failed (OSStatus -12710)"},
        {0, sample({0, 0, 0, 0}), "bad encoder output: empty NAL unit at offset 0"},
        {0, sample({0, 9, 0x65}, {SPS}, 2), "bad encoder output: truncated AVCC data at offset 0"},
        {0, sample({1, 0x65}, {SPS}, 3),
         "bad encoder output: unsupported NAL length prefix size 3"},
    };
    for (const auto& c : cases) {
        // Clearing the outputs each round lets a size of 1 prove that one callback gives exactly
        // one result.
        got.outputs.clear();
        on_encoded(&ctx, 4, c.status, 0, c.sample);
        ASSERT_EQ(got.outputs.size(), 1u) << c.text;
        ASSERT_FALSE(got.outputs[0]) << c.text;
        EXPECT_EQ(to_string(got.outputs[0].error()), c.text);
    }
    // A header length of 0 means 4-byte prefixes.
    got.outputs.clear();
    // DELTA_SAMPLE uses four-byte prefixes, so it only converts if 0 is read as 4. A delta sample
    // converts with no parameter sets at all.
    on_encoded(&ctx, 5, 0, 0, sample(DELTA_SAMPLE, {}, 0));
    ASSERT_EQ(got.outputs.size(), 1u);
    EXPECT_TRUE(got.outputs[0]);
}

// An output callback that throws does not escape on_encoded: the exception is caught and logged
// once, at Error level.
TEST(OnEncoded, AnExceptionInTheOutputIsContained) {
    quillmar_base::log::CaptureSink logs;
    platform::macos::vt_output::CallbackCtx ctx(
        [](encoder::EncodeResult) { throw std::runtime_error("boom"); }, 16, 16);
    platform::macos::vt_output::on_encoded(&ctx, 0, 0, 0, sample(KEY_SAMPLE));
    auto found = logs.find("panic in encoder output callback (contained)");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, quillmar_base::log::Level::Error);
}
