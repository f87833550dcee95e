// A host for the interoperability tests: sessions of the rtc library (HostSession, its driver and
// real UDP sockets) stream an H.264 Annex B file at 30 frame/s through their video queues to
// peers that no one here wrote, echo every data-channel message and report their events.
//
// One session per address given with --bind, all running at once on one multi-thread runtime.
// Lines on standard input and output carry the session's index first:
//   out: <i> OFFER <sdp as a JSON string>
//   in:  <i> ANSWER <sdp as a JSON string> | <i> CANDIDATE <candidate line> | QUIT
//   out: <i> CONNECTED <ms from the answer's arrival>, <i> CHANNEL_OPEN <id> <label>,
//        <i> CHANNEL_DATA <id> <text|binary> <length> <fnv1a-32 hex>,
//        <i> CHANNEL_WRITE_FAILED <id> <text>, <i> KEYFRAME_NEEDED <reason>,
//        <i> KEYFRAME_SENT <frame index>, <i> STATS <fields>, <i> CANDIDATE_REFUSED <text>,
//        <i> DISCONNECTED <reason>, <i> ERROR <text>; ENDED once every session has ended.
// Every message received is written back on its channel as it came (through Handle::send, as
// binary or text), so the peer sees what the session sends and the test sees, through the
// hash, what the session received. The ids are the channels' SCTP stream ids.
//
// Usage: rtc_interop_session <file.h264> --bind ADDR[,ADDR...] [--start-with-delta]
//            [--limit-seconds N]
// With --start-with-delta the first frame is a delta frame passed off to the video queue as a
// keyframe, and the request for a keyframe at connection is not answered: the peer cannot
// decode and must ask for a keyframe itself.
// QUIT (or the end of standard input) closes every session; the program exits once all have
// ended: 0 when no session reported an error.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sync/runtime.h"
#include "rtc/host.h"
#include "webrtc/tests/interop/interop_support.h"

namespace {

namespace asio = boost::asio;
namespace qsync = quillmar_base::sync;
namespace ev = quillmar_rtc::events::event;
using namespace quillmar_interop;
using quillmar_base::IpAddr;
using quillmar_rtc::channels::DataChannel;
using quillmar_rtc::host::HostSession;
using Clock = std::chrono::steady_clock;

constexpr auto FRAME_INTERVAL = std::chrono::microseconds(33333);
constexpr std::size_t SIGNAL_QUEUE = 256;

std::atomic<bool> failed{false};

struct Session {
    int index = 0;
    std::optional<HostSession> host;
    qsync::mpsc::Sender<std::string> lines_tx;
    std::optional<qsync::mpsc::Receiver<std::string>> lines_rx;
    std::atomic<bool> streaming{false}; // frames are pushed
    std::atomic<bool> want_keyframe{false};
    std::atomic<bool> peer_asked{false}; // the peer asked for a keyframe itself
    std::atomic<bool> ended{false};
    std::atomic<Clock::rep> answer_at{0};

