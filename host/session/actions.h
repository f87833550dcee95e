// Applying a client's "setStream" request to a running stream: the merge of the request over the
// stream's current settings, and the steps that carry the result to the pipeline, the WebRTC
// driver and the stream's shared record.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "host/session/dispatch.h"
#include "media/config.h"
#include "media/error.h"
#include "proto/messages/common.h"
#include "rtc/error.h"

namespace quillmar_host::session::actions {

using quillmar_media::config::StreamConfig;
using quillmar_proto::messages::common::DisplayInfo;

// The floor of the driver's bitrate window after a change.
inline constexpr std::uint32_t MIN_RTC_KBPS = 300;

// The stream's settings after a request: its configuration and the display pointer moves address.
struct Merged {
    StreamConfig config;
    std::uint32_t display = 0;
    friend bool operator==(const Merged&, const Merged&) = default;
};

// What the stream runtime offers the two steps below; every call is short and takes the stream's
// shared record's lock only inside itself.
class StreamControl {
public:
    virtual ~StreamControl() = default;
    // The current configuration and display, read under the shared record's lock.
    virtual Merged current() = 0;
    // The displays the host has now.
    virtual std::vector<DisplayInfo> displays() = 0;
    // True when the stream shows the synthetic test pattern rather than a display.
    virtual bool synthetic() const = 0;
    // The bandwidth estimate the stream works from (StreamShared::estimate), under the lock.
    virtual std::uint32_t estimate() = 0;
    // The pipeline's set_stream, on the blocking pool.
    virtual boost::asio::awaitable<quillmar_base::Result<void, quillmar_media::error::MediaError>>
    set_stream(StreamConfig config) = 0;
    // The driver's bitrate window; a closed driver reads as "session closed".
    virtual boost::asio::awaitable<quillmar_base::Result<void, quillmar_rtc::error::RtcError>>
    set_bitrate(std::uint32_t min_kbps, std::uint32_t max_kbps) = 0;
    // Under the shared record's lock: store the configuration, the encoder bitrate applied and
    // the display, and forget the last announced stream state.
    virtual void commit(const Merged& merged, std::uint32_t encoder_kbps) = 0;
    virtual void force_keyframe() = 0;
};

// The request's members over the current settings; a display is taken only when it differs from
// the current one and is connected (and then moves the configuration too, unless the stream is
// synthetic); the result is clamped to the pipeline's ranges.
Merged merge_stream(StreamControl& stream, const dispatch::action::SetStream& request);

// The encoder bitrate of a stream whose requested rate becomes `ceiling_kbps`: the bandwidth rule
// (shared::target_kbps) applied to the estimate as the driver holds it within the window the
// ceiling gives it.
std::uint32_t encoder_kbps(std::uint32_t estimate_kbps, std::uint32_t ceiling_kbps);

// Sets the pipeline (its encoder at encoder_kbps, the requested rate staying the ceiling), then
// the driver's bitrate window, then commits and forces a keyframe. A pipeline that refuses ends it
// with nothing changed; a bitrate failure is only logged.
boost::asio::awaitable<void> apply_stream(StreamControl& stream, dispatch::Dispatcher& dispatcher,
                                          Merged merged);

} // namespace quillmar_host::session::actions
