// Remote unlock: typing the stored login password into a locked screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "input/error.h"
#include "input/injector.h"
#include "input/threads.h"
#include "proto/secret.h"

namespace quillmar_input::system::unlock {

enum class UnlockOutcome : std::uint8_t {
    Typed,     // the screen was locked; the stored password and Return were typed
    NotLocked, // the screen was not locked (or unlocked itself meanwhile); nothing typed
    NoPassword // locked, but no unlock password is stored; nothing woken or typed
};

// "typed", "not_locked", "no_password"
constexpr std::string_view to_string(UnlockOutcome o) {
    switch (o) {
    case UnlockOutcome::Typed:
        return "typed";
    case UnlockOutcome::NotLocked:
        return "not_locked";
    case UnlockOutcome::NoPassword:
        return "no_password";
    }
    return "not_locked";
}

// Where the unlock password is kept. The password is valid UTF-8, in a buffer wiped on release.
class PasswordStore {
public:
    virtual ~PasswordStore() = default;
    // None when no password is stored.
    virtual InputResult<std::optional<quillmar_proto::SecretBuffer>> get() = 0;
};

// The time the display is given to wake before the lock state is read again.
inline constexpr std::chrono::milliseconds WAKE_SETTLE{400};
// HID usage of Return (keyboard page 7, usage 0x28).
inline constexpr std::uint32_t RETURN_USAGE = 0x70028;

// What the sequence asks of the Mac; tests replace parts of it.
struct System {
    std::function<bool()> is_locked;     // default: lock::is_screen_locked
    std::function<InputResult<>()> wake; // default: power::mac::wake
    threads::Sleep sleep;                // default: threads::sleep_for

    static System mac();
};

// When the screen is locked and a password is stored: wakes the display, waits WAKE_SETTLE, and
// if the screen is still locked releases what the injector holds and types the password and
// Return through it. The password is wiped on every path. An error of the store, the wake or the
// injector is returned as it is; events already posted stay posted.
InputResult<UnlockOutcome> unlock_if_locked(injector::Injector& injector, PasswordStore& store,
                                            const System& system);

} // namespace quillmar_input::system::unlock
