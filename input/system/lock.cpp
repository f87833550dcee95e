#include "input/system/lock.h"

#include <array>

#include <dlfcn.h>

#include "base/log.h"
#include "input/mac/sink.h"
#include "input/system/paths.h"
#include "platform/coregraphics.h"

namespace quillmar_input::system::lock {

namespace {

constexpr const char* TARGET = "quillmar_input::system::lock";

using sink::RawEvent;
namespace key_code = quillmar_platform::coregraphics::key_code;
constexpr std::uint64_t CONTROL = types::flags::CONTROL;
constexpr std::uint64_t CONTROL_COMMAND = types::flags::CONTROL | types::flags::COMMAND;

// Control-Command-Q, the system's lock shortcut, pressed and released.
const std::array<RawEvent, 6> LOCK_SHORTCUT = {
    RawEvent::Key{key_code::CONTROL, true, CONTROL},
    RawEvent::Key{key_code::COMMAND, true, CONTROL_COMMAND},
    RawEvent::Key{key_code::Q, true, CONTROL_COMMAND},
    RawEvent::Key{key_code::Q, false, CONTROL_COMMAND},
    RawEvent::Key{key_code::COMMAND, false, CONTROL},
    RawEvent::Key{key_code::CONTROL, false, 0},
};

// True when the framework's lock function ran and reported the screen locked.
bool lock_through_framework(const std::string& path) {
    // Loaded once and kept: the handle is never closed.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return false;
    auto fn = reinterpret_cast<int (*)()>(::dlsym(handle, "SACLockScreenImmediate"));
    return fn && fn() == 0;
}

} // namespace

InputResult<> lock_screen(const std::string& framework_path, sink::EventSink& events) {
    if (lock_through_framework(framework_path)) return {};
    QLOG_WARN(TARGET, "SACLockScreenImmediate unavailable; falling back to Ctrl+Cmd+Q");
    // A post that fails part-way would leave Control or Command held down; the sequence then
    // releases what it pressed before returning the error.
    return sink::post_sequence(events, LOCK_SHORTCUT);
}

InputResult<> lock_screen() {
    mac::sink::CgSink events;
    return lock_screen(paths::current().login_framework, events);
}

bool is_screen_locked() {
    namespace cg = quillmar_platform::coregraphics;
    auto session = cg::copy_current_session_dictionary();
    if (!session) return false;
    for (const auto& [key, value] : *session)
        if (key == "CGSSessionScreenIsLocked") {
            const bool* b = value.as_bool();
            return b && *b;
        }
    return false;
}

} // namespace quillmar_input::system::lock
