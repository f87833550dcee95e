// What a remote unlock request came to.
#pragma once

#include <cstdint>
#include <string_view>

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

} // namespace quillmar_input::system::unlock
