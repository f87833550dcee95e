#include "host/stop_signals.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmar_host::stop_signals {

namespace {

// Counts the signals caught; the handler only adds to it, which a handler may do.
std::atomic<int> counter_fd{-1};

int counter() {
    static const int fd = [] {
        const int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        counter_fd.store(made);
        return made;
    }();
    return fd;
}

extern "C" void count_signal(int) {
    const int saved_errno = errno;
    const std::uint64_t one = 1;
    const int fd = counter_fd.load();
    if (fd >= 0) (void)::write(fd, &one, sizeof one);
    errno = saved_errno;
}

bool take(int sig) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(sig, &action, nullptr) == 0;
}

} // namespace

Caught catch_all() {
    if (counter() < 0) return {};
    struct sigaction hang_up {};
    const bool nohup = ::sigaction(SIGHUP, nullptr, &hang_up) == 0 &&
                       !(hang_up.sa_flags & SA_SIGINFO) && hang_up.sa_handler == SIG_IGN;
    return Caught{take(SIGINT), take(SIGTERM), !nohup && take(SIGHUP)};
}

asio::awaitable<void> next(asio::any_io_executor ex) {
    const int fd = counter();
    if (fd < 0) co_return;
    // The counter is only lent to the runtime: it must stay open for the handler after every
    // runtime has gone.
    struct Lent {
        asio::posix::stream_descriptor d;
        ~Lent() { (void)d.release(); }
    } ready{asio::posix::stream_descriptor(ex, fd)};
    for (;;) {
        std::uint64_t n = 0;
        if (::read(fd, &n, sizeof n) == ssize_t(sizeof n) && n > 0) co_return;
        auto [ec] = co_await ready.d.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return; // the counter cannot be read: nothing could wake this wait
    }
}

} // namespace quillmar_host::stop_signals
