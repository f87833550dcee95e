// The ticker of one stream: about 60 times a second it tells the client over "ctl" where the
// cursor is on the streamed display, once a second the stream's figures, and every half second
// the host pasteboard's text when it changed and the device may read it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/session.h"
#include "host/session/stream.h"
#include "host/state/sessions.h"
#include "input/injector.h"
#include "proto/messages/dc.h"

namespace quillmar_host::session::ticker {

using quillmar_proto::messages::dc::CtlHostMsg;
using state::sessions::SharedPerms;

inline constexpr std::chrono::nanoseconds PERIOD{16'667'000};
// A cursor that moved no more than this on both axes is not reported again.
inline constexpr double CURSOR_DEAD_BAND = 0.0001;
inline constexpr Clock::duration STATS_EVERY = std::chrono::seconds(1);
inline constexpr Clock::duration CLIPBOARD_EVERY = std::chrono::milliseconds(500);

// The pasteboard's text when its change count differs from the one the stream last knew (the
// count is recorded either way); none for an unchanged pasteboard or one without text.
std::optional<CtlHostMsg> clipboard_change(const stream::Ctx& ctx);

// What the ticker remembers between ticks.
class TickState {
public:
    explicit TickState(Instant start) : last_stats_(start), last_clipboard_(start) {}

    // The messages of one tick at `now`, in sending order.
    std::vector<CtlHostMsg> step(const stream::Ctx& ctx,
                                 quillmar_input::injector::Injector& injector,
                                 const SharedPerms& perms, Instant now);

private:
    std::optional<CtlHostMsg> cursor(quillmar_input::injector::Injector& injector,
                                     std::uint32_t display);
    CtlHostMsg stats(const stream::Ctx& ctx, Instant now);

    std::optional<std::pair<double, double>> last_cursor_;
    bool shown_ = false;
    Instant last_stats_;
    Instant last_clipboard_;
};

// Runs until the driver has ended (or the task is aborted), one step per tick of `ticks`.
boost::asio::awaitable<void> run(stream::Ctx ctx,
                                 std::shared_ptr<quillmar_input::injector::Injector> injector,
                                 SharedPerms perms, std::unique_ptr<session::Ticker> ticks);

} // namespace quillmar_host::session::ticker
