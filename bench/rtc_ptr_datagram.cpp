// One 60-byte "ptr" message from a peer over real UDP on 127.0.0.1 to the ChannelMessage on a
// host session's event queue: the socket's receive task, the datagram queue, the driver's wake-up,
// the engine's DTLS and SCTP, and the event queue. The peer is an engine of ours in the answering
// role, driven by the benchmark's thread over its own socket. Each iteration is timed alone, from
// the datagram leaving the peer's socket to the event taken off the queue; the counters give the
// median and the 99th percentile.
#include <algorithm>

#include <benchmark/benchmark.h>

#include "base/sync/runtime.h"
#include "rtc/host.h"
#include "rtc/tests/udp_peer.h"

namespace {

using namespace quillmar_rtc;
using Clock = std::chrono::steady_clock;
using quillmar_base::IpAddr;
using quillmar_base::SocketAddr;

void ptr_datagram_to_event(benchmark::State& state) {
    quillmar_base::sync::Runtime rt(2);
    config::SessionConfig c;
    c.bind_addrs = {IpAddr::v4(127, 0, 0, 1)};
    c.initial_kbps = 1000;
    c.max_kbps = 4000;
    auto started = host::HostSession::start(rt.executor(), c);
    if (!started) return state.SkipWithError("no session");
    auto& [session, events] = *started;
    quillmar_rtc::testing::UdpPeer peer;
    if (!peer.bind(IpAddr::v4(127, 0, 0, 1))) return state.SkipWithError("no peer socket");
    auto offer = rt.block_on(session.offer());
    if (!offer || !*offer) return state.SkipWithError("no offer");
    const auto answer = peer.answer(**offer);
    if (answer.empty()) return state.SkipWithError("peer refused the offer");
    auto accepted = rt.block_on(session.answer(answer));
    if (!accepted || !*accepted) return state.SkipWithError("host refused the answer");
    int open = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((open < 3 || !peer.channels_open()) && Clock::now() < deadline) {
        peer.wait_and_step();
        while (auto e = events.try_recv())
            if (std::holds_alternative<events::event::ChannelOpen>(*e)) ++open;
    }
    if (open < 3 || !peer.channels_open()) return state.SkipWithError("channels did not open");

    std::vector<std::uint8_t> message(60, 0x5a);
    std::vector<double> latencies;
    for (auto _ : state) {
        if (!peer.engine().channel_write(1, true, message)) {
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
        peer.events.clear();
    }
    // The session ends before the runtime goes, so that no task is left to drop.
    (void)rt.block_on(session.close());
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
