/*
 * Implements the Mac backend by forwarding each call to the input library and turning its errors
 * into host errors. The counter record made in the constructor is shared with every injector
 * handed out, so posted input and the power, unlock, clipboard and launch calls here count into
 * one record. Clipboard writes go through one writer made at first use under a mutex, while reads
 * call the static clipboard functions directly.
 */
#include "host/backend/mac.h"

#include "base/log.h"
#include "input/mac.h"
#include "input/system/apps/mac.h"
#include "input/system/keychain.h"
#include "input/system/lock.h"
#include "input/system/power/mac.h"

namespace quillmar_host::backend {

// The input library counts into the same record, in the same order.
static_assert(COUNTER_COUNT == quillmar_input::counters::COUNTER_COUNT);
// With the same keys in the same order, counts() can return the input library's snapshot index for
// index.
static_assert(COUNTER_KEYS == quillmar_input::counters::COUNTER_KEYS);

namespace {

constexpr const char* TARGET = "quillmar_host::backend::mac";
constexpr std::string_view KEEP_AWAKE_REASON = "Quillmar remote session";

namespace in = quillmar_input;
using in::system::clipboard::mac::Clipboard;
using quillmar_base::err;

// Owns the display assertion, so destroying this guard destroys it and releases keep-awake.
class DisplayKeepAwake final : public KeepAwakeGuard {
public:
    explicit DisplayKeepAwake(in::system::power::mac::KeepAwake held) : held_(std::move(held)) {}

private:
    in::system::power::mac::KeepAwake held_;
};

// Every error of this backend is an input error.
template <class T> error::HostResult<T> host(in::InputResult<T> r) {
    // The input error is moved into a HostError; a void success becomes the empty result, and any
    // other success passes its value through.
    if (!r) return err(error::HostError(std::move(r).error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(r).value();
}

} // namespace

namespace mac {

// A null password store in the options falls back to the keychain store.
MacBackend::MacBackend(Options options)
    : counters_(std::make_shared<in::counters::Counts>()),
      passwords_(options.passwords
                     ? std::move(options.passwords)
                     : std::make_shared<in::system::keychain::KeychainPasswordStore>()),
      system_(std::move(options.system)) {}

std::shared_ptr<Injector> MacBackend::new_injector(const std::vector<DisplayInfo>&) {
    // Display geometry is read from the system at each call, so the list is not needed.
    return in::mac::new_injector(counters_);
}

bool MacBackend::is_locked() {
    return in::system::lock::is_screen_locked();
}

std::int64_t MacBackend::clipboard_change_count() {
    return Clipboard::change_count();
}

std::optional<std::string> MacBackend::clipboard_get() {
    return Clipboard::get_text();
}

error::HostResult<std::int64_t> MacBackend::clipboard_set(std::string_view text) {
    {
        // Holding the mutex across creation and write keeps two callers from making two writers or
        // overlapping their writes.
        std::lock_guard lock(clipboard_mu_);
        if (!clipboard_) clipboard_.emplace();
        auto written = clipboard_->set_text(text);
        if (!written) return err(error::HostError(std::move(written).error()));
    }
    // Reached only after a successful write, so a failed set is not counted.
    counters_->add(Counter::ClipboardSet);
    // Read after the lock: another application may have written since, which only means the
    // caller sees a change it did not make.
    return Clipboard::change_count();
}

error::HostResult<void> MacBackend::power(PowerAction action) {
    // Counted before the action runs, so a failed power action still counts.
    counters_->add(Counter::Power);
    return host(in::system::power::mac::perform(in::system::power::from_wire(action)));
}

error::HostResult<UnlockOutcome> MacBackend::unlock(Injector& injector) {
    // Counted on every request, whatever the outcome or error.
    counters_->add(Counter::Unlock);
    return host(in::system::unlock::unlock_if_locked(injector, *passwords_, system_));
}

std::vector<AppEntry> MacBackend::running_apps() {
    std::vector<AppEntry> out;
    for (auto& app : in::system::apps::mac::running_apps())
        out.push_back({std::move(app.id), std::move(app.name)});
    return out;
}

std::vector<AppInfo> MacBackend::installed_apps() {
    // The default application folders are scanned afresh on each call.
    return in::system::apps::scan_installed(in::system::apps::default_app_dirs());
}

error::HostResult<void> MacBackend::launch(const std::vector<AppInfo>& installed,
                                           std::string_view bundle_id) {
    // Counted before the launch, whatever its result.
    counters_->add(Counter::Launch);
    return host(in::system::apps::mac::launch(installed, bundle_id));
}

std::unique_ptr<KeepAwakeGuard> MacBackend::keep_awake() {
    auto held = in::system::power::mac::KeepAwake::acquire_kind(
        in::system::power::KeepAwakeKind::Display, KEEP_AWAKE_REASON);
    // A refusal is logged and returned as a null guard; the caller goes on without keep-awake.
    if (!held) {
        QLOG_WARN(TARGET, "keep-awake assertion failed", {"error", held.error().to_string()});
        return nullptr;
    }
    return std::make_unique<DisplayKeepAwake>(std::move(held).value());
}

// A copy taken now; later operations do not change it.
Counts MacBackend::counts() {
    return counters_->snapshot();
}

} // namespace mac

} // namespace quillmar_host::backend
