#include "proto/messages/common.h"

#include <array>

namespace quillmar_proto::messages::common {

namespace {

template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view s) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return static_cast<E>(i);
    return std::nullopt;
}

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

} // namespace quillmar_proto::messages::common
