#include "host/session/actions.h"

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "host/error.h"
#include "host/session/privileged.h"
#include "host/session/shared.h"

namespace quillmar_host::session::actions {

namespace {
constexpr std::string_view TARGET = "quillmar_host::session::actions";
}

Merged merge_stream(StreamControl& stream, const dispatch::action::SetStream& request) {
    Merged m = stream.current();
    if (request.fps) m.config.fps = *request.fps;
    if (request.kbps) m.config.bitrate_kbps = *request.kbps;
    if (request.max_w) m.config.max_width = *request.max_w;
    if (request.max_h) m.config.max_height = *request.max_h;
    if (request.display && *request.display != m.display) {
        const auto displays = stream.displays();
        const bool connected =
            std::any_of(displays.begin(), displays.end(),
                        [&](const DisplayInfo& d) { return d.id == *request.display; });
        if (connected) {
            m.display = *request.display;
            if (!stream.synthetic()) m.config.display = *request.display;
        }
    }
    m.config = m.config.clamped();
    return m;
}

namespace {
// The driver's bitrate window after a change to `ceiling_kbps`: [300, the larger of the two].
std::uint32_t window_max_kbps(std::uint32_t ceiling_kbps) {
    return std::max(ceiling_kbps, MIN_RTC_KBPS);
}
} // namespace

std::uint32_t encoder_kbps(std::uint32_t estimate_kbps, std::uint32_t ceiling_kbps) {
    return shared::target_kbps(std::min(estimate_kbps, window_max_kbps(ceiling_kbps)),
                               ceiling_kbps);
}

boost::asio::awaitable<void> apply_stream(StreamControl& stream, dispatch::Dispatcher& dispatcher,
                                          Merged merged) {
    // The encoder keeps to the bandwidth rule here as at the start and at every estimate. The
    // requested rate handed to it as it is would outrun the pacer, which follows the estimate,
    // until the next estimate that happened to move by 5 %.
    const std::uint32_t encoder = encoder_kbps(stream.estimate(), merged.config.bitrate_kbps);
    bool applied = false;
    std::exception_ptr failure;
    try {
        auto config = merged.config;
        config.bitrate_kbps = encoder;
        auto r = co_await stream.set_stream(std::move(config));
        applied = r.has_value();
    } catch (...) {
        failure = std::current_exception();
    }
    // A stream stopped meanwhile cancels only the wait; whether the change took is no longer
    // anyone's concern, and "could not be applied" would be a guess.
    if (privileged::is_cancellation(failure)) std::rethrow_exception(failure);
    if (!applied) { // refused, or the blocking job itself failed
        QLOG_WARN(TARGET, "setStream could not be applied");
        co_return;
    }
    auto rate =
        co_await stream.set_bitrate(MIN_RTC_KBPS, window_max_kbps(merged.config.bitrate_kbps));
    if (!rate) QLOG_DEBUG(TARGET, "rtc bitrate update failed", {"error", HostError(rate.error())});
    stream.commit(merged, encoder);
    if (merged.display != dispatcher.display()) dispatcher.set_display(merged.display);
    stream.force_keyframe();
}

} // namespace quillmar_host::session::actions
