/*
 * Holds the host's shared runtime state behind separate locks: devices, known peers, the pairing
 * window, approvals, the session registry, settings, local addresses and per-device unlock replay
 * caches, plus the paused and sessions-closed flags. create makes the private directories and
 * loads identity, devices, the audit log and settings. It also fills any unset seam with the real
 * clock, address, secret-store and display sources. A change that affects live sessions first
 * updates the store or flag, then offers a bye reason to the matching registry entries, and then
 * writes an audit record. Locks are taken one at a time, except settings then addresses in
 * tailnet_only.
 */
#include "host/state.h"

#include <algorithm>

#include "base/log.h"
#include "host/fsutil.h"
#include "host/netinfo.h"
#include "media/platform/macos/displays.h"
#include "proto/crypto.h"
#include "proto/netfilter.h"
#include "proto/validate.h"

namespace quillmar_host::state {

namespace {

constexpr const char* TARGET = "quillmar_host::state";
constexpr std::int64_t UNLOCK_REPLAY_WINDOW_SECS = 30;

using quillmar_proto::netfilter::classify;
using quillmar_proto::netfilter::PeerClass;
using ByeReason = quillmar_proto::messages::common::ByeReason;

// Whole seconds from `since` to `t`; 0 when the clock reads earlier.
std::uint64_t whole_secs(Instant t, Instant since) {
    // The cast truncates, so 2.9 s after since gives 2.
    return t <= since
               ? 0
               : std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(t - since).count());
}

bool is_tailnet(const IpAddr& ip) {
    return classify(ip) == PeerClass::Tailnet;
}

// Only empty seams are replaced, so a caller can supply any subset and get the default sources for
// the rest.
Seams with_defaults(Seams s) {
    if (!s.monotonic_now) s.monotonic_now = [] { return Clock::now(); };
    if (!s.unix_now) s.unix_now = [] { return util::now_unix(); };
    if (!s.local_addrs) s.local_addrs = [] { return netinfo::try_local_addrs(); };
    if (!s.secret_store) s.secret_store = [](const Paths& p) { return identity::default_store(p); };
    if (!s.list_displays)
        s.list_displays = [] { return quillmar_media::platform::macos::displays::list_displays(); };
    return s;
}

} // namespace

HostResult<std::shared_ptr<AppState>>
AppState::create(HostConfig config, Paths paths, std::shared_ptr<Backend> backend, Seams seams) {
    seams = with_defaults(std::move(seams));
    QM_TRY(fsutil::create_private_dir(paths.data_dir));
    QM_TRY(fsutil::create_private_dir(paths.log_dir));
    // The store is needed only to load or make the identity.
    auto store = seams.secret_store(paths);
    auto identity = QM_TRY(HostIdentity::load_or_create(paths, *store));
    store.reset();
    auto devices = QM_TRY(DeviceStore::load(paths.devices_file()));
    auto audit = QM_TRY(AuditLog::open(paths.audit_file()));
    auto settings = Settings::load(paths.settings_file());
    // A failed address listing starts with an empty list, which refresh_addrs can fill later.
    auto addresses = seams.local_addrs().value_or(std::vector<IpAddr>{});
    return std::shared_ptr<AppState>(
        new AppState(std::move(config), std::move(paths), std::move(identity), std::move(audit),
                     std::move(backend), std::move(devices), std::move(settings),
                     std::move(addresses), std::move(seams)));
}

AppState::AppState(HostConfig config_, Paths paths_, HostIdentity identity_, AuditLog audit_,
                   std::shared_ptr<Backend> backend_, DeviceStore devices_, Settings settings_,
                   std::vector<IpAddr> addresses_, Seams seams)
    : config(std::move(config_)), paths(std::move(paths_)), identity(std::move(identity_)),
      audit(std::move(audit_)), backend(std::move(backend_)), shutdown(false),
      devices(std::in_place, std::move(devices_)), limiter(std::in_place),
      known_peers(std::in_place), pairing_window(std::in_place), approvals(std::in_place),
      session_registry(std::in_place), settings(std::in_place, std::move(settings_)),
      addresses(std::in_place, std::move(addresses_)), unlock_replays(std::in_place),
      port(config.port), seams_(std::move(seams)) {}

// ---- devices ----

std::vector<Device> AppState::device_list() {
    auto store = devices.lock();
    return store->devices();
}

std::optional<Device> AppState::device(std::string_view id) {
    auto store = devices.lock();
    if (const Device* d = store->find(id)) return *d;
    return std::nullopt;
}

