/*
 * Maps the shared enumerations to and from wire names, and reads and writes the shared records.
 * Each enumeration has a name array whose position equals the enumerator's value: wire_name
 * indexes it, find_name scans it linearly, and read_enum adds an error listing every accepted
 * name. The FromJson specialisations go through read_enum, except ByeReason, which falls back to
 * Other. Record writers emit whole objects, while write_members emits bare members into an object
 * the caller opened.
 */
#include "proto/messages/common.h"

#include <array>

#include <fmt/format.h>

namespace quillmar_proto::messages::common {

namespace {

// Returns the index of the first exact match, cast to E; "lock" sits at index 2 of POWER_NAMES and
// so becomes PowerAction::Lock, the third enumerator.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view s) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return static_cast<E>(i);
    return std::nullopt;
}

// Each array must list its names in the enum's declaration order, since both directions rely on
// index equalling value; reordering one side silently swaps meanings.
constexpr std::array<std::string_view, 5> PERM_NAMES = {"view", "control", "clipboard", "power",
                                                        "unlock"};
constexpr std::array<std::string_view, 5> BYE_NAMES = {"kicked", "idle", "revoked", "host_quit",
                                                       "other"};
constexpr std::array<std::string_view, 4> POWER_NAMES = {"displaySleep", "sleep", "lock", "wake"};
constexpr std::array<std::string_view, 6> SHORTCUT_NAMES = {
    "missionControl", "appExpose", "launchpad", "showDesktop", "spotlight", "appSwitch"};
constexpr std::array<std::string_view, 2> UNIT_NAMES = {"px", "line"};
constexpr std::array<std::string_view, 4> PHASE_NAMES = {"b", "c", "e", "m"};

} // namespace

// v must be one of the declared enumerators, whose values are exactly this array's indexes.
std::string_view wire_name(Perm v) {
    return PERM_NAMES[std::size_t(v)];
}
std::string_view wire_name(ByeReason v) {
    return BYE_NAMES[std::size_t(v)];
}
std::string_view wire_name(PowerAction v) {
    return POWER_NAMES[std::size_t(v)];
}
std::string_view wire_name(Shortcut v) {
    return SHORTCUT_NAMES[std::size_t(v)];
}
std::string_view wire_name(ScrollUnit v) {
    return UNIT_NAMES[std::size_t(v)];
}
std::string_view wire_name(ScrollPhase v) {
    return PHASE_NAMES[std::size_t(v)];
}

std::optional<Perm> parse_perm_name(std::string_view s) {
    return find_name<Perm>(PERM_NAMES, s);
}

// Both "other" and any unlisted string yield Other.
ByeReason parse_bye_reason(std::string_view s) {
    auto r = find_name<ByeReason>(BYE_NAMES, s);
    return r ? *r : ByeReason::Other;
}

std::optional<PowerAction> parse_power_action(std::string_view s) {
    return find_name<PowerAction>(POWER_NAMES, s);
}
std::optional<Shortcut> parse_shortcut(std::string_view s) {
    return find_name<Shortcut>(SHORTCUT_NAMES, s);
}
std::optional<ScrollUnit> parse_scroll_unit(std::string_view s) {
    return find_name<ScrollUnit>(UNIT_NAMES, s);
}
std::optional<ScrollPhase> parse_scroll_phase(std::string_view s) {
    return find_name<ScrollPhase>(PHASE_NAMES, s);
}

void write_json(json::Writer& w, const DisplayInfo& d) {
    w.begin_object()
        .member("id", d.id)
        .member("name", d.name)
        .member("w", d.w)
        .member("h", d.h)
        .member("scale", d.scale)
        .member("primary", d.primary)
        .end_object();
}

void write_json(json::Writer& w, const AppEntry& a) {
    w.begin_object().member("id", a.id).member("name", a.name).end_object();
}

void write_json(json::Writer& w, const HostGrants& g) {
    w.begin_object()
        .member("screenRecording", g.screen_recording)
        .member("accessibility", g.accessibility)
        .end_object();
}

