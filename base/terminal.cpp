#include "base/terminal.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace quillmar_base::terminal {

namespace {

// Taken over only while their action is still the default one: a program that catches one of
// them goes on after it, and its terminal with it.
constexpr std::array ENDING = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Taken over whatever their action: the process cannot go on after them.
constexpr std::array FATAL = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGSYS, SIGTRAP};

// What the handler reads: written before the handlers are installed, and never freed.
struct Saved {
    int fd = -1;
    int out = -1;
    int when = TCSANOW;
    termios mode{};
    char undo[64] = {};
    std::size_t undo_len = 0;
};
Saved saved;
std::atomic<bool> in_use{false};
std::atomic<bool> pending{false}; // the terminal still needs putting back
struct sigaction previous[NSIG];
bool installed[NSIG] = {};

bool raised_by_instruction(int sig, const siginfo_t* info) {
    const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
    return fault && info && info->si_code > 0;
}

extern "C" void put_back_and_end(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    if (pending.exchange(false) && access(saved.fd >= 0 ? saved.fd : saved.out) == Access::Ours) {
        if (saved.out >= 0 && saved.undo_len > 0) {
            std::size_t off = 0;
            while (off < saved.undo_len) {
                const ssize_t n = ::write(saved.out, saved.undo + off, saved.undo_len - off);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                off += std::size_t(n);
            }
        }
        if (saved.fd >= 0) ::tcsetattr(saved.fd, saved.when, &saved.mode);
    }
    ::sigaction(sig, &previous[sig], nullptr);
    errno = saved_errno;
    // A fault comes again when the handler returns, now to the action it had before (which
    // reports it with its real details); any other signal is sent again, delivered as soon as
    // this handler returns.
    if (!raised_by_instruction(sig, info)) ::raise(sig);
}

void take_over(int sig) {
    struct sigaction action {};
    action.sa_sigaction = put_back_and_end;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // The terminal may change hands between the handler's look at it and its change: blocked,
    // SIGTTOU lets the change through instead of stopping the process inside the handler.
    sigaddset(&action.sa_mask, SIGTTOU);
    installed[sig] = ::sigaction(sig, &action, &previous[sig]) == 0;
}

} // namespace

Access access(int fd) {
    const int saved_errno = errno;
    const pid_t front = ::tcgetpgrp(fd);
    Access result = Access::Gone;
    if (front >= 0)
        result = front == ::getpgrp() ? Access::Ours : Access::Background;
    else if (errno == ENOTTY)
        result = Access::Ours; // not a terminal, or not the controlling one
    errno = saved_errno;
    return result;
}

SignalRestore::SignalRestore(int fd, const termios& mode, int when, int out,
                             std::string_view undo) {
    if (in_use.exchange(true)) return;
    owner_ = true;
    saved.fd = fd;
    saved.out = out;
    saved.when = when;
    saved.mode = mode;
    saved.undo_len = std::min(undo.size(), sizeof saved.undo - 1);
    std::copy_n(undo.begin(), saved.undo_len, saved.undo);
    pending.store(true);
    for (int sig : ENDING) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
            now.sa_handler == SIG_DFL)
            take_over(sig);
    }
    for (int sig : FATAL)
        take_over(sig);
}

void SignalRestore::given_back() {
    if (owner_) pending.store(false);
}

void SignalRestore::taking(const termios& mode) {
    if (!owner_) return;
    // No handler reads the mode while nothing is pending.
    pending.store(false);
    saved.mode = mode;
    pending.store(true);
}

SignalRestore::~SignalRestore() {
    if (!owner_) return;
    pending.store(false);
    for (int sig = 0; sig < NSIG; ++sig) {
        if (!installed[sig]) continue;
        ::sigaction(sig, &previous[sig], nullptr);
        installed[sig] = false;
    }
    in_use.store(false);
}

} // namespace quillmar_base::terminal
