// The estimator over many runs of its simulated path (webrtc/tests/bwe_sim.h), one table row per
// kind of feedback, link and round-trip jitter, each over --seeds seeds and senders that put 0.91
// and 0.93 of the estimate on the wire, behind the interop relay's 64 KB queue. A run settles
// 5 s, is judged 10 s at its first rate, then the rate changes (or not) and, after 10 s left out,
// is judged 20 s more. Per row:
//   peak     runs whose estimate passed 1.1 times the link, and the worst peak
//   drops    the worst run's drops, judged seconds before / after the change, in per cent
//   end      the estimate at the end (30 s after the change) against the link: mean (worst)
//   low      the longest stretch (s) of a judged estimate under 60 % of the link, worst run
//   drain    after a fall, the worst run's time (s) until the link's queue stays under 100 ms
//   7200     on an open link (the "open" row: 100 Mbit/s, 4000 kbit/s at the start, at most
//            8000), the worst and mean second the estimate first reaches 7200 kbit/s
//   digest   a hash of every estimate of every run of the row: a change that leaves the
//            behaviour as it was leaves every digest as it was
//
//   webrtc_bwe_scan [--seeds 10] [--feedback rr,twcc] [--jitter 0,20,40] [--rows 800,...]
//                   [--paths plain,...|all] [--parts] [--trace]
// A row is a rate (800), a change (4000>1000), "open", or "random": the estimator under
// arbitrary calls in any order, as the fuzz target makes them, every answer digested (--seeds
// runs of 20000 calls, with transport-wide feedback or without; the other columns are empty).
// Each row runs over each path (a row off the plain relay is named "800/keyframes"):
//   plain      the relay as above
//   keyframes  every 60th frame four times the size of the others (and not padded)
//   named      the receiver reports name the packets they cover and carry the round trip, with
//              transport-wide feedback too, as a browser's do
//   nack       0.5 % of the packets lost at random (the receiver asks for a retransmission of
//              every packet lost, on every path, as real peers do)
//   remb       the peer's REMB holds the estimate at 0.7 of the link from 6 s to 12 s and from
//              27 s to 31 s, and is at three times it otherwise
//   bounds     the upper bound at 0.8 of the link from 8 s to 12 s, the lower one at 0.9 of it
//              from 30 s to 33 s
//   loss       3 % of the packets lost at random
//   holdups    the path holds what arrives for 60 ms every 0.7 s, and the receiver reads no
//              faster than 0.65 of the link for half a second from 8 s
//   pause      nothing arrives for 4 s from 8 s, then all of it at once
// --parts digests the estimator's parts and answers (take_change) at each report too.
// --trace prints, in place of the table, every 100 ms of the first run of each row and path
// (seed 1, a sender at 0.93 of the estimate, the first jitter): the link, the estimate and its
// parts, what got through, the link's queue, its drops so far and whether the sender pads.
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "webrtc/tests/bwe_sim.h"

namespace {

using namespace quillmar_webrtc::bwe::sim;
using namespace std::chrono_literals;

struct Row {
    std::string name;
    double before = 0, after = 0; // kbit/s; 0 for the open link
};

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) out.push_back(part);
    return out;
}

Row parse_row(const std::string& s) {
    if (s == "open" || s == "random") return {s, 0, 0};
    const auto at = s.find('>');
    if (at == std::string::npos) return {s, std::stod(s), std::stod(s)};
    return {s, std::stod(s.substr(0, at)), std::stod(s.substr(at + 1))};
}

struct Run {
    double peak = 0, drops_before = 0, drops_after = 0, end = 0, low = 0, drain = 0;
    double reached = -1; // the open link: the second 7200 kbit/s was reached
    std::uint64_t digest = 1469598103934665603ull;
};

void mix(std::uint64_t& h, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 0xff;
        h *= 1099511628211ull;
    }
}

const std::vector<std::string> PATHS = {"plain", "remb", "bounds",  "keyframes", "named",
                                        "nack",  "loss", "holdups", "pause"};

