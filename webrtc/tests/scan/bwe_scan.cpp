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
// A row is a rate (800), a change (4000>1000) or "open".
#include <cstdio>
#include <cstring>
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
    if (s == "open") return {s, 0, 0};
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

Run run_open(bool feedback, unsigned seed, double share, int jitter_ms) {
    Run r;
    Sim sim({.send_share = share,
             .transport_feedback = feedback,
             .initial = 4'000'000,
             .max = 8'000'000,
             .seed = seed,
             .rtt_jitter = std::chrono::milliseconds(jitter_ms)});
    sim.run(45s, [&](Sim& s) {
        mix(r.digest, s.est.estimate());
        if (r.reached < 0 && s.est.estimate() >= 7'200'000) r.reached = s.seconds();
    });
    r.end = double(sim.est.estimate()) / 8e6;
    return r;
}

Run run_row(const Row& row, bool feedback, unsigned seed, double share, int jitter_ms) {
    if (row.before == 0) return run_open(feedback, seed, share, jitter_ms);
    Run r;
    // As the interop rig: twice the fastest rate (at least 3500 kbit/s), starting there but at
    // most at 4000.
    const double offer = std::max(3500.0, 2 * std::max(row.before, row.after)) * 1000;
    Sim sim({.capacity_bps = row.before * 1000,
             .queue_bytes = 64000,
             .send_share = share,
             .transport_feedback = feedback,
             .initial = std::uint64_t(std::min(offer, 4e6)),
             .max = std::uint64_t(std::max(offer, 5e6)),
             .seed = seed,
             .rtt_jitter = std::chrono::milliseconds(jitter_ms)});
    double link = row.before * 1000;
    double low_since = -1;
    bool judged = false;
    const auto each = [&](Sim& s) {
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
    sim.run(5s, each);
    sim.reset_drops();
    judged = true;
    sim.run(10s, each);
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
    }
    r.drain = row.after < row.before ? last_long - changed : 0;
    sim.reset_drops();
    judged = true;
    sim.run(20s, each);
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
    for (int i = 1; i + 1 < argc; i += 2) {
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
        } else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    std::printf("%-4s %-10s %6s %9s %6s %15s %13s %5s %6s %13s %16s\n", "fb", "link", "jitter",
                "past 1.1", "peak", "drops % b/a", "end mean(min)", "low", "drain", "7200 s max/mn",
                "digest");
    std::uint64_t all = 1469598103934665603ull;
    for (const auto& fb : feedbacks) {
        for (const auto& name : rows) {
            const Row row = parse_row(name);
            for (const int jitter : jitters) {
                int past = 0, runs = 0, never = 0;
                double peak = 0, drops_b = 0, drops_a = 0, end_sum = 0, end_min = 1e9, low = 0,
                       drain = 0, reach_max = 0, reach_sum = 0;
                std::uint64_t digest = 1469598103934665603ull;
                for (unsigned seed = 1; seed <= seeds; ++seed) {
                    for (const double share : {0.91, 0.93}) {
                        const Run r = run_row(row, fb == "twcc", seed, share, jitter);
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
                char reach[32] = "-";
                if (row.before == 0 && never)
                    std::snprintf(reach, sizeof reach, "never in %d", never);
                else if (row.before == 0)
                    std::snprintf(reach, sizeof reach, "%.1f/%.1f", reach_max, reach_sum / runs);
                std::printf("%-4s %-10s %6d %4d/%-4d %6.3f %7.2f/%-7.2f %6.2f(%5.2f) %5.1f %6.1f "
                            "%13s %016llx\n",
                            fb.c_str(), name.c_str(), jitter, past, runs, peak, 100 * drops_b,
                            100 * drops_a, end_sum / runs, end_min, low, drain, reach,
                            static_cast<unsigned long long>(digest));
                std::fflush(stdout);
            }
        }
    }
    std::printf("all %016llx\n", static_cast<unsigned long long>(all));
}
