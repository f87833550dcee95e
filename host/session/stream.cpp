/*
 * Starts one screen stream and later tears it down. The media pipeline starts first, on the
 * blocking pool, with its encoder set to the pacer's starting rate. The WebRTC session starts
 * next, then the shared record, injector and dispatcher, and then the three tasks; the offer is
 * requested last. Any failure after the pipeline is running stops what has already started.
 * HostRtc and PipelineMedia adapt the concrete session and pipeline to the RtcSession and Media
 * interfaces, so tests can substitute their own parts through Parts. stop reverses this order: it
 * closes the gate, closes the driver, releases input, stops the pipeline and aborts the tasks.
 */
#include "host/session/stream.h"

#include <algorithm>
#include <exception>

#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/sync/blocking.h"
#include "host/audit.h"
#include "host/session/actions.h"
#include "host/session/privileged.h"
#include "host/session/ticker.h"
#include "host/state.h"
#include "media/platform/macos/screen.h"
#include "media/synthetic.h"

namespace quillmar_host::session::stream {

namespace {

constexpr std::string_view TARGET = "quillmar_host::session::stream";

using quillmar_base::err;
using quillmar_proto::messages::common::DisplayInfo;
namespace sync = quillmar_base::sync;

// Owns the host session by value and forwards each RtcSession call to it unchanged; push_video
// goes through the session's video queue.
class HostRtc final : public RtcSession {
public:
    explicit HostRtc(quillmar_rtc::host::HostSession s) : s_(std::move(s)) {}

