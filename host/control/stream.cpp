/*
 * Implements the framing helpers shared by server and client: converting asio errors into IoError,
 * checking socket paths, reading one bounded line and writing whole buffers. read_line reads in
 * chunks capped so the total never passes MAX_LINE, keeps bytes up to the first line feed and then
 * requires valid UTF-8.
 */
#include "host/control/stream.h"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/utf8.h"
#include "host/control.h"

namespace quillmar_host::control::stream {

using error::IoError;
using quillmar_base::err;
using quillmar_base::Result;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

IoError io_error(const boost::system::error_code& ec) {
    // System-category errors keep their OS error number; any other category is reported by its
    // message text.
    if (ec.category() == boost::system::system_category()) return IoError::os(ec.value());
    return IoError::other(ec.message());
}

Result<Endpoint, IoError> endpoint(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // A null byte would cut the path short inside the socket address, so it is rejected.
    if (text.find('\0') != std::string::npos)
        return err(IoError::other("paths must not contain interior null bytes"));
    if (text.size() > MAX_PATH) return err(IoError::other("path must be shorter than SUN_LEN"));
    return Endpoint(text);
}

asio::awaitable<Result<std::string, IoError>> read_line(Socket& socket) {
    std::string line;
    std::array<char, READ_CHUNK> chunk;
    while (line.size() < MAX_LINE) {
        // `want` shrinks as the line grows, so the last read can fill it exactly to MAX_LINE and
        // the loop then ends.
        const std::size_t want = std::min(chunk.size(), MAX_LINE - line.size());
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), want), use_tuple);
        // End of stream ends the line with whatever has arrived, which may be empty or lack a line
        // feed.
        if (ec == asio::error::eof) break;
        if (ec) co_return err(io_error(ec));
        const auto got = std::string_view(chunk.data(), n);
        if (auto lf = got.find('\n'); lf != std::string_view::npos) {
            // Bytes after the line feed in the same chunk are not kept.
            line.append(got.substr(0, lf + 1));
            break;
        }
        line.append(got);
    }
    if (!quillmar_base::utf8::is_valid(line))
        co_return err(IoError::other("stream did not contain valid UTF-8"));
    co_return line;
}

asio::awaitable<Result<void, IoError>> write_all(Socket& socket, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
    if (ec) co_return err(io_error(ec));
    co_return Result<void, IoError>{};
}

} // namespace quillmar_host::control::stream
