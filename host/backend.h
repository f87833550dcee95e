// The host's one seam to the Mac's system services: input injectors, the lock state, the
// clipboard, power actions, remote unlock, applications, keep-awake and operation counters.
// One backend serves the whole process; it is shared by reference counting and used from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.h"
#include "input/injector.h"
#include "input/system/apps.h"
#include "input/system/unlock.h"
#include "proto/messages/common.h"

namespace quillmar_host::backend {

using quillmar_input::injector::Injector;
using quillmar_input::system::apps::AppInfo;
using quillmar_input::system::unlock::UnlockOutcome;
using quillmar_proto::messages::common::AppEntry;
using quillmar_proto::messages::common::DisplayInfo;
using quillmar_proto::messages::common::PowerAction;

// The ten operation counters, in the order the "stats" reply writes them, under these keys.
inline constexpr std::size_t COUNTER_COUNT = 10;
inline constexpr std::array<std::string_view, COUNTER_COUNT> COUNTER_KEYS = {
    "mouseMoves", "mouseButtons", "scrolls", "keys",         "keyUps",
    "textEvents", "power",        "unlock",  "clipboardSet", "launch"};
using Counts = std::array<std::uint64_t, COUNTER_COUNT>;

// Held for as long as something must stay awake; dropping it releases the assertion.
class KeepAwakeGuard {
public:
    virtual ~KeepAwakeGuard() = default;
};

class Backend {
public:
    virtual ~Backend() = default;

    // A static text naming the backend ("macos").
    virtual std::string_view kind() const = 0;
    // A new injector of its own for a session or a stream.
    virtual std::shared_ptr<Injector> new_injector(const std::vector<DisplayInfo>& displays) = 0;
    virtual bool is_locked() = 0;
    virtual std::int64_t clipboard_change_count() = 0;
    virtual std::optional<std::string> clipboard_get() = 0;
    // The pasteboard's change count after the write.
    virtual error::HostResult<std::int64_t> clipboard_set(std::string_view text) = 0;
    virtual error::HostResult<void> power(PowerAction action) = 0;
    // Types the stored password into a locked screen through the session's injector.
    virtual error::HostResult<UnlockOutcome> unlock(Injector& injector) = 0;
    virtual std::vector<AppEntry> running_apps() = 0;
    virtual std::vector<AppInfo> installed_apps() = 0;
    virtual error::HostResult<void> launch(const std::vector<AppInfo>& installed,
                                           std::string_view bundle_id) = 0;
    // A guard that keeps the display awake, or none when the system refused (logged).
    virtual std::unique_ptr<KeepAwakeGuard> keep_awake() = 0;
    virtual Counts counts() = 0;
};

// The backend of this process: the Mac backend, with its counters at zero. Called once, by
// start-up.
std::shared_ptr<Backend> select();

} // namespace quillmar_host::backend
