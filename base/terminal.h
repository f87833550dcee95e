// A person's terminal put back even when a signal ends the program that changed it: a program
// that turned echo off, or drew on the alternate screen without a cursor, must not leave the
// shell silent or raw behind it. And never touched from the background: a process that sets a
// terminal's modes while another process group has it in front is stopped by the terminal, so a
// job the shell has put in the background would freeze there, in a handler or a destructor.
#pragma once

#include <termios.h>

#include <string_view>

namespace quillmar_base::terminal {

// Who the terminal `fd` belongs to, as far as this process may touch it.
enum class Access {
    // This process's group is in front, or `fd` is not this process's controlling terminal (job
    // control does not apply then): modes and drawing are this process's to change.
    Ours,
    // Another process group is in front (a shell, or a job the shell brought forward): changing
    // the modes would stop this process, and drawing would land on someone else's screen.
    Background,
    // The terminal hung up (its window closed) or `fd` is not open: nothing can be done with it.
    Gone,
};

// Asks the terminal now; safe in a signal handler.
Access access(int fd);

// While it lives, a signal that ends the process first writes `undo` to `out` (the text that
// undoes what was drawn; nothing when `out` is -1) and puts terminal `fd` back to `mode`, set as
// tcsetattr's `when` says (nothing when `fd` is -1), then takes its course. Those signals are the
// ones that end a process by default and that the program does not catch itself (interrupt,
// termination, hang-up, quit), and the faults and aborts, whose own handlers (a sanitiser's) still
// run after. The terminal is put back only while it is the process's own (`access` of `fd`, else
// of `out`, is Ours): in the background the process ends without touching it.
//
// The owner puts the terminal back itself on its ordinary way out; dropping the guard only stops
// the signals from doing it. One guard covers signals at a time: a second one made while the
// first lives does nothing. `undo` is cut to 63 bytes.
class SignalRestore {
public:
    SignalRestore(int fd, const termios& mode, int when, int out = -1, std::string_view undo = {});
    ~SignalRestore();
    SignalRestore(const SignalRestore&) = delete;
    SignalRestore& operator=(const SignalRestore&) = delete;

    // Whether this guard is the one that covers signals.
    bool armed() const { return owner_; }

    // The owner gave the terminal back itself (a job that is being stopped): until `taking`, a
    // signal leaves it alone.
    void given_back();
    // The owner is about to change the terminal again, and `mode` is what puts it back now. Only
    // after `given_back`, and from one thread at a time.
    void taking(const termios& mode);

private:
    bool owner_ = false;
};

} // namespace quillmar_base::terminal
