#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/sync/mpsc.h"
#include "host/session/stream.h"
#include "host/session/tests/support.h"
#include "host/session/ticker.h"
#include "proto/messages.h"
#include "rtc/driver.h"

using namespace quillmar_host;
using namespace quillmar_host::session_test;
namespace asio = boost::asio;
namespace mpsc = quillmar_base::sync::mpsc;
namespace stream = session::stream;
namespace ticker = session::ticker;
namespace dc = quillmar_proto::messages::dc;
namespace ws = quillmar_proto::messages::ws;
namespace ev = quillmar_rtc::events::event;
using quillmar_base::IpAddr;
using quillmar_media::config::StreamConfig;
using quillmar_media::error::MediaError;
using quillmar_media::frame::EncodedFrame;
using quillmar_proto::messages::common::Perm;
using quillmar_proto::messages::common::PermSet;
using quillmar_rtc::channels::DataChannel;
using quillmar_rtc::config::BindAddr;
using quillmar_rtc::config::SessionConfig;
using quillmar_rtc::error::RtcError;
using quillmar_rtc::events::SessionEvent;

namespace {

constexpr std::string_view SESSION = "4b9a1f0e-3c55-4f0a-9d7e-2b8e6c1d0a11";

IpAddr ip(std::string_view text) {
    return *IpAddr::parse(text);
}

// The driver's side of a stream: what was sent on "ctl", the bitrate windows asked for, the
// frames pushed and whether it was closed.
class FakeRtc final : public stream::RtcSession {
public:
    std::optional<RtcError> offer_error;

    std::vector<std::string> ctl() {
        std::lock_guard lk(mu_);
        return ctl_;
    }
    std::vector<std::string> take_ctl() {
        std::lock_guard lk(mu_);
        return std::exchange(ctl_, {});
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bitrates() {
        std::lock_guard lk(mu_);
        return bitrates_;
    }
    std::vector<quillmar_rtc::video_queue::QueuedFrame> frames() {
        std::lock_guard lk(mu_);
        return frames_;
    }
    // Sizes of the "ctl" messages refused for their length.
    std::vector<std::size_t> refused() {
        std::lock_guard lk(mu_);
        return refused_;
    }
    int closes() const { return closes_; }
    void end() { closed_ = true; }

    asio::awaitable<quillmar_base::Result<std::string, RtcError>> offer() override {
        if (offer_error) co_return quillmar_base::err(*offer_error);
        co_return std::string("v=0 offer");
    }
    asio::awaitable<quillmar_base::Result<void, RtcError>> answer(std::string) override {
        co_return quillmar_base::Result<void, RtcError>();
    }
    asio::awaitable<quillmar_base::Result<void, RtcError>> add_candidate(std::string) override {
        co_return quillmar_base::Result<void, RtcError>();
    }
    asio::awaitable<quillmar_base::Result<void, RtcError>> send_text(DataChannel channel,
                                                                     std::string text) override {
        std::lock_guard lk(mu_);
        EXPECT_EQ(channel, DataChannel::Ctl);
        // The driver's own limit: a longer message never reaches the client.
        if (text.size() > quillmar_rtc::driver::MAX_MESSAGE) {
            refused_.push_back(text.size());
            co_return quillmar_base::err(RtcError::too_large(text.size()));
        }
        ctl_.push_back(std::move(text));
        co_return quillmar_base::Result<void, RtcError>();
    }
    asio::awaitable<quillmar_base::Result<void, RtcError>>
    set_bitrate(std::uint64_t min_kbps, std::uint64_t max_kbps) override {
        std::lock_guard lk(mu_);
        bitrates_.emplace_back(min_kbps, max_kbps);
        co_return quillmar_base::Result<void, RtcError>();
    }
    asio::awaitable<void> close() override {
        ++closes_;
        closed_ = true;
        co_return;
    }
    bool is_closed() const override { return closed_; }
    bool push_video(quillmar_rtc::video_queue::QueuedFrame f) override {
        std::lock_guard lk(mu_);
        frames_.push_back(std::move(f));
        return false;
    }

private:
    std::mutex mu_;
    std::vector<std::string> ctl_;
    std::vector<std::size_t> refused_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bitrates_;
    std::vector<quillmar_rtc::video_queue::QueuedFrame> frames_;
    std::atomic<int> closes_{0};
    std::atomic<bool> closed_{false};
};

class FakeMedia final : public stream::Media {
public:
    std::atomic<bool> set_fails{false};
    std::atomic<int> keyframes{0};
    std::atomic<int> stops{0};
    std::atomic<int> set_calls{0};

    std::vector<StreamConfig> configs() {
        std::lock_guard lk(mu_);
        return configs_;
    }
    std::vector<std::uint32_t> bitrates() {
        std::lock_guard lk(mu_);
        return bitrates_;
    }

    // When set, set_stream passes it first (set it before the call).
    std::shared_ptr<Gate> gate;

    quillmar_base::Result<void, MediaError> set_stream(const StreamConfig& c) override {
        if (gate) gate->pass();
        std::lock_guard lk(mu_);
        ++set_calls;
        if (set_fails) return quillmar_base::err(MediaError::invalid_config("refused"));
        configs_.push_back(c);
        return {};
    }
    void set_bitrate(std::uint32_t kbps) override {
        std::lock_guard lk(mu_);
        bitrates_.push_back(kbps);
    }
    void force_keyframe() override { ++keyframes; }
    quillmar_base::Result<void, MediaError> stop() override {
        ++stops;
        return {};
    }

private:
    std::mutex mu_;
    std::vector<StreamConfig> configs_;
    std::vector<std::uint32_t> bitrates_;
};

// Where the start stops, when it is told to fail.
enum class Fail { None, CaptureJob, Pipeline, Driver, Offer };

// A host state, the parts of a stream as doubles and a loop to run them on.
struct Rig {
    StateFixture f;
    asio::io_context ctx;
    std::shared_ptr<FakeRtc> rtc = std::make_shared<FakeRtc>();
    std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>();
    std::shared_ptr<state::sessions::SessionPerms> perms;
    session::SessionConn conn{ip("127.0.0.1"), ip("127.0.0.1"), 0};
    Fail fail = Fail::None;
    bool real_rtc = false;
    std::optional<std::chrono::steady_clock::duration> actions_limit;

    // What the parts were asked for.
    std::vector<std::string> steps;
    std::optional<stream::SourceChoice> choice;
    std::optional<StreamConfig> config;
    std::optional<SessionConfig> rtc_config;

    // The test's ends of the stream's queues.
    std::optional<mpsc::Sender<EncodedFrame>> frames;
    std::optional<mpsc::Sender<SessionEvent>> events;
    std::optional<mpsc::Sender<int>> ticks;
    mpsc::Sender<ws::WsHostMsg> ws_tx;
    mpsc::Receiver<ws::WsHostMsg> ws_rx;

