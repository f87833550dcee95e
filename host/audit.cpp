#include "host/audit.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "host/util.h"
#include "proto/json.h"

namespace quillmar_host::audit {

using error::HostError;
using error::IoError;
using quillmar_base::err;
using quillmar_proto::json::Writer;

namespace {

constexpr const char* TARGET = "quillmar_host::audit";

// Writes the fields of each event after "ts" and "ev".
struct Fields {
    Writer& w;

    void operator()(const AgentStart& e) { w.member("host_id", e.host_id); }
    void operator()(const AgentStop&) {}
    void operator()(const PairWindowOpen& e) { w.member("exp", e.exp); }
    void operator()(const PairRequest& e) {
        peer(e.peer);
        w.member("device_name", e.device_name);
    }
    void operator()(const PairBadMac& e) {
        peer(e.peer, e.untracked);
        tally(e.untracked);
    }
    void operator()(const PairApproved& e) {
        peer(e.peer);
        w.member("device_id", e.device_id);
        w.member("device_name", e.device_name);
        w.member("via", e.via);
    }
    void operator()(const PairDenied& e) {
        peer(e.peer, e.untracked);
        w.member("device_name", e.device_name);
        w.member("reason", e.reason);
        w.member("via", e.via);
        if (e.repeats) w.member("repeats", *e.repeats);
        tally(e.untracked);
    }
    void operator()(const AuthOk& e) {
        peer(e.peer);
        w.member("device_id", e.device_id);
        w.member("device_name", e.device_name);
    }
    void operator()(const AuthFail& e) {
        peer(e.peer, e.untracked);
        w.member("reason", e.reason);
        tally(e.untracked);
    }
    void operator()(const RateLimited& e) {
        peer(e.peer, e.untracked);
        tally(e.untracked);
    }
    void operator()(const SessionStart& e) {
        peer(e.peer);
        w.member("session", e.session);
        w.member("device_id", e.device_id);
        w.member("device_name", e.device_name);
    }
    void operator()(const SessionEnd& e) {
        w.member("session", e.session);
        w.member("device_id", e.device_id);
        w.member("reason", e.reason);
        w.member("secs", e.secs);
    }
    void operator()(const StreamStart& e) {
        w.member("session", e.session);
        w.member("display", e.display);
        w.member("w", e.w);
        w.member("h", e.h);
        w.member("fps", e.fps);
    }
    void operator()(const Power& e) {
        w.member("session", e.session);
        w.member("device_id", e.device_id);
        w.member("action", e.action);
        w.member("ok", e.ok);
    }
    void operator()(const Unlock& e) {
        w.member("session", e.session);
        w.member("device_id", e.device_id);
        w.member("outcome", e.outcome);
    }
    void operator()(const Launch& e) {
        w.member("session", e.session);
        w.member("device_id", e.device_id);
        w.member("bundle_id", e.bundle_id);
        w.member("ok", e.ok);
    }
    void operator()(const Revoke& e) {
        w.member("device_id", e.device_id);
        w.member("device_name", e.device_name);
    }
    void operator()(const PermChange& e) {
        w.member("device_id", e.device_id);
        w.key("perms").begin_array();
        for (const auto& p : e.perms)
            w.value(p);
        w.end_array();
    }
    void operator()(const KillAll& e) { w.member("sessions", e.sessions); }
    void operator()(const Resume&) {}
    void operator()(const TailnetOnly& e) { w.member("on", e.on); }
    void operator()(const Kick& e) { w.member("session", e.session); }

    void peer(const IpAddr& ip) { w.member("peer", ip.to_string()); }
    // A count line names the address only when all it counts came from it.
    void peer(const IpAddr& ip, const std::optional<Tally>& t) {
        if (!t || (t->peers == 1 && !t->more_peers)) peer(ip);
    }
    void tally(const std::optional<Tally>& t) {
        if (!t) return;
        w.member("untracked", t->count);
        if (t->more_peers)
            w.member("peers_at_least", t->peers + 1);
        else if (t->peers != 1)
            w.member("peers", t->peers);
    }
};

constexpr std::string_view KIND_NAMES[] = {
    "agent_start",   "agent_stop",  "pair_window_open", "pair_request", "pair_bad_mac",
    "pair_approved", "pair_denied", "auth_ok",          "auth_fail",    "rate_limited",
    "session_start", "session_end", "stream_start",     "power",        "unlock",
    "launch",        "revoke",      "perm_change",      "kill_all",     "resume",
    "tailnet_only",  "kick",
};
static_assert(std::size(KIND_NAMES) == std::variant_size_v<AuditEvent>);

HostResult<int> open_append(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return err(HostError(IoError::last_os_error()));
    if (::fchmod(fd, 0600) != 0) {
        HostError e = IoError::last_os_error();
        ::close(fd);
        return err(std::move(e));
    }
    return fd;
}

} // namespace

std::string_view kind_name(const AuditEvent& event) {
    return KIND_NAMES[event.index()];
}

std::string format_line(const AuditEvent& event, std::int64_t ts) {
    std::string line;
    Writer w(line);
    w.begin_object();
    w.member("ts", ts);
    w.member("ev", kind_name(event));
    std::visit(Fields{w}, event);
    w.end_object();
    line.push_back('\n');
    return line;
}

using Instant = std::chrono::steady_clock::time_point;

// Events counted, not written, since a window opened.
struct Counted {
    Instant until; // the end of the window
    AuditEvent last;
    std::uint64_t count = 0;
};

// Events of many peers counted, not written, since a window opened, with the addresses they came
// from: sorted, at most PEERS_COUNTED of them.
struct Tallied : Counted {
    std::vector<IpAddr> peers;
    bool more_peers = false;

