/*
 * Formats the gate's click records and durations as short text for the log. Each duration uses the
 * largest unit that keeps at least one whole unit.
 */
#include "host/tray/gate.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/overloaded.h"

namespace quillmar_host::tray::gate {

namespace {

// `whole` units and `frac` of a unit of `digits` decimal places, trailing zeros dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits,
                          std::string_view unit) {
    std::string out = fmt::to_string(whole);
    // A zero fraction prints no point: exactly 1 000 000 ns gives "1ms".
    if (frac) {
        // The fraction is zero-padded to its unit's width before trimming: 12 500 000 ns is whole
        // 12 and frac 500000, "500000" trims to "5", giving "12.5ms".
        std::string f = fmt::format("{:0{}}", frac, digits);
        while (!f.empty() && f.back() == '0')
            f.pop_back();
        out += "." + f;
    }
    out += unit;
    return out;
}

template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

} // namespace

std::string debug_text(std::chrono::nanoseconds d) {
    // Negative durations print as "0ns".
    auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
    return fmt::format("{}ns", ns);
}

std::string debug_text(const Arrival& arrival) {
    // Each alternative gets its own text; only MouseUp lists its fields, with age passed through
    // the duration formatter.
    return std::visit(quillmar_base::overloaded{
                          [](const MouseUp& m) {
                              // Doubled braces print as literal braces.
                              return fmt::format(
                                  "MouseUp {{ injected_by_us: {}, key_window: {}, age: {} }}",
                                  m.injected_by_us, m.key_window, debug_text(m.age));
                          },
                          [](const Key&) { return std::string("Key"); },
                          [](const Other&) { return std::string("Other"); }},
                      arrival);
}

} // namespace quillmar_host::tray::gate
