// SIGINT and SIGTERM for the running host. Once caught they are never given back to their
// default action: from the moment the host can be asked to stop, either signal only ever asks
// it to stop, however many come and whenever they come. A second one while the menu bar, the
// terminal view or the answers to pairing requests are ending, or one while the process exits,
// can then neither cut the orderly end short nor leave the person's terminal raw.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quillmar_host::stop_signals {

namespace asio = boost::asio;

struct Caught {
    bool interrupt = false; // SIGINT
    bool terminate = false; // SIGTERM
};

// Catches both for the rest of the process (again on a later call, which is harmless): what
// could be caught.
Caught catch_both();

// Waits for a stop signal caught since the last wait (one caught before this wait counts at
// once); several count as one.
asio::awaitable<void> next(asio::any_io_executor ex);

} // namespace quillmar_host::stop_signals