    std::optional<HostResult<stream::StreamRuntime::Started>> result;
    std::shared_ptr<session::Activity> activity;

    explicit Rig(PermSet p = PermSet{Perm::View, Perm::Control},
                 std::function<void(config::HostConfig&)> tweak = {})
        : f([&] {
              config::HostConfig c;
              if (tweak) tweak(c);
              return c;
          }()),
          perms(std::make_shared<state::sessions::SessionPerms>(p)) {
        auto [tx, rx] = mpsc::channel<ws::WsHostMsg>(64);
        ws_tx = std::move(tx);
        ws_rx = std::move(rx);
        f.displays = {{"Display 5", 1.0, 5, 1920, 1080, false},
                      {"Built-in Display", 2.0, 7, 2880, 1800, true},
                      {"Display 9", 1.0, 9, 1280, 1024, false}};
    }

    RecordingInjector& injector() { return static_cast<RecordingInjector&>(*f.backend->injector); }

    // Nothing of a stream outlives its test: a running one is stopped, its tasks awaited.
    ~Rig() {
        if (result && *result) stop();
        EXPECT_TRUE(tasks_ended());
        // Until a blocking-pool thread has let go of the loop's work, the loop must live.
        ctx.restart();
        ctx.run_for(std::chrono::seconds(10));
    }

    stream::Parts parts() {
        stream::Parts p;
        p.start_media = [this](const stream::SourceChoice& c, const StreamConfig& cfg)
            -> quillmar_base::Result<stream::MediaStarted, MediaError> {
            choice = c;
            config = cfg;
            if (fail == Fail::CaptureJob) throw std::runtime_error("boom");
            if (fail == Fail::Pipeline)
                return quillmar_base::err(MediaError::invalid_config("no encoder"));
            steps.push_back("media");
            auto [tx, rx] = mpsc::channel<EncodedFrame>(4);
            frames = std::move(tx);
            return stream::MediaStarted{media, std::move(rx)};
        };
        if (!real_rtc)
            p.start_rtc =
                [this](const asio::any_io_executor&,
                       SessionConfig c) -> quillmar_base::Result<stream::RtcStarted, RtcError> {
                rtc_config = c;
                if (fail == Fail::Driver) return quillmar_base::err(RtcError::engine("no engine"));
                steps.push_back("rtc");
                auto [tx, rx] = mpsc::channel<SessionEvent>(1024);
                events = std::move(tx);
                return stream::RtcStarted{rtc, std::move(rx)};
            };
        if (fail == Fail::Offer) rtc->offer_error = RtcError::state("no offer");
        if (actions_limit) p.actions_limit = *actions_limit;
        p.ticks = [this](asio::any_io_executor) {
            auto [tx, rx] = mpsc::channel<int>(64);
            ticks = std::move(tx);
            return std::make_unique<FakeTicker>(std::move(rx));
        };
        return p;
    }

    session::Authed authed() {
        auto [btx, brx] = state::sessions::bye_queue();
        return session::Authed{DeviceSigner().key(),
                               std::string(SESSION),
                               "dev-1",
                               "Phone",
                               perms,
                               std::move(brx),
                               conn};
    }

    // Starts a stream and runs until the start has an outcome.
    void start(ws::client::Start request = {1, 1280, 720, 30, 2000}) {
        auto a = std::make_shared<session::Authed>(authed());
        activity = std::make_shared<session::Activity>([st = f.state] { return st->now(); },
                                                       f.state->now());
        session::WsOut out = [tx = ws_tx](ws::WsHostMsg m) { return send_on(tx, std::move(m)); };
        asio::co_spawn(
            ctx,
            [this, a, out, request]() -> asio::awaitable<void> {
                auto p = parts();
                auto r = co_await stream::StreamRuntime::start(f.state, *a, activity, out, request,
                                                               std::move(p));
                result.emplace(std::move(r));
            },
            asio::detached);
        ASSERT_TRUE(run_until([&] { return result.has_value(); }));
    }
    static asio::awaitable<bool> send_on(mpsc::Sender<ws::WsHostMsg> tx, ws::WsHostMsg m) {
        co_return co_await tx.send(std::move(m));
    }

    stream::StreamRuntime& runtime() { return *result->value().runtime; }

    void stop() {
        bool stopped = false;
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                co_await runtime().stop();
                stopped = true;
            },
            asio::detached);
        ASSERT_TRUE(run_until([&] { return stopped; }));
        result.reset();
    }

    template <class P> bool run_until(P pred, std::chrono::milliseconds limit = 5000ms) {
        return session_test::run_until(ctx, pred, limit);
    }
    void settle() { session_test::settle(ctx); }
    // True once none of the stream's tasks holds the driver any more.
    bool tasks_ended() {
        return run_until([&] { return rtc.use_count() == 1; });
    }

    void event(SessionEvent e) {
        ASSERT_TRUE(events->try_send(std::move(e)));
        settle();
    }
    void client_ctl(std::string_view text) {
        event(ev::ChannelMessage{DataChannel::Ctl,
                                 std::vector<std::uint8_t>(text.begin(), text.end()), false});
    }
    void client(DataChannel ch, std::string_view text) {
        event(ev::ChannelMessage{ch, std::vector<std::uint8_t>(text.begin(), text.end()), false});
    }
    void frame(std::uint32_t w, std::uint32_t h, std::size_t bytes = 1000) {
        EncodedFrame e;
        e.width = w;
        e.height = h;
        e.data = std::make_shared<const std::vector<std::uint8_t>>(bytes, 0);
        encoded.push_back(e.data);
        e.encode_time = std::chrono::milliseconds(3);
        ASSERT_TRUE(frames->try_send(std::move(e)));
        settle();
    }
    // The encoder's buffers, in the order the frames were made.
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> encoded;
    std::vector<std::string> take_ws() {
        std::vector<std::string> out;
        while (auto m = ws_rx.try_recv())
            out.push_back(ws::write_ws_host(*m));
        return out;
    }
};

} // namespace

