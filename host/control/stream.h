// The control socket's framing on a Unix-domain stream: its address, one bounded line in, whole
// lines out. Shared by the agent's server and the command line's client.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "host/error.h"

namespace quillmar_host::control::stream {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Endpoint = asio::local::stream_protocol::endpoint;

// A socket address holds at most this many bytes of path (the Mac's 104-byte field and its
// terminating zero; kept on Linux too, so a path works the same on both).
inline constexpr std::size_t MAX_PATH = 103;
// Reads from the socket go through a buffer of this size.
inline constexpr std::size_t READ_CHUNK = 8192;

// An error of the socket as the host reports it: an operating-system error by its number.
error::IoError io_error(const boost::system::error_code& ec);

// The address of a socket file; "path must be shorter than SUN_LEN" for a longer path.
quillmar_base::Result<Endpoint, error::IoError> endpoint(const std::filesystem::path& path);

// One line: the bytes up to and including the first line feed, or everything up to the end of
// the stream, never more than MAX_LINE bytes in total; nothing after the line is read. A read
// error, or bytes that are not UTF-8, fail.
asio::awaitable<quillmar_base::Result<std::string, error::IoError>> read_line(Socket& socket);

// Writes all of `bytes`.
asio::awaitable<quillmar_base::Result<void, error::IoError>> write_all(Socket& socket,
                                                                       std::string_view bytes);

} // namespace quillmar_host::control::stream