    void out(const std::string& line) const { say(fmt::format("{} {}", index, line)); }
    void error(const std::string& text) const {
        failed = true;
        out("ERROR " + text);
    }
};

std::uint16_t stream_id(DataChannel c) {
    return static_cast<std::uint16_t>(static_cast<int>(c) + 1);
}

// The signalling lines of one session, in the order they came.
asio::awaitable<void> signalling(Session& s) {
    for (;;) {
        auto line = co_await s.lines_rx->recv();
        if (!line) co_return;
        if (line->rfind("ANSWER ", 0) == 0) {
            s.answer_at = Clock::now().time_since_epoch().count();
            auto sdp = unjson_string(std::string_view(*line).substr(7));
            if (!sdp) {
                s.error("answer is not a JSON string");
                continue;
            }
            auto op = s.host->answer(std::move(*sdp));
            auto r = co_await std::move(op);
            if (!r) s.error(fmt::format("answer refused: {}", r.error()));
        } else if (line->rfind("CANDIDATE ", 0) == 0) {
            std::string text = line->substr(10);
            if (text.rfind("a=", 0) == 0) text = text.substr(2);
            if (text.empty()) continue;
            auto op = s.host->add_candidate(text);
            auto r = co_await std::move(op);
            if (!r) s.out(fmt::format("CANDIDATE_REFUSED {}", r.error()));
        }
    }
}

// The session's events until its last.
asio::awaitable<void> events(Session& s,
                             qsync::mpsc::Receiver<quillmar_rtc::events::SessionEvent> rx) {
    for (;;) {
        auto e = co_await rx.recv();
        if (!e) break;
        if (std::holds_alternative<ev::Connected>(*e)) {
            const auto ms = std::chrono::duration<double, std::milli>(
                                Clock::now() - Clock::time_point(Clock::duration(s.answer_at)))
                                .count();
            s.out(fmt::format("CONNECTED {:.1f}", ms));
            // The driver empties the video queue before it tells of the connection, so the delta
            // frame that must go first (to provoke the peer's picture-loss request) survives.
            s.streaming = true;
        } else if (auto* o = std::get_if<ev::ChannelOpen>(&*e)) {
            s.out(fmt::format("CHANNEL_OPEN {} {}", stream_id(o->channel),
                              quillmar_rtc::channels::label(o->channel)));
        } else if (auto* m = std::get_if<ev::ChannelMessage>(&*e)) {
            s.out(fmt::format("CHANNEL_DATA {} {} {} {:08x}", stream_id(m->channel),
                              m->binary ? "binary" : "text", m->data.size(), fnv1a(m->data)));
            const auto channel = m->channel;
            auto op = s.host->handle().send(channel, m->binary, std::move(m->data));
            auto r = co_await std::move(op);
            if (!r) s.out(fmt::format("CHANNEL_WRITE_FAILED {} {}", stream_id(channel), r.error()));
        } else if (auto* k = std::get_if<ev::KeyframeNeeded>(&*e)) {
            s.out(fmt::format("KEYFRAME_NEEDED {}", to_string(k->reason)));
            if (k->reason == quillmar_rtc::events::KeyframeReason::PeerPli ||
                k->reason == quillmar_rtc::events::KeyframeReason::PeerFir)
                s.peer_asked = true;
            s.want_keyframe = true;
        } else if (auto* st = std::get_if<ev::Stats>(&*e)) {
            const auto& v = st->stats;
            s.out(fmt::format("STATS sent={} dropped={} events_dropped={} refused={} bwe={} "
                              "rtt_us={}",
                              v.sent, v.dropped, v.events_dropped, v.refused, v.bwe.value_or(0),
                              v.peer.rtt ? v.peer.rtt->count() : -1));
        } else if (auto* d = std::get_if<ev::Disconnected>(&*e)) {
            s.out(fmt::format("DISCONNECTED {}", d->reason));
        }
    }
    s.ended = true;
}

// The file as a live source: one access unit every 33 ms once connected, from the most recent
// keyframe whenever one is asked for.
asio::awaitable<void> video(Session& s, const std::vector<AccessUnit>& units,
                            bool start_with_delta) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    std::size_t position = start_with_delta ? 1 : 0;
    bool first = true;
    std::int64_t pushed = 0;
    while (!s.ended) {
        next = std::max(next + FRAME_INTERVAL, Clock::now());
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        if (!s.streaming) continue;
        const bool want_keyframe = s.want_keyframe.exchange(false);
        if (want_keyframe && start_with_delta && !s.peer_asked) {
            // A chain broken on a busy machine before the peer has asked: start again on a delta,
            // which the peer cannot decode either, so that it still has to ask for a keyframe.
            position = 1;
            first = true;
            s.out("DELTA_SENT_AGAIN");
        } else if (want_keyframe) {
            std::size_t k = position;
            while (k > 0 && !units[k].keyframe)
                --k;
            position = k;
            s.out(fmt::format("KEYFRAME_SENT {}", k));
        }
        const auto& au = units[position];
        quillmar_rtc::video_queue::QueuedFrame f;
        f.data = au.bytes;
        f.pts = std::chrono::duration_cast<std::chrono::nanoseconds>(FRAME_INTERVAL) * pushed;
        f.enqueued_at = Clock::now();
        f.keyframe = au.keyframe || (first && start_with_delta);
        first = false;
        s.host->video()->push(std::move(f));
        ++pushed;
        position = (position + 1) % units.size();
    }
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const auto at = s.find(sep, from);
        out.push_back(s.substr(from, at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <file.h264> --bind ADDR[,ADDR...] [--start-with-delta] "
                     "[--limit-seconds N]\n",
                     argv[0]);
        return 2;
    }
    std::vector<IpAddr> binds;
    bool start_with_delta = false;
    int limit_seconds = 60;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--start-with-delta") {
            start_with_delta = true;
        } else if (a == "--limit-seconds" && i + 1 < argc) {
            limit_seconds = std::atoi(argv[++i]);
        } else if (a == "--bind" && i + 1 < argc) {
            for (const auto& text : split(argv[++i], ',')) {
                auto ip = IpAddr::parse(text);
                if (!ip) {
                    say("ERROR bad address " + text);
                    return 2;
                }
                binds.push_back(*ip);
            }
        }
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    const auto units = split_access_units(file);
    if (binds.empty() || units.size() < 2 || !units[0].keyframe) {
        say("ERROR need a bind address and a stream that starts with a keyframe");
        return 2;
    }

    qsync::Runtime rt(4, "interop-rt");
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<qsync::JoinHandle<void>> tasks;
    for (std::size_t i = 0; i < binds.size(); ++i) {
        auto s = std::make_unique<Session>();
        s->index = static_cast<int>(i);
        quillmar_rtc::config::SessionConfig c;
        c.bind_addrs = {binds[i]};
        // Only peers on this machine are talked to.
        c.address_filter = [](const IpAddr& ip) { return ip.canonical().is_loopback(); };
        auto started = HostSession::start(rt.executor(), c);
        if (!started) {
            s->error(fmt::format("start: {}", started.error()));
            return 1;
        }
        s->host.emplace(std::move(started->first));
        auto [tx, rx] = qsync::mpsc::channel<std::string>(SIGNAL_QUEUE);
        s->lines_tx = std::move(tx);
        s->lines_rx.emplace(std::move(rx));
        auto offer = rt.block_on(s->host->offer());
        if (!offer || !*offer) {
            s->error("no offer");
            return 1;
        }
        s->out("OFFER " + json_string(**offer));
        tasks.push_back(qsync::spawn(rt.executor(), signalling(*s)));
        tasks.push_back(qsync::spawn(rt.executor(), events(*s, std::move(started->second))));
        tasks.push_back(qsync::spawn(rt.executor(), video(*s, units, start_with_delta)));
        sessions.push_back(std::move(s));
    }

    const auto deadline = Clock::now() + std::chrono::seconds(limit_seconds);
    std::string buf;
    bool quit = false;
    while (!quit) {
        bool all_ended = true;
        for (auto& s : sessions)
            all_ended = all_ended && s->ended;
        if (all_ended) break;
        if (Clock::now() >= deadline) {
            failed = true;
            say("ERROR time limit reached");
            break;
        }
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = buf.find('\n'); nl != std::string::npos && !quit; nl = buf.find('\n')) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == "QUIT") {
                quit = true;
                break;
            }
            const auto space = line.find(' ');
            const auto index = std::atoi(line.substr(0, space).c_str());
            if (space == std::string::npos || index < 0 ||
                static_cast<std::size_t>(index) >= sessions.size()) {
                say("ERROR bad line " + line.substr(0, 40));
                continue;
            }
            (void)sessions[index]->lines_tx.try_send(line.substr(space + 1));
        }
    }
    // A session that has ended ignores the close.
    for (auto& s : sessions)
        (void)rt.block_on(s->host->close());
    // The event tasks end with their sessions' last event, the signalling tasks with their
    // queues, the video tasks at their next tick.
    for (auto& s : sessions)
        s->lines_tx = {};
    for (auto& t : tasks)
        (void)t.join_blocking();
    sessions.clear();
    say("ENDED");
    return failed ? 1 : 0;
}
