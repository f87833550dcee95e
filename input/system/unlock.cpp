#include "input/system/unlock.h"

#include "base/log.h"
#include "input/system/lock.h"
#include "input/system/power/mac.h"

namespace quillmar_input::system::unlock {

namespace {
constexpr const char* TARGET = "quillmar_input::system::unlock";
} // namespace

System System::mac() {
    return {lock::is_screen_locked, power::mac::wake, threads::sleep_for};
}

InputResult<UnlockOutcome> unlock_if_locked(injector::Injector& injector, PasswordStore& store,
                                            const System& system) {
    if (!system.is_locked()) return UnlockOutcome::NotLocked;

    // The buffer wipes the password when it goes, whichever way this returns.
    auto stored = QM_TRY(store.get());
    if (!stored) return UnlockOutcome::NoPassword;
    quillmar_proto::SecretBuffer password = std::move(*stored);
    stored.reset();

    QM_TRY(system.wake());
    system.sleep(WAKE_SETTLE);
    // The screen may have unlocked itself (Touch ID, the user) while the display woke.
    if (!system.is_locked()) return UnlockOutcome::NotLocked;

    // Nothing this injector holds may modify the typing.
    QM_TRY(injector.release_all());
    QM_TRY(injector.type_text(password.view()));
    password.reset();
    QM_TRY(injector.key(RETURN_USAGE, true, 0));
    QM_TRY(injector.key(RETURN_USAGE, false, 0));

    QLOG_INFO(TARGET, "unlock password typed");
    return UnlockOutcome::Typed;
}

} // namespace quillmar_input::system::unlock
