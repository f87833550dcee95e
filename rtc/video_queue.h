// The short queue between the encoder and the driver, and the send budget that paces frames.
// Both keep the H.264 chain whole: once a delta frame is lost, later deltas are dropped until a
// keyframe comes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/sync/notify.h"

namespace quillmar_rtc::video_queue {

using Instant = std::chrono::steady_clock::time_point;

// The bytes of an access unit, shared with whoever made them (the encoder's output): a frame is
// never copied on its way to the engine, which reads it once to packetise it.
class FrameBytes {
public:
    FrameBytes() = default;
    FrameBytes(std::shared_ptr<const std::vector<std::uint8_t>> shared)
        : bytes_(std::move(shared)) {}
    FrameBytes(std::vector<std::uint8_t> owned)
        : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(owned))) {}

    std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
    bool empty() const { return size() == 0; }
    std::span<const std::uint8_t> span() const {
        return bytes_ ? std::span<const std::uint8_t>(*bytes_) : std::span<const std::uint8_t>();
    }
    operator std::span<const std::uint8_t>() const { return span(); }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

struct QueuedFrame {
    FrameBytes data; // Annex B access unit
    std::chrono::nanoseconds pts{0};
    Instant enqueued_at{};
    bool keyframe = false;
    // The stream's frame interval when the frame was made; zero when not known.
    std::chrono::nanoseconds interval{0};
};

// What the driver needs to know of the oldest frame before it takes it out.
struct Head {
    std::size_t bytes = 0;
    bool keyframe = false;
    std::chrono::nanoseconds interval{0};
};

struct Inner {
    std::deque<QueuedFrame> frames;
    std::uint64_t dropped = 0;
    bool waiting_for_keyframe = true;
    bool chain_broken = false;
    // Set by the first push: until then the encoder's first frame, a keyframe, is still to come.
    bool received = false;
};

class VideoQueue {
public:
    // A capacity of 0 is taken as 1.
    explicit VideoQueue(std::size_t capacity);

    // True when the frame was discarded.
    bool push(QueuedFrame frame);
    std::optional<QueuedFrame> pop();
    // The oldest frame, left in the queue.
    std::optional<Head> head() const;
    void reset_to_keyframe();
    // After the driver discarded a delta frame it had taken out: true when the chain was whole
    // before (a keyframe must now be asked for).
    bool break_chain();
    bool take_chain_broken();
    // Waits for the next wake-up; one given while nobody waits is kept.
    template <class Token = boost::asio::use_awaitable_t<>> auto notified(Token&& token = {}) {
        return notify_.notified(std::forward<Token>(token));
    }
    // Consumes a kept wake-up without waiting.
    bool take_notified() { return notify_.try_take(); }
    // From now on every wake-up is also given to `other`, so that a waiter with several sources
    // can wait on one wake-up for all of them.
    void also_wake(quillmar_base::sync::notify::Notify other);

    std::size_t capacity() const { return capacity_; }
    std::uint64_t dropped() const;
    std::size_t len() const;
    bool waiting_for_keyframe() const;
    // True while a keyframe waits in the queue: it goes out next, whatever the budget.
    bool keyframe_queued() const;
    // True once any frame has been pushed.
    bool received_any() const;

private:
    mutable std::mutex mu_;
    Inner inner_;
    quillmar_base::sync::notify::Notify notify_;
    std::optional<quillmar_base::sync::notify::Notify> also_; // guarded by mu_
    const std::size_t capacity_;
};

// A leaky bucket: `debt` bits drain at `rate` bit/s; it is brought up to date only when asked.
struct PacingBudget {
    double debt = 0;
    double rate = 0;
    Instant last{};
    std::chrono::nanoseconds window{0};

    // Pays off the debt for the time since `last` and moves `last` to `now` (also backwards,
    // paying nothing, when the clock reads earlier).
    void update(Instant now);
    // How long the budget needs to pay off its debt.
    std::chrono::nanoseconds delay(Instant now);
    // A new rate from `now` on; what was owed until now is paid at the old one.
    void set_rate(double bps, Instant now);
    // The most debt the budget may run up: rate × window, and at least what the rate pays off in
    // two frame intervals. A window shorter than the frame interval would hold back steady frames
    // at a low frame rate (the average frame is then larger than the window's worth); and on a busy
    // host a frame the encoder finished late comes just before the next one, so the budget must
    // hold two frames, one of them large, for frames made at the stream's pace to pass.
    double cap(std::chrono::nanoseconds interval = {}) const;
    // Takes a frame of `bytes` at `now`: true when it may be sent. A keyframe always may, and
    // leaves the debt as it found it: the encoder's rate control pays for a keyframe with the
    // deltas after it, so charging it again here would hold those deltas back, and losing one
    // asks for another keyframe. A delta may be sent while no debt is left (holding it then would
    // only smooth what is not a burst) or while it fits under the cap; the debt never exceeds
    // the cap.
    bool admit(std::size_t bytes, bool keyframe, Instant now,
               std::chrono::nanoseconds interval = {});
    // How long from `now` until admit would take the frame: zero when it would now. Never more
    // than paying off the whole debt, so never more than the cap's worth of the rate.
    std::chrono::nanoseconds wait(std::size_t bytes, bool keyframe, Instant now,
                                  std::chrono::nanoseconds interval = {});

private:
    bool fits(double bits, bool keyframe, std::chrono::nanoseconds interval) const;
};

// Pacing rate for an allowed rate of `kbps`: 1.5 times it, at least 1500 bit/s.
double pacing_rate(std::uint64_t kbps);

} // namespace quillmar_rtc::video_queue
