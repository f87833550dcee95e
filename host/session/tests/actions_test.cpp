/*
 * These tests cover the setStream steps. merge_stream clamps each requested member and resolves
 * the display without writing anything back. apply_stream runs set_stream, set_bitrate, commit and
 * keyframe in that order, and the tests check how far it gets when a step fails. encoder_kbps
 * computes the rate from the estimate and the requested ceiling. FakeStream stands in for the
 * running stream and records each call as a formatted string in calls, so one vector comparison
 * checks both the order of the steps and their arguments.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "host/session/actions.h"
#include "host/session/tests/support.h"

using namespace quillmar_host;
using namespace quillmar_host::session_test;
namespace sa = session::actions;
namespace sd = session::dispatch;
using quillmar_media::config::StreamConfig;
using quillmar_proto::messages::common::Perm;
using quillmar_proto::messages::common::PermSet;

namespace {

class FakeStream final : public sa::StreamControl {
public:
    // The starting stream is 1280x720 at 30 fps and 2000 kbps, on display 1. The config's display
    // is empty because the display member alone holds it.
    sa::Merged now{StreamConfig{std::nullopt, 1280, 720, 30, 2000}, 1};
    // Displays 1 and 7 are connected; display 3 is not, and the merge test uses it as the unknown
    // one.
    std::vector<DisplayInfo> connected{{1, "Built-in", 1512, 982, 2.0, true},
                                       {7, "Studio", 2560, 1440, 1.0, false}};
    bool is_synthetic = false;
    bool pipeline_fails = false;
    bool driver_fails = false;
    std::uint32_t bwe = 2000; // the estimate the stream works from
    // This stays empty until commit runs, so a failed apply can be told apart from one that
    // committed.
    std::optional<std::uint32_t> committed_kbps;
    std::vector<std::string> calls;

    sa::Merged current() override { return now; }
    std::uint32_t estimate() override { return bwe; }
    std::vector<DisplayInfo> displays() override { return connected; }
    bool synthetic() const override { return is_synthetic; }
    // The call is recorded before the failure is returned, so a failed set_stream still shows up
    // in calls.
    boost::asio::awaitable<quillmar_base::Result<void, quillmar_media::error::MediaError>>
    set_stream(StreamConfig c) override {
        calls.push_back(fmt::format("set_stream {}x{}@{} {}", c.max_width, c.max_height, c.fps,
                                    c.bitrate_kbps));
        if (pipeline_fails)
            co_return quillmar_base::err(quillmar_media::error::MediaError::capture("refused"));
        co_return quillmar_base::Result<void, quillmar_media::error::MediaError>();
    }
    boost::asio::awaitable<quillmar_base::Result<void, quillmar_rtc::error::RtcError>>
    set_bitrate(std::uint32_t lo, std::uint32_t hi) override {
        calls.push_back(fmt::format("set_bitrate {} {}", lo, hi));
        if (driver_fails) co_return quillmar_base::err(quillmar_rtc::error::RtcError::closed());
        co_return quillmar_base::Result<void, quillmar_rtc::error::RtcError>();
    }
    void commit(const sa::Merged& m, std::uint32_t encoder_kbps) override {
        calls.push_back("commit");
        now = m;
        committed_kbps = encoder_kbps;
    }
    void force_keyframe() override { calls.push_back("keyframe"); }
};

// The argument order is display, fps, kbps, width, height, which is the field order of the
// SetStream aggregate.
sd::action::SetStream req(std::optional<std::uint32_t> display, std::optional<std::uint32_t> fps,
                          std::optional<std::uint32_t> kbps, std::optional<std::uint32_t> w,
                          std::optional<std::uint32_t> h) {
    return {display, fps, kbps, w, h};
}

// The dispatcher whose display apply_stream moves.
sd::Dispatcher dispatcher() {
    // The dispatcher's display starts at 1 here. The failure case expects it to stay there, and
    // the driver-failure case expects it to move to 7.
    return sd::Dispatcher(sd::Dispatcher::Init{std::nullopt,
                                               "s",
                                               "d",
                                               std::make_shared<FakeBackend>(),
                                               std::make_shared<RecordingInjector>(),
                                               std::make_shared<state::sessions::SessionPerms>(
                                                   PermSet{Perm::View, Perm::Control}),
                                               {},
                                               1,
                                               nullptr,
                                               {}},
                          Instant{} + 1h);
}

// The coroutine runs to completion on a fresh io_context: run() returns once apply_stream
// finishes, so the assertions that follow see all its effects.
void apply(FakeStream& s, sd::Dispatcher& d, sa::Merged m) {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(ctx, sa::apply_stream(s, d, m), boost::asio::detached);
    ctx.run();
}

} // namespace

TEST(MergeStream, MembersClampAndDisplays) {
    // Worked clamps: fps 0 becomes 1 and 500 becomes 120. A rate of 50 kbps becomes 100 and 200000
    // becomes 100000. A width of 10000 becomes 4096 and a height of 10 becomes 16.
    struct Case {
        sd::action::SetStream request;
        bool synthetic;
        StreamConfig config;
        std::uint32_t display;
    } cases[] = {
        {req({}, 0, {}, {}, {}), false, {std::nullopt, 1280, 720, 1, 2000}, 1},
        {req({}, 500, 50, {}, {}), false, {std::nullopt, 1280, 720, 120, 100}, 1},
        {req({}, {}, 200000, 10000, 10), false, {std::nullopt, 4096, 16, 30, 100000}, 1},
        // A display that is not connected is ignored; the other members still apply.
        {req(3, 24, {}, {}, {}), false, {std::nullopt, 1280, 720, 24, 2000}, 1},
        // The current display changes nothing.
        {req(1, {}, {}, {}, {}), false, {std::nullopt, 1280, 720, 30, 2000}, 1},
        {req(7, {}, {}, {}, {}), false, {7, 1280, 720, 30, 2000}, 7},
        // The synthetic source keeps its configuration's display; pointer moves still follow.
        {req(7, {}, {}, {}, {}), true, {std::nullopt, 1280, 720, 30, 2000}, 7},
    };
    for (const auto& c : cases) {
        FakeStream s;
        s.is_synthetic = c.synthetic;
        auto m = sa::merge_stream(s, c.request);
        EXPECT_EQ(m.config, c.config);
        EXPECT_EQ(m.display, c.display);
        EXPECT_TRUE(s.calls.empty()); // nothing is written back by the merge
    }
}

// The three runs share one dispatcher, so a display change made by one run carries into the next.
TEST(ApplyStream, StepsInOrderAndWhatAFailureLeaves) {
    auto d = dispatcher();
    auto run = [&](FakeStream& s, sa::Merged m) { apply(s, d, m); };
    quillmar_base::log::CaptureSink logs;
    {
        FakeStream s;
        // When the pipeline refuses, nothing after set_stream runs. Neither the dispatcher nor the
        // stream leaves display 1, and the failure is logged.
        s.pipeline_fails = true;
        run(s, {StreamConfig{7, 640, 480, 15, 200}, 7});
        // The encoder's rate is the bandwidth rule's: the requested 200 is its ceiling, under the
        // floor of 300 too (which once won).
        EXPECT_EQ(s.calls, std::vector<std::string>{"set_stream 640x480@15 200"});
        EXPECT_TRUE(
            logs.contains("setStream could not be applied", "quillmar_host::session::actions"));
        EXPECT_EQ(d.display(), 1u);
        EXPECT_EQ(s.now.display, 1u);
    }
    {
        FakeStream s;
        // A driver failure does not stop the steps. Commit still records the encoder's 200, the
        // keyframe is still forced, and the error is logged once at debug level.
        s.driver_fails = true;
        run(s, {StreamConfig{7, 640, 480, 15, 200}, 7});
        EXPECT_EQ(s.calls, (std::vector<std::string>{"set_stream 640x480@15 200",
                                                     "set_bitrate 300 300", "commit", "keyframe"}));
        EXPECT_EQ(s.committed_kbps, 200u);
        auto debug = logs.find("rtc bitrate update failed", "quillmar_host::session::actions");
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_EQ(*debug[0].field("error"), "rtc: session closed");
        // Later absolute moves address the new display.
        EXPECT_EQ(d.display(), 7u);
    }
    {
        FakeStream s;
        run(s, {StreamConfig{1, 1920, 1080, 60, 8000}, 1});
        // With a request of 8000 kbps, above the floor, the window's upper end is the request
        // itself.
        EXPECT_EQ(s.calls[1], "set_bitrate 300 8000");
    }
}

TEST(ApplyStream, TheEncoderKeepsToTheEstimateTheRequestedRateIsTheCeiling) {
    // The rule of the start and of every estimate: 0.9 x the estimate, at least 300, at most the
    // requested rate (even under 300); the estimate is the one the driver keeps inside the window
    // it is given.
    struct Case {
        // Example: an estimate of 5000 and a request of 20000 give 0.9 x 5000 = 4500, which is
        // within both bounds. An estimate of 4000 and a request of 200 give 3600, capped to 200,
        // while the window's upper end stays at 300.
        std::string name;
        std::uint32_t estimate, requested;
        std::uint32_t encoder, window_max;
    } cases[] = {
        {"raised above the estimate: its share", 5000, 20000, 4500, 20000},
        {"lowered under the estimate: the window holds the estimate there", 5000, 1000, 900, 1000},
        {"as high as the estimate", 5000, 5000, 4500, 5000},
        {"the estimate at the floor", 300, 8000, 300, 8000},
        // Once the floor won over the request: a phone asking for 200 got 300.
        {"a requested rate under the floor", 4000, 200, 200, 300},
        {"the least rate a stream takes", 300, 100, 100, 300},
        {"the largest rate", 100000, 100000, 90000, 100000},
    };
    auto d = dispatcher();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule is checked directly and then again through apply_stream, so set_stream must
        // receive the same number.
        EXPECT_EQ(sa::encoder_kbps(c.estimate, c.requested), c.encoder);
        FakeStream s;
        s.bwe = c.estimate;
        apply(s, d, {StreamConfig{1, 1920, 1080, 60, c.requested}, 1});
        EXPECT_EQ(s.calls,
                  (std::vector<std::string>{fmt::format("set_stream 1920x1080@60 {}", c.encoder),
                                            fmt::format("set_bitrate 300 {}", c.window_max),
                                            "commit", "keyframe"}));
        // The stream keeps the requested rate as its ceiling, and the applied rate for the 5 %
        // rule of the next estimate.
        EXPECT_EQ(s.now.config.bitrate_kbps, c.requested);
        EXPECT_EQ(s.committed_kbps, c.encoder);
    }
}