TEST(StreamStart, EachFailingStepUndoesTheStepsBeforeIt) {
    struct Case {
        std::string name;
        std::function<void(Rig&)> setup;
        HostError::Kind kind;
        std::string text; // part of the error's display text
        std::vector<std::string> started;
        int media_stops; // stopped in the calling task or by the stop of the runtime
        bool audited;
    };
    const Case cases[] = {
        {"no display",
         [](Rig& r) { r.f.displays.clear(); },
         HostError::Kind::NotFound,
         "no display to stream",
         {},
         0,
         false},
        {"capture job",
         [](Rig& r) { r.fail = Fail::CaptureJob; },
         HostError::Kind::Message,
         "capture task: boom",
         {},
         0,
         false},
        {"pipeline",
         [](Rig& r) { r.fail = Fail::Pipeline; },
         HostError::Kind::Media,
         "no encoder",
         {},
         0,
         false},
        // The real checks and sockets of the WebRTC session.
        {"invalid settings",
         [](Rig& r) {
             r.real_rtc = true;
             r.conn.local = ip("0.0.0.0");
         },
         HostError::Kind::Rtc,
         "invalid session config",
         {"media"},
         1,
         false},
        {"bind",
         [](Rig& r) {
             r.real_rtc = true;
             r.conn.local = ip("192.0.2.1"); // no interface here has it
         },
         HostError::Kind::Rtc,
         "socket error",
         {"media"},
         1,
         false},
        {"driver",
         [](Rig& r) { r.fail = Fail::Driver; },
         HostError::Kind::Rtc,
         "no engine",
         {"media"},
         1,
         false},
        {"offer",
         [](Rig& r) { r.fail = Fail::Offer; },
         HostError::Kind::Rtc,
         "no offer",
         {"media", "rtc"},
         1,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.setup(r);
        r.start();
        ASSERT_FALSE(*r.result);
        const auto& e = r.result->error();
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_NE(fmt::format("{}", e).find(c.text), std::string::npos) << fmt::format("{}", e);
        EXPECT_EQ(r.steps, c.started);
        EXPECT_EQ(r.media->stops.load(), c.media_stops);
        EXPECT_EQ(r.f.audit("stream_start").size(), c.audited ? 1u : 0u);
        const bool driver_started = c.started.size() == 2;
        EXPECT_EQ(r.rtc->closes(), driver_started ? 1 : 0);
        EXPECT_EQ(r.injector().calls(), driver_started ? std::vector<std::string>{"release_all"}
                                                       : std::vector<std::string>{});
        // No task of the stream is left, and the frame queue went with the pipeline.
        EXPECT_TRUE(r.tasks_ended());
        if (r.frames) {
            EXPECT_TRUE(r.run_until([&] { return r.frames->is_closed(); }));
        }
    }
}

TEST(StreamStart, DisplaySettingsAndTheSessionSettings) {
    struct Case {
        std::string name;
        bool synthetic;
        bool primary_listed;
        ws::client::Start request;
        std::uint32_t display;                 // streamed
        std::optional<std::uint32_t> captured; // in the stream settings
        StreamConfig config;                   // without the display
        std::uint64_t initial, min, max;       // kbit/s of the WebRTC session
        std::uint32_t encoder;                 // kbit/s the encoder starts at
        std::pair<std::uint32_t, std::uint32_t> source;
    };
    const Case cases[] = {
        {"requested",
         false,
         true,
         {9, 1280, 720, 30, 2000},
         9,
         9,
         {std::nullopt, 1280, 720, 30, 2000},
         2000,
         300,
         2000,
         1800,
         {1280, 1024}},
        {"unknown id: the primary",
         false,
         true,
         {3, 1280, 720, 30, 2000},
         7,
         7,
         {std::nullopt, 1280, 720, 30, 2000},
         2000,
         300,
         2000,
         1800,
         {2880, 1800}},
        {"no primary: the first",
         false,
         false,
         {3, 1280, 720, 30, 2000},
         5,
         5,
         {std::nullopt, 1280, 720, 30, 2000},
         2000,
         300,
         2000,
         1800,
         {1920, 1080}},
        {"zeros",
         false,
         true,
         {7, 0, 0, 0, 0},
         7,
         7,
         {std::nullopt, 16, 16, 1, 100},
         300,
         300,
         300,
         100, // the requested rate, under the floor (once 300)
         {2880, 1800}},
        {"large bitrate, odd sides",
         false,
         true,
         {7, 10, 10000, 500, 20000},
         7,
         7,
         {std::nullopt, 16, 4096, 120, 20000},
         4000,
         300,
         20000,
         3600,
         {2880, 1800}},
        {"synthetic",
         true,
         true,
         {9, 1920, 1080, 60, 8000},
         1,
         std::nullopt,
         {std::nullopt, 1920, 1080, 60, 8000},
         4000,
         300,
         8000,
         3600,
         {2560, 1440}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(PermSet{Perm::View}, [&](config::HostConfig& h) { h.synthetic = c.synthetic; });
        if (!c.primary_listed) r.f.displays[1].is_main = false;
        r.conn.local = ip("fe80::1");
        r.conn.local_scope_id = 3;
        r.start(c.request);
        ASSERT_TRUE(*r.result);
        // The encoder starts at the share of the initial estimate the bandwidth rule gives it,
        // not at the requested rate, which stays the stream's ceiling.
        auto expected = c.config;
        expected.display = c.captured;
        expected.bitrate_kbps = c.encoder;
        EXPECT_EQ(*r.config, expected);

        EXPECT_EQ(r.choice->synthetic, c.synthetic);
        EXPECT_EQ(std::make_pair(r.choice->width, r.choice->height), c.source);
        const auto& rc = *r.rtc_config;
        // The socket binds where the client reached the host, scope included.
        EXPECT_EQ(rc.bind_addrs, std::vector<BindAddr>{BindAddr(ip("fe80::1"), 3)});
        EXPECT_EQ(rc.initial_kbps, c.initial);
        EXPECT_EQ(rc.min_kbps, c.min);
        EXPECT_EQ(rc.max_kbps, c.max);
        EXPECT_EQ(rc.pacing_window, std::chrono::milliseconds(80));
        EXPECT_EQ(rc.stats_interval, std::chrono::seconds(1));
        EXPECT_EQ(rc.video_queue, 2u);
        EXPECT_EQ(rc.event_queue, 1024u);
        EXPECT_EQ(r.result->value().offer, "v=0 offer");
        const auto audit = r.f.audit("stream_start");
        ASSERT_EQ(audit.size(), 1u);
        EXPECT_EQ(audit[0]["display"], c.display);
        EXPECT_EQ(audit[0]["w"], c.config.max_width);
        EXPECT_EQ(audit[0]["h"], c.config.max_height);
        EXPECT_EQ(audit[0]["fps"], c.config.fps);
        // The first frame tells the client which display it sees.
        r.frame(640, 360);
        EXPECT_EQ(r.take_ws(), std::vector<std::string>{fmt::format(
                                   R"({{"t":"stream","display":{},"w":640,"h":360,"fps":{}}})",
                                   c.display, c.config.fps)});
        r.stop();
        EXPECT_EQ(r.rtc->closes(), 1);
        EXPECT_EQ(r.media->stops.load(), 1);
        EXPECT_TRUE(r.tasks_ended());
    }
}

TEST(StreamStart, TheAddressFilterIsFixedWhenTheStreamStarts) {
    StateFixture f;
    const BindAddr bind(ip("127.0.0.1"));
    auto before = *stream::rtc_config(*f.state, bind, 2000).address_filter;
    ASSERT_TRUE(f.state->set_tailnet_only(true));
    auto after = *stream::rtc_config(*f.state, bind, 2000).address_filter;
    struct Case {
        const char* addr;
        bool before, after;
    };
    const Case cases[] = {
        {"127.0.0.1", true, true},        {"::1", true, true},
        {"100.64.0.7", true, true},       {"fd7a:115c:a1e0::5", true, true},
        {"192.168.1.20", true, false},    {"fe80::2", true, false},
        {"::ffff:10.0.0.3", true, false}, {"8.8.8.8", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(before(ip(c.addr)), c.before);
        EXPECT_EQ(after(ip(c.addr)), c.after);
    }
}

TEST(StreamLoop, BandwidthEstimatesMoveTheEncoderBeyondFivePercent) {
    struct Step {
        std::uint64_t estimate;
        std::optional<std::uint32_t> set; // the encoder bitrate set, if any
        std::uint32_t applied;
    };
    struct Case {
        std::string name;
        std::uint32_t configured, applied;
        std::vector<Step> steps;
    };
    const std::uint64_t huge = std::uint64_t(1) << 40;
    const Case cases[] = {
        {"down, then a small move ignored", 8000, 8000, {{5000, 4500, 4500}, {4800, {}, 4500}}},
        {"floor of 300", 8000, 8000, {{200, 300, 300}, {100, {}, 300}}},
        {"a stream asking for less than the floor keeps to it",
         100,
         300,
         {{200, 100, 100}, {10000, {}, 100}, {0, {}, 100}}},
        {"never above the configured bitrate", 2000, 1000, {{10000, 2000, 2000}, {huge, {}, 2000}}},
        {"exactly 5 % moves", 8000, 1000, {{1167, 1050, 1050}}},
        {"just under 5 % stays", 8000, 1000, {{1165, {}, 1000}}},
        {"from nothing applied", 8000, 0, {{1000, 900, 900}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session::shared::StreamShared s;
        s.config.bitrate_kbps = c.configured;
        s.bitrate = c.applied;
        for (const auto& step : c.steps) {
            EXPECT_EQ(s.on_estimate(step.estimate), step.set) << step.estimate;
            EXPECT_EQ(s.bitrate, step.applied);
            EXPECT_EQ(s.bwe_kbps, quillmar_media::config::saturate_u32(step.estimate));
        }
    }
    // Through the event loop: the pipeline hears only the changes. The encoder started at the
    // share of the initial estimate (3600 of 4000), so that estimate, reported first, changes
    // nothing; the requested 8000 stays the ceiling.
    Rig r;
    r.start({1, 1280, 720, 30, 8000});
    r.event(ev::BandwidthEstimate{4000});
    r.event(ev::BandwidthEstimate{10000});
    r.event(ev::BandwidthEstimate{5000});
    r.event(ev::BandwidthEstimate{4800});
    r.event(ev::BandwidthEstimate{200});
    EXPECT_EQ(r.media->bitrates(), (std::vector<std::uint32_t>{8000, 4500, 300}));
    r.stop();

    // A "setStream" keeps the encoder to the same rule; its rate is the new ceiling. Before the
    // driver reports, the rule works from the session's initial estimate.
    Rig t;
    t.start({1, 1280, 720, 30, 8000});
    const auto set_stream = [&](std::string_view msg) {
        const int keyframes = t.media->keyframes;
        t.client_ctl(msg);
        ASSERT_TRUE(t.run_until([&] { return t.media->keyframes == keyframes + 1; }));
    };
    set_stream(R"({"t":"setStream","kbps":20000})");
    t.event(ev::BandwidthEstimate{5000});
    set_stream(R"({"t":"setStream","fps":60})");
    set_stream(R"({"t":"setStream","kbps":1000})");
    // The driver's estimate, held to the new window, is where the encoder already is.
    t.event(ev::BandwidthEstimate{1000});
    std::vector<std::uint32_t> configured;
    for (const auto& c : t.media->configs())
        configured.push_back(c.bitrate_kbps);
    EXPECT_EQ(configured, (std::vector<std::uint32_t>{3600, 4500, 900}));
    EXPECT_EQ(t.media->bitrates(), (std::vector<std::uint32_t>{4500}));
    EXPECT_EQ(t.rtc->bitrates(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                     {300, 20000}, {300, 20000}, {300, 1000}}));
    t.stop();
}

TEST(StreamLoop, EveryCtlMessageAsSent) {
    Rig r(PermSet{Perm::View, Perm::Control, Perm::Unlock, Perm::Power});
    r.f.backend->running = {{"com.apple.finder", "Finder"}};
    r.f.backend->installed = {{"com.apple.Safari", "Safari", "/Applications/Safari.app"}};
    r.start();
    r.event(ev::ChannelOpen{DataChannel::Ctl});
    const auto unix = r.f.clocks.now_unix();
    const std::string sig = DeviceSigner().unlock_sig(SESSION, unix);
    const std::string unlock =
        quillmar_proto::messages::write_ctl_client(dc::ctl_client::Unlock{unix, sig});

    // An unknown kind is dropped without a reply.
    r.client_ctl(R"({"t":"nope"})");
    r.client_ctl(R"({"t":"clipGet"})");
    r.client_ctl(R"({"t":"apps"})");
    r.f.backend->unlock_result = UnlockOutcome::NotLocked;
    r.client_ctl(unlock);
    // The first unlock's job reads the outcome on the blocking pool: changed only once it is done.
    ASSERT_TRUE(r.run_until([&] { return r.f.audit("unlock").size() == 1; }));
    {
        std::lock_guard lk(r.f.backend->mu);
        r.f.backend->unlock_result = UnlockOutcome::Typed;
    }
    const std::string sig2 = DeviceSigner().unlock_sig(SESSION, unix - 1);
    r.client_ctl(
        quillmar_proto::messages::write_ctl_client(dc::ctl_client::Unlock{unix - 1, sig2}));
    r.client_ctl(R"({"t":"launch","id":"com.apple.Safari"})");
    r.client_ctl(R"({"t":"launch","id":"com.example.none"})");
    r.client_ctl(R"({"t":"power","a":"lock"})");
    // Unlock and power run on the blocking pool; the loop carries out one action at a time.
    ASSERT_TRUE(r.run_until([&] { return r.f.audit("power").size() == 1; }));
    EXPECT_EQ(
        r.rtc->take_ctl(),
        (std::vector<std::string>{
            R"({"t":"denied","of":"clipGet","perm":"clipboard"})",
            R"({"t":"apps","running":[{"id":"com.apple.finder","name":"Finder"}],"installed":[{"id":"com.apple.Safari","name":"Safari"}]})",
            R"({"t":"result","of":"unlock","ok":false,"code":"not_locked"})",
            R"({"t":"result","of":"unlock","ok":true})",
            R"({"t":"result","of":"launch","ok":false,"code":"not_installed"})",
        }));
    // A power request and a launch are audited, not answered on "ctl" when they succeed.
    EXPECT_EQ(r.f.backend->powered.size(), 1u);
    EXPECT_EQ(r.f.audit("power").size(), 1u);
    const auto launches = r.f.audit("launch");
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0]["bundle_id"], "com.apple.Safari");
    EXPECT_EQ(launches[0]["ok"], true);
    EXPECT_EQ(launches[0]["session"], SESSION);
    EXPECT_EQ(launches[1]["ok"], false);

    // The ticker's three kinds.
    r.injector().set_cursor(quillmar_input::types::Point{0.51234, 0.25});
    r.frame(1920, 1080, 300000);
    r.f.clocks.advance(1s);
    r.f.backend->change_count = 99;
    r.f.backend->clipboard = "copied";
    r.perms->set(PermSet{Perm::View, Perm::Clipboard});
    ASSERT_TRUE(r.ticks->try_send(1));
    r.settle();
    r.event(ev::Stats{{3100, {}, 0, 0, 0, 0}});
    r.f.clocks.advance(1s);
    ASSERT_TRUE(r.ticks->try_send(1));
    r.settle();
    EXPECT_EQ(r.rtc->take_ctl(),
              (std::vector<std::string>{
                  R"({"t":"cursor","x":0.5123,"y":0.25,"v":true})",
                  R"({"t":"stats","encMs":3.0,"fps":1,"kbps":2400,"w":1920,"h":1080})",
                  R"({"t":"clip","text":"copied"})",
                  R"({"t":"stats","encMs":0.0,"fps":0,"kbps":0,"w":1920,"h":1080,"bweKbps":3100})",
              }));
    r.stop();
}

TEST(StreamLoop, SetStreamAppliesAndTheNextFrameIsAnnounced) {
    Rig r;
    r.start({7, 1280, 720, 30, 2000});
    r.frame(1280, 720);
    r.frame(1280, 720);
    EXPECT_EQ(r.take_ws(),
              std::vector<std::string>{R"({"t":"stream","display":7,"w":1280,"h":720,"fps":30})"});
    // Refused by the pipeline: nothing changes.
    r.media->set_fails = true;
    r.client_ctl(R"({"t":"setStream","fps":60})");
    ASSERT_TRUE(r.run_until([&] { return r.media->set_calls == 1; }));
    r.settle();
    EXPECT_TRUE(r.rtc->bitrates().empty());
    r.frame(1280, 720);
    EXPECT_TRUE(r.take_ws().empty());
    // Applied: the driver's window, a keyframe and a new "stream" with the next frame, and
    // absolute moves land on the new display.
    r.media->set_fails = false;
    const int keyframes = r.media->keyframes;
    r.client_ctl(R"({"t":"setStream","display":9,"fps":60,"kbps":500})");
    ASSERT_TRUE(r.run_until([&] { return r.media->keyframes == keyframes + 1; }));
    ASSERT_EQ(r.media->configs().size(), 1u);
    EXPECT_EQ(r.media->configs()[0].display, 9u);
    EXPECT_EQ(r.rtc->bitrates(),
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{300, 500}}));
    EXPECT_EQ(r.media->keyframes, keyframes + 1);
    r.frame(1280, 1024);
    EXPECT_EQ(r.take_ws(),
              std::vector<std::string>{R"({"t":"stream","display":9,"w":1280,"h":1024,"fps":60})"});
    r.injector().clear();
    r.client(DataChannel::Ptr, R"({"t":"m","x":0.25,"y":0.5})");
    EXPECT_EQ(r.injector().calls(), std::vector<std::string>{"move_abs 9 0.25 0.5"});
    // A keyframe request of the peer reaches the pipeline.
    r.event(ev::KeyframeNeeded{quillmar_rtc::events::KeyframeReason::PeerPli});
    EXPECT_EQ(r.media->keyframes, keyframes + 2);
    r.stop();
}