// Output follows declaration order, not insertion order: a set built from {Unlock, View} writes
// ["view","unlock"].
void write_json(json::Writer& w, PermSet perms) {
    w.begin_array();
    perms.for_each([&](Perm p) { w.value(wire_name(p)); });
    w.end_array();
}

void write_members(json::Writer& w, const IceCandidate& c) {
    w.member("candidate", c.candidate)
        .optional_member("sdpMid", c.sdp_mid)
        .optional_member("sdpMLineIndex", c.sdp_mline_index);
}

void write_members(json::Writer& w, const ResultReply& r) {
    w.member("of", r.of).member("ok", r.ok).optional_member("code", r.code);
}

void write_members(json::Writer& w, const DeniedReply& d) {
    w.member("of", d.of).member("perm", d.perm);
}

// The first failing read ends the call, so a missing candidate is reported before any fault in
// sdpMid.
Result<IceCandidate, json::Error> read_ice_candidate(json::Object o) {
    IceCandidate c;
    c.candidate = QM_TRY(o.required<std::string>("candidate"));
    c.sdp_mid = QM_TRY(o.optional<std::string>("sdpMid"));
    c.sdp_mline_index = QM_TRY(o.optional<std::uint16_t>("sdpMLineIndex"));
    return c;
}

// One bad element fails the whole list; an empty array gives an empty vector, and through
// read_perm_set an empty set.
Result<std::vector<Perm>, json::Error> read_perm_list(json::Value v) {
    auto arr = QM_TRY(v.as_array());
    std::vector<Perm> out;
    out.reserve(arr.size());
    for (auto e : arr)
        out.push_back(QM_TRY(json::FromJson<Perm>::read(e)));
    return out;
}

// Inserting into the bit set drops repeats: ["view","view","power"] becomes {View, Power} with
// size 2.
Result<PermSet, json::Error> read_perm_set(json::Value v) {
    auto list = QM_TRY(read_perm_list(v));
    PermSet set;
    for (auto p : list)
        set.insert(p);
    return set;
}

namespace {
// On a miss the message lists every accepted name in array order, for ScrollUnit ending "expected
// one of `px`, `line`".
template <class E, std::size_t N>
Result<E, json::Error> read_enum(json::Value v, const std::array<std::string_view, N>& names) {
    auto s = QM_TRY(v.as_str());
    if (auto e = find_name<E>(names, s)) return *e;
    std::string msg = fmt::format("unknown variant `{}`, expected one of ", json::excerpt(s));
    for (std::size_t i = 0; i < N; ++i)
        msg.append(i ? ", `" : "`").append(names[i]).append("`");
    return err(v.error(std::move(msg)));
}
} // namespace

} // namespace quillmar_proto::messages::common

namespace quillmar_proto::json {

using namespace messages::common;

Result<Perm, Error> FromJson<Perm>::read(Value v) {
    return read_enum<Perm>(v, PERM_NAMES);
}
// Unlike the others this does not use read_enum, so an unknown string never fails.
Result<ByeReason, Error> FromJson<ByeReason>::read(Value v) {
    return parse_bye_reason(QM_TRY(v.as_str()));
}
Result<PowerAction, Error> FromJson<PowerAction>::read(Value v) {
    return read_enum<PowerAction>(v, POWER_NAMES);
}
Result<Shortcut, Error> FromJson<Shortcut>::read(Value v) {
    return read_enum<Shortcut>(v, SHORTCUT_NAMES);
}
Result<ScrollUnit, Error> FromJson<ScrollUnit>::read(Value v) {
    return read_enum<ScrollUnit>(v, UNIT_NAMES);
}
Result<ScrollPhase, Error> FromJson<ScrollPhase>::read(Value v) {
    return read_enum<ScrollPhase>(v, PHASE_NAMES);
}

} // namespace quillmar_proto::json
