// The one place where local commands read or change the host: the control socket's connections
// and the menu bar's actions both hand their requests to `execute`.
#pragma once

#include "host/control.h"
#include "host/state.h"

namespace quillmar_host::control::server {

// The agent process's own permission state, as "status" reports it.
struct Grants {
    bool accessibility = false;    // trusted for Accessibility (asked without a prompt)
    bool post_events = false;      // may post input events
    bool screen_recording = false; // may capture the screen

    friend bool operator==(const Grants&, const Grants&) = default;
};

// The three live checks of this process; shows no prompt.
Grants grants_now();

// Carries out one request and returns its reply; every failure becomes a reply with "ok" false.
// Synchronous and short: it takes the state's locks one at a time and may write the device file,
// the settings file and the audit log, but never waits for a session, a handshake or the network.
Response execute(state::AppState& state, Request request);

} // namespace quillmar_host::control::server
