/*
 * Implements the short frame queue between encoder and driver and the leaky-bucket budget that
 * paces sends. push decides under mu_ whether a frame is kept, counted as dropped or starts a new
 * chain, then wakes notify_ and the optional also_ after releasing the lock. A driver can look at
 * head, ask the budget with wait or admit, then pop, and call break_chain when it discards a delta
 * it already took out. Every PacingBudget method that takes a time calls update first, so debt is
 * paid off up to that moment before any decision.
 */
#include "rtc/video_queue.h"

#include <algorithm>

namespace quillmar_rtc::video_queue {

VideoQueue::VideoQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool VideoQueue::push(QueuedFrame frame) {
    bool dropped;
    bool wake;
    std::optional<quillmar_base::sync::notify::Notify> also;
    {
        std::lock_guard lk(mu_);
        // Copied under the lock so the extra wake-up can be given after the lock is released.
        also = also_;
        inner_.received = true;
        if (frame.keyframe) {
            // A keyframe makes every queued frame useless, so they all count as dropped; two
            // queued deltas take dropped from 2 to 4.
            inner_.dropped += inner_.frames.size();
            inner_.frames.clear();
            inner_.waiting_for_keyframe = false;
            inner_.chain_broken = false;
            inner_.frames.push_back(std::move(frame));
            dropped = false;
            wake = true;
        } else if (inner_.waiting_for_keyframe) {
            ++inner_.dropped;
            dropped = true;
            // Nothing the driver could send changed, so no wake-up is given.
            wake = false;
        } else if (inner_.frames.size() >= capacity_) {
            ++inner_.dropped;
            // The new delta is lost, so later deltas cannot decode; chain_broken is set for
            // take_chain_broken to report once.
            inner_.waiting_for_keyframe = true;
            inner_.chain_broken = true;
            dropped = true;
            wake = true;
        } else {
            inner_.frames.push_back(std::move(frame));
            dropped = false;
            wake = true;
        }
    }
    // Notifying outside mu_ keeps a woken waiter from blocking on the lock still held here.
    if (wake) {
        notify_.notify();
        if (also) also->notify();
    }
    return dropped;
}

void VideoQueue::also_wake(quillmar_base::sync::notify::Notify other) {
    std::lock_guard lk(mu_);
    also_ = std::move(other);
}

std::optional<QueuedFrame> VideoQueue::pop() {
    std::lock_guard lk(mu_);
    if (inner_.frames.empty()) return std::nullopt;
    QueuedFrame f = std::move(inner_.frames.front());
    inner_.frames.pop_front();
    return f;
}

std::optional<Head> VideoQueue::head() const {
    std::lock_guard lk(mu_);
    if (inner_.frames.empty()) return std::nullopt;
    const QueuedFrame& f = inner_.frames.front();
    return Head{f.data.size(), f.keyframe, f.interval};
}

// Unlike push and break_chain, discarded frames are not added to dropped and chain_broken is
// cleared.
void VideoQueue::reset_to_keyframe() {
    std::lock_guard lk(mu_);
    inner_.frames.clear();
    inner_.waiting_for_keyframe = true;
    inner_.chain_broken = false;
}

bool VideoQueue::break_chain() {
    std::lock_guard lk(mu_);
    // The frame the driver already took out counts as one drop, then each queued delta erased;
    // queued keyframes stay.
    ++inner_.dropped;
    const auto before = inner_.frames.size();
    std::erase_if(inner_.frames, [](const QueuedFrame& f) { return !f.keyframe; });
    inner_.dropped += before - inner_.frames.size();
    const bool was_whole = !inner_.waiting_for_keyframe;
    inner_.waiting_for_keyframe = true;
    return was_whole;
}

bool VideoQueue::take_chain_broken() {
    std::lock_guard lk(mu_);
    const bool b = inner_.chain_broken;
    inner_.chain_broken = false;
    return b;
}

std::uint64_t VideoQueue::dropped() const {
    std::lock_guard lk(mu_);
    return inner_.dropped;
}

std::size_t VideoQueue::len() const {
    std::lock_guard lk(mu_);
    return inner_.frames.size();
}

bool VideoQueue::waiting_for_keyframe() const {
    std::lock_guard lk(mu_);
    return inner_.waiting_for_keyframe;
}

bool VideoQueue::keyframe_queued() const {
    std::lock_guard lk(mu_);
    return std::any_of(inner_.frames.begin(), inner_.frames.end(),
                       [](const QueuedFrame& f) { return f.keyframe; });
}

bool VideoQueue::received_any() const {
    std::lock_guard lk(mu_);
    return inner_.received;
}

void PacingBudget::update(Instant now) {
    // A clock reading earlier pays nothing but still moves last, so the next call measures from
    // the earlier time.
    const double elapsed = now > last ? std::chrono::duration<double>(now - last).count() : 0.0;
    debt = std::max(debt - rate * elapsed, 0.0);
    last = now;
}

std::chrono::nanoseconds PacingBudget::delay(Instant now) {
    update(now);
    // Without a rate the debt never drains, so no delay is reported.
    if (rate <= 0) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(debt / rate));
}

void PacingBudget::set_rate(double bps, Instant now) {
    update(now);
    rate = bps;
}

double PacingBudget::cap(std::chrono::nanoseconds interval) const {
    // With rate 1.5e6 and window 80 ms this is 120000 bits; at 1 fps with rate 3e6 the two
    // intervals give 6e6.
    return rate * std::chrono::duration<double>(std::max(window, 2 * interval)).count();
}

bool PacingBudget::fits(double bits, bool keyframe, std::chrono::nanoseconds interval) const {
    // A delta is held back only once some debt exists; with none, any size passes.
    return keyframe || debt <= 0 || debt + bits <= cap(interval);
}

bool PacingBudget::admit(std::size_t bytes, bool keyframe, Instant now,
                         std::chrono::nanoseconds interval) {
    update(now);
    const double bits = 8.0 * static_cast<double>(bytes);
    if (!fits(bits, keyframe, interval)) return false;
    // The excess of a delta larger than the cap is not carried: at a low frame rate the
    // encoder's frames vary by more than the cap's margin over their average, and carrying it
    // would hold back the steady frame after a large one.
    if (!keyframe) debt = std::min(debt + bits, cap(interval));
    return true;
}

std::chrono::nanoseconds PacingBudget::wait(std::size_t bytes, bool keyframe, Instant now,
                                            std::chrono::nanoseconds interval) {
    update(now);
    const double bits = 8.0 * static_cast<double>(bytes);
    // With no rate the division below has no meaning, so zero is returned.
    if (fits(bits, keyframe, interval) || rate <= 0) return std::chrono::nanoseconds(0);
    // Until what is left of the debt and the frame fit under the cap, or no debt is left. One
    // nanosecond more than the rounding down, so that the frame does fit then.
    const double seconds = std::min(debt + bits - cap(interval), debt) / rate;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::duration<double>(seconds)) +
           std::chrono::nanoseconds(1);
}

double pacing_rate(std::uint64_t kbps) {
    // 4000 kbps gives 6e6; 0 is raised to 1, giving 1500.
    return static_cast<double>(std::max<std::uint64_t>(kbps, 1)) * 1000.0 * 1.5;
}

} // namespace quillmar_rtc::video_queue
