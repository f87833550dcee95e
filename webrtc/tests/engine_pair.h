// Two engines of ours joined by an in-memory network on real time (DTLS and SCTP need it):
// the host offering, a peer answering. Shared by the engine and data-channel tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "webrtc/engine.h"

namespace engine_pair {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using engine::Engine;
using quillmar_base::IpAddr;
using quillmar_base::SocketAddr;

// The parse result is dereferenced unchecked, so callers pass literal addresses that parse.
inline SocketAddr sa(const char* ip, std::uint16_t port) {
    return SocketAddr{*IpAddr::parse(ip), port};
}

// Joins NAL units into one Annex B access unit with a four-byte start code before each.
inline std::vector<std::uint8_t> annex_b(std::initializer_list<std::vector<std::uint8_t>> nals) {
    std::vector<std::uint8_t> out;
    for (const auto& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// Deterministic for a seed, so a test can rebuild expected bytes; size must be at least 1 because
// v[0] is written.
inline std::vector<std::uint8_t> nal(std::uint8_t header, std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> v(size);
    v[0] = header;
    std::mt19937 rng(seed);
    // No zero bytes, so no start code can appear inside the NAL unit.
    for (std::size_t i = 1; i < size; ++i)
        v[i] = std::uint8_t(rng() % 255 + 1);
    return v;
}

// Two fixed NAL units and a seeded one, so with start codes the access unit is size + 23 bytes (7
// + 4 + size + 3 * 4).
inline std::vector<std::uint8_t> keyframe(std::size_t size, std::uint32_t seed) {
    return annex_b({{0x67, 0x42, 0xe0, 0x1f, 0x8c, 0x8d, 0x40},
                    {0x68, 0xce, 0x3c, 0x80},
                    nal(0x65, size, seed)});
}

// One seeded NAL unit, size + 4 bytes with its start code.
inline std::vector<std::uint8_t> delta(std::size_t size, std::uint32_t seed) {
    return annex_b({nal(0x41, size, seed)});
}

// The host engine (offering) and a peer engine of ours (answering), joined by an in-memory
// network on real time (DTLS needs it).
struct Session {
    std::unique_ptr<Engine> host, peer;
    // Loopback addresses with distinct ports, registered as each engine's host candidate.
    SocketAddr host_addr = sa("127.0.0.1", 5000), peer_addr = sa("127.0.0.1", 6000);
    // Set only when video is added; otherwise left default-constructed.
    engine::Mid mid;
    std::vector<engine::Event> host_events, peer_events;
    // Last error from each engine's poll, handle_input or handle_timeout; run_until stops at the
    // first one.
    std::optional<engine::Error> host_error, peer_error;
    // Return false to drop a datagram.
    std::function<bool(const engine::Transmit&, bool from_host)> filter = [](auto&, bool) {
        return true;
    };
    // The deadline each engine last reported through a Timeout from poll; step calls
    // handle_timeout only once it has passed.
    std::optional<engine::Instant> host_timeout, peer_timeout;
    // Counted only while an early session waits for the peer's DTLS.
    int peer_dtls_before_answer = 0;

    // The three channels of a stream, as the host adds them and the peer knows them.
    static std::vector<engine::ChannelConfig> channels() {
        // The host adds these and the peer is given the same list when answering, so both ends
        // know the same channels.
        return {{"ptr", false, 0, 1, ""},
                {"input", true, std::nullopt, 2, ""},
                {"ctl", true, std::nullopt, 3, ""}};
    }

    struct Options {
        engine::Config host_config;
        engine::Config peer_config;
        std::function<void(sdp::SessionDescription&)> edit_answer;
        // The peer's checks and ClientHello reach the host before its answer does, as they do
        // with browsers.
        bool early = false;
        bool video = true;
        bool data = true;
    };

    // Shorthand keeping default configs with both video and data.
    explicit Session(std::function<void(sdp::SessionDescription&)> edit_answer = {},
                     bool early = false)
        : Session(Options{{}, {}, std::move(edit_answer), early}) {}

    explicit Session(Options o) {
        auto now = std::chrono::steady_clock::now();
        host = std::move(*Engine::create(o.host_config, now));
        peer = std::move(*Engine::create(o.peer_config, now));
        EXPECT_TRUE(host->add_host_candidate(host_addr));
        EXPECT_TRUE(peer->add_host_candidate(peer_addr));
        // One change adds the video and every channel; apply yields the offer and a pending state
        // that accept_answer consumes later.
        auto change = host->begin_change();
        if (o.video) mid = change.add_video_sendonly("quillmar", "screen");
        if (o.data)
            for (auto c : channels())
                change.add_channel(c);
        auto applied = host->apply(std::move(change));
        EXPECT_TRUE(applied && *applied);
        auto& [offer, pending] = **applied;
        // Offer and answer pass through text and back, so SDP formatting and parsing are exercised
        // on every session.
        auto offer_back = sdp::SessionDescription::parse(offer.to_string());
        EXPECT_TRUE(offer_back);
        auto answer = peer->accept_offer(
            *offer_back, o.data ? channels() : std::vector<engine::ChannelConfig>{});
        EXPECT_TRUE(answer) << answer.error().text;
        // edit_answer changes the answer before it becomes text, so tests can hand the host a
        // modified answer.
        if (o.edit_answer) o.edit_answer(*answer);
        auto answer_back = sdp::SessionDescription::parse(answer->to_string());
        EXPECT_TRUE(answer_back);
        if (o.early) {
            // The caller's filter is saved and a counting one installed; the lambda captures this,
            // so it counts into the member, and the peer, already holding the offer, sends its
            // checks and DTLS before the host has the answer.
            auto saw_dtls = filter;
            filter = [&](const engine::Transmit& t, bool from_host) {
                if (!from_host && engine::classify(t.bytes) == engine::DatagramKind::Dtls)
                    ++peer_dtls_before_answer;
                return true;
            };
            EXPECT_TRUE(run_until([&] { return peer_dtls_before_answer > 0; }));
            filter = saw_dtls;
        }
        // The host learns the answer only now, after any early traffic.
        auto accepted = host->accept_answer(std::move(pending), *answer_back);
        EXPECT_TRUE(accepted) << accepted.error().text;
    }

    // Drains one engine's output into the other.
    void drain(Engine& from, Engine& to, bool from_host) {
        // Events and the timeout belong to the sending engine, an input error to the receiving
        // one.
        auto& events = from_host ? host_events : peer_events;
        auto& timeout = from_host ? host_timeout : peer_timeout;
        auto& to_error = from_host ? peer_error : host_error;
        auto& self_error = from_host ? host_error : peer_error;
        // poll is drained until it returns a Timeout or an error; each datagram goes to the other
        // engine at once, stamped with the current time.
        while (true) {
            auto out = from.poll();
            if (!out) {
                self_error = out.error();
                return;
            }
            if (auto* t = std::get_if<engine::Transmit>(&*out)) {
                // A filtered datagram is simply lost, like a drop on the wire.
                if (!filter(*t, from_host)) continue;
                auto r = to.handle_input(t->source, t->destination, t->bytes,
                                         std::chrono::steady_clock::now());
                if (!r) to_error = r.error();
            } else if (auto* e = std::get_if<engine::Event>(&*out)) {
                events.push_back(std::move(*e));
            } else {
                // Only a Timeout remains as the alternative, so draining ends with the engine's
                // next deadline recorded.
                timeout = std::get<engine::Timeout>(*out).at;
                return;
            }
        }
    }

    void step() {
        auto now = std::chrono::steady_clock::now();
        // Only an engine whose deadline has passed gets handle_timeout; both are drained every
        // step, host first.
        if (host_timeout && *host_timeout <= now) {
            auto r = host->handle_timeout(now);
            if (!r) host_error = r.error();
        }
        if (peer_timeout && *peer_timeout <= now) {
            auto r = peer->handle_timeout(now);
            if (!r) peer_error = r.error();
        }
        drain(*host, *peer, true);
        drain(*peer, *host, false);
    }

    // Steps until `done` or the time limit; sleeps until the next time-out in between.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15000ms) {
        auto end = std::chrono::steady_clock::now() + limit;
        // Both deadlines start at now, so the first step also fires handle_timeout on each engine.
        host_timeout = peer_timeout = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            step();
            if (done()) return true;
            // Any recorded error ends the run as a failure, even if done would later turn true.
            if (host_error || peer_error) return false;
            auto next = std::min(host_timeout.value_or(end), peer_timeout.value_or(end));
            // Sleeps at most 20 ms so traffic and done are re-checked often; an engine with no
            // deadline counts as the end of the run.
            next = std::min(next, std::chrono::steady_clock::now() + 20ms);
            std::this_thread::sleep_until(next);
        }
        return false;
    }

    bool connect() {
        return run_until([&] { return host->connected() && peer->connected(); });
    }

    // Copies one alternative's events in arrival order.
    template <class E> std::vector<E> events_of(const std::vector<engine::Event>& v) const {
        std::vector<E> out;
        for (const auto& e : v)
            if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
        return out;
    }
    std::vector<engine::event::FrameReceived> frames() const {
        // Frames the peer has received; the host only sends.
        return events_of<engine::event::FrameReceived>(peer_events);
    }

    engine::Result<engine::FrameSent, engine::Error> write(const std::vector<std::uint8_t>& au,
                                                           std::uint64_t rtp_time) {
        auto w = host->writer(mid);
        // Reports a State error instead of writing when no writer is returned for mid.
        if (!w) return quillmar_base::err(engine::Error{engine::Error::Kind::State, "no writer"});
        // Always passes payload type 108 and the current time alongside the caller's RTP time.
        return w->write(108, std::chrono::steady_clock::now(), rtp_time, au);
    }

    // Writes a keyframe of 60000 bytes and four deltas of 8000 and runs until the peer has them
    // all (a test failure otherwise); the frames written.
    std::vector<std::vector<std::uint8_t>> deliver_five_frames(std::uint32_t seed) {
        std::vector<std::vector<std::uint8_t>> sent;
        // Frame 0 uses seed and frame i uses seed + i, so different seeds give different bytes.
        for (std::uint32_t i = 0; i < 5; ++i)
            sent.push_back(i == 0 ? keyframe(60000, seed) : delta(8000, seed + i));
        for (std::size_t i = 0; i < sent.size(); ++i)
            EXPECT_TRUE(write(sent[i], 3000 * i));
        // Only the count is awaited; callers compare contents against the frames returned.
        EXPECT_TRUE(run_until([&] { return frames().size() == sent.size(); }));
        return sent;
    }
};

} // namespace engine_pair
