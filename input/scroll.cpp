#include "input/scroll.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.h"

namespace quillmar_input::scroll {

using quillmar_base::err;
using quillmar_proto::messages::common::ScrollPhase;
using quillmar_proto::messages::common::ScrollUnit;
using sink::RawEvent;
namespace phase = sink::scroll_phase;
namespace momentum_phase = sink::momentum_phase;

namespace {

constexpr const char* TARGET = "quillmar_input::scroll";

// Not finite: 0; otherwise clamped and rounded, halves away from zero.
std::int32_t whole_delta(double v, double limit) {
    if (!std::isfinite(v)) return 0;
    return static_cast<std::int32_t>(std::round(std::clamp(v, -limit, limit)));
}

double fling_component(double v) {
    return std::isfinite(v) ? std::clamp(v, -MAX_FLING_SPEED, MAX_FLING_SPEED) : 0;
}

std::int32_t saturate(double v) {
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

RawEvent pixel_scroll(std::int32_t dx, std::int32_t dy, std::uint32_t ph, std::uint32_t mom) {
    return RawEvent::Scroll{RawEvent::Scroll::Unit::Pixel, dx, dy, ph, mom};
}

const RawEvent MOMENTUM_END = pixel_scroll(0, 0, phase::NONE, momentum_phase::END);
const RawEvent MOMENTUM_BEGIN = pixel_scroll(0, 0, phase::NONE, momentum_phase::BEGIN);

// Runs f under the lock of `g`, refusing a poisoned lock and poisoning it when f throws.
template <class T, class F> InputResult<> locked(Guarded<T>& g, F&& f) {
    std::lock_guard lock(g.mu);
    if (g.poisoned) return err(InputError::poisoned());
    try {
        return f(g.value);
    } catch (...) {
        g.poisoned = true;
        return err(InputError::poisoned());
    }
}

} // namespace

Scroller::Scroller(std::shared_ptr<sink::EventSink> sink, Options options)
    : sink_(std::move(sink)), run_(std::make_shared<SharedRun>()), epoch_(options.clock()),
      clock_(std::move(options.clock)), sleep_(std::move(options.sleep)),
      spawn_(std::move(options.spawn)) {}

InputResult<> Scroller::post(const RawEvent& event) {
    return sink_->post(event);
}

InputResult<> Scroller::scroll(const types::ScrollArgs& args) {
    if (args.unit == ScrollUnit::Line) {
        auto dx = whole_delta(args.dx, MAX_LINE_DELTA), dy = whole_delta(args.dy, MAX_LINE_DELTA);
        QM_TRY(cancel_momentum());
        return post(RawEvent::Scroll{RawEvent::Scroll::Unit::Line, dx, dy, phase::NONE,
                                     momentum_phase::NONE});
    }
    return scroll_pixels(whole_delta(args.dx, MAX_PIXEL_DELTA),
                         whole_delta(args.dy, MAX_PIXEL_DELTA), args.phase);
}

InputResult<> Scroller::scroll_pixels(std::int32_t dx, std::int32_t dy, ScrollPhase ph) {
    auto since = clock_() - epoch_;
    momentum::SampleTime t = since > types::Duration::zero()
                                 ? std::chrono::duration_cast<momentum::SampleTime>(since)
                                 : momentum::SampleTime::zero();
    std::optional<momentum::Velocity> ended; // set when this message ended the gesture
    auto posted = locked(gesture_, [&](Gesture& g) -> InputResult<> {
        switch (ph) {
        case ScrollPhase::Began:
            QM_TRY(cancel_momentum());
            g.tracker.clear();
            g.tracker.push(t, dx, dy);
            g.active = true;
            return post(pixel_scroll(dx, dy, phase::BEGAN, momentum_phase::NONE));
        case ScrollPhase::Changed:
            if (g.active) {
                g.tracker.push(t, dx, dy);
                return post(pixel_scroll(dx, dy, phase::CHANGED, momentum_phase::NONE));
            }
            // Outside a gesture this is a plain wheel, and a new touch stops the momentum.
            QM_TRY(cancel_momentum());
            return post(pixel_scroll(dx, dy, phase::NONE, momentum_phase::NONE));
        case ScrollPhase::Ended:
            if (!g.active) return {};
            QM_TRY(post(pixel_scroll(dx, dy, phase::ENDED, momentum_phase::NONE)));
            // The ended message's own deltas are posted but do not count for the speed.
            ended = g.tracker.velocity(t);
            g.tracker.clear();
            g.active = false;
            return {};
        case ScrollPhase::Momentum:
            // The client's own momentum is passed on only while the host runs none.
            if (momentum_running()) return {};
            return post(pixel_scroll(dx, dy, phase::NONE, momentum_phase::CONTINUE));
        }
        return {};
    });
    if (!posted || !ended) return posted;
    // The gesture lock is released before fling takes the run lock.
    return fling(ended->vx, ended->vy);
}

bool Scroller::momentum_running() {
    std::lock_guard lock(run_->mu);
    return !run_->poisoned && run_->value.running;
}

InputResult<> Scroller::cancel_momentum() {
    return locked(*run_, [&](RunState& run) -> InputResult<> {
        ++run.generation;
        if (!run.running) return {};
        run.running = false;
        return post(MOMENTUM_END);
    });
}

InputResult<> Scroller::fling(double vx, double vy) {
    vx = fling_component(vx);
    vy = fling_component(vy);
    if (std::hypot(vx, vy) < MIN_FLING_SPEED) return {};

    std::uint64_t g = 0;
    QM_TRY(locked(*run_, [&](RunState& run) -> InputResult<> {
        g = ++run.generation;
        run.running = true;
        // A failed begin leaves the run state as it is: the next cancel ends it.
        return post(MOMENTUM_BEGIN);
    }));

    auto failed =
        spawn_(MOMENTUM_THREAD_NAME, [sink = sink_, run = run_, g, vx, vy, sleep = sleep_] {
            momentum_loop(sink, run, g, vx, vy, sleep);
        });
    if (!failed) return {};
    // No thread will end the momentum that was just begun: end it here, unless a newer fling or
    // a cancel already took over.
    (void)locked(*run_, [&](RunState& run) -> InputResult<> {
        if (run.generation != g || !run.running) return {};
        run.running = false;
        return post(MOMENTUM_END);
    });
    return err(InputError::system(fmt::format("spawn momentum thread: {}", *failed)));
}

void momentum_loop(const std::shared_ptr<sink::EventSink>& sink,
                   const std::shared_ptr<SharedRun>& run, std::uint64_t generation, double vx,
                   double vy, const threads::Sleep& sleep) {
    double ax = 0, ay = 0;
    std::chrono::nanoseconds elapsed{0};
    for (;;) {
        sleep(MOMENTUM_FRAME);

        std::lock_guard lock(run->mu);
        if (run->poisoned) return;
        auto& state = run->value;
        // A cancel (which posted the end) or a newer fling took over.
        if (state.generation != generation || !state.running) return;

        InputResult<> posted;
        bool last = false;
        try {
            if (std::hypot(vx, vy) < MIN_FLING_SPEED || elapsed >= MAX_MOMENTUM) {
                state.running = false;
                posted = sink->post(MOMENTUM_END);
                last = true;
            } else {
                ax += vx * MOMENTUM_FRAME_SECONDS;
                ay += vy * MOMENTUM_FRAME_SECONDS;
                vx *= MOMENTUM_DECAY;
                vy *= MOMENTUM_DECAY;
                elapsed += MOMENTUM_FRAME;
                auto dx = saturate(ax), dy = saturate(ay);
                // The fractions carry over to the next frame.
                ax -= std::trunc(ax);
                ay -= std::trunc(ay);
                if (dx == 0 && dy == 0) continue;
                posted = sink->post(pixel_scroll(dx, dy, phase::NONE, momentum_phase::CONTINUE));
            }
        } catch (...) {
            run->poisoned = true;
            QLOG_ERROR(TARGET, "momentum scroll post failed; stopping");
            return;
        }
        if (!posted) {
            QLOG_WARN(TARGET, "momentum scroll post failed; stopping",
                      {"error", posted.error().to_string()});
            state.running = false;
            return;
        }
        if (last) return;
    }
}

} // namespace quillmar_input::scroll
