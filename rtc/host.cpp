/*
 * Maps each host-session operation onto the handle. start runs handle::start in the Host role.
 * offer, answer and set_bitrate become driver commands sent through Handle::call, each waiting for
 * the driver's reply. Candidates, text messages and close reuse the handle's own methods, and
 * every failure comes back as an RtcError.
 */
#include "rtc/host.h"

namespace quillmar_rtc::host {

namespace asio = boost::asio;
using driver::Command;
using driver::Reply;
using quillmar_base::err;

Result<std::pair<HostSession, quillmar_base::sync::mpsc::Receiver<events::SessionEvent>>, RtcError>
HostSession::start(const asio::any_io_executor& ex, config::SessionConfig config) {
    auto s = handle::start(ex, std::move(config), driver::Role::Host);
    if (!s) return err(std::move(s).error());
    // The event receiver is returned beside the session rather than kept in it, so the caller
    // reads events separately from issuing commands.
    return std::make_pair(HostSession(std::move(s->handle), std::move(s->video)),
                          std::move(s->events));
}

asio::awaitable<Result<std::string, RtcError>> HostSession::offer() const {
    // The lambda captures nothing; the command carries only the reply sender, and the reply holds
    // the SDP text.
    co_return co_await handle_.call<std::string>(
        [](Reply<std::string> r) -> Command { return driver::command::CreateOffer{std::move(r)}; });
}

asio::awaitable<Result<void, RtcError>> HostSession::answer(std::string sdp) const {
    co_return co_await handle_.call<void>([&](Reply<void> r) -> Command {
        return driver::command::AcceptAnswer{std::move(sdp), std::move(r)};
    });
}

// The view is copied into an owned string before the await, so the caller's text need not outlive
// the suspension.
asio::awaitable<Result<void, RtcError>> HostSession::add_candidate(std::string_view line) const {
    co_return co_await handle_.add_remote_candidate(std::string(line));
}

asio::awaitable<Result<void, RtcError>> HostSession::set_bitrate(std::uint64_t min_kbps,
                                                                 std::uint64_t max_kbps) const {
    co_return co_await handle_.call<void>([&](Reply<void> r) -> Command {
        return driver::command::SetBitrate{min_kbps, max_kbps, std::move(r)};
    });
}

// Sent as a text message (binary false), copying the characters byte for byte.
asio::awaitable<Result<void, RtcError>> HostSession::send_text(channels::DataChannel channel,
                                                               std::string_view text) const {
    co_return co_await handle_.send(channel, false,
                                    std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Returns once the close command is queued, or at once if the session has already ended.
asio::awaitable<void> HostSession::close() const {
    co_await handle_.close();
}

} // namespace quillmar_rtc::host
