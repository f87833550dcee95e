// The screen stream of one authenticated session: capture and encoding, the WebRTC session that
// carries the video and the data channels, the stream's own injector and dispatcher, and the
// three tasks that run beside the driver (video pump, event loop, ticker).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/sync/mpsc.h"
#include "base/sync/task.h"
#include "host/error.h"
#include "host/session.h"
#include "host/session/dispatch.h"
#include "host/session/privileged.h"
#include "host/session/shared.h"
#include "media/config.h"
#include "media/error.h"
#include "media/pipeline.h"
#include "proto/messages/dc.h"
#include "proto/messages/ws.h"
#include "rtc/config.h"
#include "rtc/error.h"
#include "rtc/events.h"
#include "rtc/host.h"
#include "rtc/video_queue.h"

namespace quillmar_host::session::stream {

namespace asio = boost::asio;
using quillmar_base::Result;
using quillmar_input::injector::Injector;
using quillmar_media::config::StreamConfig;
using quillmar_media::error::MediaError;
using quillmar_media::pipeline::FrameReceiver;
using quillmar_proto::messages::dc::CtlHostMsg;
using quillmar_rtc::channels::DataChannel;
using quillmar_rtc::config::SessionConfig;
using quillmar_rtc::error::RtcError;
using quillmar_rtc::events::SessionEvent;
using quillmar_rtc::video_queue::QueuedFrame;
using EventReceiver = quillmar_base::sync::mpsc::Receiver<SessionEvent>;
using StartRequest = quillmar_proto::messages::ws::client::Start;

// Settings of the stream's WebRTC session.
inline constexpr std::chrono::milliseconds PACING_WINDOW{80};
inline constexpr std::chrono::seconds RTC_STATS_INTERVAL{1};
inline constexpr std::uint32_t MIN_KBPS = 300;
inline constexpr std::uint32_t MAX_INITIAL_KBPS = 4000;
inline constexpr std::size_t VIDEO_QUEUE = 2;
inline constexpr std::size_t EVENT_QUEUE = 1024;
// A synthetic source side is at least this long.
inline constexpr std::uint32_t MIN_SYNTHETIC_SIDE = 2;

// The stream's WebRTC session as the stream drives it: the host facade in the host, a double
// in tests. Used from several tasks at once.
class RtcSession {
public:
    virtual ~RtcSession() = default;
    virtual asio::awaitable<Result<std::string, RtcError>> offer() = 0;
    virtual asio::awaitable<Result<void, RtcError>> answer(std::string sdp) = 0;
    virtual asio::awaitable<Result<void, RtcError>> add_candidate(std::string line) = 0;
    virtual asio::awaitable<Result<void, RtcError>> send_text(DataChannel channel,
                                                              std::string text) = 0;
    virtual asio::awaitable<Result<void, RtcError>> set_bitrate(std::uint64_t min_kbps,
                                                                std::uint64_t max_kbps) = 0;
    // Asks the driver to end, waiting for room in its queue; a closed queue is ignored.
    virtual asio::awaitable<void> close() = 0;
    // True once the driver has ended.
    virtual bool is_closed() const = 0;
    // Hands a frame to the driver's paced queue; true when the queue dropped it.
    virtual bool push_video(QueuedFrame frame) = 0;
};

std::shared_ptr<RtcSession> host_rtc(quillmar_rtc::host::HostSession session);

// The stream's capture-and-encode pipeline as the stream drives it.
class Media {
public:
    virtual ~Media() = default;
    // Blocks: run on the blocking pool.
    virtual Result<void, MediaError> set_stream(const StreamConfig& config) = 0;
    virtual void set_bitrate(std::uint32_t kbps) = 0;
    // The next encoded frame is a keyframe.
    virtual void force_keyframe() = 0;
    // Blocks: stops the source and flushes the encoder.
    virtual Result<void, MediaError> stop() = 0;
};

std::shared_ptr<Media> pipeline_media(std::shared_ptr<quillmar_media::pipeline::MediaPipeline> p);

// What the capture job is told to capture: the synthetic pattern of the chosen display's size,
// or the display the stream settings name.
struct SourceChoice {
    bool synthetic = false;
    std::uint32_t width = 0, height = 0;
};

struct MediaStarted {
    std::shared_ptr<Media> media;
    FrameReceiver frames;
};
struct RtcStarted {
    std::shared_ptr<RtcSession> session;
    EventReceiver events;
};

// How a stream starts its parts; empty fields take the host's own.
struct Parts {
    // Runs on the blocking pool: the source and the pipeline with the H.264 encoder.
    std::function<Result<MediaStarted, MediaError>(const SourceChoice&, const StreamConfig&)>
        start_media;
    // Binds the sockets and starts the driver.
    std::function<Result<RtcStarted, RtcError>(const asio::any_io_executor&, SessionConfig)>
        start_rtc;
    // The ticker's period timer.
    std::function<std::unique_ptr<session::Ticker>(asio::any_io_executor)> ticks;
    // How long the stream's end waits for its privileged actions under way.
    std::chrono::steady_clock::duration actions_limit = privileged::ACTIONS_LIMIT;
};
Parts with_defaults(Parts parts);

// The context of the event loop and of the ticker; each holds its own copy.
struct Ctx {
    std::string session_id;
    std::string device_id;
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<RtcSession> session;
    std::shared_ptr<Media> pipeline;
    shared::Shared shared;
    std::shared_ptr<Activity> activity;
    std::shared_ptr<privileged::ActionGate> gate = std::make_shared<privileged::ActionGate>();
};

// The settings of the stream's WebRTC session: one socket on the address the client reached
// (with its IPv6 scope), and an address filter fixed from tailnet-only as it is now.
SessionConfig rtc_config(state::AppState& state, quillmar_rtc::config::BindAddr bind,
                         std::uint32_t kbps);

// The encoder's bitrate at the start of a stream asking for `kbps`: what the bandwidth rule
// makes of the session's initial estimate. The pacer starts from that estimate, so an encoder
// started at a higher requested rate would outrun it and every dropped frame would ask for yet
// another keyframe.
std::uint32_t encoder_start_kbps(std::uint32_t kbps);

// The filter of one stream: loopback and tailnet always, LAN only without tailnet-only.
quillmar_proto::netfilter::AddressFilter address_filter(bool tailnet_only);

// The clamped stream settings of a "start" request; no display with the synthetic pattern.
StreamConfig stream_config(const StartRequest& request, std::optional<std::uint32_t> display);

// What the stream's dispatcher is made from.
dispatch::Dispatcher::Init dispatcher_init(const std::shared_ptr<state::AppState>& state,
                                           const Authed& authed, std::shared_ptr<Injector> injector,
                                           std::uint32_t display);

class StreamRuntime final : public session::Stream {
public:
    struct Started;

