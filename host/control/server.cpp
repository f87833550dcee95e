#include "host/control/server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sync/mpsc.h"
#include "base/sync/task.h"
#include "host/control.h"

namespace quillmar_host::control::server {

namespace {

namespace mpsc = quillmar_base::sync::mpsc;
using error::IoError;
using quillmar_base::err;

constexpr std::string_view TARGET = "quillmar_host::control::server";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// After a failed accept (no file descriptors left, say), the next try waits this long.
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};

// A file descriptor closed when released.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Whether something listens at `ep`. A listener too busy to take the probe now still counts.
bool answers(const stream::Endpoint& ep) {
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe.get() < 0) return false;
    if (::connect(probe.get(), static_cast<const sockaddr*>(ep.data()), ep.size()) == 0)
        return true;
    return errno == EAGAIN || errno == EINPROGRESS;
}

// One place in the limit of connections served at once, given back when released.
struct Slot {};
class Permit {
public:
    explicit Permit(mpsc::Sender<Slot> slots) : slots_(std::move(slots)) {}
    Permit(Permit&&) = default;
    ~Permit() {
        if (!slots_.is_closed()) (void)slots_.try_send(Slot{});
    }

private:
    mpsc::Sender<Slot> slots_;
};

using Clock = std::chrono::steady_clock;

// When one connection must be dropped: its timer runs on the strand of the connection's task, and
// is only ever moved earlier.
struct Deadline {
    Deadline(const asio::any_io_executor& strand, Clock::time_point start)
        : timer(strand, start + REQUEST_LIMIT), start(start) {}
    asio::steady_timer timer;
    const Clock::time_point start;
};

// The deadlines of the connections being served, shared by the accept loop and their tasks.
class Served {
public:
    void add(std::shared_ptr<Deadline> d) {
        auto guard = std::lock_guard(mu_);
        live_.push_back(std::move(d));
    }
    void remove(const Deadline* d) {
        auto guard = std::lock_guard(mu_);
        std::erase_if(live_, [d](const auto& x) { return x.get() == d; });
    }
    // Holds every connection being served to CROWDED_LIMIT from its start.
    void crowd() {
        auto guard = std::lock_guard(mu_);
        for (const auto& d : live_)
            asio::post(d->timer.get_executor(), [d] {
                if (d->start + CROWDED_LIMIT < d->timer.expiry())
                    d->timer.expires_at(d->start + CROWDED_LIMIT);
            });
    }

private:
    std::mutex mu_;
    std::vector<std::shared_ptr<Deadline>> live_;
};

// Ends when the deadline passes, however often it is moved meanwhile.
asio::awaitable<void> until(Deadline& d) {
    for (;;) {
        auto [ec] = co_await d.timer.async_wait(use_tuple);
        if (!ec || d.timer.expiry() <= Clock::now()) co_return;
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return;
        // Otherwise the deadline was moved: wait for the new one.
    }
}

asio::awaitable<void> connection(stream::Socket socket, std::shared_ptr<state::AppState> st,
                                 Permit permit, std::shared_ptr<Served> served) {
    using namespace asio::experimental::awaitable_operators;
    auto deadline = std::make_shared<Deadline>(co_await asio::this_coro::executor, Clock::now());
    served->add(deadline);
    // A peer that neither finishes its line nor closes is dropped with its connection.
    co_await (handle(std::move(socket), std::move(st)) || until(*deadline));
    served->remove(deadline.get());
}

asio::awaitable<void> accept_loop(Listener& listener, std::shared_ptr<state::AppState> st) {
    auto [slots_tx, slots_rx] = mpsc::channel<Slot>(MAX_CONNECTIONS);
    for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i)
        (void)slots_tx.try_send(Slot{});
    auto served = std::make_shared<Served>();
    const auto executor = listener.get_executor();
    for (;;) {
        if (!slots_rx.try_recv()) {
            // Every place is taken. Once another connection waits, those being served are held to
            // the shorter limit, so that it is taken within CROWDED_LIMIT.
            auto [waited] = co_await listener.async_wait(Listener::wait_read, use_tuple);
            if (waited == asio::error::operation_aborted) co_return;
            if (!slots_rx.try_recv()) {
                served->crowd();
                (void)co_await slots_rx.recv();
            }
        }
        Permit permit(slots_tx);
        auto [ec, socket] = co_await listener.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            QLOG_WARN(TARGET, "control accept failed", {"error", stream::io_error(ec).to_string()});
            asio::steady_timer pause(executor, ACCEPT_RETRY);
            auto [waited] = co_await pause.async_wait(use_tuple);
            if (waited == asio::error::operation_aborted) co_return;
            continue;
        }
        quillmar_base::sync::spawn(executor,
                                   connection(std::move(socket), st, std::move(permit), served));
    }
}

// Reads and drops what arrives until the peer closes its side or the read fails.
asio::awaitable<void> discard_rest(stream::Socket& socket) {
    std::array<char, stream::READ_CHUNK> sink;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) co_return;
    }
}

// Whether the peer runs as the user this process acts for.
bool same_user(stream::Socket& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return len == sizeof cred && cred.uid == ::geteuid();
}

} // namespace

HostResult<Listener> bind(const asio::any_io_executor& executor,
                          const std::filesystem::path& path) {
    auto ep = stream::endpoint(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (ep && answers(*ep))
            return err(HostError::message("another quillmar-host agent is already running"));
        if (::unlink(path.c_str()) != 0) return err(HostError(IoError::last_os_error()));
    }
    if (!ep) return err(HostError(ep.error()));

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return err(HostError(IoError::last_os_error()));
    if (::bind(fd.get(), static_cast<const sockaddr*>(ep->data()), ep->size()) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0)
        return err(HostError(IoError::last_os_error()));
    Listener listener(executor);
    boost::system::error_code ec;
    listener.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) return err(HostError(stream::io_error(ec)));
    fd.release();
    if (::chmod(path.c_str(), 0600) != 0) {
        auto e = IoError::last_os_error();
        listener.close(ec);
        return err(HostError(std::move(e)));
    }
    return listener;
}

asio::awaitable<void> serve(Listener listener, std::shared_ptr<state::AppState> st,
                            quillmar_base::sync::watch::Receiver<bool> shutdown) {
    using namespace asio::experimental::awaitable_operators;
    auto changed = [](quillmar_base::sync::watch::Receiver<bool>& rx) -> asio::awaitable<void> {
        (void)co_await rx.changed();
    };
    co_await (changed(shutdown) || accept_loop(listener, st));
    std::error_code ignored;
    std::filesystem::remove(st->paths.control_socket(), ignored);
    boost::system::error_code closed;
    listener.close(closed);
}

asio::awaitable<void> handle(stream::Socket socket, std::shared_ptr<state::AppState> st) {
    if (!same_user(socket)) {
        QLOG_WARN(TARGET, "control connection from another user refused");
        co_return;
    }
    auto line = co_await stream::read_line(socket);
    if (!line) co_return;
    auto request = read_request(*line);
    const Response reply =
        request ? execute(*st, std::move(*request)) : Response::failure("bad request");
    (void)co_await stream::write_all(socket, write_response(reply));
    boost::system::error_code ignored;
    socket.shutdown(stream::Socket::shutdown_send, ignored);
    // Closed with bytes still unread, the connection would be reset under a peer that is still
    // writing the rest of its line: its write fails, and it never reads the reply it was sent.
    (void)co_await quillmar_base::sync::with_timeout(discard_rest(socket), DRAIN_LIMIT);
    socket.close(ignored);
}

} // namespace quillmar_host::control::server
