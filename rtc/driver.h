// The driver of one session: the only user of its engine. It hands the engine the received
// datagrams, the expiries of its timer and the session's commands, drains its output after each
// step, paces video frames into it, and tells the session what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/sync/mpsc.h"
#include "base/sync/notify.h"
#include "base/sync/oneshot.h"
#include "rtc/channels.h"
#include "rtc/config.h"
#include "rtc/engine_port.h"
#include "rtc/error.h"
#include "rtc/events.h"
#include "rtc/keyframes.h"
#include "rtc/net.h"
#include "rtc/video_queue.h"

namespace quillmar_rtc::driver {

using channels::DataChannel;
using error::RtcError;
using events::DisconnectReason;
using events::SessionEvent;
using quillmar_base::Result;
using Instant = std::chrono::steady_clock::time_point;

enum class Role : std::uint8_t { Host };
std::string_view to_string(Role r); // "Host"

template <class T> using Reply = quillmar_base::sync::oneshot::Sender<Result<T, RtcError>>;

namespace command {
struct CreateOffer {
    Reply<std::string> reply;
};
struct AcceptAnswer {
    std::string sdp;
    Reply<void> reply;
};
struct AddRemoteCandidate {
    std::string candidate;
    Reply<void> reply;
};
struct Send {
    DataChannel channel;
    bool binary = false;
    std::vector<std::uint8_t> data;
    Reply<void> reply;
};
struct SetBitrate {
    std::uint64_t min_kbps = 0;
    std::uint64_t max_kbps = 0;
    Reply<void> reply;
};
struct Close {};
} // namespace command

using Command =
    std::variant<command::CreateOffer, command::AcceptAnswer, command::AddRemoteCandidate,
                 command::Send, command::SetBitrate, command::Close>;

inline constexpr std::size_t COMMAND_QUEUE = 256;
inline constexpr std::size_t MAX_MESSAGE = 65536;
inline constexpr std::chrono::seconds LAST_EVENT_WAIT{2};

// The sending side of the command queue with the driver's wake-up, given after each command
// queued and when the last sender goes.
struct CommandSink {
    quillmar_base::sync::mpsc::Sender<Command> tx;
    quillmar_base::sync::notify::Notify wake;
};

class EventSink {
public:
    explicit EventSink(quillmar_base::sync::mpsc::Sender<SessionEvent> tx) : tx_(std::move(tx)) {}
    // Without waiting; a full or closed queue loses the event, counted.
    void lossy(SessionEvent e);
    // Without waiting; a full queue ends the session with Overload, a closed one with LocalClose.
    std::optional<DisconnectReason> required(SessionEvent e);
    // Waits for room at most 2 s; a failure is ignored.
    boost::asio::awaitable<void> last(SessionEvent e);
    std::uint64_t lost() const { return lost_; }

private:
    quillmar_base::sync::mpsc::Sender<SessionEvent> tx_;
    std::uint64_t lost_ = 0;
};

using Clock = std::function<Instant()>;

class Driver {
public:
    static Result<std::unique_ptr<Driver>, RtcError> create(
        std::unique_ptr<engine_port::EngineApi> engine, std::unique_ptr<net::Net> net, Role role,
        config::SessionConfig config, quillmar_base::sync::mpsc::Sender<SessionEvent> events,
        std::shared_ptr<video_queue::VideoQueue> video,
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Runs the session to its end, which is always one Disconnected event.
    static boost::asio::awaitable<void>
    run(std::unique_ptr<Driver> self, quillmar_base::sync::mpsc::Receiver<Command> commands,
        quillmar_base::sync::mpsc::Receiver<net::Datagram> datagrams,
        quillmar_base::sync::notify::Notify wake);

    // One step each.
    void handle_command(Command c);
    std::optional<DisconnectReason> handle_datagram(const net::Datagram& d);
    std::optional<DisconnectReason> handle_timeout();
    // The engine's next time-out, or the reason the session ends.
    Result<Instant, DisconnectReason> drain();
    std::optional<DisconnectReason> on_event(quillmar_webrtc::engine::Event e);
    events::SessionStats stats(const quillmar_webrtc::engine::PeerStats& peer) const;
    void shutdown();
    bool pump_video();
    // Asks for a keyframe request folded into an earlier one, once the merge has ended and
    // nothing sent since answers it.
    void settle_keyframes();

    // For the facade and tests.
    std::uint64_t refused() const { return refused_; }
    std::uint64_t frames_sent() const { return frames_sent_; }
    std::size_t remote_candidates() const { return remote_candidates_; }
    const video_queue::PacingBudget& pacing() const { return pacing_; }
    const keyframes::KeyframePolicy& keyframes() const { return keyframes_; }
    engine_port::EngineApi& engine() { return *engine_; }
    net::Net* net() { return net_.get(); }
    EventSink& events() { return events_; }

private:
    Driver(std::unique_ptr<engine_port::EngineApi> engine, std::unique_ptr<net::Net> net, Role role,
           config::SessionConfig config, quillmar_base::sync::mpsc::Sender<SessionEvent> events,
           std::shared_ptr<video_queue::VideoQueue> video, Clock clock);

    Result<std::string, RtcError> create_offer();
    Result<void, RtcError> accept_answer(const std::string& sdp);
    Result<void, RtcError> add_remote_candidate(const std::string& line);
    Result<void, RtcError> send(DataChannel channel, bool binary,
                                const std::vector<std::uint8_t>& data);
    Result<void, RtcError> set_bitrate(std::uint64_t min_kbps, std::uint64_t max_kbps);

    std::optional<DisconnectReason> on_connected();
    std::optional<DisconnectReason> on_channel_data(quillmar_webrtc::engine::ChannelId id,
                                                    bool binary, std::vector<std::uint8_t> data);
    std::optional<DisconnectReason> too_large(DataChannel c, std::size_t len);
    void on_keyframe_request(const quillmar_webrtc::engine::event::KeyframeRequest& k);
    // A keyframe that leaves after now is already coming: one waiting in the video queue, or the
    // encoder's first frame.
    bool keyframe_on_its_way() const;
    // A delta frame was lost on the host; `mended`: a keyframe is queued behind it.
    void chain_broken(bool mended);
    void ask_keyframe(events::KeyframeReason reason);
    void send_transmit(const quillmar_webrtc::engine::Transmit& t);
    std::optional<DataChannel> channel_of(quillmar_webrtc::engine::ChannelId id) const;
    std::optional<quillmar_webrtc::engine::ChannelId> id_of(DataChannel c) const;

    std::unique_ptr<engine_port::EngineApi> engine_;
    std::unique_ptr<net::Net> net_;
    Role role_;
    config::SessionConfig config_;
    EventSink events_;
    std::shared_ptr<video_queue::VideoQueue> video_;
    Clock clock_;
    std::map<quillmar_webrtc::engine::ChannelId, DataChannel> channel_map_;
    std::unique_ptr<engine_port::PendingOffer> pending_offer_;
    std::optional<quillmar_webrtc::engine::Mid> video_mid_;
    std::optional<std::uint8_t> video_ready_; // the payload type, once the answer took H.264
    bool connected_ = false;
    video_queue::PacingBudget pacing_;
    // While the budget holds back the oldest frame: when it has room for it.
    std::optional<Instant> paced_until_;
    keyframes::KeyframePolicy keyframes_;
    std::optional<std::uint64_t> last_estimate_;
    std::uint64_t frames_sent_ = 0;
    // The frame written last, until the drain that sends its packets traces it.
    struct Written {
        std::chrono::nanoseconds pts;
        Instant enqueued_at;
        bool keyframe;
    };
    std::optional<Written> written_;
    std::size_t remote_candidates_ = 0;
    std::uint64_t refused_ = 0;
};

} // namespace quillmar_rtc::driver
