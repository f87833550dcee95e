// A person's terminal put back even when a signal ends the program that changed it: a program
// that turned echo off, or drew on the alternate screen without a cursor, must not leave the
// shell silent or raw behind it.
#pragma once

#include <termios.h>

#include <string_view>

namespace quillmar_base::terminal {

// While it lives, a signal that ends the process first writes `undo` to `out` (the text that
// undoes what was drawn; nothing when `out` is -1) and puts terminal `fd` back to `mode`, set as
// tcsetattr's `when` says (nothing when `fd` is -1), then takes its course. Those signals are the
// ones that end a process by default and that the program does not catch itself (interrupt,
// termination, hang-up, quit), and the faults and aborts, whose own handlers (a sanitiser's) still
// run after.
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

private:
    bool owner_ = false;
};

} // namespace quillmar_base::terminal