// The path's trace: the link, `link_bps` at its start (the open link's sender reaches 8000
// kbit/s at most), and what the path does to it.
void shape(Trace& trace, const std::string& path, double link_bps) {
    if (path == "keyframes") {
        trace.keyframe_every = 60;
        trace.keyframe_scale = 4;
    } else if (path == "named") {
        trace.reports_name_packets = true;
        trace.reports_carry_rtt = true;
    } else if (path == "nack") {
        trace.loss = 0.005;
    } else if (path == "loss") {
        trace.loss = 0.03;
    } else if (path == "holdups") {
        trace.stall = 60ms;
        trace.stall_every = 700ms;
        trace.lag_from = 8s;
        trace.lag_for = 500ms;
        trace.lag_bps = 0.65 * link_bps;
    } else if (path == "pause") {
        trace.lag_from = 8s;
        trace.lag_for = 4s;
        trace.lag_bps = 1000;
    }
}

// What the path does at each report (the peer's REMB, the application's bounds) on a link of
// `link_bps` now, and the estimator's parts digested with `parts`.
class Acts {
public:
    Acts(const std::string& path, bool parts) : path_(path), parts_(parts) {}

    void at_report(Sim& s, double link_bps, std::uint64_t& digest) {
        const double t = s.seconds();
        if (path_ == "remb") {
            const bool held = (t >= 6 && t < 12) || (t >= 27 && t < 31);
            s.est.on_remb(std::uint64_t((held ? 0.7 : 3.0) * link_bps), s.now());
        } else if (path_ == "bounds") {
            if (!bounds_) bounds_ = {s.est.min_bps(), s.est.max_bps()};
            std::pair<std::uint64_t, std::uint64_t> want = *bounds_;
            if (t >= 8 && t < 12) want.second = std::uint64_t(0.8 * link_bps);
            if (t >= 30 && t < 33) want.first = std::uint64_t(0.9 * link_bps);
            if (want != std::pair{s.est.min_bps(), s.est.max_bps()})
                s.est.set_bounds(want.first, want.second);
        }
        if (!parts_) return;
        const auto& e = s.est;
        mix(digest, e.delay_based());
        mix(digest, e.loss_based());
        mix(digest, e.acknowledged_bps().value_or(~0ull));
        mix(digest, e.delivered_bps().value_or(~0ull));
        mix(digest, e.remb().value_or(~0ull));
        mix(digest, e.padding_wanted());
        mix(digest, std::uint64_t(e.usage()));
        mix(digest, s.est.take_change().value_or(~0ull));
    }

private:
    std::string path_;
    bool parts_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> bounds_;
};