    void add(AuditEvent event, IpAddr peer) {
        ++count;
        last = std::move(event);
        auto at = std::lower_bound(peers.begin(), peers.end(), peer);
        if (at != peers.end() && *at == peer) return;
        if (peers.size() < PEERS_COUNTED)
            peers.insert(at, peer);
        else
            more_peers = true;
    }
};

// Places for attempts written whole in a REPEAT_WINDOW.
struct Budget {
    std::size_t size;
    std::size_t used = 0;
    Instant until{};

    // Whether one more attempt may be written whole; takes its place if so.
    bool take(Instant now) {
        if (now >= until) {
            until = now + REPEAT_WINDOW;
            used = 0;
        }
        if (used >= size) return false;
        ++used;
        return true;
    }
};

// The reason an untracked event is counted under, beside its kind.
struct ReasonOf {
    std::string operator()(const PairDenied& e) const { return e.reason; }
    std::string operator()(const AuthFail& e) const { return e.reason; }
    std::string operator()(const auto&) const { return {}; }
};

// The peer of an event that is counted when its attempt is not written, nothing for the others:
// the failure and the lock are counted; the pair_request before a failure says nothing the count
// does not.
struct CountedPeer {
    std::optional<IpAddr> operator()(const PairDenied& e) const { return e.peer; }
    std::optional<IpAddr> operator()(const AuthFail& e) const { return e.peer; }
    std::optional<IpAddr> operator()(const PairBadMac& e) const { return e.peer; }
    std::optional<IpAddr> operator()(const RateLimited& e) const { return e.peer; }
    std::optional<IpAddr> operator()(const auto&) const { return std::nullopt; }
};

// Sets the tally of the events counted on the line that reports them.
struct MarkUntracked {
    const Tally& tally;
    void operator()(PairDenied& e) const { e.untracked = tally; }
    void operator()(AuthFail& e) const { e.untracked = tally; }
    void operator()(PairBadMac& e) const { e.untracked = tally; }
    void operator()(RateLimited& e) const { e.untracked = tally; }
    void operator()(auto&) const {}
};

struct AuditLog::State {
    std::filesystem::path path;
    std::filesystem::path rotated;
    std::mutex mu;
    int fd = -1;       // -1 after a failed reopen, until a record opens it again
    bool torn = false; // the file ends in part of a line that could not be taken back
    // Repeats of a refusal already written, by peer and reason; each took a place of the
    // refusals' budget, so the map stays small.
    std::map<std::pair<IpAddr, std::string>, Counted> repeats;
    Budget failures{FAILURES_WRITTEN};
    Budget refusals{REFUSALS_WRITTEN};
    // Events not written whole, by kind and reason: a handful of keys, all fixed in the code.
    std::map<std::pair<std::size_t, std::string>, Tallied> untracked;

    ~State() {
        auto guard = util::lock(mu);
        close_windows(std::nullopt);
        if (fd >= 0) ::close(fd);
    }

    // Writes one line; a failure is logged and the line dropped.
    void put(std::string_view line) {
        auto written = write(line);
        if (!written)
            QLOG_ERROR(TARGET, "audit log write failed", {"error", written.error().to_string()});
    }

    // Ends the windows over at `now` (all of them without it), writing the count of each that
    // holds one.
    void close_windows(std::optional<Instant> now) {
        close(repeats, now, [](Counted& c) { std::get<PairDenied>(c.last).repeats = c.count; });
        close(untracked, now, [](Tallied& c) {
            std::visit(MarkUntracked{Tally{c.count, c.peers.size(), c.more_peers}}, c.last);
        });
    }

