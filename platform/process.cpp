/*
 * Starts child processes with posix_spawn and keeps each one's pid and capture pipes in a Child
 * until it is reaped. spawn turns each Stdio choice into a file action, resets the child's signal
 * mask and dispositions, and passes the pid and the read ends of any capture pipes to Child. A
 * Child reaps its process through wait or try_wait. When it is destroyed or assigned over, it
 * closes its pipes and reaps the child at once if it has ended, or hands it to a detached thread
 * if it has not. status and output combine spawn with wait or wait_with_output.
 */
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace quillmar_platform::process {

namespace {

constexpr const char* TARGET = "quillmar_platform::process";

std::error_code errno_code(int e) {
    return {e, std::generic_category()};
}

// Anything not ended by a signal is read as an exit, since waitpid is called here without
// WUNTRACED.
ExitStatus decode(int raw) {
    if (WIFSIGNALED(raw)) return {ExitStatus::Kind::Signaled, WTERMSIG(raw)};
    return {ExitStatus::Kind::Exited, WEXITSTATUS(raw)};
}

// Resets to -1, so a second call does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Owns the file actions and attributes of one posix_spawn call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Mac executables that Linux may ship a different program under (Debian's /usr/bin/open is
// xdg-open or openvt): on this model they do not exist, as on any Linux without them.
bool is_mac_only(const std::string& program) {
    return program == "/usr/bin/open";
}

// A detached thread blocks in waitpid until the child ends, retrying on EINTR. The std::thread
// constructor throws std::system_error when no thread can be started.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            pthread_setname_np(pthread_self(), "quillmar-reaper");
            int raw = 0;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays a zombie until the process ends.
        QLOG_WARN(TARGET, "could not start a reaper thread", {"pid", pid});
    }
}

} // namespace

std::string ExitStatus::to_string() const {
    return kind == Kind::Exited ? fmt::format("exit status: {}", value)
                                : fmt::format("signal: {}", value);
}

// The source is left with -1 everywhere, so its destructor does nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The current child is closed and reaped before this object takes over the other's.
        release();
        pid_ = std::exchange(other.pid_, -1);
        out_fd_ = std::exchange(other.out_fd_, -1);
        err_fd_ = std::exchange(other.err_fd_, -1);
    }
    return *this;
}

Child::~Child() {
    release();
}

void Child::release() {
    // Closing the read ends first means a child still writing gets SIGPIPE, which spawn left at
    // its default action, instead of blocking on a full pipe.
    close_fds();
    if (pid_ > 0) {
        // A child that already ended is reaped here; a running one in the background.
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // 0 means still running. Above 0 it was reaped just now. Below 0 there is nothing left to
        // reap.
        if (r == 0) reap_in_background(pid_);
    }
    pid_ = -1;
}

void Child::close_fds() {
    close_fd(out_fd_);
    close_fd(err_fd_);
}

Result<ExitStatus> Child::wait(bool close_streams) {
    if (close_streams) close_fds();
    // ECHILD when this Child was already waited for or moved from.
    if (pid_ <= 0) return quillmar_base::err(errno_code(ECHILD));
    int raw = 0;
    for (;;) {
        if (::waitpid(pid_, &raw, 0) >= 0) break;
        if (errno == EINTR) continue;
        int e = errno;
        // After a failed waitpid the pid is dropped, so later calls report ECHILD and the
        // destructor does not wait again.
        pid_ = -1;
        return quillmar_base::err(errno_code(e));
    }
    pid_ = -1;
    return decode(raw);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (pid_ <= 0) return quillmar_base::err(errno_code(ECHILD));
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        int e = errno;
        pid_ = -1;
        return quillmar_base::err(errno_code(e));
    }
    // Still running: the pid is kept for a later call.
    if (r == 0) return std::optional<ExitStatus>{};
    pid_ = -1;
    return std::optional<ExitStatus>{decode(raw)};
}

void Child::signal(int sig) {
    // pid_ is -1 after a wait, so a pid the system has reused is not signalled.
    if (pid_ > 0) ::kill(pid_, sig);
}