    // Starts every part of the stream in order and asks for the offer; a failing step undoes
    // what the steps before it started.
    static asio::awaitable<HostResult<Started>> start(std::shared_ptr<state::AppState> state,
                                                      const Authed& authed,
                                                      std::shared_ptr<Activity> activity, WsOut ws,
                                                      StartRequest request, Parts parts = {});

    // Waits for the privileged actions under way (a closed gate keeps new ones from acting),
    // then closes the driver, releases held input, stops the pipeline and aborts the three tasks.
    asio::awaitable<void> stop() override;
    asio::awaitable<Result<void, RtcError>> accept_answer(std::string sdp) override;
    asio::awaitable<Result<void, RtcError>> add_candidate(std::string candidate) override;

    StreamRuntime(std::shared_ptr<RtcSession> session, std::shared_ptr<Injector> injector,
                  std::shared_ptr<Media> pipeline, std::shared_ptr<privileged::ActionGate> gate,
                  std::chrono::steady_clock::duration actions_limit)
        : session_(std::move(session)), injector_(std::move(injector)),
          pipeline_(std::move(pipeline)), gate_(std::move(gate)), actions_limit_(actions_limit) {}

private:
    std::shared_ptr<RtcSession> session_;
    std::shared_ptr<Injector> injector_;
    std::vector<quillmar_base::sync::JoinHandle<void>> tasks_; // pump, event loop, ticker
    std::shared_ptr<Media> pipeline_;
    std::shared_ptr<privileged::ActionGate> gate_;
    std::chrono::steady_clock::duration actions_limit_;
};

struct StreamRuntime::Started {
    std::unique_ptr<StreamRuntime> runtime;
    std::string offer;
};

// The session loop's way to start this runtime.
StreamStarter starter(Parts parts = {});

// ---- the stream's tasks ----

// Moves encoded frames to the driver, telling the client of each new display, size or rate.
asio::awaitable<void> video_pump(std::shared_ptr<RtcSession> session, FrameReceiver frames,
                                 shared::Shared shared, WsOut ws);

// Consumes the session's events until it disconnects, carrying out what the dispatcher asks.
asio::awaitable<void> event_loop(std::unique_ptr<dispatch::Dispatcher> dispatcher, Ctx ctx,
                                 EventReceiver events);

// Writes one "ctl" message and sends it; failures are logged.
asio::awaitable<void> send_ctl(RtcSession& session, const CtlHostMsg& message);

} // namespace quillmar_host::session::stream
