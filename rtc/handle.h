// Starting a session, and the session's end of its command queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/sync/mpsc.h"
#include "base/sync/oneshot.h"
#include "rtc/config.h"
#include "rtc/driver.h"
#include "rtc/events.h"
#include "rtc/video_queue.h"

namespace quillmar_rtc::handle {

using driver::Command;
using driver::Role;
using error::RtcError;
using quillmar_base::Result;
using quillmar_base::SocketAddr;

struct Started;

// Validates the settings, binds the sockets, builds the engine and the driver and spawns the
// driver on `ex`.
Result<Started, RtcError> start(const boost::asio::any_io_executor& ex,
                                config::SessionConfig config, Role role);

class Handle {
public:
    // Sends the command that `make` builds around a reply sender and waits for the reply. A
    // closed queue, or a reply dropped unanswered (the driver ended), is "session closed".
    template <class T>
    boost::asio::awaitable<Result<T, RtcError>>
    call(std::function<Command(driver::Reply<T>)> make) const {
        auto [tx, rx] = quillmar_base::sync::oneshot::channel<Result<T, RtcError>>();
        if (!co_await send_command(make(std::move(tx))))
            co_return quillmar_base::err(RtcError::closed());
        auto r = co_await rx.recv();
        if (!r) co_return quillmar_base::err(RtcError::closed());
        co_return std::move(*r);
    }
    boost::asio::awaitable<Result<void, RtcError>> add_remote_candidate(std::string line) const;
    boost::asio::awaitable<Result<void, RtcError>> send(driver::DataChannel channel, bool binary,
                                                        std::vector<std::uint8_t> data) const;
    // Asks the driver to end; does not wait for it.
    boost::asio::awaitable<void> close() const;

    // True once the driver has ended (its command queue is gone).
    bool is_closed() const;
    // The bound local addresses of the session's sockets, in bind order.
    const std::vector<SocketAddr>& local_addrs() const { return port_->local_addrs; }

private:
    friend Result<Started, RtcError> start(const boost::asio::any_io_executor&,
                                           config::SessionConfig, Role);
    // Shared by every copy of a handle: when the last goes, the queue closes and the driver is
    // woken to see it.
    struct Port {
        driver::CommandSink sink;
        std::vector<SocketAddr> local_addrs;
        ~Port() {
            sink.tx = {};
            sink.wake.notify();
        }
    };
    boost::asio::awaitable<bool> send_command(Command c) const;
    std::shared_ptr<Port> port_;
};

struct Started {
    Handle handle;
    quillmar_base::sync::mpsc::Receiver<events::SessionEvent> events;
    std::shared_ptr<video_queue::VideoQueue> video;
};

} // namespace quillmar_rtc::handle
