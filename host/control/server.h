// The agent's end of the control socket: binding "control.sock", accepting connections until the
// host shuts down, and answering one request per connection for processes of the same user.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/sync/watch.h"
#include "host/control/executor.h"
#include "host/control/stream.h"
#include "host/error.h"
#include "host/state.h"

namespace quillmar_host::control::server {

namespace asio = boost::asio;
using Listener = asio::local::stream_protocol::acceptor;

// A connection has this long, from its start, to send its request and take the reply.
inline constexpr std::chrono::seconds REQUEST_LIMIT{5};
// Connections served at once; the next one waits in the listen queue until one of them ends.
inline constexpr std::size_t MAX_CONNECTIONS = 32;
// Once all MAX_CONNECTIONS places are taken and another connection waits, those being served are
// held to this, from their start, in place of REQUEST_LIMIT: silent peers cannot keep a client out
// for long, and a client that writes its line at once is never cut.
inline constexpr std::chrono::seconds CROWDED_LIMIT{1};

// After the reply, what the peer still sends (the rest of an over-long line, further lines) is
// read and dropped for at most this long, or until the peer closes its side.
inline constexpr std::chrono::seconds DRAIN_LIMIT{1};

// Binds the listening socket at `path` on `executor`, mode 0600. A live agent answering there
// fails it with "another quillmar-host agent is already running"; anything else at the path (a
// stale socket, a plain file) is removed first. Io when removing, binding or the mode fails.
HostResult<Listener> bind(const asio::any_io_executor& executor, const std::filesystem::path& path);

// Accepts connections until `shutdown` changes (or its sender goes), each served by a task of its
// own under REQUEST_LIMIT (CROWDED_LIMIT while crowded), then removes the socket file. Connection
// tasks may outlive it.
asio::awaitable<void> serve(Listener listener, std::shared_ptr<state::AppState> state,
                            quillmar_base::sync::watch::Receiver<bool> shutdown);

// One connection: a peer of another user is refused without a reply; otherwise one request line
// is read, executed and answered with one reply line, and the rest drained for DRAIN_LIMIT at most.
// Otherwise unbounded by itself: serve limits it.
asio::awaitable<void> handle(stream::Socket socket, std::shared_ptr<state::AppState> state);

} // namespace quillmar_host::control::server
