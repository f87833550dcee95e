// The host-role facade through which the session engine starts and drives a stream's session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rtc/handle.h"

namespace quillmar_rtc::host {

using error::RtcError;
using quillmar_base::Result;

class HostSession {
public:
    // Starts a session in the host role; the event receiver goes to the caller's event loop.
    static Result<std::pair<HostSession, quillmar_base::sync::mpsc::Receiver<events::SessionEvent>>,
                  RtcError>
    start(const boost::asio::any_io_executor& ex, config::SessionConfig config);

    boost::asio::awaitable<Result<std::string, RtcError>> offer() const;
    boost::asio::awaitable<Result<void, RtcError>> answer(std::string sdp) const;
    boost::asio::awaitable<Result<void, RtcError>> add_candidate(std::string_view line) const;
    boost::asio::awaitable<Result<void, RtcError>> set_bitrate(std::uint64_t min_kbps,
                                                               std::uint64_t max_kbps) const;
    boost::asio::awaitable<Result<void, RtcError>> send_text(channels::DataChannel channel,
                                                             std::string_view text) const;
    boost::asio::awaitable<void> close() const;

    // Where the session engine pushes encoded frames.
    const std::shared_ptr<video_queue::VideoQueue>& video() const { return video_; }
    const handle::Handle& handle() const { return handle_; }
    bool is_closed() const { return handle_.is_closed(); }
    const std::vector<quillmar_base::SocketAddr>& local_addrs() const {
        return handle_.local_addrs();
    }

private:
    HostSession(handle::Handle h, std::shared_ptr<video_queue::VideoQueue> v)
        : handle_(std::move(h)), video_(std::move(v)) {}
    handle::Handle handle_;
    std::shared_ptr<video_queue::VideoQueue> video_;
};

} // namespace quillmar_rtc::host
