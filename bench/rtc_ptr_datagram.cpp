// One 60-byte "ptr" message from a peer over real UDP on 127.0.0.1 to the ChannelMessage on a
// host session's event queue: the socket's receive task, the datagram queue, the driver's wake-up,
// the engine's DTLS and SCTP, and the event queue. The peer is an engine of ours in the answering
// role, driven by the benchmark's thread over its own socket. Each iteration is timed alone, from
// the datagram leaving the peer's socket to the event taken off the queue; the counters give the
// median and the 99th percentile.
#include <algorithm>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/sync/runtime.h"
#include "rtc/host.h"
#include "webrtc/engine.h"

namespace {

using namespace quillmar_rtc;
namespace we = quillmar_webrtc::engine;
using Clock = std::chrono::steady_clock;
using quillmar_base::IpAddr;
using quillmar_base::SocketAddr;

struct Peer {
    int fd = -1;
    SocketAddr addr;
    std::unique_ptr<we::Engine> engine;
    Clock::time_point timeout{};

    bool bind() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_storage ss{};
        unsigned len = SocketAddr{IpAddr::v4(127, 0, 0, 1), 0, 0}.to_sockaddr(ss);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
        socklen_t sl = sizeof ss;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
        addr = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
        return true;
    }
    ~Peer() {
        if (fd >= 0) ::close(fd);
    }
    // Sends what the engine has; returns when it asks for a time-out.
    void flush() {
        for (;;) {
            auto out = engine->poll();
            if (!out) return;
            if (auto* t = std::get_if<we::Transmit>(&*out)) {
                sockaddr_storage ss{};
                unsigned len = t->destination.to_sockaddr(ss);
                ::sendto(fd, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss),
                         len);
            } else if (auto* to = std::get_if<we::Timeout>(&*out)) {
                timeout = to->at;
                return;
            }
        }
    }
    void step() {
        std::uint8_t buf[2048];
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        for (;;) {
            ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
            if (n < 0) break;
            auto src = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
            (void)engine->handle_input(*src, addr, std::span(buf, n), Clock::now());
            sl = sizeof ss;
        }
        if (Clock::now() >= timeout) (void)engine->handle_timeout(Clock::now());
        flush();
    }
};

void ptr_datagram_to_event(benchmark::State& state) {
    quillmar_base::sync::Runtime rt(2);
    config::SessionConfig c;
    c.bind_addrs = {IpAddr::v4(127, 0, 0, 1)};
    c.initial_kbps = 1000;
    c.max_kbps = 4000;
    auto started = host::HostSession::start(rt.executor(), c);
    if (!started) return state.SkipWithError("no session");
    auto& [session, events] = *started;
    Peer peer;
    if (!peer.bind()) return state.SkipWithError("no peer socket");
    we::Config pc;
    pc.max_message_size = 65536;
    peer.engine = std::move(*we::Engine::create(pc, Clock::now()));
    (void)peer.engine->add_host_candidate(peer.addr);
    auto offer = rt.block_on(session.offer());
    if (!offer || !*offer) return state.SkipWithError("no offer");
    auto parsed = quillmar_webrtc::sdp::SessionDescription::parse(**offer);
    std::vector<we::ChannelConfig> channels = {{"ptr", false, 0, 1, ""},
                                               {"input", true, std::nullopt, 2, ""},
                                               {"ctl", true, std::nullopt, 3, ""}};
    auto answer = peer.engine->accept_offer(*parsed, channels);
    if (!answer) return state.SkipWithError("peer refused the offer");
    auto accepted = rt.block_on(session.answer(answer->to_string()));
    if (!accepted || !*accepted) return state.SkipWithError("host refused the answer");
    int open = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (open < 3 && Clock::now() < deadline) {
        peer.step();
        while (auto e = events.try_recv())
            if (std::holds_alternative<events::event::ChannelOpen>(*e)) ++open;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (open < 3) return state.SkipWithError("channels did not open");

    std::vector<std::uint8_t> message(60, 0x5a);
    std::vector<double> latencies;
    for (auto _ : state) {
        if (!peer.engine->channel_write(1, true, message)) {
            state.SkipWithError("write refused");
            break;
        }
        const auto start = Clock::now();
        peer.flush();
        bool got = false;
        while (!got && Clock::now() - start < std::chrono::seconds(2)) {
            auto e = events.try_recv();
            if (e && std::holds_alternative<events::event::ChannelMessage>(*e)) got = true;
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (!got) {
            state.SkipWithError("the message did not arrive");
            break;
        }
        state.SetIterationTime(took);
        latencies.push_back(took * 1e6);
        peer.step(); // acknowledgements, outside the measurement
    }
    // The session ends before the runtime goes, so that no task is left to drop.
    rt.block_on(session.close());
    for (;;) {
        auto e = rt.block_on(events.recv());
        if (!e || !*e) break;
    }
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

} // namespace

BENCHMARK(ptr_datagram_to_event)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
