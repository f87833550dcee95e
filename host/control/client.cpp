#include "host/control/client.h"

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/sync/task.h"
#include "host/control/stream.h"

namespace quillmar_host::control::client {

namespace {

namespace asio = boost::asio;
using quillmar_base::err;

HostError unreachable(const std::filesystem::path& path, const error::IoError& e) {
    return HostError::control(
        fmt::format("agent not reachable at {} ({}); is `quillmar-host run` active?", path.string(),
                    e.to_string()));
}

asio::awaitable<HostResult<Response>> exchange(const std::filesystem::path& path,
                                               const Request& request) {
    stream::Socket socket(co_await asio::this_coro::executor);
    auto ep = stream::endpoint(path);
    if (!ep) co_return err(unreachable(path, ep.error()));
    auto [connect_error] = co_await socket.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return err(unreachable(path, stream::io_error(connect_error)));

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
    return e.kind() == HostError::Kind::Control && e.detail().starts_with(UNREACHABLE_PREFIX);
}

asio::awaitable<HostResult<Response>> request_at(std::filesystem::path path,
                                                 const Request& request) {
    auto done = co_await quillmar_base::sync::with_timeout(exchange(path, request), EXCHANGE_LIMIT);
    if (!done) co_return err(HostError::control(std::string(NO_ANSWER)));
    co_return std::move(*done);
}

} // namespace quillmar_host::control::client
