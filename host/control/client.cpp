#include "host/control/client.h"

#include <cerrno>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include "base/sync/task.h"
#include "host/control/stream.h"

namespace quillmar_host::control::client {

namespace {

namespace asio = boost::asio;
using quillmar_base::err;

using error::IoError;

// What follows the path in the "agent not reachable" text.
std::string unreachable_tail(const IoError& e) {
    return fmt::format(" ({}); is `quillmar-host run` active?", e.to_string());
}

HostError unreachable(const std::filesystem::path& path, const IoError& e) {
    return HostError::control(
        fmt::format("{}{}{}", UNREACHABLE_PREFIX, path.string(), unreachable_tail(e)));
}

// Connects without waiting. A Unix-domain connect either completes at once or fails; with the
// agent's listen queue full it fails with EAGAIN, which an asynchronous connect would take for a
// connection under way and report as connected, so that only the first write failed ("not
// connected").
HostResult<stream::Socket> connect(const asio::any_io_executor& executor,
                                   const std::filesystem::path& path) {
    auto ep = stream::endpoint(path);
    if (!ep) return err(unreachable(path, ep.error()));
    stream::Socket socket(executor);
    boost::system::error_code ec;
    socket.open(ep->protocol(), ec);
    if (!ec) socket.native_non_blocking(true, ec);
    if (ec) return err(unreachable(path, stream::io_error(ec)));
    int done;
    do {
        done =
            ::connect(socket.native_handle(), static_cast<const sockaddr*>(ep->data()), ep->size());
    } while (done != 0 && errno == EINTR);
    if (done != 0) return err(unreachable(path, IoError::last_os_error()));
    return socket;
}

asio::awaitable<HostResult<Response>> exchange(const std::filesystem::path& path,
                                               const Request& request) {
    auto connected = connect(co_await asio::this_coro::executor, path);
    if (!connected) co_return err(std::move(connected).error());
    stream::Socket socket = std::move(*connected);

    // The sending side stays open while the reply is read; it is shut when the socket goes.
    if (auto sent = co_await stream::write_all(socket, write_request(request)); !sent)
        co_return err(HostError(sent.error()));
    auto line = co_await stream::read_line(socket);
    if (!line) co_return err(HostError(line.error()));
    auto reply = read_response(*line);
    if (!reply) co_return err(HostError(reply.error()));

    boost::system::error_code ignored;
    socket.shutdown(stream::Socket::shutdown_send, ignored);
    co_return std::move(*reply);
}

} // namespace

bool unreachable(const HostError& e) {
    // A full listen queue is the one connect failure that only a live agent causes.
    return e.kind() == HostError::Kind::Control && e.detail().starts_with(UNREACHABLE_PREFIX) &&
           !e.detail().ends_with(unreachable_tail(IoError::os(EAGAIN)));
}

asio::awaitable<HostResult<Response>> request_at(std::filesystem::path path,
                                                 const Request& request) {
    auto done = co_await quillmar_base::sync::with_timeout(exchange(path, request), EXCHANGE_LIMIT);
    if (!done) co_return err(HostError::control(std::string(NO_ANSWER)));
    co_return std::move(*done);
}

} // namespace quillmar_host::control::client