// The estimator under arbitrary calls: packets sent and their feedback (in any order, some of
// it lost, some late), receiver reports that name packets or not (some of them the peer's
// nonsense), round trips, REMBs, retransmission requests, new bounds and padding asked for.
Run run_random(bool feedback, unsigned seed) {
    using quillmar_webrtc::bwe::Estimator;
    using quillmar_webrtc::bwe::Instant;
    namespace rtcp = quillmar_webrtc::rtcp;
    Run r;
    std::mt19937 rng(seed);
    Estimator est(300'000 + rng() % 8'000'000, 300'000, 5'000'000);
    const Instant start = Instant{} + 1000s;
    Instant t = start;
    std::uint16_t transport = 0;
    std::uint32_t media = 65000;
    std::vector<Instant> sent(65536);
    std::int64_t reference = 0;
    for (int i = 0; i < 20000; ++i) {
        t += std::chrono::microseconds(rng() % 40000);
        switch (rng() % 12) {
        case 0:
        case 1:
        case 2: {
            const std::size_t frame = 200 + rng() % 30000;
            const std::size_t pad = est.padding(frame, t);
            mix(r.digest, pad);
            for (std::size_t left = frame + pad; left > 0;) {
                const std::size_t size = std::min<std::size_t>(left, 1200);
                left -= size;
                est.on_packet_sent(transport, size, t);
                sent[transport++] = t;
                if (rng() % 20 != 0) est.on_media_sent(std::uint16_t(media++), size, t);
            }
            break;
        }
        case 3:
        case 4:
        case 5: {
            if (!feedback) break;
            // The packets of the last while, most of them arrived some 10-60 ms after they
            // left, some of them lost or reported again or out of order, on a receiver's clock
            // whose 24-bit reference time wraps 200 s in.
            rtcp::TransportFeedback fb;
            const std::int64_t clock = (std::int64_t(1) << 23) * 64000 - 200'000'000;
            std::optional<std::int64_t> base;
            const int n = int(rng() % 40);
            const std::uint16_t first = std::uint16_t(transport - n - rng() % 8);
            for (int k = 0; k < n; ++k) {
                std::uint16_t seq = std::uint16_t(first + k);
                if (rng() % 30 == 0) seq = std::uint16_t(seq - rng() % 100);
                const std::int64_t at =
                    clock + std::chrono::duration_cast<std::chrono::microseconds>(
                                sent[seq] - start + 10ms + std::chrono::microseconds(rng() % 50000))
                                .count();
                if (!base) {
                    // As the parser reads the reference time: signed, in 64 ms.
                    std::int64_t units = (at / 64000) & 0xFFFFFF;
                    if (units & 0x800000) units -= 0x1000000;
                    reference = units * 64000;
                    base = at - at % 64000;
                }
                fb.packets.push_back({seq, rng() % 10 != 0, at - *base});
            }
            fb.reference_time_us = reference;
            est.on_transport_feedback(fb, t);
            break;
        }
        case 6: {
            // Mostly short, now and then a queue's.
            const std::uint32_t range = rng() % 4 ? 60000 : 400000;
            est.on_rtt(std::chrono::microseconds(5000 + rng() % range), t);
            break;
        }
        case 7:
        case 8: {
            const std::uint8_t lost =
                rng() % 3 ? std::uint8_t(rng() % 8) : std::uint8_t(rng() % 256);
            std::optional<std::uint32_t> highest;
            // Mostly the packets sent lately; now and then further back than any remembered.
            const std::uint32_t back = rng() % 5 ? 30 : 5000;
            if (rng() % 6 != 0) highest = media - 1 - rng() % back;
            est.on_loss_report(lost, t, highest);
            break;
        }
        case 9:
            est.on_remb(100'000 + rng() % 10'000'000, t);
            break;
        case 10:
            est.on_nack(t);
            break;
        case 11:
            if (rng() % 20 == 0) {
                const std::uint64_t lo = 100'000 + rng() % 1'000'000;
                est.set_bounds(lo, lo + rng() % 8'000'000);
            }
            break;
        }
        mix(r.digest, est.estimate());
        mix(r.digest, est.delay_based());
        mix(r.digest, est.loss_based());
        mix(r.digest, est.acknowledged_bps().value_or(~0ull));
        mix(r.digest, est.delivered_bps().value_or(~0ull));
        mix(r.digest, est.padding_wanted());
        mix(r.digest, std::uint64_t(est.usage()));
        mix(r.digest, est.take_change().value_or(~0ull));
    }
    return r;
}

bool tracing = false;

void trace_line(Sim& s, double link) {
    const auto kbps = [](std::optional<std::uint64_t> v) { return v ? double(*v) / 1000 : -1.0; };
    std::printf("%6.1f %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f %6.0f %5.2f %d\n", s.seconds(),
                link / 1000, double(s.est.estimate()) / 1000, double(s.est.loss_based()) / 1000,
                double(s.est.delay_based()) / 1000, kbps(s.est.acknowledged_bps()),
                kbps(s.est.delivered_bps()),
                std::chrono::duration<double, std::milli>(s.queue_delay()).count(),
                100 * s.drop_rate(), int(s.est.padding_wanted()));
}

// Runs the simulation for `d`, traced every 100 ms when asked for.
void go(Sim& sim, std::chrono::milliseconds d, const std::function<void(Sim&)>& each, double link) {
    if (!tracing) return sim.run(d, each);
    for (auto t = 0ms; t < d; t += 100ms) {
        sim.run(100ms, each);
        trace_line(sim, link);
    }
}

Run run_open(bool feedback, unsigned seed, double share, int jitter_ms, const std::string& path,
             bool parts) {
    Run r;
    Trace trace{.send_share = share,
                .transport_feedback = feedback,
                .initial = 4'000'000,
                .max = 8'000'000,
                .seed = seed,
                .rtt_jitter = std::chrono::milliseconds(jitter_ms)};
    shape(trace, path, 8e6);
    Sim sim(trace);
    Acts acts(path, parts);
    go(
        sim, 45s,
        [&](Sim& s) {
            acts.at_report(s, 8e6, r.digest);
            mix(r.digest, s.est.estimate());
            if (r.reached < 0 && s.est.estimate() >= 7'200'000) r.reached = s.seconds();
        },
        100e6);
    r.end = double(sim.est.estimate()) / 8e6;
    return r;
}

Run run_row(const Row& row, bool feedback, unsigned seed, double share, int jitter_ms,
            const std::string& path, bool parts) {
    if (row.before == 0) return run_open(feedback, seed, share, jitter_ms, path, parts);
    Run r;
    // As the interop rig: twice the fastest rate (at least 3500 kbit/s), starting there but at
    // most at 4000.
    const double offer = std::max(3500.0, 2 * std::max(row.before, row.after)) * 1000;
    Trace trace{.capacity_bps = row.before * 1000,
                .queue_bytes = 64000,
                .send_share = share,
                .transport_feedback = feedback,
                .initial = std::uint64_t(std::min(offer, 4e6)),
                .max = std::uint64_t(std::max(offer, 5e6)),
                .seed = seed,
                .rtt_jitter = std::chrono::milliseconds(jitter_ms)};
    shape(trace, path, row.before * 1000);
    Sim sim(trace);
    Acts acts(path, parts);
    double link = row.before * 1000;
    double low_since = -1;
    bool judged = false;
    const auto each = [&](Sim& s) {
        acts.at_report(s, link, r.digest);
        mix(r.digest, s.est.estimate());
        if (!judged) return;
        const double t = s.seconds(), e = double(s.est.estimate());
        r.peak = std::max(r.peak, e / link);
        if (e >= 0.6 * link)
            low_since = -1;
        else if (low_since < 0)
            low_since = t;
        else
            r.low = std::max(r.low, t - low_since);
    };
    go(sim, 5s, each, link);
    sim.reset_drops();
    judged = true;
    go(sim, 10s, each, link);
    r.drops_before = sim.drop_rate();
    sim.set_capacity(row.after * 1000);
    link = row.after * 1000;
    judged = false;
    low_since = -1;
    // The queue after a fall: when it last stood at 100 ms or more.
    const double changed = sim.seconds();
    double last_long = changed;
    for (int ms = 0; ms < 10000; ms += 10) {
        sim.run(10ms, each);
        if (sim.queue_delay() >= 100ms) last_long = sim.seconds();
        if (tracing && ms % 100 == 90) trace_line(sim, link);
    }
    r.drain = row.after < row.before ? last_long - changed : 0;
    sim.reset_drops();
    judged = true;
    go(sim, 20s, each, link);
    r.drops_after = sim.drop_rate();
    r.end = double(sim.est.estimate()) / link;
    return r;
}

} // namespace