HostResult<Device> AppState::revoke(std::string_view id) {
    std::optional<Device> removed;
    {
        auto store = devices.lock();
        // A failed save leaves the store as it was: nothing below happens.
        removed = QM_TRY(store->revoke(id));
    }
    // QM_TRY only propagates a failed save. An unknown id comes back from the store as none and is
    // reported here as not found.
    if (!removed)
        return quillmar_base::err(error::HostError::not_found(fmt::format("device {}", id)));
    // After the store: a sign-in that marks its peer after this finds the device gone
    // (remember_sign_in) and takes the mark back.
    known_peers.lock()->forget_device(removed->id);
    {
        auto reg = session_registry.lock();
        for (const auto& [sid, entry] : *reg)
            if (entry.device_id == removed->id) entry.offer(ByeReason::Revoked);
    }
    {
        auto caches = unlock_replays.lock();
        caches->erase(removed->id);
    }
    audit.record(audit::Revoke{removed->id, removed->name});
    return std::move(*removed);
}

bool AppState::remember_sign_in(const IpAddr& peer, std::string_view device_id) {
    known_peers.lock()->signed_in(peer, device_id, now());
    // Revoking and pausing change the store or the flag first and forget after, so either they
    // forget this mark or it sees their change here. The locks are taken one at a time.
    if (!paused.load() && devices.lock()->find(device_id)) return true;
    // The mark is withdrawn, and false tells the caller the sign-in no longer stands.
    known_peers.lock()->forget_device(device_id);
    return false;
}

HostResult<Device> AppState::set_perms(std::string_view id, std::span<const Perm> add,
                                       std::span<const Perm> remove) {
    Device changed;
    {
        auto store = devices.lock();
        changed = QM_TRY(store->set_perms(id, add, remove));
    }
    {
        auto reg = session_registry.lock();
        for (const auto& [sid, entry] : *reg)
            if (entry.device_id == changed.id && entry.perms) entry.perms->set(changed.perms);
    }
    audit.record(audit::PermChange{changed.id, devices::perm_names(changed.perms)});
    return changed;
}

// ---- addresses and settings ----

std::vector<IpAddr> AppState::local_addrs() const {
    return *addresses.read();
}

void AppState::refresh_addrs() {
    auto fresh = seams_.local_addrs();
    // A failed listing says nothing about the addresses: the last good list stays.
    if (!fresh) return;
    auto list = addresses.lock();
    *list = std::move(*fresh);
}

bool AppState::tailnet_only() {
    // Precedence: config forces tailnet-only on; otherwise an explicit setting decides; otherwise
    // it is on if any local address classifies as tailnet. Example: no setting, with one LAN
    // address and one tailnet address, gives true.
    if (config.tailnet_only) return true;
    auto s = settings.lock();
    if (s->tailnet_only) return *s->tailnet_only;
    const auto addrs = local_addrs(); // the one nesting: settings, then addresses
    return std::any_of(addrs.begin(), addrs.end(), is_tailnet);
}

HostResult<void> AppState::set_tailnet_only(bool on) {
    {
        auto s = settings.lock();
        s->tailnet_only = on;
        // If the save fails, the function returns before the audit record and before any session
        // is kicked.
        QM_TRY(s->save(paths.settings_file()));
    }
    audit.record(audit::TailnetOnly{on});
    // Recomputed after the settings lock is released, because tailnet_only takes that lock itself
    // and config can override the setting.
    const bool effective = tailnet_only();
    auto reg = session_registry.lock();
    for (const auto& [sid, entry] : *reg)
        if (!admitted(entry.peer, effective)) entry.offer(ByeReason::Kicked);
    return {};
}

std::pair<bool, bool> AppState::keep_awake_policy() {
    auto s = settings.lock();
    // Unset switches fall back to keep awake on and keep awake on battery off.
    return {s->keep_awake.value_or(true), s->keep_awake_on_battery.value_or(false)};
}

HostResult<void> AppState::set_keep_awake_policy(bool keep_awake, bool on_battery) {
    auto s = settings.lock();
    s->keep_awake = keep_awake;
    s->keep_awake_on_battery = on_battery;
    return s->save(paths.settings_file());
}

// ---- displays and unlock replay ----