TEST(StreamLoop, EveryKeyframeTheDriverAsksForIsForced) {
    // Which requests a keyframe on its way answers is the driver's to weigh (it holds the queue,
    // the round trip and the last send); the stream forces each one it is asked for, before or
    // after the first frame.
    using quillmar_rtc::events::KeyframeReason;
    for (const auto reason : {KeyframeReason::Connected, KeyframeReason::PeerPli,
                              KeyframeReason::PeerFir, KeyframeReason::ChainBroken}) {
        for (const bool first_frame : {false, true}) {
            SCOPED_TRACE(testing::Message() << to_string(reason) << " first frame " << first_frame);
            Rig r;
            r.start();
            if (first_frame) {
                r.frame(1280, 720);
                ASSERT_EQ(r.rtc->frames().size(), 1u);
            }
            const int keyframes = r.media->keyframes;
            r.event(ev::KeyframeNeeded{reason});
            EXPECT_EQ(r.media->keyframes, keyframes + 1);
            r.stop();
        }
    }
}

TEST(StreamLoop, AnActionCutShortByStopIsRecordedAsItRan) {
    // The client asks on "ctl"; the stream is stopped (a bye, a new "start") while the backend
    // works, and the backend works longer than the stop waits for it, so the event loop waiting
    // for it is aborted. The record must say what the backend did, whenever it finishes, and
    // nothing may claim a failure that did not happen.
    struct Case {
        std::string name;
        std::function<std::string(Rig&)> request; // the "ctl" message, after setting up
        std::string ev;                           // the audit event, none for setStream
        std::string field;
        nlohmann::json recorded;
    };
    const auto unlock_msg = [](Rig& r) {
        const auto unix = r.f.clocks.now_unix();
        return quillmar_proto::messages::write_ctl_client(
            dc::ctl_client::Unlock{unix, DeviceSigner().unlock_sig(SESSION, unix)});
    };
    const Case cases[] = {
        {"unlock that typed the password",
         [&](Rig& r) {
             r.f.backend->unlock_result = UnlockOutcome::Typed;
             return unlock_msg(r);
         },
         "unlock", "outcome", "typed"},
        {"unlock whose backend failed",
         [&](Rig& r) {
             r.f.backend->unlock_result =
                 quillmar_base::err(HostError::message("the lock screen went away"));
             return unlock_msg(r);
         },
         "unlock", "outcome", "error"},
        {"power that ran", [](Rig&) { return std::string(R"({"t":"power","a":"lock"})"); }, "power",
         "ok", true},
        {"power that failed",
         [](Rig& r) {
             r.f.backend->power_fails = true;
             return std::string(R"({"t":"power","a":"sleep"})");
         },
         "power", "ok", false},
        {"setStream", [](Rig&) { return std::string(R"({"t":"setStream","fps":60})"); }, "", "",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillmar_base::log::CaptureSink logs;
        Rig r(PermSet{Perm::View, Perm::Unlock, Perm::Power});
        r.actions_limit = 1ms;
        r.start();
        r.event(ev::ChannelOpen{DataChannel::Ctl});
        auto gate = std::make_shared<Gate>();
        const std::string msg = c.request(r);
        (c.ev.empty() ? r.media->gate : r.f.backend->gate) = gate;
        r.client_ctl(msg);
        ASSERT_TRUE(r.run_until([&] { return gate->waiting(); }));
        r.stop();
        // The stop is done and the loop gone; the backend call is still running.
        EXPECT_TRUE(r.tasks_ended());
        EXPECT_TRUE(c.ev.empty() || r.f.audit(c.ev).empty());
        gate->open();
        if (!c.ev.empty()) {
            ASSERT_TRUE(r.run_until([&] { return !r.f.audit(c.ev).empty(); }));
            const auto recorded = r.f.audit(c.ev);
            ASSERT_EQ(recorded.size(), 1u);
            EXPECT_EQ(recorded[0][c.field], c.recorded);
            EXPECT_EQ(recorded[0]["session"], SESSION);
        } else {
            ASSERT_TRUE(r.run_until([&] { return r.media->set_calls == 1; }));
        }
        r.settle();
        // Nobody is left to answer on "ctl", and no failure is claimed.
        EXPECT_EQ(r.rtc->ctl(), std::vector<std::string>{});
        EXPECT_FALSE(
            logs.contains("setStream could not be applied", "quillmar_host::session::actions"));
        EXPECT_EQ(logs.find("task failed").size(), 0u);
    }
}

TEST(StreamLoop, AStopWaitsForTheActionUnderWayAndTakesUpNoOther) {
    // A phone asks for an unlock or a power action on "ctl" and leaves (a bye, a close, a new
    // "start") while the Mac acts on it. The stop waits for the action, so that its record and
    // its reply come before the stream's end; an action asked for once the stop has begun is
    // not carried out.
    const auto unlock_msg = [](Rig& r) {
        const auto unix = r.f.clocks.now_unix();
        return quillmar_proto::messages::write_ctl_client(
            dc::ctl_client::Unlock{unix, DeviceSigner().unlock_sig(SESSION, unix)});
    };
    struct Case {
        std::string name;
        std::function<std::string(Rig&)> request;
        std::string ev, field;
        nlohmann::json recorded;
        std::vector<std::string> replies;
    };
    const Case cases[] = {
        {"unlock",
         [&](Rig& r) {
             r.f.backend->unlock_result = UnlockOutcome::Typed;
             return unlock_msg(r);
         },
         "unlock",
         "outcome",
         "typed",
         {R"({"t":"result","of":"unlock","ok":true})"}},
        {"power",
         [](Rig&) { return std::string(R"({"t":"power","a":"lock"})"); },
         "power",
         "ok",
         true,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(PermSet{Perm::View, Perm::Unlock, Perm::Power});
        // Long enough that only the action's end can end the wait.
        r.actions_limit = 60s;
        r.start();
        r.event(ev::ChannelOpen{DataChannel::Ctl});
        auto gate = std::make_shared<Gate>();
        const std::string msg = c.request(r);
        r.f.backend->gate = gate;
        r.client_ctl(msg);
        ASSERT_TRUE(r.run_until([&] { return gate->waiting(); }));

        bool stopped = false;
        std::vector<nlohmann::json> recorded;
        std::vector<std::string> replied;
        asio::co_spawn(
            r.ctx,
            [&]() -> asio::awaitable<void> {
                co_await r.runtime().stop();
                recorded = r.f.audit(c.ev);
                replied = r.rtc->ctl();
                stopped = true;
            },
            asio::detached);
        r.settle();
        // Waiting, with the driver still there to carry the reply.
        EXPECT_FALSE(stopped);
        EXPECT_EQ(r.rtc->closes(), 0);
        gate->open();
        ASSERT_TRUE(r.run_until([&] { return stopped; }));
        r.result.reset();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0][c.field], c.recorded);
        EXPECT_EQ(replied, c.replies);
        EXPECT_EQ(r.rtc->closes(), 1);
    }

    // Asked for once the stop has begun: the backend is not called and nothing is recorded; the
    // phone, if it still listens, hears that the unlock was not done.
    Rig r(PermSet{Perm::View, Perm::Unlock, Perm::Power});
    r.start();
    r.event(ev::ChannelOpen{DataChannel::Ctl});
    r.f.backend->unlock_result = UnlockOutcome::Typed;
    const std::string msg = unlock_msg(r);
    bool stopped = false;
    asio::co_spawn(
        r.ctx,
        [&]() -> asio::awaitable<void> {
            co_await r.runtime().stop();
            stopped = true;
        },
        asio::detached);
    ASSERT_TRUE(r.events->try_send(ev::ChannelMessage{
        DataChannel::Ctl, std::vector<std::uint8_t>(msg.begin(), msg.end()), false}));
    ASSERT_TRUE(r.run_until([&] { return stopped && !r.rtc->ctl().empty(); }));
    r.result.reset();
    EXPECT_EQ(r.f.backend->unlocks, 0);
    EXPECT_TRUE(r.f.audit("unlock").empty());
    EXPECT_EQ(r.rtc->ctl(), std::vector<std::string>{
                                R"({"t":"result","of":"unlock","ok":false,"code":"denied"})"});
}

