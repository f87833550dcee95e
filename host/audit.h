// The append-only audit log: one compact JSON object per line in "audit.log", renamed to
// "audit.log.1" once it reaches 10 MiB. Recording never fails for the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ip.h"
#include "host/error.h"

namespace quillmar_host::audit {

// The log is rotated before a write once it holds this many bytes.
inline constexpr std::uint64_t ROTATE_AT = 10 * 1024 * 1024;
// The "via" of a pairing outcome that no decision produced (a full queue, a failed store).
inline constexpr std::string_view VIA_NONE = "none";
// Refusals that anyone can repeat at will are written once per address and reason in this long;
// the rest are counted (see AuditLog::record_refusal). A count is written once its window is over.
inline constexpr std::chrono::seconds REPEAT_WINDOW{60};
// Failed attempts of peers that have not signed in, from all addresses together, written whole in
// a REPEAT_WINDOW; the rest are counted (see AuditLog::record_failure). A flood from many
// addresses then writes a few dozen lines a minute, where a table per address would let each of
// its addresses write its own.
inline constexpr std::size_t FAILURES_WRITTEN = 16;
// The same for refusals that cost the sender nothing (see AuditLog::record_refusal). They have a
// budget of their own: a burst of them, sent at no cost, would otherwise take every place of the
// attempts a guesser has to pay for.
inline constexpr std::size_t REFUSALS_WRITTEN = 16;
// A count line tells apart this many addresses; past that it says only that there were more.
// It bounds the memory a flood from any number of addresses can take.
inline constexpr std::size_t PEERS_COUNTED = 1024;

using quillmar_base::IpAddr;

// What a line that closes a REPEAT_WINDOW of counted events (AuditLog::record_failure) reports.
// The line stands for the last event counted, and names its "peer" only when every event counted
// came from that one address; otherwise it has no "peer" and says how many addresses there were.
struct Tally {
    std::uint64_t count = 0; // "untracked": the events counted
    std::uint64_t peers = 1; // the addresses they came from ("peers" when more than one)
    bool more_peers = false; // more than `peers` (= PEERS_COUNTED) addresses: "peers_at_least"
};

// The events, each with its fields in the order they are written.
struct AgentStart {
    std::string host_id;
};
struct AgentStop {};
struct PairWindowOpen {
    std::int64_t exp; // unix seconds at which the window closes
};
struct PairRequest {
    IpAddr peer;
    std::string device_name;
};
struct PairBadMac {
    IpAddr peer;
    // Only on a line that closes a REPEAT_WINDOW of counted failures (AuditLog::record_failure).
    std::optional<Tally> untracked = std::nullopt;
};
struct PairApproved {
    IpAddr peer;
    std::string device_id;
    std::string device_name;
    std::string via; // the decision source, or VIA_NONE
};
struct PairDenied {
    IpAddr peer;
    std::string device_name;
    std::string reason;
    std::string via; // the decision source, or VIA_NONE
    // Only on the line that closes a REPEAT_WINDOW: how many more such refusals from the peer
    // were counted, not written, since its first (this line names the last one's device).
    std::optional<std::uint64_t> repeats = std::nullopt;
    // Only on a line that closes a REPEAT_WINDOW of counted failures (AuditLog::record_failure).
    std::optional<Tally> untracked = std::nullopt;
};
struct AuthOk {
    IpAddr peer;
    std::string device_id;
    std::string device_name;
};
struct AuthFail {
    IpAddr peer;
    std::string reason;
    // Only on a line that closes a REPEAT_WINDOW of counted failures (AuditLog::record_failure).
    std::optional<Tally> untracked = std::nullopt;
};
struct RateLimited {
    IpAddr peer;
    // Only on a line that closes a REPEAT_WINDOW of counted locks (AuditLog::record_failure).
    std::optional<Tally> untracked = std::nullopt;
};
struct SessionStart {
    IpAddr peer;
    std::string session;
    std::string device_id;
    std::string device_name;
};
struct SessionEnd {
    std::string session;
    std::string device_id;
    std::string reason;
    std::uint64_t secs;
};
struct StreamStart {
    std::string session;
    std::uint32_t display;
    std::uint32_t w;
    std::uint32_t h;
    std::uint32_t fps;
};
struct Power {
    std::string session;
    std::string device_id;
    std::string action;
    bool ok;
};
struct Unlock {
    std::string session;
    std::string device_id;
    std::string outcome;
};
struct Launch {
    std::string session;
    std::string device_id;
    std::string bundle_id;
    bool ok;
};
struct Revoke {
    std::string device_id;
    std::string device_name;
};
struct PermChange {
    std::string device_id;
    std::vector<std::string> perms; // the new permission names, in set order
};
struct KillAll {
    std::uint64_t sessions;
};
struct Resume {};
struct TailnetOnly {
    bool on;
};
struct Kick {
    std::string session;
};

using AuditEvent =
    std::variant<AgentStart, AgentStop, PairWindowOpen, PairRequest, PairBadMac, PairApproved,
                 PairDenied, AuthOk, AuthFail, RateLimited, SessionStart, SessionEnd, StreamStart,
                 Power, Unlock, Launch, Revoke, PermChange, KillAll, Resume, TailnetOnly, Kick>;

// The "ev" of an event ("agent_start", ...).
std::string_view kind_name(const AuditEvent& event);
// The line of an event at unix time `ts`: {"ts":..,"ev":..,fields...} and a line feed. Text that
// is not UTF-8 is written with U+FFFD in place of each bad sequence.
std::string format_line(const AuditEvent& event, std::int64_t ts);

class AuditLog {
public:
    // Opens `path` for appending, creating it with mode 0600, and narrows an existing file to 0600.
    static HostResult<AuditLog> open(const std::filesystem::path& path);

