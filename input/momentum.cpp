#include "input/momentum.h"

namespace quillmar_input::momentum {

void VelocityTracker::push(SampleTime t, double dx, double dy) {
    samples_.push_back({t, dx, dy});
    while (!samples_.empty() && samples_.front().t <= t && t - samples_.front().t > VELOCITY_WINDOW)
        samples_.pop_front();
}

Velocity VelocityTracker::velocity(SampleTime now) const {
    const Sample* first = nullptr;
    const Sample* last = nullptr;
    double sum_dx = 0, sum_dy = 0;
    for (const auto& s : samples_) {
        auto age = now > s.t ? now - s.t : SampleTime::zero();
        if (age > VELOCITY_WINDOW) continue;
        if (!first) {
            first = &s;
        } else {
            sum_dx += s.dx;
            sum_dy += s.dy;
        }
        last = &s;
    }
    if (!first || first == last) return {};
    auto span = last->t - first->t;
    if (span < SampleTime::zero()) span = SampleTime::zero();
    double dt = span > MIN_VELOCITY_SPAN ? std::chrono::duration<double>(span).count()
                                         : MIN_VELOCITY_SPAN_SECONDS;
    return {sum_dx / dt, sum_dy / dt};
}

} // namespace quillmar_input::momentum