TEST(StreamLoop, DisconnectReleasesHeldInputAndEndsOnlyTheLoop) {
    Rig r;
    r.start();
    // A data-channel message is client activity for the idle time-out.
    r.f.clocks.advance(10s);
    EXPECT_EQ(r.activity->idle_for(), 10s);
    r.client(DataChannel::Input, R"({"t":"k","hid":458756,"d":true})");
    EXPECT_EQ(r.activity->idle_for(), 0s);
    r.injector().clear();
    r.event(ev::Disconnected{quillmar_rtc::events::DisconnectReason::ice_disconnected()});
    EXPECT_EQ(r.injector().calls(), std::vector<std::string>{"release_all"});
    // The pump goes on until the driver is gone; then it ends without sending.
    r.frame(640, 480);
    EXPECT_EQ(r.rtc->frames().size(), 1u);
    r.rtc->end();
    r.frame(800, 600);
    EXPECT_EQ(r.rtc->frames().size(), 1u);
    EXPECT_EQ(r.take_ws().size(), 1u); // only the first frame's "stream"
    // Stopping a stream whose session ended returns normally.
    r.stop();
    EXPECT_TRUE(r.tasks_ended());
}

TEST(VideoPump, AnnouncesEachNewSizeBeforeItsFrame) {
    Rig r;
    r.start({7, 1920, 1080, 30, 2000});
    r.frame(1280, 720);
    r.frame(1280, 720);
    r.frame(1920, 1080);
    EXPECT_EQ(r.take_ws(), (std::vector<std::string>{
                               R"({"t":"stream","display":7,"w":1280,"h":720,"fps":30})",
                               R"({"t":"stream","display":7,"w":1920,"h":1080,"fps":30})"}));
    const auto frames = r.rtc->frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].data.size(), 1000u);
    // Each frame reaches the driver in the encoder's own buffer, not a copy of it.
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].data.span().data(), r.encoded[i]->data()) << "frame " << i;
    // A closed link does not stop the frames.
    r.ws_rx.close();
    r.frame(640, 360);
    EXPECT_EQ(r.rtc->frames().size(), 4u);
    r.stop();
}