Result<Output> Child::wait_with_output() {
    Output result;
    struct Stream {
        int* fd;
        std::string* into;
    };
    // Each stream pairs a pipe with its destination string. A closed pipe (-1) drops out of the
    // poll set.
    Stream streams[2] = {{&out_fd_, &result.out}, {&err_fd_, &result.err}};
    char buf[8192];
    for (;;) {
        pollfd fds[2];
        Stream* owners[2];
        nfds_t n = 0;
        for (auto& s : streams)
            if (*s.fd >= 0) {
                fds[n] = {*s.fd, POLLIN, 0};
                owners[n++] = &s;
            }
        // Ends once both pipes reached end of file or were never captured.
        if (n == 0) break;
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close_fds();
            return quillmar_base::err(errno_code(e));
        }
        for (nfds_t i = 0; i < n; ++i) {
            // POLLHUP is included, so a closed write end is still read until read returns 0.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            // 0 is end of file. A read error other than EINTR also closes the stream, and the data
            // read so far is kept.
            if (got > 0)
                owners[i]->into->append(buf, std::size_t(got));
            else if (got == 0 || errno != EINTR)
                close_fd(*owners[i]->fd);
        }
    }
    // Both pipes are closed by now, so this only reaps the child.
    auto st = wait();
    if (!st) return quillmar_base::err(st.error());
    result.status = *st;
    return result;
}

Result<Child> spawn(const Command& cmd) {
    // Reported as ENOENT before any pipe is opened.
    if (is_mac_only(cmd.program)) return quillmar_base::err(errno_code(ENOENT));
    SpawnSetup setup;
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // Closes all four pipe ends, read ends included, because no Child owns them yet.
    auto fail = [&](int e) -> Result<Child> {
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
            close_fd(*fd);
        return quillmar_base::err(errno_code(e));
    };
    // Returns 0 or an error number, as the posix_spawn_file_actions calls do instead of setting
    // errno.
    auto route = [&](Stdio how, int target, int(&p)[2]) -> int {
        switch (how) {
        case Stdio::Inherit:
            return 0;
        case Stdio::Null:
            return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                    target == 0 ? O_RDONLY : O_WRONLY, 0);
        case Stdio::Capture:
            // Standard input cannot be captured; it reads from /dev/null instead.
            if (target == 0)
                return posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY,
                                                        0);
            // Both ends close on exec; dup2 gives the child a copy that stays open.
            if (::pipe2(p, O_CLOEXEC) < 0) return errno;
            // The parent keeps the read end, p[0].
            return posix_spawn_file_actions_adddup2(&setup.actions, p[1], target);
        }
        return 0;
    };
    int none[2] = {-1, -1};
    if (int e = route(cmd.in, 0, none)) return fail(e);
    if (int e = route(cmd.out, 1, out_pipe)) return fail(e);
    if (int e = route(cmd.err, 2, err_pipe)) return fail(e);

    // The child starts with no blocked signals and every signal at its default action: a signal
    // the host ignores (SIGPIPE) must not stay ignored in a program that expects it.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv[0] is the program path, and the list ends with nullptr. The pointers borrow cmd's
    // strings, which outlive the spawn call.
    std::vector<char*> argv;
    argv.reserve(cmd.args.size() + 2);
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const auto& a : cmd.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno.
    if (int e = posix_spawn(&pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                            environ))
        return fail(e);
    // With the parent's write ends closed, reads see end of file once the child and anything it
    // started close theirs.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    QLOG_DEBUG(TARGET, "started", {"program", cmd.program}, {"pid", pid});
    // A read end is -1 for a stream that was not captured.
    return Child(pid, out_pipe[0], err_pipe[0]);
}

Result<ExitStatus> status(const Command& cmd) {
    auto child = spawn(cmd);
    if (!child) return quillmar_base::err(child.error());
    return child->wait();
}

Result<Output> output(Command cmd) {
    // Standard input keeps the caller's choice; only output and error are forced to Capture.
    cmd.out = Stdio::Capture;
    cmd.err = Stdio::Capture;
    auto child = spawn(cmd);
    if (!child) return quillmar_base::err(child.error());
    return child->wait_with_output();
}

} // namespace quillmar_platform::process