std::vector<quillmar_proto::messages::common::DisplayInfo> AppState::displays() {
    using Wire = quillmar_proto::messages::common::DisplayInfo;
    // Synthetic mode reports one fixed main display and never calls the seam.
    if (config.synthetic) return {Wire{1, "Synthetic", 2560, 1440, 1.0, true}};
    if (!seams_.list_displays) {
        QLOG_WARN(TARGET, "could not list displays", {"error", "no display list"});
        return {};
    }
    auto listed = seams_.list_displays();
    if (!listed) {
        QLOG_WARN(TARGET, "could not list displays", {"error", listed.error()});
        return {};
    }
    std::vector<Wire> out;
    out.reserve(listed->size());
    for (const auto& d : *listed)
        out.push_back(Wire{d.id, quillmar_proto::validate::display_safe_name(d.name), d.width,
                           d.height, d.scale, d.is_main});
    return out;
}

bool AppState::check_unlock_replay(std::string_view device_id, std::int64_t ts, std::int64_t now) {
    auto caches = unlock_replays.lock();
    auto it = caches->find(std::string(device_id));
    if (it == caches->end())
        it = caches
                 ->emplace(std::string(device_id),
                           quillmar_proto::replay::ReplayCache(UNLOCK_REPLAY_WINDOW_SECS))
                 .first;
    // Only a Fresh verdict gives true. Any other verdict gives false.
    return it->second.check_and_insert(ts, now) == quillmar_proto::replay::ReplayVerdict::Fresh;
}

// ---- the session registry ----

void AppState::register_session(SessionEntry entry) {
    std::optional<SessionEntry> replaced;
    {
        auto reg = session_registry.lock();
        // An existing id is overwritten whatever the closed flag and MAX_LIVE_SESSIONS say, unlike
        // in try_register_session.
        auto [it, inserted] = reg->try_emplace(entry.id, std::move(entry));
        if (!inserted) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(entry);
        }
    }
    // The replaced entry (and with it its bye sender) goes once the lock is released.
}

bool AppState::try_register_session(SessionEntry entry) {
    std::optional<SessionEntry> replaced;
    {
        auto reg = session_registry.lock();
        // The flag is read under the registry lock, which quit_sessions also holds while setting
        // it. So a session is either refused here or seen there and offered HostQuit.
        if (sessions_closed_.load()) return false;
        auto it = reg->find(entry.id);
        // Replacing an existing id succeeds even at the cap, because the count does not grow.
        if (it != reg->end()) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(entry);
            return true;
        }
        // Only a new id can be refused for size: with MAX_LIVE_SESSIONS entries live, it returns
        // false.
        if (reg->size() >= sessions::MAX_LIVE_SESSIONS) return false;
        reg->emplace(entry.id, std::move(entry));
    }
    return true;
}

void AppState::remove_session(std::string_view id) {
    std::optional<SessionEntry> removed;
    {
        auto reg = session_registry.lock();
        auto it = reg->find(std::string(id));
        if (it == reg->end()) return;
        // Moved out so the entry is destroyed after the lock is released, as with replaced
        // entries.
        removed.emplace(std::move(it->second));
        reg->erase(it);
    }
}

bool AppState::kick(std::string_view id) {
    {
        auto reg = session_registry.lock();
        auto it = reg->find(std::string(id));
        if (it == reg->end()) return false;
        // This only offers the bye. The entry stays until its session ends, and the audit record
        // is written outside the lock.
        it->second.offer(ByeReason::Kicked);
    }
    audit.record(audit::Kick{std::string(id)});
    return true;
}

std::size_t AppState::kill_all() {
    // The flag stays set: it refuses pairing offers and makes remember_sign_in withdraw any new
    // mark.
    paused.store(true);
    // After the flag: a sign-in that marks its peer after this sees the flag (remember_sign_in)
    // and takes the mark back. Resuming brings nothing back.
    known_peers.lock()->clear();
    pairing_window.lock()->close();
    approvals.lock()->deny_all(pairing::DecisionSource::Paused);
    std::size_t n;
    {
        auto reg = session_registry.lock();
        for (const auto& [sid, entry] : *reg)
            entry.offer(ByeReason::Kicked);
        // n is read under the same lock as the offers, so it counts exactly the sessions that were
        // told.
        n = reg->size();
    }
    audit.record(audit::KillAll{n});
    return n;
}

std::size_t AppState::quit_sessions() {
    auto reg = session_registry.lock();
    // Under the same hold: a handshake that registers after this would never be told.
    sessions_closed_.store(true);
    for (const auto& [sid, entry] : *reg)
        entry.offer(ByeReason::HostQuit);
    // Entries are neither removed nor audited here.
    return reg->size();
}

void AppState::end_session(audit::SessionEnd end) {
    // session_ends_ serializes this with end_sessions_left, so a session the host already recorded
    // is not audited a second time.
    std::lock_guard ending(session_ends_);
    remove_session(end.session);
    if (std::find(ended_by_host_.begin(), ended_by_host_.end(), end.session) !=
        ended_by_host_.end())
        return;
    audit.record(std::move(end));
}

