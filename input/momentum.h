// The velocity of a scroll gesture, estimated from its most recent deltas; a fling continues the
// gesture at that velocity.
#pragma once

#include <chrono>
#include <deque>
#include <utility>

namespace quillmar_input::momentum {

// Sample times are durations since the scroller's epoch.
using SampleTime = std::chrono::nanoseconds;

// Only samples at most this old count (a sample of exactly this age still does).
inline constexpr std::chrono::milliseconds VELOCITY_WINDOW{100};
// A span of at most one 120 Hz frame counts as one frame, so that two samples arriving together
// do not give an absurd speed.
inline constexpr std::chrono::nanoseconds MIN_VELOCITY_SPAN{8'333'000};
inline constexpr double MIN_VELOCITY_SPAN_SECONDS = 0.008333;

struct Velocity {
    double vx = 0; // units per second
    double vy = 0;
    friend bool operator==(const Velocity&, const Velocity&) = default;
};

class VelocityTracker {
public:
    // Appends a sample and drops those that have fallen out of the window before t.
    void push(SampleTime t, double dx, double dy);
    // The speed of the recent samples at `now`; (0, 0) with fewer than two. The first recent
    // sample only marks the start: its own delta happened before the span measured.
    Velocity velocity(SampleTime now) const;
    void clear() { samples_.clear(); }
    std::size_t size() const { return samples_.size(); }

private:
    struct Sample {
        SampleTime t;
        double dx;
        double dy;
    };
    std::deque<Sample> samples_; // oldest first
};

} // namespace quillmar_input::momentum
