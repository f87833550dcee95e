// The synthetic source: the moving test pattern drawn on a thread of its own at the requested
// frame rate, at the size fit_resolution gives for its nominal size. It needs no Screen
// Recording permission.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "media/platform/macos/pixel.h"
#include "media/source.h"

namespace quillmar_media::synthetic {

// The time the producer paces itself by: a monotonic clock that does not advance while the
// machine sleeps, and sleeping until an instant of it.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::nanoseconds now() = 0;
    // Returns at the deadline or later; a sleep interrupted by a signal goes on for the rest.
    virtual void sleep_until(std::chrono::nanoseconds deadline) = 0;
};

// CLOCK_MONOTONIC, which stops during suspend.
std::shared_ptr<Clock> monotonic_clock();

// The size and rate the producer applies from its next frame on.
struct Settings {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
};

struct Running {
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::shared_ptr<std::mutex> settings_mu;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<std::atomic<bool>> panicked;
    std::thread thread;
};

// The state owned by the producing thread.
class Producer {
public:
    Producer(std::shared_ptr<std::mutex> settings_mu, std::shared_ptr<Settings> settings,
             std::shared_ptr<std::atomic<bool>> stop_flag, source::FrameSink sink,
             std::shared_ptr<Clock> clock);
    // The body of the thread.
    void run();

    // The time between frames at a rate: 1 s below 2 fps, else 10^9 / fps ns rounded down.
    static std::chrono::nanoseconds period(std::uint32_t fps);

private:
    std::shared_ptr<std::mutex> settings_mu_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    source::FrameSink sink_;
    std::shared_ptr<Clock> clock_;
    std::optional<platform::macos::pixel::PixelPool> pool_;
};

class SyntheticSource final : public source::VideoSource {
public:
    // The nominal source size, each side raised to at least 2.
    SyntheticSource(std::uint32_t width, std::uint32_t height,
                    std::shared_ptr<Clock> clock = monotonic_clock());
    ~SyntheticSource() override;

    source::Status start(const config::SourceConfig& config, source::FrameSink sink) override;
    source::Status update(const config::SourceConfig& config) override;
    source::Status stop() override;
    std::optional<source::Size> output_size() const override;

private:
    Settings settings_for(const config::SourceConfig& config) const;

    std::uint32_t src_width_;
    std::uint32_t src_height_;
    std::shared_ptr<Clock> clock_;
    std::optional<Running> running_;
};

} // namespace quillmar_media::synthetic
