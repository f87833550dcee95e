// The small wire enumerations shared by every message, and permission sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmar_proto::messages::common {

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

} // namespace quillmar_proto::messages::common
