#include "rtc/driver.h"

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/sync/task.h"
#include "rtc/codec.h"

namespace quillmar_rtc::driver {

namespace asio = boost::asio;
namespace we = quillmar_webrtc::engine;
using quillmar_base::err;
using quillmar_base::sync::mpsc::TryRecvError;
using quillmar_base::sync::mpsc::TrySendError;

namespace {
constexpr std::string_view TARGET = "quillmar_rtc::driver";
constexpr std::size_t SHUTDOWN_POLLS = 64;
} // namespace

std::string_view to_string(Role) {
    return "Host";
}

void EventSink::lossy(SessionEvent e) {
    if (!tx_.try_send(std::move(e))) ++lost_;
}

std::optional<DisconnectReason> EventSink::required(SessionEvent e) {
    auto r = tx_.try_send(std::move(e));
    if (r) return std::nullopt;
    return r.error() == TrySendError::Full ? DisconnectReason::overload()
                                           : DisconnectReason::local_close();
}

asio::awaitable<void> EventSink::last(SessionEvent e) {
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto op = tx_.send(std::move(e));
    (void)co_await quillmar_base::sync::with_timeout(std::move(op), LAST_EVENT_WAIT);
}

Driver::Driver(std::unique_ptr<engine_port::EngineApi> engine, std::unique_ptr<net::Net> net,
               Role role, config::SessionConfig config,
               quillmar_base::sync::mpsc::Sender<SessionEvent> events,
               std::shared_ptr<video_queue::VideoQueue> video, Clock clock)
    : engine_(std::move(engine)), net_(std::move(net)), role_(role), config_(std::move(config)),
      events_(std::move(events)), video_(std::move(video)), clock_(std::move(clock)) {}

Result<std::unique_ptr<Driver>, RtcError>
Driver::create(std::unique_ptr<engine_port::EngineApi> engine, std::unique_ptr<net::Net> net,
               Role role, config::SessionConfig config,
               quillmar_base::sync::mpsc::Sender<SessionEvent> events,
               std::shared_ptr<video_queue::VideoQueue> video, Clock clock) {
    const Instant now = clock();
    std::unique_ptr<Driver> d(new Driver(std::move(engine), std::move(net), role, std::move(config),
                                         std::move(events), std::move(video), std::move(clock)));
    if (d->net_) {
        for (const auto& local : d->net_->local_addrs()) {
            auto added = d->engine_->add_host_candidate(local);
            if (!added) return err(RtcError::bad_candidate(added.error().text));
        }
    }
    if (d->engine_->bwe_enabled())
        d->engine_->set_bwe_bounds(d->config_.min_kbps * 1000, d->config_.max_kbps * 1000);
    d->pacing_ = video_queue::PacingBudget{0, video_queue::pacing_rate(d->config_.initial_kbps),
                                           now, d->config_.pacing_window};
    return d;
}

std::optional<DisconnectReason> Driver::handle_datagram(const net::Datagram& d) {
    const auto kind = we::classify(d.bytes);
    if (kind == we::DatagramKind::Unknown) {
        ++refused_;
        return std::nullopt;
    }
    engine_port::StunCheck stun = engine_port::StunCheck::Refused;
    if (kind == we::DatagramKind::Stun) {
        stun = engine_->check_stun(d.bytes);
        if (stun == engine_port::StunCheck::Malformed) {
            ++refused_;
            return std::nullopt;
        }
    }
    const auto pair = engine_->nominated_pair();
    const bool on_pair = pair && pair->local == d.local && pair->remote == d.source;
    if (!on_pair) {
        const bool ok = kind == we::DatagramKind::Stun ? stun == engine_port::StunCheck::Accepted
                                                       : engine_->is_viable_remote(d.source);
        if (!ok) {
            ++refused_;
            return std::nullopt;
        }
    }
    auto r = engine_->handle_input(d.source, d.local, d.bytes, clock_());
    if (!r) return DisconnectReason::engine(r.error().text);
    return std::nullopt;
}

std::optional<DisconnectReason> Driver::handle_timeout() {
    auto r = engine_->handle_timeout(clock_());
    if (!r) return DisconnectReason::engine(r.error().text);
    return std::nullopt;
}

void Driver::send_transmit(const we::Transmit& t) {
    if (net_) net_->send(t.source, t.destination, t.bytes);
}

Result<Instant, DisconnectReason> Driver::drain() {
    for (;;) {
        auto out = engine_->poll();
        if (!out) {
            QLOG_WARN(TARGET, "webrtc engine error", {"error", out.error().text});
            return err(DisconnectReason::engine(out.error().text));
        }
        if (auto* t = std::get_if<we::Transmit>(&*out)) {
            send_transmit(*t);
        } else if (auto* to = std::get_if<we::Timeout>(&*out)) {
            return to->at;
        } else {
            if (auto reason = on_event(std::move(std::get<we::Event>(*out))))
                return err(std::move(*reason));
        }
    }
}

events::SessionStats Driver::stats(const we::PeerStats& peer) const {
    events::SessionStats s;
    s.bwe = last_estimate_;
    s.peer = peer;
    s.sent = frames_sent_;
    s.dropped = video_->dropped();
    s.events_dropped = events_.lost();
    s.refused = refused_ + (net_ ? net_->refused() : 0);
    return s;
}

void Driver::shutdown() {
    engine_->close();
    for (std::size_t i = 0; i < SHUTDOWN_POLLS; ++i) {
        auto out = engine_->poll();
        if (!out || std::holds_alternative<we::Timeout>(*out)) return;
        if (auto* t = std::get_if<we::Transmit>(&*out)) send_transmit(*t);
    }
}

bool Driver::pump_video() {
    if (video_->take_chain_broken()) {
        // The queue was full: behind a frame the budget holds back, the network is behind.
        if (paced_until_)
            QLOG_DEBUG(TARGET, "network behind, delta frame dropped",
                       {"delay", fmt::format("{}ns", pacing_.delay(clock_()).count())});
        // A keyframe still queued is older than the frame lost.
        chain_broken(false);
    }
    paced_until_.reset();
    const auto head = video_->head();
    if (!head) return false;
    if (!video_mid_ || !video_ready_ || !connected_) {
        video_->reset_to_keyframe();
        return true;
    }
    const Instant now = clock_();
    // A delta the budget cannot take yet waits for it in the queue, and newer frames queue
    // behind it: dropping it would break the chain, and the keyframe that mends a broken chain
    // costs the link more than the frame saved. Only a queue full behind it drops a frame.
    if (const auto wait = pacing_.wait(head->bytes, head->keyframe, now, head->interval);
        wait > std::chrono::nanoseconds(0)) {
        paced_until_ = now + wait;
        return false;
    }
    auto frame = video_->pop();
    if (!frame) return false;
    // The frame looked at, or a keyframe pushed since, which emptied the queue: either fits.
    (void)pacing_.admit(frame->data.size(), frame->keyframe, now, frame->interval);
    const auto ns = static_cast<unsigned __int128>(std::max<std::int64_t>(frame->pts.count(), 0));
    const unsigned __int128 rtp = ns * 90000 / 1000000000;
    const auto rtp_time = static_cast<std::uint64_t>(
        std::min<unsigned __int128>(rtp, std::numeric_limits<std::uint64_t>::max()));
    auto written =
        engine_->write_frame(*video_mid_, *video_ready_, frame->enqueued_at, rtp_time, frame->data);
    if (!written) return true; // no writer: the engine is closing
    if (!*written) {
        QLOG_WARN(TARGET, "video write failed", {"error", written->error().text});
        if (video_->break_chain()) chain_broken(video_->keyframe_queued());
        return true;
    }
    if (frame->keyframe)
        keyframes_.keyframe_sent(
            {now, keyframes::KeyframePolicy::crossing(frame->data.size(), pacing_.rate),
             (*written)->first_sequence, (*written)->last_sequence});
    ++frames_sent_;
    if (quillmar_base::log::enabled(quillmar_base::log::Level::Trace, TARGET))
        written_ = Written{frame->pts, frame->enqueued_at, frame->keyframe};
    return true;
}

asio::awaitable<void> Driver::run(std::unique_ptr<Driver> self,
                                  quillmar_base::sync::mpsc::Receiver<Command> commands,
                                  quillmar_base::sync::mpsc::Receiver<net::Datagram> datagrams,
                                  quillmar_base::sync::notify::Notify wake) {
    Driver& d = *self;
    // One wake-up for every source: the command and datagram queues, the video queue and the
    // timer all give it. Waiting on a single operation keeps a wake-up cheap; a group of waits
    // would start and cancel a coroutine per source each time.
    d.video_->also_wake(wake);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<Instant> armed;
    auto fired = std::make_shared<std::atomic<bool>>(false);
    std::optional<DisconnectReason> reason;
    while (!reason) {
        auto next = d.drain();
        if (d.written_) {
            // Its packets have left: with the source's and the pump's traces this gives the
            // host's part of the frame's latency.
            QLOG_TRACE(TARGET, "video frame sent", {"pts_ns", d.written_->pts.count()},
                       {"queued_ns", d.written_->enqueued_at.time_since_epoch().count()},
                       {"sent_ns", d.clock_().time_since_epoch().count()},
                       {"keyframe", d.written_->keyframe});
            d.written_.reset();
        }
        if (!next) {
            reason = std::move(next).error();
            break;
        }
        if (d.engine_->is_closed()) {
            reason = DisconnectReason::remote_closed();
            break;
        }
        d.settle_keyframes();
        if (d.pump_video()) continue;
        // Sources in a fixed order: commands, datagrams, video, the engine's time-out.
        if (auto c = commands.try_recv()) {
            if (std::holds_alternative<command::Close>(*c)) {
                reason = DisconnectReason::local_close();
                break;
            }
            d.handle_command(std::move(*c));
        } else if (c.error() == TryRecvError::Closed) {
            reason = DisconnectReason::local_close();
            break;
        } else if (auto g = datagrams.try_recv()) {
            reason = d.handle_datagram(*g);
        } else if (g.error() == TryRecvError::Closed) {
            reason = DisconnectReason::socket("all sockets failed");
            break;
        } else if (d.video_->take_notified()) {
            continue;
        } else if (d.clock_() >= *next) {
            reason = d.handle_timeout();
            continue;
        } else {
            // The engine's time-out, or sooner the end of a keyframe request's merge or the
            // budget's room for the frame it holds back.
            Instant wake_at = *next;
            if (auto settle = d.keyframes_.deadline()) wake_at = std::min(wake_at, *settle);
            if (d.paced_until_) wake_at = std::min(wake_at, *d.paced_until_);
            // The timer is set again only when the wake-up moved or it went off.
            if (fired->exchange(false) || armed != wake_at) {
                timer.expires_at(wake_at);
                timer.async_wait([wake, fired](const boost::system::error_code& ec) {
                    if (ec) return; // replaced by a later time-out
                    fired->store(true);
                    wake.notify();
                });
                armed = wake_at;
            }
            co_await wake.notified(asio::use_awaitable);
            continue;
        }
        // A command or datagram was served: a time-out that expired meanwhile runs now, so that
        // a flood of datagrams never starves consent checks and retransmissions.
        if (!reason && d.clock_() >= *next) reason = d.handle_timeout();
    }
    QLOG_INFO(TARGET, "rtc session ended", {"reason", *reason}, {"role", to_string(d.role_)});
    d.shutdown();
    SessionEvent last = events::event::Disconnected{*reason};
    co_await d.events_.last(std::move(last));
    // The command queue closes before the event queue, so that whoever sees the end of the
    // events finds every call answered "session closed"; then the driver goes, closing the
    // event queue, and its Net stops the readers.
    commands = {};
    datagrams = {};
    self.reset();
}

} // namespace quillmar_rtc::driver
