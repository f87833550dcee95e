// The one shared state of the running host: its configuration, identity, stores and the live
// state of pairing and sessions, each mutable part behind a lock of its own.
//
// Locks are taken one at a time, with three fixed nestings: the settings lock before the address
// lock, the registry lock before a live session's permission set, and the session-end lock
// before the registry lock. Pausing takes the window, approvals and registry locks one after
// another. Audit events are recorded after every lock is released, but for "session_end", which
// is recorded under the session-end lock (that lock guards nothing else).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "base/sync/watch.h"
#include "host/audit.h"
#include "host/backend.h"
#include "host/config.h"
#include "host/devices.h"
#include "host/error.h"
#include "host/identity.h"
#include "host/pairing.h"
#include "host/paths.h"
#include "host/settings.h"
#include "host/state/sessions.h"
#include "host/util.h"
#include "media/display.h"
#include "media/error.h"
#include "proto/messages/common.h"
#include "proto/netfilter.h"
#include "proto/pair_uri.h"
#include "proto/ratelimit.h"
#include "proto/replay.h"

namespace quillmar_host::state {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using error::HostResult;
// The state's fields carry the names of these modules, so their types are named here.
using Approvals = pairing::Approvals;
using AuditLog = audit::AuditLog;
using Backend = backend::Backend;
using Device = devices::Device;
using DeviceStore = devices::DeviceStore;
using HostConfig = config::HostConfig;
using HostIdentity = identity::HostIdentity;
using PairingWindow = pairing::PairingWindow;
using Paths = paths::Paths;
using Perm = devices::Perm;
using SecretStore = identity::SecretStore;
using Settings = settings::Settings;
using quillmar_base::IpAddr;
using sessions::SessionEntry;
using sessions::SessionView;

// A value and the lock that guards it. Access goes through a guard that holds the lock for as
// long as it lives; locks are taken by the host's lock rule (util::lock).
template <class T, class Mutex = std::mutex> class Guarded {
public:
    template <class Lock, class V> class Access {
    public:
        Access(Lock lock, V* value) : lock_(std::move(lock)), value_(value) {}
        V* operator->() const { return value_; }
        V& operator*() const { return *value_; }

    private:
        Lock lock_;
        V* value_;
    };

    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    Access<std::unique_lock<Mutex>, T> lock() { return {util::lock(mu_), &value_}; }
    // The read side, for a read-write lock.
    Access<std::shared_lock<Mutex>, const T>
    read() const requires std::is_same_v<Mutex, std::shared_mutex> {
        return {util::lock_shared(mu_), &value_};
    }

private:
    mutable Mutex mu_;
    T value_;
};

using DisplayList = quillmar_base::Result<std::vector<quillmar_media::display::DisplayInfo>,
                                          quillmar_media::error::MediaError>;

// What the state reads from outside itself: the clocks, the interface addresses, the display
// list and the secret store. Every field left empty takes the system's own.
struct Seams {
    std::function<Instant()> monotonic_now;
    std::function<std::int64_t()> unix_now;
    // Nothing when the interfaces cannot be listed (as when no descriptor is left).
    std::function<std::optional<std::vector<IpAddr>>()> local_addrs;
    // The screen display list; by default the system's active displays.
    std::function<DisplayList()> list_displays;
    std::function<std::unique_ptr<SecretStore>(const Paths&)> secret_store;
};

// The live sessions by id.
using Registry = std::unordered_map<std::string, SessionEntry>;

class AppState {
public:
    // Builds the state: private directories, secret store, identity and certificate, devices,
    // audit log, settings, shutdown watch, and the interface addresses; the first failure is
    // returned (directories already made stay).
    static HostResult<std::shared_ptr<AppState>>
    create(HostConfig config, Paths paths, std::shared_ptr<Backend> backend, Seams seams = {});

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // ---- fields (the immutable ones first) ----
    const HostConfig config;
    const Paths paths;
    const HostIdentity identity;
    AuditLog audit; // locks itself
    const std::shared_ptr<Backend> backend;
    // False until the host is told to stop; users subscribe to it.
    quillmar_base::sync::watch::Sender<bool> shutdown;
    Guarded<DeviceStore> devices;
    Guarded<quillmar_proto::ratelimit::FailureLimiter> limiter;
    // The peers where a device that is still paired signed in within the last day: the front
    // closes their connections to make room only for each other, and makes room for theirs.
    // Written through remember_sign_in; revoke and kill_all forget.
    Guarded<quillmar_proto::ratelimit::KnownPeers> known_peers;
    Guarded<PairingWindow> pairing_window;
    Guarded<Approvals> approvals;
    // The handshakes answering a pairing request, which the host's end waits for.
    pairing::Answering pairing_answers;
    Guarded<Registry> session_registry;
    Guarded<Settings> settings;
    Guarded<std::vector<IpAddr>, std::shared_mutex> addresses;
    Guarded<std::unordered_map<std::string, quillmar_proto::replay::ReplayCache>> unlock_replays;
    // The port the listener bound; the configured one until then.
    std::atomic<std::uint16_t> port;
    // All access paused (kill_all); cleared by the resume request.
    std::atomic<bool> paused{false};