    template <class Map, class Mark>
    void close(Map& windows, std::optional<Instant> now, Mark mark) {
        for (auto it = windows.begin(); it != windows.end();) {
            if (now && *now < it->second.until) {
                ++it;
                continue;
            }
            if (it->second.count > 0) {
                mark(it->second);
                put(format_line(it->second.last, util::now_unix()));
            }
            it = windows.erase(it);
        }
    }

    // Counts an event that is not written now, if it is one that is counted.
    void count_untracked(AuditEvent event, Instant now) {
        const std::optional<IpAddr> peer = std::visit(CountedPeer{}, event);
        if (!peer) return;
        auto key = std::pair(event.index(), std::visit(ReasonOf{}, event));
        auto it = untracked.find(key);
        if (it == untracked.end())
            it = untracked
                     .emplace(std::move(key), Tallied{{now + REPEAT_WINDOW, event, 0}, {}, false})
                     .first;
        it->second.add(std::move(event), *peer);
    }

    // Steps under the lock: rotation, opening when needed, the write.
    HostResult<void> write(std::string_view line) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && std::uint64_t(st.st_size) >= ROTATE_AT) {
            if (fd >= 0) ::close(fd);
            fd = -1;
            if (::rename(path.c_str(), rotated.c_str()) != 0)
                return err(HostError(IoError::last_os_error()));
            torn = false;
            fd = QM_TRY(open_append(path));
        }
        if (fd < 0) fd = QM_TRY(open_append(path));

        // A record goes in whole or not at all: a write cut short (a full disk) is taken back,
        // so that the next record does not land glued to half a line.
        struct stat before {};
        const bool sized = ::fstat(fd, &before) == 0;
        std::string ended;
        if (torn) {
            // Half a line could not be taken back: end it, so this record has a line of its own.
            ended = "\n";
            ended += line;
            line = ended;
        }
        std::size_t off = 0;
        while (off < line.size()) {
            ssize_t n = ::write(fd, line.data() + off, line.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                HostError e = n < 0 ? HostError(IoError::last_os_error())
                                    : HostError(IoError::other("failed to write whole buffer"));
                if (off > 0 && !(sized && ::ftruncate(fd, before.st_size) == 0)) torn = true;
                return err(std::move(e));
            }
            off += std::size_t(n);
        }
        torn = false;
        return {};
    }
};

AuditLog::AuditLog(std::unique_ptr<State> state) : state_(std::move(state)) {}
AuditLog::AuditLog(AuditLog&&) noexcept = default;
AuditLog& AuditLog::operator=(AuditLog&&) noexcept = default;
AuditLog::~AuditLog() = default;

HostResult<AuditLog> AuditLog::open(const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    state->path = path;
    state->rotated = path;
    state->rotated += ".1";
    state->fd = QM_TRY(open_append(path));
    return AuditLog(std::move(state));
}

const std::filesystem::path& AuditLog::path() const {
    return state_->path;
}

void AuditLog::record(AuditEvent event) {
    const std::string line = format_line(event, util::now_unix());
    auto guard = util::lock(state_->mu);
    if (std::holds_alternative<AgentStop>(event)) state_->close_windows(std::nullopt);
    state_->put(line);
}

void AuditLog::record_refusal(PairRequest request, PairDenied denied, Instant now) {
    const std::int64_t ts = util::now_unix();
    const std::string lines = format_line(request, ts) + format_line(denied, ts);
    auto guard = util::lock(state_->mu);
    auto& repeats = state_->repeats;
    state_->close_windows(now);
    auto key = std::pair(denied.peer, denied.reason);
    if (auto it = repeats.find(key); it != repeats.end()) {
        ++it->second.count;
        it->second.last = std::move(denied);
        return;
    }
    if (!state_->refusals.take(now)) {
        state_->count_untracked(std::move(denied), now);
        return;
    }
    repeats.emplace(std::move(key), Counted{now + REPEAT_WINDOW, std::move(denied), 0});
    // Both lines in one write: a full disk drops the pair, never only its second half.
    state_->put(lines);
}

void AuditLog::record_failure(std::vector<AuditEvent> attempt, bool untracked, Instant now) {
    const std::int64_t ts = util::now_unix();
    std::string lines;
    for (const auto& event : attempt)
        lines += format_line(event, ts);
    auto guard = util::lock(state_->mu);
    state_->close_windows(now);
    if (untracked || !state_->failures.take(now)) {
        for (auto& event : attempt)
            state_->count_untracked(std::move(event), now);
        return;
    }
    // The attempt's lines in one write: a full disk drops them together.
    state_->put(lines);
}

void AuditLog::close_expired(Instant now) {
    auto guard = util::lock(state_->mu);
    state_->close_windows(now);
}

} // namespace quillmar_host::audit