TEST(VideoPump, EachFrameCarriesTheFrameIntervalOfTheStream) {
    // The pacer lets two frame intervals' worth of the rate through: at a low rate a steady
    // frame is larger than its window, and refusing it would ask for a keyframe every time.
    const std::pair<std::uint32_t, std::chrono::nanoseconds> cases[] = {
        {1, 1s}, {5, 200ms}, {30, 33333333ns}, {0, 1s} /* clamped to 1 fps */};
    for (const auto& [fps, interval] : cases) {
        SCOPED_TRACE(testing::Message() << fps << " fps");
        Rig r;
        r.start({7, 1280, 720, fps, 2000});
        r.frame(1280, 720);
        const auto frames = r.rtc->frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].interval, interval);
        r.stop();
    }
}

namespace {

// A ticker's view of a stream without tasks: the shared record, the state and a driver double.
struct TickRig {
    StateFixture f;
    std::shared_ptr<FakeRtc> rtc = std::make_shared<FakeRtc>();
    RecordingInjector injector;
    std::shared_ptr<state::sessions::SessionPerms> perms =
        std::make_shared<state::sessions::SessionPerms>(PermSet{Perm::View, Perm::Clipboard});
    stream::Ctx ctx;
    Instant start = f.clocks.now();
    ticker::TickState tick{start};

