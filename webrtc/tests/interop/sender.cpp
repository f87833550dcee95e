// A small sender for the interoperability tests: drives the engine over real UDP on loopback
// and sends an H.264 Annex B file as a 30 frame/s stream to a peer that no one here wrote.
//
// Signalling is line-based on standard input and output:
//   out: OFFER <sdp as a JSON string>
//   in:  ANSWER <sdp as a JSON string> | CANDIDATE <candidate line> | QUIT
//   out: CONNECTED <ms from the answer's arrival>, KEYFRAME_REQUEST <pli|fir>,
//        KEYFRAME_SENT <frame index>, KEYFRAME_ANSWERED (a request the last keyframe answers),
//        KEYFRAME_MERGED (a request asked for when the merge of an earlier one ends),
//        STATS <fields>, ERROR <text>, CLOSED,
//        CHANNEL_OPEN <id> <label>, CHANNEL_DATA <id> <text|binary> <length> <fnv1a-32 hex>,
//        CHANNEL_CLOSED <id>, CHANNEL_TOO_LARGE <id> <bytes>, CHANNEL_WRITE_FAILED <id> <text>
//
// Every data-channel message received is written back on its channel, as it came, so the peer
// sees what the engine sends and the test sees (through the hash) what the engine received.
//        ESTIMATE <s since connected> <estimate bit/s> <sent bit/s> <peer's REMB bit/s, -1 before
//                 the first> <loss-based part bit/s> <delay-based part bit/s> <the latest a frame
//                 of that second left after its due time, ms> <what got through over the last
//                 receiver report's interval bit/s, -1 unknown> (once a second, with --bwe)
//
// Usage: webrtc_interop_sender <file.h264> [--start-with-delta] [--limit-seconds N] [--ipv6]
//            [--bwe INITIAL_KBPS,MIN_KBPS,MAX_KBPS [--offer-kbps N]]
// With --bwe the engine estimates the bandwidth, and each frame is padded with H.264 filler data
// up to the host's own bitrate rule (0.9 × the estimate) but not above --offer-kbps.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "rtc/keyframes.h"
#include "rtc/video_queue.h"
#include "webrtc/engine.h"
#include "webrtc/h264.h"
#include "webrtc/tests/interop/interop_support.h"

using namespace quillmar_webrtc;
using namespace quillmar_interop;
using Clock = std::chrono::steady_clock;
using quillmar_base::IpAddr;
using quillmar_base::SocketAddr;

