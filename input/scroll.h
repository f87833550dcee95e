// Scrolling: line scrolling as plain wheel events, pixel scrolling as a trackpad-like gesture with
// phases, and host-side momentum that continues a gesture ended with enough speed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "input/error.h"
#include "input/momentum.h"
#include "input/sink.h"
#include "input/threads.h"
#include "input/types.h"

namespace quillmar_input::scroll {

inline constexpr double MAX_PIXEL_DELTA = 5000;
inline constexpr double MAX_LINE_DELTA = 100;
// Per axis, in px/s.
inline constexpr double MAX_FLING_SPEED = 8000;
// Of both axes together; slower gestures and momentum stop.
inline constexpr double MIN_FLING_SPEED = 30;
// One momentum frame: about 120 per second.
inline constexpr std::chrono::nanoseconds MOMENTUM_FRAME{8'333'000};
inline constexpr double MOMENTUM_FRAME_SECONDS = 0.008333;
// 0.997 per millisecond, that is 0.997 to the power 8.333 per frame.
inline constexpr double MOMENTUM_DECAY = 0.9752742420215135;
// Counted as MOMENTUM_FRAME per frame run, whatever the frames really took.
inline constexpr std::chrono::seconds MAX_MOMENTUM{4};
inline constexpr std::string_view MOMENTUM_THREAD_NAME = "quillmar-momentum";

// The pixel gesture in progress.
struct Gesture {
    momentum::VelocityTracker tracker;
    bool active = false; // began and not yet ended
};

// Shared with the momentum thread of the current fling.
struct RunState {
    std::uint64_t generation = 0; // raised by every fling and every cancel
    bool running = false;         // host momentum is in progress
};

// A lock that is refused for good once an operation failed by an exception while holding it.
template <class T> struct Guarded {
    std::mutex mu;
    bool poisoned = false;
    T value;
};
using SharedRun = Guarded<RunState>;

class Scroller {
public:
    struct Options {
        types::Clock clock = types::monotonic_now;
        threads::Sleep sleep = threads::sleep_for;
        threads::Spawn spawn = threads::spawn_detached;
    };

    // The epoch, from which sample times count, is the clock's time now.
    Scroller(std::shared_ptr<sink::EventSink> sink, Options options);
    Scroller(const Scroller&) = delete;
    Scroller& operator=(const Scroller&) = delete;

    // The deltas must be finite (anything else scrolls by 0); they are clamped and rounded here.
    InputResult<> scroll(const types::ScrollArgs& args);

    // Stops host momentum: a momentum thread of an older generation ends at its next frame
    // without posting, and when momentum was running the momentum end is posted here, under the
    // run lock, so that no momentum frame can follow it.
    InputResult<> cancel_momentum();

    // Continues a gesture at (vx, vy) px/s on a momentum thread of its own; nothing when slower
    // than MIN_FLING_SPEED.
    InputResult<> fling(double vx, double vy);

    // Whether host momentum is in progress (a poisoned run state counts as not running).
    bool momentum_running();

private:
    InputResult<> post(const sink::RawEvent& event);
    InputResult<> scroll_pixels(std::int32_t dx, std::int32_t dy,
                                quillmar_proto::messages::common::ScrollPhase phase);

    Guarded<Gesture> gesture_;
    std::shared_ptr<sink::EventSink> sink_;
    std::shared_ptr<SharedRun> run_;
    types::Instant epoch_;
    types::Clock clock_;
    threads::Sleep sleep_;
    threads::Spawn spawn_;
};

// The body of a momentum thread: every frame it moves by the velocity, decays it, and posts the
// whole points travelled, until the speed floor or MAX_MOMENTUM ends it with a momentum end, a
// post fails, or a newer generation (a cancel or another fling) takes over.
void momentum_loop(const std::shared_ptr<sink::EventSink>& sink,
                   const std::shared_ptr<SharedRun>& run, std::uint64_t generation, double vx,
                   double vy, const threads::Sleep& sleep);

} // namespace quillmar_input::scroll
