// The estimator on synthetic traces: a sender that follows the estimate, a link with a capacity,
// a bounded queue and optional loss, transport-wide feedback every 50 ms and a receiver report
// every second (or, for a peer without transport-wide feedback, receiver reports alone, every
// 0.5 to 1.5 s, with the round trip through the queue), all on a simulated clock.
#include "webrtc/bwe.h"

#include <random>

#include <gtest/gtest.h>

namespace {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using bwe::Instant;

constexpr std::uint64_t MBIT = 1'000'000;

struct Trace {
    double capacity_bps = 100e6;
    std::chrono::milliseconds max_queue{300};
    double loss = 0;                    // random loss on the link
    std::int64_t receiver_clock_us = 0; // where the receiver's clock stands at the start
    std::optional<double> offered_bps;  // the sender wants this much at most
    double send_share = 1;              // of the estimate, on the wire
    bool transport_feedback = true;
    // Every `stall_every` the path holds what arrives for `stall`, then lets it through at once,
    // as a process on it or the receiving thread does when it is not scheduled.
    std::chrono::milliseconds stall{0};
    std::chrono::milliseconds stall_every{1000};
    std::uint64_t initial = MBIT, min = 300'000, max = 5 * MBIT;
};

struct Sample {
    double t;
    std::uint64_t estimate;
};

class Sim {
public:
    explicit Sim(const Trace& trace)
        : est(trace.initial, trace.min, trace.max), trace_(trace), rng_(7) {}

    // Runs the trace for `d`; `each_second` runs after each receiver report.
    void run(std::chrono::milliseconds d, const std::function<void(Sim&)>& each_second = {}) {
        const Instant end = now_ + d;
        while (now_ < end) {
            if (now_ >= next_frame_) send_frame();
            if (now_ >= next_feedback_) feedback();
            if (now_ >= next_report_) {
                report();
                if (each_second) each_second(*this);
                samples.push_back({seconds(), est.estimate()});
            }
            now_ += 1ms;
            for (auto e = est.estimate(); e < est.min_bps() || e > est.max_bps();) {
                ADD_FAILURE() << "estimate " << e << " outside the bounds";
                return;
            }
        }
    }

    double seconds() const { return std::chrono::duration<double>(now_ - start_).count(); }
    Instant now() const { return now_; }
    double drop_rate() const { return sent_ ? double(dropped_) / double(sent_) : 0; }
    void reset_drops() { sent_ = dropped_ = 0; }
    // The mean estimate over the samples from `from` seconds on.
    double mean_since(double from) const {
        double sum = 0;
        int n = 0;
        for (const auto& s : samples)
            if (s.t >= from) sum += double(s.estimate), ++n;
        return n ? sum / n : 0;
    }

    bwe::Estimator est;
    std::vector<Sample> samples;

private:
    void send_frame() {
        double rate = double(est.estimate()) * trace_.send_share;
        if (trace_.offered_bps) rate = std::min(rate, *trace_.offered_bps);
        auto bytes = static_cast<std::size_t>(rate / 30 / 8);
        while (bytes > 0) {
            const std::size_t size = std::min<std::size_t>(bytes, 1200);
            bytes -= size;
            const std::uint16_t seq = seq_++;
            est.on_packet_sent(seq, size, now_);
            ++sent_;
            ++expected_;
            // The link: FIFO at its capacity; a full queue or random loss drops the packet.
            const Instant start = std::max(now_, link_free_);
            std::optional<Instant> arrival;
            if (start - now_ > trace_.max_queue || uniform_(rng_) < trace_.loss) {
                ++dropped_;
                ++lost_;
            } else {
                link_free_ = start + std::chrono::nanoseconds(
                                         std::int64_t(double(size) * 8e9 / trace_.capacity_bps));
                arrival = link_free_ + 10ms;
                if (trace_.stall > 0ms) {
                    // Within the stall of its second, a packet comes out at its end, in order.
                    const auto into = (*arrival - start_) % trace_.stall_every;
                    if (into < trace_.stall) *arrival += trace_.stall - into + into / 100;
                }
            }
            in_flight_.push_back({seq, now_, arrival});
        }
        next_frame_ += 33ms;
    }

