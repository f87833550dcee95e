// Running a system executable (pmset, scutil, networksetup, osascript, ...) as a real child
// process: arguments passed as a list (no shell), the environment inherited, each standard stream
// inherited, sent to /dev/null or captured. Every child is reaped: one that is dropped without
// being waited for is waited for in the background, so that no zombie is left behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "base/result.h"

namespace quillmar_platform::process {

template <class T> using Result = quillmar_base::Result<T, std::error_code>;

enum class Stdio : std::uint8_t { Inherit, Null, Capture };

struct Command {
    // A path to the executable; it is not looked up in PATH.
    std::string program;
    // The arguments after the program name.
    std::vector<std::string> args;
    Stdio in = Stdio::Inherit; // Capture reads as Null for standard input
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
};

// How a child ended.
struct ExitStatus {
    enum class Kind : std::uint8_t { Exited, Signaled };
    Kind kind = Kind::Exited;
    int value = 0; // the exit code, or the number of the signal that ended it

    bool success() const { return kind == Kind::Exited && value == 0; }
    // "exit status: 1" or "signal: 9".
    std::string to_string() const;
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child not yet waited for is handed to a background reaper.
    ~Child();

    pid_t pid() const { return pid_; }
    // The read ends of captured streams (-1 when not captured); owned by the Child.
    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }

    // Waits for the child to end (retrying on interruption). Closes the captured streams first
    // only if `close_streams`; a child blocked writing to a full pipe that nobody reads would
    // otherwise never end.
    Result<ExitStatus> wait(bool close_streams = true);
    // The status when the child has ended, none while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Sends a signal; does nothing once the child was waited for.
    void signal(int sig);
    // Reads every captured stream to its end, then waits.
    Result<Output> wait_with_output();

private:
    friend Result<Child> spawn(const Command& cmd);
    Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
    void close_fds();
    void release();

    pid_t pid_ = -1; // -1 once waited for or moved from
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// Starts a child. Errors: the program cannot be started (not found, not executable, ...). The
// Mac's own /usr/bin/open is never found here, whatever Linux has under that path.
Result<Child> spawn(const Command& cmd);
// Starts a child and waits for it.
Result<ExitStatus> status(const Command& cmd);
// Starts a child with its output and error streams captured, reads both to their end and waits.
Result<Output> output(Command cmd);

} // namespace quillmar_platform::process
