// A way for an end-to-end test to be the person at this machine while the host runs: a Unix
// socket that takes one JSON request per line (look at the windows and the menu bar, click an
// element, type, press a key, close or activate a window, choose a menu item) and answers one JSON
// line. Every action goes through appkit::Person, so it arrives exactly as a person's input does.
//
// Whoever reaches the socket approves pairings as if they sat at the Mac, so only a build
// configured with the CMake option QUILLMAR_PERSON_DRIVER (on in the presets that run tests, off
// by default) has it, and only a process started with the environment variable ENV naming the
// socket's path opens it. The socket is private to the user: mode 0600, and a peer of another
// user is refused.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quillmar_platform::person_driver {

inline constexpr const char* ENV = "QUILLMAR_PERSON_DRIVER";

// Whether this build has the driver at all.
bool available();

// Starts the driver on its own thread when this build has it and ENV names a path; once per
// process. The host's run calls it as the menu bar starts (host/run.cpp); a test that wants the
// driver calls it itself.
void start_from_env();

// One request, one reply; what a connection runs for every line. Defined only where available().
nlohmann::json handle(const nlohmann::json& request);

} // namespace quillmar_platform::person_driver
