// The append-only audit log: one compact JSON object per line in "audit.log", renamed to
// "audit.log.1" once it reaches 10 MiB. Recording never fails for the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

using quillmar_base::IpAddr;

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
};
struct AuthOk {
    IpAddr peer;
    std::string device_id;
    std::string device_name;
};
struct AuthFail {
    IpAddr peer;
    std::string reason;
};
struct RateLimited {
    IpAddr peer;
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
    // the event is dropped. Safe from any thread; lines never interleave.
    void record(AuditEvent event);

    const std::filesystem::path& path() const;

private:
    struct State;
    explicit AuditLog(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace quillmar_host::audit
