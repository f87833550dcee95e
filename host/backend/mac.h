// The Mac backend: a thin layer over the input library's system services and controllers that
// adds the unlock sequence, serialised clipboard writes and the operation counters.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "host/backend.h"
#include "input/counters.h"
#include "input/system/clipboard/mac.h"
#include "input/system/unlock.h"

namespace quillmar_host::backend::mac {

class MacBackend final : public Backend {
public:
    // What the unlock sequence uses; tests replace parts of it.
    struct Options {
        // Default: the unlock item of the user's keychain.
        std::shared_ptr<quillmar_input::system::unlock::PasswordStore> passwords;
        // Default: the Mac's lock state, wake and a real 400 ms sleep.
        quillmar_input::system::unlock::System system =
            quillmar_input::system::unlock::System::mac();
    };

    MacBackend() : MacBackend(Options{}) {}
    explicit MacBackend(Options options);

    std::string_view kind() const override { return "macos"; }
    std::shared_ptr<Injector> new_injector(const std::vector<DisplayInfo>& displays) override;
    bool is_locked() override;
    std::int64_t clipboard_change_count() override;
    std::optional<std::string> clipboard_get() override;
    error::HostResult<std::int64_t> clipboard_set(std::string_view text) override;
    error::HostResult<void> power(PowerAction action) override;
    error::HostResult<UnlockOutcome> unlock(Injector& injector) override;
    std::vector<AppEntry> running_apps() override;
    std::vector<AppInfo> installed_apps() override;
    error::HostResult<void> launch(const std::vector<AppInfo>& installed,
                                   std::string_view bundle_id) override;
    std::unique_ptr<KeepAwakeGuard> keep_awake() override;
    Counts counts() override;

private:
    using Counter = quillmar_input::counters::Counter;

    // Filled by the first write; writes are serialised under the mutex, reads take no lock.
    std::mutex clipboard_mu_;
    std::optional<quillmar_input::system::clipboard::mac::Clipboard> clipboard_;
    // Shared with the event sinks of the injectors made here, which count what they post.
    std::shared_ptr<quillmar_input::counters::Counts> counters_;
    std::shared_ptr<quillmar_input::system::unlock::PasswordStore> passwords_;
    quillmar_input::system::unlock::System system_;
};

} // namespace quillmar_host::backend::mac