    asio::awaitable<Result<std::string, RtcError>> offer() override {
        co_return co_await s_.offer();
    }
    asio::awaitable<Result<void, RtcError>> answer(std::string sdp) override {
        co_return co_await s_.answer(std::move(sdp));
    }
    asio::awaitable<Result<void, RtcError>> add_candidate(std::string line) override {
        co_return co_await s_.add_candidate(line);
    }
    asio::awaitable<Result<void, RtcError>> send_text(DataChannel channel,
                                                      std::string text) override {
        co_return co_await s_.send_text(channel, text);
    }
    asio::awaitable<Result<void, RtcError>> set_bitrate(std::uint64_t min_kbps,
                                                        std::uint64_t max_kbps) override {
        co_return co_await s_.set_bitrate(min_kbps, max_kbps);
    }
    asio::awaitable<void> close() override { co_await s_.close(); }
    bool is_closed() const override { return s_.is_closed(); }
    bool push_video(QueuedFrame frame) override { return s_.video()->push(std::move(frame)); }

private:
    quillmar_rtc::host::HostSession s_;
};

// Shares ownership of the pipeline with its creator; force_keyframe maps to the pipeline's
// keyframe request.
class PipelineMedia final : public Media {
public:
    explicit PipelineMedia(std::shared_ptr<quillmar_media::pipeline::MediaPipeline> p)
        : p_(std::move(p)) {}
    Result<void, MediaError> set_stream(const StreamConfig& config) override {
        return p_->set_stream(config);
    }
    void set_bitrate(std::uint32_t kbps) override { p_->set_bitrate(kbps); }
    void force_keyframe() override { p_->request_keyframe(); }
    Result<void, MediaError> stop() override { return p_->stop(); }

private:
    std::shared_ptr<quillmar_media::pipeline::MediaPipeline> p_;
};

// A synthetic source takes the chosen display's size, but each side is at least
// MIN_SYNTHETIC_SIDE, so a 0×0 display gives a 2×2 pattern. A screen source takes its display from
// the stream config. A start error is passed through unchanged.
Result<MediaStarted, MediaError> start_pipeline(const SourceChoice& choice,
                                                const StreamConfig& config) {
    std::unique_ptr<quillmar_media::source::VideoSource> source;
    if (choice.synthetic)
        source = std::make_unique<quillmar_media::synthetic::SyntheticSource>(
            std::max(choice.width, MIN_SYNTHETIC_SIDE),
            std::max(choice.height, MIN_SYNTHETIC_SIDE));
    else
        source = std::make_unique<quillmar_media::platform::macos::screen::ScreenSource>();
    auto started = quillmar_media::pipeline::MediaPipeline::start_with_encoder(
        std::move(source), config, quillmar_media::pipeline::h264_factory);
    if (!started) return err(std::move(started).error());
    // The pipeline becomes shared so that the Media adapter, and through it the runtime and the
    // Ctx copies, can all hold it.
    std::shared_ptr<quillmar_media::pipeline::MediaPipeline> pipeline = std::move(started->first);
    return MediaStarted{pipeline_media(std::move(pipeline)), std::move(started->second)};
}

Result<RtcStarted, RtcError> start_host_rtc(const asio::any_io_executor& ex, SessionConfig config) {
    auto started = quillmar_rtc::host::HostSession::start(ex, std::move(config));
    if (!started) return err(std::move(started).error());
    return RtcStarted{host_rtc(std::move(started->first)), std::move(started->second)};
}

// The requested display; else the first primary one; else the first.
const DisplayInfo& choose(const std::vector<DisplayInfo>& displays, std::uint32_t requested) {
    // Precondition: `displays` is not empty, because front() on an empty vector is undefined;
    // start checks this before calling. Example: requested 7, with displays [3 non-primary, 5
    // primary], returns 5.
    for (const auto& d : displays)
        if (d.id == requested) return d;
    for (const auto& d : displays)
        if (d.primary) return d;
    return displays.front();
}

// Either pointer may be null after the runtime moves them out. Held input is released before the
// pipeline stops, and neither failure stops the teardown.
asio::awaitable<void> release_and_stop(std::shared_ptr<Injector> injector,
                                       std::shared_ptr<Media> pipeline) {
    if (injector)
        if (auto r = injector->release_all(); !r)
            QLOG_WARN(TARGET, "release_all failed", {"error", r.error()});
    if (pipeline) {
        // Captures the shared_ptr by value, so the pipeline stays alive while the job runs on
        // another thread.
        auto job = [pipeline] {
            try {
                (void)pipeline->stop();
            } catch (...) {
                // Nothing of a failed stop is reported.
            }
        };
        try {
            // stop blocks, so it runs on the blocking pool; an exception from spawning or running
            // the job is dropped so that teardown always goes on.
            co_await sync::spawn_blocking(std::move(job));
        } catch (...) {
        }
    }
}

// The WebRTC session's rate bounds: at least 300, starting no higher than 4000.
std::uint32_t max_rtc_kbps(std::uint32_t kbps) {
    // Example: a request of 100 gives max 300 and initial 300; a request of 8000 gives max 8000
    // and initial 4000.
    return std::max(kbps, MIN_KBPS);
}
std::uint32_t initial_rtc_kbps(std::uint32_t kbps) {
    return std::min(max_rtc_kbps(kbps), MAX_INITIAL_KBPS);
}

} // namespace

std::shared_ptr<RtcSession> host_rtc(quillmar_rtc::host::HostSession session) {
    return std::make_shared<HostRtc>(std::move(session));
}

std::shared_ptr<Media> pipeline_media(std::shared_ptr<quillmar_media::pipeline::MediaPipeline> p) {
    return std::make_shared<PipelineMedia>(std::move(p));
}

// Only empty fields are filled, so parts supplied by a test are kept.
Parts with_defaults(Parts parts) {
    if (!parts.start_media) parts.start_media = start_pipeline;
    if (!parts.start_rtc) parts.start_rtc = start_host_rtc;
    if (!parts.ticks)
        parts.ticks = [](asio::any_io_executor ex) {
            return session::steady_ticker(std::move(ex), ticker::PERIOD);
        };
    return parts;
}

quillmar_proto::netfilter::AddressFilter address_filter(bool tailnet_only) {
    return [tailnet_only](const quillmar_base::IpAddr& ip) {
        return quillmar_proto::netfilter::admitted(ip, tailnet_only);
    };
}

SessionConfig rtc_config(state::AppState& state, quillmar_rtc::config::BindAddr bind,
                         std::uint32_t kbps) {
    SessionConfig c;
    c.bind_addrs = {bind};
    c.pacing_window = PACING_WINDOW;
    c.stats_interval = RTC_STATS_INTERVAL;
    // The pacer starts at min(max(kbps, 300), 4000), while max_kbps keeps the full requested rate
    // as the ceiling.
    c.initial_kbps = initial_rtc_kbps(kbps);
    c.min_kbps = MIN_KBPS;
    c.max_kbps = max_rtc_kbps(kbps);
    c.video_queue = VIDEO_QUEUE;
    c.event_queue = EVENT_QUEUE;
    // Fixed now: a later change of the setting reaches the next stream, not this one.
    c.address_filter = address_filter(state.tailnet_only());
    return c;
}

std::uint32_t encoder_start_kbps(std::uint32_t kbps) {
    // The pacer's initial rate serves as the estimate and the requested rate as the ceiling, so
    // the encoder and the pacer start from the same figure.
    return actions::encoder_kbps(initial_rtc_kbps(kbps), kbps);
}

StreamConfig stream_config(const StartRequest& request, std::optional<std::uint32_t> display) {
    StreamConfig c;
    c.display = display;
    c.max_width = request.max_w;
    c.max_height = request.max_h;
    c.fps = request.fps;
    c.bitrate_kbps = request.kbps;
    return c.clamped();
}

dispatch::Dispatcher::Init dispatcher_init(const std::shared_ptr<state::AppState>& state,
                                           const Authed& authed, std::shared_ptr<Injector> injector,
                                           std::uint32_t display) {
    dispatch::Dispatcher::Init init;
    init.device_key = authed.device_key;
    init.session = authed.session;
    init.device_id = authed.device_id;
    init.backend = state->backend;
    init.injector = std::move(injector);
    init.perms = authed.perms;
    init.replay_check = privileged::replay_check(state);
    init.display = display;
    // Captures the shared state by value, so the dispatcher's clock reads keep it alive.
    init.unix_now = [state] { return state->now_unix(); };
    return init;
}

asio::awaitable<HostResult<StreamRuntime::Started>>
StreamRuntime::start(std::shared_ptr<state::AppState> state, const Authed& authed,
                     std::shared_ptr<Activity> activity, WsOut ws, StartRequest request,
                     Parts parts) {
    // Defaults are filled here too, because start can be called without going through starter.
    parts = with_defaults(std::move(parts));
    auto ex = co_await asio::this_coro::executor;

    const auto displays = state->displays();
    // This check is what makes the call to choose below valid.
    if (displays.empty()) co_return err(HostError::not_found("no display to stream"));
    const DisplayInfo chosen = choose(displays, request.display);

    const bool synthetic = state->config.synthetic;
    const StreamConfig config =
        stream_config(request, synthetic ? std::nullopt : std::optional(chosen.id));

    // The stream keeps the requested rate as its ceiling; the encoder starts in step with the
    // pacer.
    const std::uint32_t start_kbps = encoder_start_kbps(config.bitrate_kbps);
    // Stays empty only when the blocking job threw; a MediaError comes back as a value instead.
    std::optional<Result<MediaStarted, MediaError>> media_started;
    {
        const SourceChoice choice{synthetic, chosen.w, chosen.h};
        StreamConfig encoder_config = config;
        encoder_config.bitrate_kbps = start_kbps;
        // The start function, choice and config are copied into the job because it runs on another
        // thread after this coroutine suspends.
        auto job = [start = parts.start_media, choice, encoder_config] {
            return start(choice, encoder_config);
        };
        std::string failure;
        try {
            media_started.emplace(co_await sync::spawn_blocking(std::move(job)));
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "job failed";
        }
        if (!media_started)
            co_return err(HostError::message(fmt::format("capture task: {}", failure)));
    }
    // The pipeline failed to start, so there is nothing to stop here.
    if (!*media_started) co_return err(HostError(std::move(*media_started).error()));
    auto media = std::move(media_started->value().media);
    auto frames = std::move(media_started->value().frames);
    // Drops the moved-from result so that only media and frames hold the pipeline's parts.
    media_started.reset();

    // Until the driver runs, a failure stops the pipeline here and now.
    auto fail_rtc = [&](RtcError e) {
        (void)media->stop();
        // Replacing the receiver destroys the frame receiver before the error returns, since no
        // pump exists yet to own it.
        frames = FrameReceiver();
        return err(HostError(std::move(e)));
    };
    const quillmar_rtc::config::BindAddr bind{authed.conn.local, authed.conn.local_scope_id};
    auto rcfg = rtc_config(*state, bind, config.bitrate_kbps);
    // An invalid config fails before any socket is bound.
    if (auto valid = rcfg.validate(); !valid) co_return fail_rtc(std::move(valid).error());
    auto rtc = parts.start_rtc(ex, std::move(rcfg));
    if (!rtc) co_return fail_rtc(std::move(rtc).error());
    std::shared_ptr<RtcSession> session = std::move(rtc->session);
    EventReceiver events = std::move(rtc->events);

    auto injector = state->backend->new_injector(displays);
    // The pasteboard's change count at start seeds the mark that the record and the dispatcher
    // share.
    const auto clip_count = state->backend->clipboard_change_count();

    shared::StreamShared record;
    record.config = config;
    record.display = chosen.id;
    // The record starts at the encoder's actual rate, so the first estimate's 5 % test compares
    // against what the encoder uses; initial_kbps is the pacer's start, for example 4000 for a
    // request of 8000.
    record.bitrate = start_kbps;
    record.initial_kbps = initial_rtc_kbps(config.bitrate_kbps);
    record.clip = std::make_shared<dispatch::ClipboardMark>(clip_count);
    auto shared_record =
        std::make_shared<state::Guarded<shared::StreamShared>>(std::in_place, std::move(record));

    state->audit.record(audit::StreamStart{authed.session, chosen.id, config.max_width,
                                           config.max_height, config.fps});

    auto init = dispatcher_init(state, authed, injector, chosen.id);
    // Takes the same ClipboardMark the record holds, locking the record only long enough to copy
    // the pointer.
    init.clipboard = shared_record->lock()->clip;
    auto dispatcher = std::make_unique<dispatch::Dispatcher>(std::move(init), state->now());

    // ctx.gate is a new gate; the runtime receives that same gate, so stop closes the one the
    // event loop and ticker act through.
    const Ctx ctx{authed.session, authed.device_id, state, session, media, shared_record, activity};
    auto runtime =
        std::make_unique<StreamRuntime>(session, injector, media, ctx.gate, parts.actions_limit);
    // The tasks are already running when the offer is requested, so a failed offer tears
    // everything down through stop.
    runtime->tasks_.push_back(
        sync::spawn(ex, video_pump(session, std::move(frames), shared_record, std::move(ws))));
    runtime->tasks_.push_back(
        sync::spawn(ex, event_loop(std::move(dispatcher), ctx, std::move(events))));
    runtime->tasks_.push_back(
        sync::spawn(ex, ticker::run(ctx, injector, authed.perms, parts.ticks(ex))));

    auto offer = co_await session->offer();
    if (!offer) {
        co_await runtime->stop();
        co_return err(HostError(std::move(offer).error()));
    }
    co_return Started{std::move(runtime), std::move(*offer)};
}

// Safe to repeat in part: a second call finds the injector, pipeline and session null and skips
// them.
asio::awaitable<void> StreamRuntime::stop() {
    // First, while the driver still carries the replies of the actions under way.
    if (gate_ && !co_await gate_->close(actions_limit_))
        QLOG_WARN(TARGET, "privileged action still under way at the stream's end");
    // The driver is closed only after the gate, because it carries the replies of privileged
    // actions still under way.
    if (session_) co_await session_->close();
    // Moving these out clears the members, so a repeated stop does not release input or stop the
    // pipeline twice.
    auto injector = std::move(injector_);
    auto pipeline = std::move(pipeline_);
    co_await release_and_stop(std::move(injector), std::move(pipeline));
    // Not awaited: each task ends at its next wait.
    for (auto& t : tasks_)
        t.abort();
    tasks_.clear();
    // Once the session is reset, accept_answer and add_candidate return the closed error.
    session_.reset();
}

asio::awaitable<Result<void, RtcError>> StreamRuntime::accept_answer(std::string sdp) {
    if (!session_) co_return err(RtcError::closed());
    co_return co_await session_->answer(std::move(sdp));
}

asio::awaitable<Result<void, RtcError>> StreamRuntime::add_candidate(std::string candidate) {
    if (!session_) co_return err(RtcError::closed());
    co_return co_await session_->add_candidate(std::move(candidate));
}

StreamStarter starter(Parts parts) {
    // Defaults are filled once when the starter is built; every start receives its own copy of the
    // parts and uses the link's sender as the WebSocket output.
    return [parts = with_defaults(std::move(parts))](
               const StreamStart& s) -> asio::awaitable<HostResult<StartedStream>> {
        auto ws = s.link.sender();
        auto started = co_await StreamRuntime::start(s.state, s.authed, s.activity, std::move(ws),
                                                     s.request, parts);
        if (!started) co_return err(std::move(started).error());
        co_return StartedStream{std::move(started->runtime), std::move(started->offer)};
    };
}

} // namespace quillmar_host::session::stream