    // The clocks every time rule of the state uses.
    Instant now() const { return seams_.monotonic_now(); }
    std::int64_t now_unix() const { return seams_.unix_now(); }

    // ---- devices, settings, addresses, displays, unlock replay ----
    std::vector<Device> device_list();
    std::optional<Device> device(std::string_view id);
    // Removes the device, forgets the peers it signed in from, ends its sessions ("revoked") and
    // forgets its replay cache. NotFound "device {id}"; a failed save changes nothing and is
    // returned.
    HostResult<Device> revoke(std::string_view id);
    // The device's sign-in from `peer` was accepted: the peer is known for it. False, with nothing
    // kept, when the device has been revoked or all access paused meanwhile.
    bool remember_sign_in(const IpAddr& peer, std::string_view device_id);
    // Changes the device's permissions and those of its live sessions at once. NotFound
    // "device {id}"; a failed save changes nothing and is returned.
    HostResult<Device> set_perms(std::string_view id, std::span<const Perm> add,
                                 std::span<const Perm> remove);
    std::vector<IpAddr> local_addrs() const;
    void refresh_addrs();
    // The effective value: forced by the configuration, else the stored setting, else whether
    // this Mac has a tailnet address.
    bool tailnet_only();
    // Stores and saves the setting, then asks every session whose peer is no longer admitted to
    // end ("kicked"). A failed save is returned: the value stays in memory, nothing else happens.
    HostResult<void> set_tailnet_only(bool on);
    // (keep awake, also on battery); unset counts as (true, false).
    std::pair<bool, bool> keep_awake_policy();
    HostResult<void> set_keep_awake_policy(bool keep_awake, bool on_battery);
    std::vector<quillmar_proto::messages::common::DisplayInfo> displays();
    // True when the unlock request's timestamp is fresh for this device.
    bool check_unlock_replay(std::string_view device_id, std::int64_t ts, std::int64_t now);

    // ---- the session registry ----
    // Inserts the entry, replacing (and dropping) one with the same id. Checks nothing.
    void register_session(SessionEntry entry);
    // Registers the entry only while fewer than MAX_LIVE_SESSIONS are live, counting and
    // inserting under one hold of the registry lock; false (nothing registered) otherwise.
    bool try_register_session(SessionEntry entry);
    void remove_session(std::string_view id);
    // Offers "kicked" to the session; false when there is none with that id.
    bool kick(std::string_view id);
    // Pauses all access: forgets every known peer, closes the pairing window, denies every
    // pending request, offers "kicked" to every session. Returns the number of sessions.
    std::size_t kill_all();
    // Offers "host_quit" to every session and registers none from then on (try_register_session
    // refuses); returns their number.
    std::size_t quit_sessions();
    // A session's end: removes it and records its "session_end", unless the host's end has
    // recorded it already (end_sessions_left), so that no session has two.
    void end_session(audit::SessionEnd end);
    // At the host's end, for the sessions that did not stop in time: records "session_end" with
    // `reason` and the time since registration for every session still registered, and removes
    // them. Returns their number.
    std::size_t end_sessions_left(std::string_view reason);
    // The live sessions, oldest first.
    std::vector<SessionView> sessions();
    std::size_t session_count();

    // ---- pairing ----
    // A pairing window's URI with the window's generation (PairingWindow::generation).
    struct PairingOffer {
        quillmar_proto::pair_uri::PairUri uri;
        std::uint64_t generation = 0;
    };
    // Opens a new pairing window (replacing an open one) and gives its URI; refused while paused.
    HostResult<quillmar_proto::pair_uri::PairUri> open_pairing();
    HostResult<PairingOffer> open_pairing_offer();
    // The URI of the pairing window that is open now, opening none; nothing while paused or when
    // the window is closed or has expired.
    std::optional<PairingOffer> live_pairing_offer();
    void close_pairing();
    // The generation of the live pairing window; nothing while paused or when it is closed or has
    // expired (an expired window is closed here).
    std::optional<std::uint64_t> pairing_generation();
    bool pairable() { return pairing_generation().has_value(); }

private:
    // The URI that shows an opened pairing window, with the addresses known now.
    PairingOffer offer_of(PairingWindow::Opened opened);
    AppState(HostConfig config, Paths paths, HostIdentity identity, AuditLog audit,
             std::shared_ptr<Backend> backend, DeviceStore devices, Settings settings,
             std::vector<IpAddr> addresses, Seams seams);

    Seams seams_;
    // Set under the registry lock by quit_sessions.
    std::atomic<bool> sessions_closed_{false};
    // Held from a session's removal to its end record, by the session or by the host's end, so
    // that the host's end never writes its last record while a session is between the two.
    std::mutex session_ends_;
    // The sessions whose end the host's end recorded (at most the registry's bound).
    std::vector<std::string> ended_by_host_;
};

// Whether a peer is admitted while tailnet-only is on; one rule for the whole host.
using quillmar_proto::netfilter::admitted;

} // namespace quillmar_host::state