    TickRig() {
        session::shared::StreamShared s;
        s.display = 7;
        s.clip = std::make_shared<session::dispatch::ClipboardMark>(f.backend->change_count);
        s.ctl_open = true;
        ctx.state = f.state;
        ctx.session = rtc;
        ctx.shared = std::make_shared<state::Guarded<session::shared::StreamShared>>(std::in_place,
                                                                                     std::move(s));
    }
    // The messages of one tick after `d` more, as JSON.
    std::vector<std::string> after(std::chrono::nanoseconds d) {
        f.clocks.advance(d);
        std::vector<std::string> out;
        for (const auto& m : tick.step(ctx, injector, perms, f.clocks.now()))
            out.push_back(dc::write_ctl_host(m));
        return out;
    }
    void copy(std::string text) {
        std::lock_guard lk(f.backend->mu);
        f.backend->clipboard = std::move(text);
        ++f.backend->change_count;
    }
};

using Texts = std::vector<std::string>;

// The messages of one kind.
Texts only(std::string_view kind, const Texts& in) {
    Texts out;
    const std::string prefix = fmt::format(R"({{"t":"{}")", kind);
    for (const auto& m : in)
        if (m.starts_with(prefix)) out.push_back(m);
    return out;
}

} // namespace

TEST(Ticker, NothingBeforeTheCtlChannelOpens) {
    TickRig t;
    t.ctx.shared->lock()->ctl_open = false;
    t.injector.set_cursor(quillmar_input::types::Point{0.5, 0.5});
    t.copy("text");
    EXPECT_EQ(t.after(2s), Texts{});
    // The first "stats" covers the whole time since the start.
    t.ctx.shared->lock()->frames = 60;
    t.ctx.shared->lock()->ctl_open = true;
    EXPECT_EQ(t.after(0s), (Texts{R"({"t":"cursor","x":0.5,"y":0.5,"v":true})",
                                  R"({"t":"stats","encMs":0.0,"fps":30,"kbps":0,"w":0,"h":0})",
                                  R"({"t":"clip","text":"text"})"}));
}

TEST(Ticker, CursorDeadBandRoundingAndVisibility) {
    using P = quillmar_input::types::Point;
    struct Step {
        std::optional<P> at;
        bool fails;
        std::optional<std::string> sent;
    };
    const Step steps[] = {
        {P{0.5, 0.5}, false, R"({"t":"cursor","x":0.5,"y":0.5,"v":true})"},
        {P{0.50005, 0.50005}, false, std::nullopt},
        {P{0.50008, 0.49992}, false, std::nullopt},
        {P{0.5002, 0.5}, false, R"({"t":"cursor","x":0.5002,"y":0.5,"v":true})"},
        {P{0.123456, 0.98766}, false, R"({"t":"cursor","x":0.1235,"y":0.9877,"v":true})"},
        {P{0.123456, 0.98766}, true, std::nullopt},
        {std::nullopt, false, R"({"t":"cursor","x":0.0,"y":0.0,"v":false})"},
        {std::nullopt, false, std::nullopt},
        {P{0.123456, 0.98766}, false, R"({"t":"cursor","x":0.1235,"y":0.9877,"v":true})"},
        {P{0.00006, 0.99996}, false, R"({"t":"cursor","x":0.0001,"y":1.0,"v":true})"},
    };
    TickRig t;
    t.perms->set(PermSet{Perm::View});
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(i++);
        t.injector.set_cursor(s.at, s.fails);
        auto sent = t.after(std::chrono::nanoseconds(ticker::PERIOD));
        EXPECT_EQ(sent, s.sent ? Texts{*s.sent} : Texts{});
    }
}

TEST(Ticker, StatsEverySecondOnTheInjectedClock) {
    TickRig t;
    t.perms->set(PermSet{Perm::View});
    auto put = [&](std::uint32_t frames, std::chrono::milliseconds enc, std::uint64_t bytes) {
        auto s = t.ctx.shared->lock();
        s->frames = frames;
        s->encode_time = enc;
        s->bytes = bytes;
        s->width = 1920;
        s->height = 1080;
    };
    put(30, 100ms, 300000);
    EXPECT_EQ(t.after(999ms), Texts{});
    EXPECT_EQ(t.after(1ms),
              Texts{R"({"t":"stats","encMs":3.33,"fps":30,"kbps":2400,"w":1920,"h":1080})"});
    // Counters were reset: an empty second keeps the last size.
    EXPECT_EQ(t.after(1s),
              Texts{R"({"t":"stats","encMs":0.0,"fps":0,"kbps":0,"w":1920,"h":1080})"});
    // A longer gap divides by the time that passed; an estimate is reported when known.
    put(90, 90ms, 600000);
    t.ctx.shared->lock()->bwe_kbps = 3100;
    EXPECT_EQ(
        t.after(1500ms),
        Texts{
            R"({"t":"stats","encMs":1.0,"fps":60,"kbps":3200,"w":1920,"h":1080,"bweKbps":3100})"});
    // A clock that went backwards is not yet a second later.
    t.f.clocks.mono -= 5s;
    EXPECT_EQ(t.after(1s), Texts{});
}