int main(int argc, char** argv) {
    unsigned seeds = 10;
    std::vector<std::string> feedbacks = {"rr", "twcc"};
    std::vector<int> jitters = {0, 20, 40};
    std::vector<std::string> rows = {"800",       "1500",      "4000",     "8000",     "4000>1000",
                                     "1000>4000", "4000>8000", "500>3000", "8000>500", "open"};
    std::vector<std::string> paths = {"plain"};
    bool parts = false;
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--parts") == 0 || std::strcmp(argv[i], "--trace") == 0) {
            (argv[i][2] == 'p' ? parts : tracing) = true;
            --i;
            continue;
        }
        if (i + 1 == argc) {
            std::fprintf(stderr, "option %s without a value\n", argv[i]);
            return 2;
        }
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--seeds") {
            seeds = unsigned(std::stoul(value));
        } else if (flag == "--feedback") {
            feedbacks = split(value);
        } else if (flag == "--jitter") {
            jitters.clear();
            for (const auto& j : split(value))
                jitters.push_back(std::stoi(j));
        } else if (flag == "--rows") {
            rows = split(value);
        } else if (flag == "--paths") {
            paths = value == "all" ? PATHS : split(value);
            for (const auto& p : paths) {
                if (std::find(PATHS.begin(), PATHS.end(), p) == PATHS.end()) {
                    std::fprintf(stderr, "unknown path %s\n", p.c_str());
                    return 2;
                }
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    if (tracing) {
        for (const auto& fb : feedbacks)
            for (const auto& name : rows)
                for (const auto& path : paths) {
                    const Row row = parse_row(name);
                    if (row.name == "random") continue;
                    std::printf("%s %s/%s: s, link, estimate, loss-based, delay-based, "
                                "acknowledged, delivered (kbit/s), queue ms, drops %%, padding\n",
                                fb.c_str(), name.c_str(), path.c_str());
                    run_row(row, fb == "twcc", 1, 0.93, jitters.front(), path, parts);
                }
        return 0;
    }
    // (Rows named after their path are wider.)
    const int width = paths == std::vector<std::string>{"plain"} ? 10 : 20;
    std::printf("%-4s %-*s %6s %9s %6s %15s %13s %5s %6s %13s %16s\n", "fb", width, "link",
                "jitter", "past 1.1", "peak", "drops % b/a", "end mean(min)", "low", "drain",
                "7200 s max/mn", "digest");
    std::uint64_t all = 1469598103934665603ull;
    for (const auto& fb : feedbacks) {
        for (const auto& name : rows) {
            for (const auto& path : paths) {
                const Row row = parse_row(name);
                const bool random = row.name == "random";
                for (const int jitter : jitters) {
                    // (Arbitrary calls take no path and no round trip.)
                    if (random && (path != "plain" || jitter != jitters.front())) continue;
                    int past = 0, runs = 0, never = 0;
                    double peak = 0, drops_b = 0, drops_a = 0, end_sum = 0, end_min = 1e9, low = 0,
                           drain = 0, reach_max = 0, reach_sum = 0;
                    std::uint64_t digest = 1469598103934665603ull;
                    for (unsigned seed = 1; seed <= seeds; ++seed) {
                        for (const double share : {0.91, 0.93}) {
                            const Run r =
                                random
                                    ? run_random(fb == "twcc", 2 * seed + (share == 0.93))
                                    : run_row(row, fb == "twcc", seed, share, jitter, path, parts);
                            ++runs;
                            past += r.peak > 1.1;
                            peak = std::max(peak, r.peak);
                            drops_b = std::max(drops_b, r.drops_before);
                            drops_a = std::max(drops_a, r.drops_after);
                            end_sum += r.end;
                            end_min = std::min(end_min, r.end);
                            low = std::max(low, r.low);
                            drain = std::max(drain, r.drain);
                            never += r.reached < 0;
                            reach_max = std::max(reach_max, r.reached);
                            reach_sum += std::max(0.0, r.reached);
                            mix(digest, r.digest);
                        }
                    }
                    mix(all, digest);
                    const std::string label = path == "plain" ? name : name + "/" + path;
                    char reach[32] = "-";
                    if (name == "open" && never)
                        std::snprintf(reach, sizeof reach, "never in %d", never);
                    else if (name == "open")
                        std::snprintf(reach, sizeof reach, "%.1f/%.1f", reach_max,
                                      reach_sum / runs);
                    std::printf(
                        "%-4s %-*s %6d %4d/%-4d %6.3f %7.2f/%-7.2f %6.2f(%5.2f) %5.1f %6.1f "
                        "%13s %016llx\n",
                        fb.c_str(), width, label.c_str(), jitter, past, runs, peak, 100 * drops_b,
                        100 * drops_a, end_sum / runs, end_min, low, drain, reach,
                        static_cast<unsigned long long>(digest));
                    std::fflush(stdout);
                }
            }
        }
    }
    std::printf("all %016llx\n", static_cast<unsigned long long>(all));
}