    AuditLog(AuditLog&&) noexcept;
    AuditLog& operator=(AuditLog&&) noexcept;
    ~AuditLog();

    // Appends the event's line, stamped with the time now. A failure is logged as an ERROR and
    // the event is dropped. Safe from any thread; lines never interleave. "agent_stop" first
    // writes the counts still open (see record_refusal and record_failure).
    void record(AuditEvent event);

    // A pairing refused before anything was checked (no window open, or all access paused): the
    // client can send it again at once, as often as it likes, and no failure limiter slows it.
    // The first such refusal from the peer for the reason in REPEAT_WINDOW (from `now`, a
    // monotonic instant) is written whole, its pair_request and pair_denied; the rest are only
    // counted, and the count goes out as one pair_denied with "repeats" once the window is over.
    // At most REFUSALS_WRITTEN refusals from new addresses or for new reasons are written whole
    // a REPEAT_WINDOW; past that they are counted as record_failure counts. They never take a
    // place of the failed attempts' budget. So a flood costs a bounded number of lines a minute,
    // however many addresses it comes from, and cannot rotate the earlier records away.
    void record_refusal(PairRequest request, PairDenied denied,
                        std::chrono::steady_clock::time_point now);

    // A failed attempt of a peer that has not signed in, as its lines in order: the failure
    // (auth_fail, pair_bad_mac or pair_denied) and what goes with it (a pair_request before, a
    // rate_limited after). Anyone can repeat such attempts from any number of addresses, so at
    // most FAILURES_WRITTEN attempts a REPEAT_WINDOW are written whole, each in one write. Past
    // that, and always when `untracked` (a peer the failure limiter has no room for, which it
    // cannot slow down either), the failure and the lock are counted, the pair_request dropped:
    // the events of a kind and reason are counted for REPEAT_WINDOW from the first, then written
    // as one line, the last such event with its Tally in "untracked".
    void record_failure(std::vector<AuditEvent> attempt, bool untracked,
                        std::chrono::steady_clock::time_point now);

    // Writes the counts whose window is over at `now`. Refusals do this too; the agent calls it
    // on a timer, so a count is written within about a minute even when no refusal follows.
    void close_expired(std::chrono::steady_clock::time_point now);

    const std::filesystem::path& path() const;

private:
    struct State;
    explicit AuditLog(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace quillmar_host::audit
