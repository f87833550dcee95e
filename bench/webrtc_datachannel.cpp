// One 60-byte "ptr" message from channel_write through SCTP and DTLS to the peer engine's
// ChannelData event, two engines of ours in memory. Each iteration's latency is measured alone
// (the peer's acknowledgements go back to the sender outside it); the counters give the median
// and the 99th percentile.
#include <algorithm>
#include <thread>

#include <benchmark/benchmark.h>

#include "webrtc/engine.h"

namespace {

using namespace quillmar_webrtc;
using Clock = std::chrono::steady_clock;

struct Pair {
    std::unique_ptr<engine::Engine> host, peer;
    quillmar_base::SocketAddr host_addr{*quillmar_base::IpAddr::parse("127.0.0.1"), 5000};
    quillmar_base::SocketAddr peer_addr{*quillmar_base::IpAddr::parse("127.0.0.1"), 6000};
    Clock::time_point host_timeout{}, peer_timeout{};
    int host_open = 0, peer_open = 0;
    std::size_t received = 0;

    // Returns false as soon as any step fails. The order matters: the host makes the offer through
    // begin_change and apply, the peer answers it with the same channel list, and the host then
    // takes the answer back with the second half of what apply returned.
    bool setup() {
        auto now = Clock::now();
        engine::Config config;
        config.max_message_size = 65536;
        host = std::move(*engine::Engine::create(config, now));
        peer = std::move(*engine::Engine::create(config, now));
        (void)host->add_host_candidate(host_addr);
        (void)peer->add_host_candidate(peer_addr);
        // The benchmark writes to channel 1, which is the fourth field of the "ptr" entry here.
        // setup counts one ChannelOpen per entry on each side, so adding an entry means changing
        // the 3s below.
        std::vector<engine::ChannelConfig> channels = {{"ptr", false, 0, 1, ""},
                                                       {"input", true, std::nullopt, 2, ""},
                                                       {"ctl", true, std::nullopt, 3, ""}};
        auto change = host->begin_change();
        for (const auto& c : channels)
            change.add_channel(c);
        auto applied = host->apply(std::move(change));
        // Both the outer result and the value inside it must be present; its first part is what
        // the peer accepts.
        if (!applied || !*applied) return false;
        auto answer = peer->accept_offer((*applied)->first, channels);
        if (!answer) return false;
        if (!host->accept_answer(std::move((*applied)->second), *answer)) return false;
        // Pumps both engines for at most 10 seconds. The 1 ms sleep lets the engines' timers come
        // due between steps.
        auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end && (host_open < 3 || peer_open < 3)) {
            step();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return host_open == 3 && peer_open == 3;
    }

    // Polls `from` until it has nothing more to give or gives a Timeout. Each datagram goes
    // straight into `to`, stamped with the current time. ChannelData is counted only when the peer
    // is the one being drained, because the host is the sender.
    void drain(engine::Engine& from, engine::Engine& to, bool from_host) {
        while (true) {
            auto out = from.poll();
            if (!out) return;
            if (auto* t = std::get_if<engine::Transmit>(&*out)) {
                (void)to.handle_input(t->source, t->destination, t->bytes, Clock::now());
            } else if (auto* e = std::get_if<engine::Event>(&*out)) {
                if (std::holds_alternative<engine::event::ChannelOpen>(*e))
                    ++(from_host ? host_open : peer_open);
                if (!from_host && std::holds_alternative<engine::event::ChannelData>(*e))
                    ++received;
            } else {
                (from_host ? host_timeout : peer_timeout) = std::get<engine::Timeout>(*out).at;
                return;
            }
        }
    }

    // Expired timers fire before the drains. One step carries the host's output to the peer and
    // the peer's replies back to the host. The host's answer to those replies waits for the next
    // step.
    void step() {
        auto now = Clock::now();
        if (now >= host_timeout) (void)host->handle_timeout(now);
        if (now >= peer_timeout) (void)peer->handle_timeout(now);
        drain(*host, *peer, true);
        drain(*peer, *host, false);
    }
};

void ptr_message_to_peer_event(benchmark::State& state) {
    Pair p;
    if (!p.setup()) {
        state.SkipWithError("the engines did not open their channels");
        return;
    }
    std::vector<std::uint8_t> message(60, 0x5a);
    std::vector<double> latencies;
    for (auto _ : state) {
        auto start = Clock::now();
        // The counter is compared with this snapshot, not reset, so that ChannelData counted by
        // earlier steps does not count here.
        std::size_t before = p.received;
        if (!p.host->channel_write(1, true, message)) {
            state.SkipWithError("write refused");
            break;
        }
        // This pushes the host's datagrams into the peer. Draining the host never changes
        // `received`.
        p.drain(*p.host, *p.peer, true);
        // The peer's event comes out of its poll.
        while (p.received == before) {
            auto out = p.peer->poll();
            if (!out) break;
            if (auto* e = std::get_if<engine::Event>(&*out)) {
                if (std::holds_alternative<engine::event::ChannelData>(*e)) ++p.received;
            } else if (auto* t = std::get_if<engine::Transmit>(&*out)) {
                (void)p.host->handle_input(t->source, t->destination, t->bytes, Clock::now());
            } else {
                break;
            }
        }
        // The time is taken before the arrival check, so a failed iteration records nothing.
        auto took = std::chrono::duration<double>(Clock::now() - start).count();
        if (p.received == before) {
            state.SkipWithError("the message did not arrive");
            break;
        }
        // With UseManualTime, this value stands in for the iteration's wall time, so the step
        // below is not counted.
        state.SetIterationTime(took);
        latencies.push_back(took * 1e6);
        p.step(); // acknowledgements and timers, outside the measurement
    }
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    // Index size/2 of the sorted samples: 1000 samples give index 500, and 7 give index 3.
    state.counters["median_us"] = latencies[latencies.size() / 2];
    // 1000 samples give index 990, and 50 give index 49. size*99/100 is always below size, so the
    // index stays in range.
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}

BENCHMARK(ptr_message_to_peer_event)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
