// The small wire enumerations and records shared by every message, and permission sets with
// their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "proto/json.h"

namespace quillmar_proto::messages::common {

using quillmar_base::Result;

// Declaration order is the sort order wherever values are kept in sets.
enum class Perm : std::uint8_t { View, Control, Clipboard, Power, Unlock };
enum class ByeReason : std::uint8_t { Kicked, Idle, Revoked, HostQuit, Other };
enum class PowerAction : std::uint8_t { DisplaySleep, Sleep, Lock, Wake };
enum class Shortcut : std::uint8_t {
    MissionControl,
    AppExpose,
    Launchpad,
    ShowDesktop,
    Spotlight,
    AppSwitch
};
enum class ScrollUnit : std::uint8_t { Pixel, Line };
enum class ScrollPhase : std::uint8_t { Began, Changed, Ended, Momentum };

inline constexpr Perm ALL_PERMS[] = {Perm::View, Perm::Control, Perm::Clipboard, Perm::Power,
                                     Perm::Unlock};

std::string_view wire_name(Perm v);
std::string_view wire_name(ByeReason v);
std::string_view wire_name(PowerAction v);
std::string_view wire_name(Shortcut v);
std::string_view wire_name(ScrollUnit v);
std::string_view wire_name(ScrollPhase v);

// Names are compared exactly, case included. Only ByeReason never fails: anything that is not
// one of the first four reads as Other.
std::optional<Perm> parse_perm_name(std::string_view s);
ByeReason parse_bye_reason(std::string_view s);
std::optional<PowerAction> parse_power_action(std::string_view s);
std::optional<Shortcut> parse_shortcut(std::string_view s);
std::optional<ScrollUnit> parse_scroll_unit(std::string_view s);
std::optional<ScrollPhase> parse_scroll_phase(std::string_view s);

// An ordered set of permissions: each at most once, iterated in declaration order.
class PermSet {
public:
    constexpr PermSet() = default;
    constexpr PermSet(std::initializer_list<Perm> perms) {
        for (auto p : perms)
            insert(p);
    }

    constexpr void insert(Perm p) { bits_ |= bit(p); }
    constexpr void erase(Perm p) { bits_ &= std::uint8_t(~bit(p)); }
    constexpr bool contains(Perm p) const { return bits_ & bit(p); }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr std::size_t size() const {
        std::size_t n = 0;
        for (auto p : ALL_PERMS)
            n += contains(p);
        return n;
    }
    constexpr std::uint8_t bits() const { return bits_; }

    // Calls f(Perm) for each member in declaration order.
    template <class F> constexpr void for_each(F&& f) const {
        for (auto p : ALL_PERMS)
            if (contains(p)) f(p);
    }

    friend constexpr bool operator==(PermSet, PermSet) = default;

private:
    static constexpr std::uint8_t bit(Perm p) { return std::uint8_t(1u << unsigned(p)); }
    std::uint8_t bits_ = 0;
};

// A display of the Mac, as listed to a client.
struct DisplayInfo {
    std::uint32_t id = 0;
    std::string name; // display-safe
    std::uint32_t w = 0, h = 0;
    double scale = 1.0;
    bool primary = false;

    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct AppEntry {
    std::string id; // bundle identifier
    std::string name;

    friend bool operator==(const AppEntry&, const AppEntry&) = default;
};

// The host's system permissions.
struct HostGrants {
    bool screen_recording = false;
    bool accessibility = false;

    friend bool operator==(const HostGrants&, const HostGrants&) = default;
};

// One ICE candidate; on the wire its members stand directly in the message object beside "t".
struct IceCandidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;

    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

// The answer to a request, on the WebSocket and on the "ctl" channel alike: "of" names the
// request; a failure carries a snake_case code.
struct ResultReply {
    std::string of;
    bool ok = false;
    std::optional<std::string> code;

    friend bool operator==(const ResultReply&, const ResultReply&) = default;
};

// A "t" that names no kind of the message's type; the rest of the object is not looked at.
// Every message type, on every path, has this one kind in common.
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};

// A request refused for want of a permission, on either path.
struct DeniedReply {
    std::string of;
    Perm perm = Perm::View;

    friend bool operator==(const DeniedReply&, const DeniedReply&) = default;
};

// Each enumeration as its wire name.
inline void write_json(json::Writer& w, Perm v) {
    w.value(wire_name(v));
}
inline void write_json(json::Writer& w, ByeReason v) {
    w.value(wire_name(v));
}
inline void write_json(json::Writer& w, PowerAction v) {
    w.value(wire_name(v));
}
inline void write_json(json::Writer& w, Shortcut v) {
    w.value(wire_name(v));
}
inline void write_json(json::Writer& w, ScrollUnit v) {
    w.value(wire_name(v));
}
inline void write_json(json::Writer& w, ScrollPhase v) {
    w.value(wire_name(v));
}

// Each record as one JSON object, members in wire order.
void write_json(json::Writer& w, const DisplayInfo& d);
void write_json(json::Writer& w, const AppEntry& a);
void write_json(json::Writer& w, const HostGrants& g);
// A permission set as an array of wire names in declaration order.
void write_json(json::Writer& w, PermSet perms);
// The candidate's members into an object the caller has opened; absent optionals are left out.
void write_members(json::Writer& w, const IceCandidate& c);
// The reply's members after "t", the same way.
void write_members(json::Writer& w, const ResultReply& r);
void write_members(json::Writer& w, const DeniedReply& d);

// The text of one message: one compact JSON object, written by `write`.
template <class M>
std::string write_text(const M& m, std::type_identity_t<void (*)(json::Writer&, const M&)> write) {
    std::string out;
    // Most messages are short; one allocation covers them.
    out.reserve(128);
    json::Writer w(out);
    write(w, m);
    return out;
}

// "candidate" required; "sdpMid" and "sdpMLineIndex" absent when missing or null.
Result<IceCandidate, json::Error> read_ice_candidate(json::Object o);
// An array of wire names in any order; repeats collapse. Anything else fails.
Result<PermSet, json::Error> read_perm_set(json::Value v);
// The same array read as a list: order and repeats kept.
Result<std::vector<Perm>, json::Error> read_perm_list(json::Value v);

} // namespace quillmar_proto::messages::common

namespace quillmar_proto::json {

// The enumerations are read from their wire names; any JSON type but a string fails.
template <> struct FromJson<messages::common::Perm> {
    static Result<messages::common::Perm, Error> read(Value v);
};
template <> struct FromJson<messages::common::ByeReason> {
    static Result<messages::common::ByeReason, Error> read(Value v);
};
template <> struct FromJson<messages::common::PowerAction> {
    static Result<messages::common::PowerAction, Error> read(Value v);
};
template <> struct FromJson<messages::common::Shortcut> {
    static Result<messages::common::Shortcut, Error> read(Value v);
};
template <> struct FromJson<messages::common::ScrollUnit> {
    static Result<messages::common::ScrollUnit, Error> read(Value v);
};
template <> struct FromJson<messages::common::ScrollPhase> {
    static Result<messages::common::ScrollPhase, Error> read(Value v);
};
template <> struct FromJson<messages::common::PermSet> {
    static Result<messages::common::PermSet, Error> read(Value v) {
        return messages::common::read_perm_set(v);
    }
};

} // namespace quillmar_proto::json