    void feedback() {
        next_feedback_ += 50ms;
        if (!trace_.transport_feedback) {
            in_flight_.clear();
            return;
        }
        rtcp::TransportFeedback fb;
        std::optional<std::int64_t> reference;
        while (!in_flight_.empty()) {
            const auto& p = in_flight_.front();
            if (p.arrival ? *p.arrival > now_ : p.sent + 20ms > now_) break;
            rtcp::TransportFeedback::Packet out{.sequence = p.seq,
                                                .received = p.arrival.has_value()};
            if (p.arrival) {
                const std::int64_t at = receiver_us(*p.arrival);
                if (!reference) {
                    // The parser's reading of the 24-bit reference time: signed, in 64 ms.
                    std::int64_t units = (at / 64000) & 0xFFFFFF;
                    if (units & 0x800000) units -= 0x1000000;
                    reference = units * 64000;
                    reference_base_ = at - at % 64000;
                }
                out.arrival_us = at - reference_base_;
            }
            fb.packets.push_back(out);
            in_flight_.pop_front();
        }
        if (fb.packets.empty()) return;
        fb.reference_time_us = reference.value_or(last_reference_);
        last_reference_ = fb.reference_time_us;
        est.on_transport_feedback(fb, now_);
    }

    void report() {
        if (trace_.transport_feedback) {
            next_report_ += 1s;
        } else {
            // A report goes out after the interval varied over half to one and a half times it;
            // its round trip is that of a sender report that waited in the link's queue.
            next_report_ += std::chrono::milliseconds(500 + rng_() % 1000);
            est.on_rtt(std::chrono::duration_cast<std::chrono::microseconds>(
                           20ms + std::max<bwe::Duration>(link_free_ - now_, 0s)),
                       now_);
        }
        const auto fraction =
            expected_
                ? static_cast<std::uint8_t>(std::min<std::uint64_t>(lost_ * 256 / expected_, 255))
                : 0;
        est.on_loss_report(fraction, now_);
        lost_ = expected_ = 0;
    }

    std::int64_t receiver_us(Instant t) const {
        return trace_.receiver_clock_us +
               std::chrono::duration_cast<std::chrono::microseconds>(t - start_).count();
    }

    struct InFlight {
        std::uint16_t seq;
        Instant sent;
        std::optional<Instant> arrival;
    };

