// SIGINT, SIGTERM and SIGHUP for the running host. Once caught they are never given back to their
// default action: from the moment the host can be asked to stop, each of them only ever asks it
// to stop, however many come and whenever they come. A second one while the menu bar, the
// terminal view or the answers to pairing requests are ending, or one while the process exits,
// can then neither cut the orderly end short nor leave the person's terminal raw.
//
// SIGHUP is what a terminal sends when its window closes: the host that ran in it ends as on
// Ctrl-C, with its phones told and its records written. A host started with SIGHUP ignored
// (nohup) was asked to outlive its terminal, and keeps it ignored.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quillmar_host::stop_signals {

namespace asio = boost::asio;

struct Caught {
    bool interrupt = false; // SIGINT
    bool terminate = false; // SIGTERM
    bool hang_up = false;   // SIGHUP
};

// Catches them for the rest of the process (again on a later call, which is harmless): what
// could be caught.
Caught catch_all();

// Waits for a stop signal caught since the last wait (one caught before this wait counts at
// once); several count as one.
asio::awaitable<void> next(asio::any_io_executor ex);

} // namespace quillmar_host::stop_signals
