/*
 * Implements the handle's commands and the start-up that wires a session together. start validates
 * the config and binds sockets that feed datagrams into a queue. It then creates the engine and
 * spawns the driver, which holds the command, datagram and event queues. All of these share one
 * Notify that wakes the driver. Handle methods push a Command and notify that wake; request-reply
 * commands carry a oneshot sender and await the answer through call.
 */
#include "rtc/handle.h"

#include "base/sync/task.h"
#include "rtc/codec.h"
#include "rtc/engine_port.h"
#include "rtc/net.h"

namespace quillmar_rtc::handle {

namespace asio = boost::asio;
using quillmar_base::err;

asio::awaitable<bool> Handle::send_command(Command c) const {
    // The wake is notified only after a successful enqueue, so the driver wakes to a command
    // already queued; a closed queue returns false without waking anyone.
    const bool sent = co_await port_->sink.tx.send(std::move(c));
    if (sent) port_->sink.wake.notify();
    co_return sent;
}

asio::awaitable<Result<void, RtcError>> Handle::add_remote_candidate(std::string line) const {
    // line lives in this coroutine's frame for the whole await, so capturing it by reference is
    // enough; make moves it into the command.
    co_return co_await call<void>([&](driver::Reply<void> r) -> Command {
        return driver::command::AddRemoteCandidate{std::move(line), std::move(r)};
    });
}

asio::awaitable<Result<void, RtcError>> Handle::send(driver::DataChannel channel, bool binary,
                                                     std::vector<std::uint8_t> data) const {
    co_return co_await call<void>([&](driver::Reply<void> r) -> Command {
        return driver::command::Send{channel, binary, std::move(data), std::move(r)};
    });
}

// The send result is ignored, so closing a session that has already ended does nothing.
asio::awaitable<void> Handle::close() const {
    (void)co_await send_command(driver::command::Close{});
}

bool Handle::is_closed() const {
    return port_->sink.tx.is_closed();
}

Result<Started, RtcError> start(const asio::any_io_executor& ex, config::SessionConfig config,
                                Role role) {
    if (auto v = config.validate(); !v) return err(std::move(v).error());
    quillmar_base::sync::notify::Notify wake;
    // The sockets push into dtx and the driver drains drx, which is bounded by
    // net::DATAGRAM_QUEUE.
    auto [dtx, drx] = quillmar_base::sync::mpsc::channel<net::Datagram>(net::DATAGRAM_QUEUE);
    auto net = net::Net::bind(ex, config.bind_addrs, net::DatagramSink{std::move(dtx), wake},
                              config.address_filter);
    if (!net) return err(std::move(net).error());
    // Read before net is moved into the driver, so the handle can still report the addresses.
    const auto local_addrs = (*net)->local_addrs();
    auto engine = quillmar_webrtc::engine::Engine::create(codec::rtc_config(config),
                                                          std::chrono::steady_clock::now());
    // Only the engine's error text survives, wrapped as an Engine RtcError.
    if (!engine) return err(RtcError::engine(engine.error().text));
    auto [etx, erx] = quillmar_base::sync::mpsc::channel<events::SessionEvent>(config.event_queue);
    auto [ctx, crx] = quillmar_base::sync::mpsc::channel<Command>(driver::COMMAND_QUEUE);
    // The driver and the caller share one video queue: the driver gets it here, and Started hands
    // the same pointer back.
    auto video = std::make_shared<video_queue::VideoQueue>(config.video_queue);
    auto drv = driver::Driver::create(engine_port::adapt(std::move(*engine)), std::move(*net), role,
                                      std::move(config), std::move(etx), video);
    if (!drv) return err(std::move(drv).error());
    // The driver runs detached on ex and owns the receiving ends; the handle keeps only the
    // command sender and the wake.
    quillmar_base::sync::spawn(
        ex, driver::Driver::run(std::move(*drv), std::move(crx), std::move(drx), wake));
    Handle h;
    h.port_ = std::make_shared<Handle::Port>();
    // The same wake goes into the command sink, so Port's destructor can wake the driver to see
    // the closed queue.
    h.port_->sink = driver::CommandSink{std::move(ctx), wake};
    h.port_->local_addrs = local_addrs;
    return Started{std::move(h), std::move(erx), std::move(video)};
}

} // namespace quillmar_rtc::handle