    Trace trace_;
    std::mt19937 rng_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    Instant start_ = Instant{} + 1000s;
    Instant now_ = start_;
    Instant next_frame_ = start_, next_feedback_ = start_ + 50ms, next_report_ = start_ + 1s;
    Instant link_free_ = start_;
    std::deque<InFlight> in_flight_;
    std::uint16_t seq_ = 65000; // wraps early in every trace
    std::int64_t reference_base_ = 0;
    std::int64_t last_reference_ = 0;
    std::uint64_t sent_ = 0, dropped_ = 0, lost_ = 0, expected_ = 0;
};

TEST(Bwe, SteadyLinkRisesToTheUpperBound) {
    Sim sim({});
    sim.run(40s);
    EXPECT_GE(sim.est.estimate(), 4.5 * MBIT);
    EXPECT_LE(sim.est.estimate(), 5 * MBIT);
    EXPECT_EQ(sim.drop_rate(), 0);
    // It rose steadily: never cut on a clean link.
    for (std::size_t i = 1; i < sim.samples.size(); ++i)
        EXPECT_GE(sim.samples[i].estimate, sim.samples[i - 1].estimate)
            << "at " << sim.samples[i].t;
}

TEST(Bwe, HoldUpsOnThePathAreNoQueue) {
    // Now and then the path holds its packets for a while and then delivers them together: the
    // delay grows and falls back at once. That is no queue of ours, and the estimate rises on a
    // clean link as it does without the hold-ups.
    // (How long, how often.)
    const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> stalls[] = {
        {20ms, 1000ms}, {60ms, 500ms}, {100ms, 700ms}};
    for (const auto& [stall, every] : stalls) {
        SCOPED_TRACE(stall.count());
        SCOPED_TRACE(every.count());
        Sim sim({.stall = stall, .stall_every = every});
        sim.run(40s);
        EXPECT_GE(sim.est.estimate(), 4.5 * MBIT);
        for (std::size_t i = 1; i < sim.samples.size(); ++i)
            EXPECT_GE(sim.samples[i].estimate, sim.samples[i - 1].estimate)
                << "at " << sim.samples[i].t;
    }
}

TEST(Bwe, FeedbackAcrossTheReferenceTimeWrapIsOneClock) {
    // The receiver's 24-bit reference time wraps (from +2^23 to -2^23 units) 10 s in.
    Sim sim({.receiver_clock_us = (std::int64_t(1) << 23) * 64000 - 10'000'000});
    sim.run(40s);
    EXPECT_GE(sim.est.estimate(), 4.5 * MBIT);
}

TEST(Bwe, ABuildingQueueBacksOffToTheCapacity) {
    Sim sim({.capacity_bps = 2e6, .initial = 4 * MBIT, .max = 10 * MBIT});
    std::optional<double> backed_off_at;
    sim.run(20s, [&](Sim& s) {
        if (!backed_off_at && s.est.estimate() < 3 * MBIT) backed_off_at = s.seconds();
        if (s.seconds() > 14.5 && s.seconds() < 15.5) s.reset_drops();
    });
    ASSERT_TRUE(backed_off_at);
    EXPECT_LE(*backed_off_at, 3.0);
    const double settled = sim.mean_since(10);
    EXPECT_GT(settled, 1.5e6);
    EXPECT_LT(settled, 2.5e6);
    EXPECT_LT(sim.drop_rate(), 0.03);
}

TEST(Bwe, LossBacksOffHoldsOrLetsRise) {
    struct Case {
        double loss;
        std::uint64_t at_least, at_most; // the estimate after 10 s, from 2 Mbit/s
    };
    const Case cases[] = {
        {0.0, 3 * MBIT, 5 * MBIT},  // no loss: rises
        {0.05, 2 * MBIT, 2 * MBIT}, // between 2 % and 10 %: holds
        {0.10, 300'000, 1'800'000}, // 10 %: backs off
        {0.25, 300'000, 1'000'000}, // heavy: backs off further
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loss);
        Sim sim({.loss = c.loss, .initial = 2 * MBIT});
        sim.run(10s);
        EXPECT_GE(sim.est.estimate(), c.at_least);
        EXPECT_LE(sim.est.estimate(), c.at_most);
    }
}

TEST(Bwe, RembBelowTheEstimateCapsIt) {
    Sim sim({.initial = 3 * MBIT});
    sim.run(3s);
    const auto before = sim.est.estimate();
    sim.est.on_remb(800'000, sim.now());
    EXPECT_EQ(sim.est.estimate(), 800'000u);
    EXPECT_EQ(sim.est.take_change(), 800'000u);
    sim.run(5s);
    EXPECT_LE(sim.est.estimate(), 800'000u);
    // A REMB above the estimate takes nothing away, and nothing passes the upper bound.
    sim.est.on_remb(100 * MBIT, sim.now());
    sim.run(15s);
    EXPECT_GT(sim.est.estimate(), before);
    EXPECT_LE(sim.est.estimate(), 5 * MBIT);
    // Below the lower bound, the bound wins.
    sim.est.on_remb(1000, sim.now());
    EXPECT_EQ(sim.est.estimate(), 300'000u);
}

TEST(Bwe, BoundsAlwaysHold) {
    bwe::Estimator est(10 * MBIT, 300'000, 4 * MBIT);
    EXPECT_EQ(est.estimate(), 4 * MBIT); // the start is put within the bounds
    EXPECT_EQ(est.take_change(), 4 * MBIT);
    EXPECT_EQ(est.take_change(), std::nullopt);

    // Arbitrary feedback, loss and REMB, bounds moved in between.
    std::mt19937 rng(3);
    Instant t{};
    std::uint16_t seq = 0;
    for (int i = 0; i < 3000; ++i) {
        t += std::chrono::milliseconds(rng() % 40);
        switch (rng() % 6) {
        case 0:
        case 1:
            est.on_packet_sent(seq++, rng() % 1500, t);
            break;
        case 2: {
            rtcp::TransportFeedback fb;
            fb.reference_time_us = std::int64_t(rng() % 1000) * 64000 - 32 * 64000;
            for (int k = 0; k < 20; ++k)
                fb.packets.push_back({std::uint16_t(seq - rng() % 64), rng() % 4 != 0,
                                      std::int64_t(rng() % 2'000'000) - 500'000});
            est.on_transport_feedback(fb, t);
            break;
        }
        case 3:
            est.on_loss_report(std::uint8_t(rng()), t);
            break;
        case 4:
            est.on_remb(rng() % (20 * MBIT), t);
            break;
        case 5:
            if (rng() % 10 == 0) {
                const std::uint64_t lo = rng() % (2 * MBIT), hi = rng() % (8 * MBIT);
                est.set_bounds(lo, hi);
                EXPECT_EQ(est.max_bps(), std::max(lo, hi));
            }
            break;
        }
        ASSERT_GE(est.estimate(), est.min_bps());
        ASSERT_LE(est.estimate(), est.max_bps());
    }
    est.set_bounds(5 * MBIT, 6 * MBIT);
    EXPECT_GE(est.estimate(), 5 * MBIT);
    est.set_bounds(100'000, 200'000);
    EXPECT_LE(est.estimate(), 200'000u);
}

TEST(Bwe, TrendlineSeesAGrowingQueueAndADrainingOne) {
    bwe::TrendlineDetector d;
    double t = 0;
    bwe::Usage u = bwe::Usage::Normal;
    // Each group arrives 2 ms later than it left, relative to the one before: a queue builds.
    for (int i = 0; i < 40 && u != bwe::Usage::Overusing; ++i)
        u = d.update(33, 35, t += 35);
    EXPECT_EQ(u, bwe::Usage::Overusing);
    bwe::TrendlineDetector drain;
    for (int i = 0; i < 40; ++i)
        u = drain.update(33, 31, t += 31);
    EXPECT_EQ(u, bwe::Usage::Underusing);
    bwe::TrendlineDetector steady;
    for (int i = 0; i < 40; ++i)
        u = steady.update(33, i % 2 ? 34 : 32, t += 33);
    EXPECT_EQ(u, bwe::Usage::Normal);
}

} // namespace

namespace {

TEST(Bwe, WithoutTransportFeedbackTheRoundTripShowsTheQueue) {
    // A peer that sends only receiver reports: a round trip growing well above its minimum
    // backs off, a falling one holds, a low one lets the estimate grow again.
    bwe::Estimator est(2 * MBIT, 300'000, 5 * MBIT);
    Instant t{};
    auto report = [&](std::chrono::milliseconds rtt) {
        t += 1s;
        est.on_rtt(rtt, t);
        est.on_loss_report(0, t);
        return est.estimate();
    };
    EXPECT_GT(report(20ms), 0u);
    const auto grown = report(20ms);
    EXPECT_GT(grown, 2 * MBIT);
    EXPECT_EQ(report(150ms), grown); // high once: held, a queue stays up from report to report
    const auto cut = report(200ms);
    EXPECT_LT(cut, grown);
    EXPECT_LT(report(300ms), cut); // still growing: cut again
    const auto held = est.estimate();
    EXPECT_EQ(report(250ms), held); // draining: hold
    EXPECT_GT(report(25ms), held);  // drained: grow

    // With transport-wide feedback the delay-based part is in charge; the round trip is ignored.
    bwe::Estimator twcc(2 * MBIT, 300'000, 5 * MBIT);
    rtcp::TransportFeedback fb;
    twcc.on_transport_feedback(fb, t);
    twcc.on_rtt(20ms, t);
    twcc.on_rtt(400ms, t + 1s);
    twcc.on_loss_report(0, t + 1s);
    EXPECT_EQ(twcc.estimate(), 2 * MBIT);
}

} // namespace

namespace {

TEST(Bwe, WithoutTransportFeedbackAClimbBackAfterCongestion) {
    // The receiver reports of an aiortc peer behind a 2 Mbit/s relay, one a second: the relay
    // drops while the start overshoots, then the link is clean, but the peer's starved CPU
    // answers a sender report late now and then (the 130 ms and 352 ms round trips). Late
    // reports alone are no queue: the estimate never falls after the episode. What got through
    // in the episode is the capacity the estimate holds near: it climbs on each quiet report
    // and holds on a late one, and stays below the link.
    struct Report {
        std::chrono::milliseconds rtt;
        std::uint8_t lost; // in 1/256
    };
    const Report episode[] = {{71ms, 46}, {248ms, 116}, {10ms, 24}};
    const Report clean[] = {{130ms, 0}, {11ms, 0}, {5ms, 0},  {20ms, 0}, {352ms, 0},
                            {15ms, 0},  {10ms, 0}, {12ms, 0}, {9ms, 0},  {11ms, 0}};
    bwe::Estimator est(3500'000, 300'000, 5 * MBIT);
    Instant t{};
    auto report = [&](const Report& r) {
        t += 1s;
        est.on_rtt(r.rtt, t);
        est.on_loss_report(r.lost, t);
        return est.estimate();
    };
    for (const auto& r : episode)
        report(r);
    const auto after_episode = est.estimate();
    EXPECT_LT(after_episode, 3 * MBIT); // the overshoot was cut
    auto last = after_episode;
    for (const auto& r : clean) {
        SCOPED_TRACE(r.rtt.count());
        const auto now = report(r);
        if (r.rtt > 100ms)
            EXPECT_EQ(now, last);
        else
            EXPECT_GT(now, last);
        last = now;
    }
    EXPECT_LT(last, 2200'000u);

    // And the peer's own estimate still caps it, up to when it rises again; meanwhile this part
    // grows from what is sent, so the estimate climbs from there instead of leaping.
    est.on_remb(1'200'000, t);
    EXPECT_EQ(est.estimate(), 1'200'000u);
    report({10ms, 0});
    EXPECT_EQ(est.estimate(), 1'200'000u);
    est.on_remb(3 * MBIT, t);
    EXPECT_GT(est.estimate(), 1'200'000u);
    EXPECT_LE(est.estimate(), 1'200'000 * 1.08); // one second's growth
}

TEST(Bwe, WithoutTransportFeedbackTheClimbStopsAtTheCapacity) {
    // Receiver reports alone, one a second, on a path whose least round trip is 10 ms. A cut
    // leaves a capacity (what got through of what was sent): back near it the estimate climbs by
    // about a packet per round trip and margin (9600 bit / 0.11 s) up to it, past it by a packet
    // a second while the path stays quiet. A queue forming holds it; loss at the capacity says
    // what gets through, and the estimate goes there.
    constexpr double NEAR_STEP = 9600 / 0.11, PROBE_STEP = 9600;
    struct Step {
        std::chrono::milliseconds rtt;
        std::uint8_t lost;
        double change; // of the estimate, bit/s; NAN: to the capacity that loss leaves
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"after a queue, to the capacity and past it",
         {{150ms, 0, 0},                // high once: held
          {200ms, 0, -0.15 * 2 * MBIT}, // still growing: cut to 85 %, capacity 95 %
          {10ms, 0, NEAR_STEP},
          {10ms, 0, NEAR_STEP},
          {10ms, 0, 0.95 * 2 * MBIT - 1.7 * MBIT - 2 * NEAR_STEP}, // up to the capacity
          {10ms, 0, PROBE_STEP},
          {10ms, 0, PROBE_STEP},
          {40ms, 0, 0}, // a queue forming: held
          {10ms, 0, PROBE_STEP}}},
        {"after loss, past the capacity until loss again",
         {{10ms, 30, -30 / 512.0 * 2 * MBIT}, // 11.7 %: cut to 94 %, capacity 88 %
          {10ms, 0, PROBE_STEP},
          {10ms, 0, PROBE_STEP},
          {10ms, 2, NAN}, // 0.8 % past the capacity: what got through
          {10ms, 0, PROBE_STEP}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bwe::Estimator est(2 * MBIT, 300'000, 5 * MBIT);
        Instant t{};
        est.on_rtt(10ms, t);
        est.on_loss_report(0, t);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& s = c.steps[i];
            const double before = double(est.estimate());
            t += 1s;
            est.on_rtt(s.rtt, t);
            est.on_loss_report(s.lost, t);
            const double after = double(est.estimate());
            if (std::isnan(s.change))
                EXPECT_NEAR(after, std::floor(before * (1 - s.lost / 256.0)), 1);
            else
                EXPECT_NEAR(after - before, s.change, 2);
        }
    }
}

} // namespace

namespace {

TEST(Bwe, WithoutTransportFeedbackHoldsNearTheLink) {
    // The interop relay: 2 Mbit/s with a quarter second of queue; the sender puts 0.9 of the
    // estimate into frames, plus packet overhead, and starts well above the link. Once the
    // start's overshoot is over, the estimate holds near the link: no loss bursts, never far
    // past it.
    Sim sim({.capacity_bps = 2e6,
             .max_queue = 256ms,
             .send_share = 0.93,
             .transport_feedback = false,
             .initial = 3500'000,
             .max = 5 * MBIT});
    sim.run(5s);
    sim.reset_drops();
    std::uint64_t peak = 0;
    sim.run(40s, [&](Sim& s) { peak = std::max(peak, s.est.estimate()); });
    EXPECT_LT(sim.drop_rate(), 0.003);
    EXPECT_LE(peak, 2.2e6);
    EXPECT_GT(sim.mean_since(25), 0.9 * 2e6 / 0.93);
}

} // namespace