TEST(Ticker, ClipboardEveryHalfSecondWithThePermission) {
    TickRig t;
    // What was on the pasteboard when the stream started is not sent.
    EXPECT_EQ(only("clip", t.after(500ms)), Texts{});
    t.copy("one");
    EXPECT_EQ(only("clip", t.after(400ms)), Texts{});
    EXPECT_EQ(only("clip", t.after(100ms)), Texts{R"({"t":"clip","text":"one"})"});
    // The same text copied again is sent again.
    t.copy("one");
    EXPECT_EQ(only("clip", t.after(500ms)), Texts{R"({"t":"clip","text":"one"})"});
    // Without the permission nothing is read; granted again, the next tick sends.
    t.perms->set(PermSet{Perm::View});
    t.copy("two");
    EXPECT_EQ(only("clip", t.after(500ms)), Texts{});
    t.perms->set(PermSet{Perm::View, Perm::Clipboard});
    EXPECT_EQ(only("clip", t.after(std::chrono::nanoseconds(ticker::PERIOD))),
              Texts{R"({"t":"clip","text":"two"})"});
    // A change without text is recorded and not sent.
    {
        std::lock_guard lk(t.f.backend->mu);
        t.f.backend->clipboard.reset();
        ++t.f.backend->change_count;
    }
    EXPECT_EQ(only("clip", t.after(500ms)), Texts{});
    // Long texts are cut at a character boundary at most 31744 bytes in.
    t.copy(std::string(40000, 'a'));
    auto sent = only("clip", t.after(500ms));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"t":"clip","text":")" + std::string(31744, 'a') + R"("})");
    t.copy(std::string(31743, 'a') + "\xc3\xa9");
    sent = only("clip", t.after(500ms));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"t":"clip","text":")" + std::string(31743, 'a') + R"("})");
}

TEST(Ticker, TheClientsOwnClipboardIsNotSentBack) {
    Rig r(PermSet{Perm::View, Perm::Control, Perm::Clipboard});
    r.start();
    r.event(ev::ChannelOpen{DataChannel::Ctl});
    r.f.clocks.advance(500ms);
    r.client_ctl(R"({"t":"clip","text":"from the phone"})");
    ASSERT_TRUE(r.ticks->try_send(1));
    r.settle();
    EXPECT_EQ(r.rtc->take_ctl(), Texts{R"({"t":"result","of":"clip","ok":true})"});
    EXPECT_EQ(r.f.backend->clipboard, "from the phone");
    // A later copy on the host is sent.
    {
        std::lock_guard lk(r.f.backend->mu);
        r.f.backend->clipboard = "from the host";
        ++r.f.backend->change_count;
    }
    r.f.clocks.advance(500ms);
    ASSERT_TRUE(r.ticks->try_send(1));
    r.settle();
    EXPECT_EQ(only("clip", r.rtc->take_ctl()), Texts{R"({"t":"clip","text":"from the host"})"});
    // The ticker ends when the driver has gone.
    r.rtc->end();
    ASSERT_TRUE(r.ticks->try_send(1));
    r.settle();
    r.stop();
    EXPECT_TRUE(r.tasks_ended());
}

TEST(Ticker, TheClientsWritesRacingTheTickerAreNeverSentBack) {
    // The stream's real dispatcher and the ticker's pasteboard check on two threads, sharing the
    // stream's clipboard mark, as the event loop and the ticker do on two workers.
    TickRig t;
    session::dispatch::Dispatcher::Init init;
    init.session = std::string(SESSION);
    init.device_id = "dev-1";
    init.backend = t.f.backend;
    init.injector = std::make_shared<RecordingInjector>();
    init.perms = t.perms;
    init.clipboard = t.ctx.shared->lock()->clip;
    Instant at = t.f.clocks.now();
    session::dispatch::Dispatcher d(std::move(init), at);

    constexpr int ROUNDS = 5000;
    std::atomic<bool> writing{true};
    std::atomic<int> written{0};
    std::thread client([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            at += 1s; // a full "ctl" bucket each time
            const auto actions = d.handle(
                DataChannel::Ctl, fmt::format(R"({{"t":"clip","text":"phone {}"}})", i), at);
            if (actions.size() == 2) ++written;
        }
        writing = false;
    });
    int checks = 0;
    Texts echoes;
    while (writing) {
        ++checks;
        if (auto m = ticker::clipboard_change(t.ctx)) echoes.push_back(dc::write_ctl_host(*m));
    }
    client.join();
    EXPECT_EQ(written, ROUNDS);
    EXPECT_GT(checks, 0);
    EXPECT_EQ(echoes, Texts{});
    // A copy on the host afterwards is still sent.
    t.copy("from the host");
    auto m = ticker::clipboard_change(t.ctx);
    ASSERT_TRUE(m);
    EXPECT_EQ(dc::write_ctl_host(*m), R"({"t":"clip","text":"from the host"})");
}

TEST(Ticker, APasteboardWrittenLongerThanTheChannelAllowsIsCutToFit) {
    // Control characters are written as six bytes each, quotes and backslashes as two.
    const std::size_t limit = quillmar_rtc::driver::MAX_MESSAGE;
    struct Case {
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {"control characters", std::string(40000, '\x01')},
        {"controls, then plain text", std::string(12000, '\x1f') + std::string(28000, 'a')},
        {"plain text, then controls", std::string(20000, 'b') + std::string(20000, '\x02')},
        {"quotes", std::string(40000, '"')},
        // 60000 bytes of controls, 5512 of text and 22 of the message's own: 65534, so the
        // three bytes of the euro sign no longer fit.
        {"a character across the limit", std::string(10000, '\x03') + std::string(5512, 'c') +
                                             "\xe2\x82\xac" + std::string(20000, '\x04')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(PermSet{Perm::View, Perm::Clipboard});
        r.start();
        r.event(ev::ChannelOpen{DataChannel::Ctl});
        {
            std::lock_guard lk(r.f.backend->mu);
            r.f.backend->clipboard = c.text;
            ++r.f.backend->change_count;
        }
        // The host's copy, by the ticker; then the client's "clipGet".
        r.f.clocks.advance(500ms);
        ASSERT_TRUE(r.ticks->try_send(1));
        r.settle();
        r.client_ctl(R"({"t":"clipGet"})");
        EXPECT_EQ(r.rtc->refused(), std::vector<std::size_t>{});
        const auto clips = only("clip", r.rtc->take_ctl());
        ASSERT_EQ(clips.size(), 2u);
        EXPECT_EQ(clips[0], clips[1]);
        const std::string sent = nlohmann::json::parse(clips[0])["text"].get<std::string>();
        // A prefix of the pasteboard, within both limits, and the longest that fits: one more
        // character would not.
        EXPECT_LE(clips[0].size(), limit);
        EXPECT_LE(sent.size(), 31744u);
        EXPECT_EQ(c.text.substr(0, sent.size()), sent);
        if (sent.size() < 31744u) {
            const auto next = c.text.substr(0, sent.size() + 1);
            EXPECT_GT(dc::write_ctl_host(dc::ctl_host::Clip{next}).size(), limit);
        }
        r.stop();
    }
}