std::size_t AppState::end_sessions_left(std::string_view reason) {
    std::lock_guard ending(session_ends_);
    Registry left;
    {
        auto reg = session_registry.lock();
        // The swap empties the registry in one step. The audit records are then written outside
        // its lock.
        left.swap(*reg);
    }
    const Instant t = now();
    for (const auto& [sid, e] : left) {
        ended_by_host_.push_back(sid);
        audit.record(
            audit::SessionEnd{sid, e.device_id, std::string(reason), whole_secs(t, e.started)});
    }
    return left.size();
}

std::vector<SessionView> AppState::sessions() {
    const Instant t = now();
    std::vector<SessionView> rows;
    {
        auto reg = session_registry.lock();
        rows.reserve(reg->size());
        for (const auto& [sid, e] : *reg)
            rows.push_back(SessionView{e.id, e.device_id, e.device_name, e.started_unix,
                                       whole_secs(t, e.started), e.peer});
    }
    // Ordered by unix start time. Equal start times keep the registry's iteration order.
    std::stable_sort(rows.begin(), rows.end(), [](const SessionView& a, const SessionView& b) {
        return a.started_unix < b.started_unix;
    });
    return rows;
}

std::size_t AppState::session_count() {
    return session_registry.lock()->size();
}

// ---- pairing ----

HostResult<quillmar_proto::pair_uri::PairUri> AppState::open_pairing() {
    auto offer = QM_TRY(open_pairing_offer());
    return std::move(offer.uri);
}

HostResult<AppState::PairingOffer> AppState::open_pairing_offer() {
    // While paused, no pairing window opens and the caller gets an invalid-request error.
    if (paused.load())
        return quillmar_base::err(error::HostError::invalid(
            "pairing is paused (resume from the tray or `quillmar-host resume`)"));
    // Refreshed first so the URI carries the current addresses.
    refresh_addrs();
    auto opened = QM_TRY(pairing_window.lock()->open(now(), now_unix()));
    audit.record(audit::PairWindowOpen{opened.exp});
    return offer_of(std::move(opened));
}

std::optional<AppState::PairingOffer> AppState::live_pairing_offer() {
    if (paused.load()) return std::nullopt;
    std::optional<PairingWindow::Opened> opened;
    {
        auto window = pairing_window.lock();
        // An expired window gives no offer here but, unlike in pairing_generation, is not closed.
        if (!window->is_live(now())) return std::nullopt;
        opened.emplace(
            PairingWindow::Opened{window->secret()->copy(), *window->exp(), *window->generation()});
    }
    return offer_of(std::move(*opened));
}

AppState::PairingOffer AppState::offer_of(PairingWindow::Opened opened) {
    const auto addrs = local_addrs();
    quillmar_proto::pair_uri::PairUri uri;
    for (const auto& a : addrs) {
        // Only the first IPv4 tailnet address is used; neither URI field ever takes an IPv6
        // address.
        if (a.is_v4() && classify(a) == PeerClass::Tailnet) {
            uri.ts_ip = a;
            break;
        }
    }
    // A LAN address is offered only when tailnet-only is off.
    if (!tailnet_only()) {
        for (const auto& a : addrs) {
            if (a.is_v4() && classify(a) == PeerClass::Lan) {
                uri.lan_ip = a;
                break;
            }
        }
    }
    // A configured DNS name always wins. Otherwise a .local name built from the host name is used,
    // but only when no address was found.
    if (config.dns)
        uri.dns = *config.dns;
    else if (!uri.ts_ip && !uri.lan_ip)
        uri.dns = netinfo::dns_label(config.name) + ".local";

    uri.name = config.name;
    uri.host_id = identity.host_id;
    uri.secret = std::move(opened.secret);
    uri.fp = identity.identity.fingerprint();
    uri.cert = quillmar_proto::crypto::sha256(identity.tls.cert_der);
    uri.exp = opened.exp;
    uri.port = port.load();
    return PairingOffer{std::move(uri), opened.generation};
}

void AppState::close_pairing() {
    pairing_window.lock()->close();
}

std::optional<std::uint64_t> AppState::pairing_generation() {
    if (paused.load()) return std::nullopt;
    auto window = pairing_window.lock();
    // A window found expired is closed here. A paused host reports no generation.
    if (window->is_live(now())) return window->generation();
    window->close();
    return std::nullopt;
}

} // namespace quillmar_host::state