namespace {

// Adds a STUN summary to the debug lines: an empty string for any datagram the engine does not
// classify as STUN, " bad stun" when it fails to parse, otherwise its class, error code,
// USE-CANDIDATE flag, which role attribute it carries and the first two bytes of its transaction
// ID.
std::string describe(std::span<const std::uint8_t> bytes) {
    if (engine::classify(bytes) != engine::DatagramKind::Stun) return "";
    auto m = stun::parse(bytes);
    if (!m) return " bad stun";
    return fmt::format(" stun cls={} err={} uc={} ctl={} ctd={} tid={:02x}{:02x}", int(m->cls),
                       m->error_code ? m->error_code->code : 0, m->use_candidate,
                       m->ice_controlling.has_value(), m->ice_controlled.has_value(),
                       m->transaction[0], m->transaction[1]);
}

// Binds a nonblocking UDP socket to port 0 so the system picks a free port, then reads the real
// address back through getsockname into bound; main registers that address as the engine's only
// host candidate and uses it to match transmits and input.
int bind_udp(const IpAddr& ip, SocketAddr& bound) {
    int fd = socket(ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    unsigned len = SocketAddr{ip, 0}.to_sockaddr(ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
    socklen_t sl = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    bound = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    return fd;
}

} // namespace

// Runs everything on one thread: emit the offer, then loop on poll over the socket and standard
// input, sending a frame whenever one is due, feeding datagrams, lines and timeouts to the engine
// and draining its output after each of them.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <file.h264> [--start-with-delta] [--limit-seconds N] [--ipv6]\n",
                     argv[0]);
        return 2;
    }
    bool start_with_delta = false;
    bool ipv6 = false;
    bool debug = std::getenv("QUILLMAR_INTEROP_DEBUG") != nullptr;
    int limit_seconds = 60;
    std::optional<std::array<std::uint64_t, 3>> bwe; // initial, min, max in kbit/s
    std::uint64_t offer_kbps = 0;
    // Options are read from argv[2] on; an unknown option, or one whose value would be past the
    // end, is skipped without an error.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--start-with-delta")
            start_with_delta = true;
        else if (a == "--ipv6")
            ipv6 = true;
        else if (a == "--limit-seconds" && i + 1 < argc)
            limit_seconds = std::atoi(argv[++i]);
        else if (a == "--offer-kbps" && i + 1 < argc)
            offer_kbps = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--bwe" && i + 1 < argc) {
            std::array<std::uint64_t, 3> v{};
            // bwe is set only when all three comma-separated numbers are read, so a malformed
            // value leaves estimation off.
            if (std::sscanf(argv[++i], "%lu,%lu,%lu", &v[0], &v[1], &v[2]) == 3) bwe = v;
        }
    }
    std::ifstream in(argv[1], std::ios::binary);
    // Reads the whole file into memory; an unreadable path yields an empty vector, which the check
    // below reports as a stream without a keyframe.
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    auto units = split_access_units(file);
    // Sending begins at unit 0 unless --start-with-delta is given, so unit 0 must exist and be a
    // keyframe.
    if (units.empty() || !units[0].keyframe) {
        say("ERROR the stream does not start with a keyframe");
        return 1;
    }

    auto start = Clock::now();
    // The time limit counts from start-up, not from the connection, so slow signalling uses up
    // sending time.
    auto deadline = start + std::chrono::seconds(limit_seconds);
    SocketAddr local;
    int fd = bind_udp(*IpAddr::parse(ipv6 ? "::1" : "127.0.0.1"), local);
    if (fd < 0) {
        say("ERROR cannot bind");
        return 1;
    }
    engine::Config config;
    config.max_message_size = 65536; // as the host configures its engine
    // The option is in kbit/s and the engine takes bit/s: 1500 becomes 1500000.
    if (bwe) config.bwe_initial_bps = (*bwe)[0] * 1000;
    auto created = engine::Engine::create(config, start);
    if (!created) {
        say("ERROR " + created.error().text);
        return 1;
    }
    auto& eng = **created;
    if (bwe) eng.set_bwe_bounds((*bwe)[1] * 1000, (*bwe)[2] * 1000);
    if (auto c = eng.add_host_candidate(local); !c) {
        say("ERROR " + c.error().text);
        return 1;
    }
    // The change adds one send-only video section and three data channels; apply returns the offer
    // to print together with the pending state that accept_answer later needs.
    auto change = eng.begin_change();
    auto mid = change.add_video_sendonly("quillmar", "screen");
    change.add_channel({"ptr", false, 0, 1, ""});
    change.add_channel({"input", true, std::nullopt, 2, ""});
    change.add_channel({"ctl", true, std::nullopt, 3, ""});
    auto applied = eng.apply(std::move(change));
    if (!applied || !*applied) {
        say("ERROR no offer");
        return 1;
    }
    auto pending = std::move((*applied)->second);
    say("OFFER " + json_string((*applied)->first.to_string()));

    // Standard input is made nonblocking so the read after poll takes what is there and never
    // stalls the frame clock.
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    std::string stdin_buf;
    std::optional<Clock::time_point> answer_at;
    bool connected = false;
    bool quit = false;
    // With --start-with-delta the first frame sent is unit 1, a unit after the opening keyframe,
    // so the peer has to ask for a keyframe.
    std::size_t next_unit = start_with_delta ? 1 : 0;
    std::uint64_t frames_sent = 0;
    Clock::time_point next_frame{};
    // Set when a keyframe is to be sent; the next due frame then jumps back to a keyframe and
    // clears it.
    bool want_keyframe = false;
    // The host's own rule for which requests a keyframe answers and how often to ask.
    quillmar_rtc::keyframes::KeyframePolicy keyframes;
    // Every request that leads to a keyframe goes through here, both a peer request the policy
    // answers with Ask and a merged request returned by settle.
    auto keyframe_request = [&](quillmar_rtc::events::KeyframeReason reason) {
        say(fmt::format("KEYFRAME_REQUEST {}",
                        reason == quillmar_rtc::events::KeyframeReason::PeerFir ? "fir" : "pli"));
        want_keyframe = true;
    };
    std::optional<Clock::time_point> timeout_at;
    // One frame interval at 30 frames/s: 1 s / 30 ≈ 33333 µs.
    auto frame_interval = std::chrono::microseconds(33333);
    int exit_code = 0;
    std::optional<std::uint64_t> estimate;
    Clock::time_point connected_at{};
    std::optional<Clock::time_point> next_estimate_line;
    std::uint64_t bytes_since_line = 0;
    // How late this process got round to a frame: on a loaded machine the sender itself is held
    // up, and the line of each second shows it beside the estimate.
    Clock::duration latest_since_line{};

    // Ends the loop with exit code 1 after reporting; the loop still prints SENT and closes the
    // engine.
    auto fail = [&](const std::string& text) {
        say("ERROR " + text);
        exit_code = 1;
        quit = true;
    };

    // Pulls everything the engine has queued: transmits go out on the socket at once, events
    // become protocol lines, and a Timeout ends the drain and records when handle_timeout is due.
    auto drain = [&] {
        while (true) {
            auto out = eng.poll();
            if (!out) return fail(out.error().text);
            if (auto* t = std::get_if<engine::Transmit>(&*out)) {
                // Transmits from any source other than the one bound socket are dropped.
                if (t->source != local) continue;
                if (debug)
                    std::fprintf(
                        stderr, "%.1f out %d %zu -> %s%s\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                        int(engine::classify(t->bytes)), t->bytes.size(),
                        t->destination.to_string().c_str(), describe(t->bytes).c_str());
                sockaddr_storage ss{};
                unsigned len = t->destination.to_sockaddr(ss);
                ::sendto(fd, t->bytes.data(), t->bytes.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&ss), len);
            } else if (auto* to = std::get_if<engine::Timeout>(&*out)) {
                timeout_at = to->at;
                return;
            } else {
                auto& ev = std::get<engine::Event>(*out);
                if (std::holds_alternative<engine::event::Connected>(ev)) {
                    connected = true;
                    // The time is measured from the answer's arrival, as the CONNECTED line
                    // promises.
                    auto ms = std::chrono::duration<double, std::milli>(Clock::now() - *answer_at)
                                  .count();
                    say(fmt::format("CONNECTED {:.1f}", ms));
                    // Frames start at the moment of connection; the per-second estimate line is
                    // scheduled only with --bwe.
                    next_frame = Clock::now();
                    connected_at = next_frame;
                    if (bwe) next_estimate_line = connected_at + std::chrono::seconds(1);
                } else if (auto* s = std::get_if<engine::event::IceState>(&ev)) {
                    say(fmt::format("ICE {} {:.1f}", ice::to_string(s->state),
                                    answer_at ? std::chrono::duration<double, std::milli>(
                                                    Clock::now() - *answer_at)
                                                    .count()
                                              : -1.0));
                    // A disconnect ends the run, since the sender never tries to recover.
                    if (s->state == ice::ConnectionState::Disconnected) fail("ice disconnected");
                } else if (auto* k = std::get_if<engine::event::KeyframeRequest>(&ev)) {
                    const auto reason = k->kind == engine::KeyframeKind::Pli
                                            ? quillmar_rtc::events::KeyframeReason::PeerPli
                                            : quillmar_rtc::events::KeyframeReason::PeerFir;
                    // The policy sees whether a keyframe is already pending and the request's
                    // highest and missing sequence numbers, and decides whether the last keyframe
                    // already answers it, it folds into a merge in progress, or a new keyframe
                    // must be sent.
                    switch (keyframes.peer_request(reason, Clock::now(), want_keyframe,
                                                   {k->highest_sequence, k->missing_sequence})) {
                    case quillmar_rtc::keyframes::Verdict::Answered:
                        say("KEYFRAME_ANSWERED");
                        break;
                    case quillmar_rtc::keyframes::Verdict::Merged:
                        say("KEYFRAME_MERGED");
                        break;
                    case quillmar_rtc::keyframes::Verdict::Ask:
                        keyframe_request(reason);
                        break;
                    }
                } else if (auto* st = std::get_if<engine::event::Stats>(&ev)) {
                    // The report's statistics go to the keyframe policy before they are printed,
                    // with -1 standing for an RTT or jitter not known yet.
                    keyframes.peer_stats(st->stats, Clock::now());
                    say(fmt::format("STATS rtt_us={} jitter_us={} lost={} packets={} nacks={} "
                                    "plis={} firs={} retransmitted={}",
                                    st->stats.rtt ? st->stats.rtt->count() : -1,
                                    st->stats.jitter ? st->stats.jitter->count() : -1,
                                    st->stats.fraction_lost, st->stats.packets_sent,
                                    st->stats.nacks, st->stats.plis, st->stats.firs,
                                    st->stats.retransmitted));
                } else if (auto* b = std::get_if<engine::event::BandwidthEstimate>(&ev)) {
                    // Only the latest estimate is kept; it sets the filler target and the pacing
                    // rate of keyframes.
                    estimate = b->bps;
                } else if (std::holds_alternative<engine::event::Closed>(ev)) {
                    say("CLOSED");
                    quit = true;
                } else if (auto* o = std::get_if<engine::event::ChannelOpen>(&ev)) {
                    say(fmt::format("CHANNEL_OPEN {} {}", o->id, o->label));
                } else if (auto* d = std::get_if<engine::event::ChannelData>(&ev)) {
                    say(fmt::format("CHANNEL_DATA {} {} {} {:08x}", d->id,
                                    d->binary ? "binary" : "text", d->data.size(), fnv1a(d->data)));
                    // Each message is echoed back on its channel with its binary flag, and a
                    // refused write is reported, not fatal.
                    if (auto w = eng.channel_write(d->id, d->binary, d->data); !w)
                        say(fmt::format("CHANNEL_WRITE_FAILED {} {}", d->id, w.error().text));
                } else if (auto* c = std::get_if<engine::event::ChannelClosed>(&ev)) {
                    say(fmt::format("CHANNEL_CLOSED {}", c->id));
                } else if (auto* big = std::get_if<engine::event::ChannelTooLarge>(&ev)) {
                    say(fmt::format("CHANNEL_TOO_LARGE {} {}", big->id, big->size));
                }
            }
        }
    };

    // Handles one line of standard input; unknown lines are ignored.
    auto handle_line = [&](const std::string& line) {
        if (line.rfind("ANSWER ", 0) == 0) {
            answer_at = Clock::now();
            if (debug)
                std::fprintf(
                    stderr, "%.1f answer\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            // Skips "ANSWER " (7 characters) and decodes the rest as a JSON string.
            auto text = unjson_string(line.substr(7));
            if (!text) return fail("answer is not a JSON string");
            auto parsed = sdp::SessionDescription::parse(*text);
            if (!parsed) return fail("bad answer: " + parsed.error().text);
            auto ok = eng.accept_answer(std::move(pending), *parsed);
            if (!ok) return fail("answer refused: " + ok.error().text);
            auto pts = eng.remote_payload_types(mid);
            // Payload type 108 is what every frame is written with, and the failure text names it
            // as H.264 42e01f; without it in the answer there is nothing to send.
            if (std::find(pts.begin(), pts.end(), 108) == pts.end())
                return fail("peer did not accept H.264 42e01f");
        } else if (line.rfind("CANDIDATE ", 0) == 0) {
            auto text = line.substr(10);
            // Takes both "candidate:..." and "a=candidate:..." forms.
            if (text.rfind("a=", 0) == 0) text = text.substr(2);
            // An empty candidate line is skipped without a message.
            if (text.empty()) return;
            auto c = ice::Candidate::parse(text);
            if (!c) return say("IGNORED_CANDIDATE " + c.error());
            (void)eng.add_remote_candidate(*c);
        } else if (line == "QUIT") {
            quit = true;
        }
    };

    // Sends what the engine queued while the offer was made and learns its first timeout before
    // the loop starts waiting.
    drain();
    while (!quit) {
        auto now = Clock::now();
        if (now >= deadline) {
            fail("time limit reached");
            break;
        }
        // Send the frames that are due.
        if (connected && now >= next_frame) {
            // A merge of requests that ends now can return a reason, which then asks for a
            // keyframe like a fresh peer request.
            if (auto merged = keyframes.settle(now, want_keyframe)) keyframe_request(*merged);
            if (want_keyframe) {
                // Answer at once with the most recent keyframe at or before the current position.
                std::size_t k = std::min(next_unit, units.size() - 1);
                while (k > 0 && !units[k].keyframe)
                    --k;
                next_unit = k;
                want_keyframe = false;
                say(fmt::format("KEYFRAME_SENT {}", k));
            }
            // The modulo keeps the index in range in that same case, where next_unit can be 1 with
            // one unit.
            const auto& au = units[next_unit % units.size()];
            auto w = eng.writer(mid);
            if (!w) {
                fail("no writer");
                break;
            }
            std::span<const std::uint8_t> frame = au.bytes;
            std::vector<std::uint8_t> padded;
            // Filler is used only when both --bwe and --offer-kbps are given; otherwise the file's
            // bytes go out as they are.
            if (bwe && offer_kbps) {
                // The host's rule: 0.9 × the estimate, never above what the stream asks for.
                const std::uint64_t kbps = std::min<std::uint64_t>(
                    offer_kbps, estimate.value_or((*bwe)[0] * 1000) * 9 / 10000);
                // Turns kbit/s into bytes per frame: an estimate of 2000000 bit/s gives 1800
                // kbit/s, capped by --offer-kbps 1500 to 1500, so want = 1500 × 1000 / 8 / 30 =
                // 6250 bytes. A 4000-byte unit then gets 2250 bytes of filler if that is at least
                // FILLER_MIN over its size.
                const std::size_t want = kbps * 1000 / 8 / 30;
                if (want >= au.bytes.size() + h264::FILLER_MIN) {
                    padded = au.bytes;
                    h264::append_filler(padded, want - au.bytes.size());
                    frame = padded;
                }
            }
            bytes_since_line += frame.size();
            // How late this frame was sent compared with its due time; the worst per second goes
            // into the ESTIMATE line.
            latest_since_line = std::max(latest_since_line, now - next_frame);
            // The RTP timestamp grows 3000 per frame, the 90 kHz H.264 clock divided by 30
            // frames/s, and is counted from frames sent so it keeps rising when the file wraps or
            // jumps back to a keyframe.
            auto r = w->write(108, now, frames_sent * 3000, frame, now);
            if (!r) {
                say("WRITE_FAILED " + r.error().text);
            } else if (au.keyframe) {
                // Its bits at the host's pacing rate; nothing while there is no estimate.
                const double rate =
                    estimate ? quillmar_rtc::video_queue::pacing_rate(*estimate / 1000) : 0;
                // The policy keeps the send time, how long the keyframe's bytes take at the pacing
                // rate, and its first and last sequence numbers, so later peer requests can be
                // checked against this keyframe.
                keyframes.keyframe_sent(
                    {now, quillmar_rtc::keyframes::KeyframePolicy::crossing(frame.size(), rate),
                     r->first_sequence, r->last_sequence});
            }
            ++frames_sent;
            // The file is played in a loop.
            next_unit = (next_unit + 1) % units.size();
            next_frame += frame_interval;
            // If the loop fell more than a frame behind, the schedule restarts from now instead of
            // sending a burst of late frames: next_frame 100 ms in the past plus 33 ms is still
            // past, so it becomes now plus 33 ms.
            if (next_frame < now) next_frame = now + frame_interval;
            drain();
        }
        // The once-a-second line is only scheduled after the connection with --bwe; estimator
        // parts that are not available print as 0 or -1.
        if (next_estimate_line && now >= *next_estimate_line) {
            const auto* est = eng.estimator();
            const auto remb = est ? est->remb() : std::nullopt;
            const auto delivered = est ? est->delivered_bps() : std::nullopt;
            say(fmt::format("ESTIMATE {:.1f} {} {} {} {} {} {:.1f} {}",
                            std::chrono::duration<double>(now - connected_at).count(),
                            estimate.value_or(0), bytes_since_line * 8,
                            remb ? std::int64_t(*remb) : -1, est ? est->loss_based() : 0,
                            est ? est->delay_based() : 0,
                            std::chrono::duration<double, std::milli>(latest_since_line).count(),
                            delivered ? std::int64_t(*delivered) : -1));
            // The sent bytes and the worst lateness are counted afresh for each second.
            bytes_since_line = 0;
            latest_since_line = {};
            *next_estimate_line += std::chrono::seconds(1);
        }
        // Sleeps until the earliest of the time limit, the engine's timeout, the next frame and
        // the next estimate line.
        auto wake = deadline;
        if (timeout_at) wake = std::min(wake, *timeout_at);
        if (connected) wake = std::min(wake, next_frame);
        if (next_estimate_line) wake = std::min(wake, *next_estimate_line);
        // A wake time already past gives a wait of 0, and the wait is capped at 100 ms so the
        // deadline and frame clock are checked at least that often.
        int wait_ms = int(std::max<long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count()));
        pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
        ::poll(fds, 2, std::min(wait_ms, 100));
        // POLLHUP is included so a closed standard input is read: read then returns 0 and the
        // sender quits.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[65536];
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n == 0) quit = true;
            if (n > 0) stdin_buf.append(buf, std::size_t(n));
            std::size_t nl;
            // Only complete lines are handled; a partial line stays in stdin_buf until its newline
            // arrives, and a trailing carriage return is removed.
            while ((nl = stdin_buf.find('\n')) != std::string::npos) {
                std::string line = stdin_buf.substr(0, nl);
                stdin_buf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                handle_line(line);
            }
            drain();
        }
        if (fds[0].revents & POLLIN) {
            // The socket is nonblocking, so recvfrom is called until it returns nothing, taking
            // every datagram that is waiting before the next drain.
            while (true) {
                std::uint8_t buf[2048];
                sockaddr_storage ss{};
                socklen_t sl = sizeof ss;
                ssize_t n =
                    ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
                if (n <= 0) break;
                auto src = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
                // Only peers on this machine are talked to.
                if (!src || !src->ip.canonical().is_loopback()) continue;
                std::span<const std::uint8_t> bytes(buf, std::size_t(n));
                if (debug)
                    std::fprintf(
                        stderr, "%.1f in %d %zu <- %s%s\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                        int(engine::classify(bytes)), bytes.size(), src->to_string().c_str(),
                        describe(bytes).c_str());
                // The driver's checks: outside the nominated pair, STUN must be acceptable and
                // everything else must come from a viable remote candidate.
                auto nominated = eng.nominated_pair();
                // Traffic on the nominated pair goes straight to the engine; other traffic must
                // pass the engine's STUN or remote-candidate checks first, or it is dropped.
                bool on_pair = nominated && nominated->remote == *src && nominated->local == local;
                if (!on_pair) {
                    if (engine::classify(bytes) == engine::DatagramKind::Stun) {
                        auto m = stun::parse(bytes);
                        if (!m || !eng.accepts_stun(*m, bytes)) continue;
                    } else if (!eng.is_viable_remote(*src)) {
                        continue;
                    }
                }
                auto r = eng.handle_input(*src, local, bytes, Clock::now());
                if (!r) {
                    fail(r.error().text);
                    break;
                }
            }
            drain();
        }
        // The timeout is checked against the current time after input, since handling input may
        // have taken the time past it.
        if (timeout_at && Clock::now() >= *timeout_at) {
            auto r = eng.handle_timeout(Clock::now());
            if (!r) fail(r.error().text);
            drain();
        }
    }
    // Printed on every exit from the loop, including failures, with the total number of frames
    // written.
    say(fmt::format("SENT {}", frames_sent));
    eng.close();
    // Draining after close sends the engine's closing packets before the socket is closed.
    drain();
    ::close(fd);
    return exit_code;
}
