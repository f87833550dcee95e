// The backend's ten operation counters. The input library counts the events it posts into the
// first six; the backend owns the record and counts its own operations into the other four.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmar_input::counters {

enum class Counter : std::uint8_t {
    MouseMoves,   // pointer motion and drags posted
    MouseButtons, // button downs and ups posted
    Scrolls,      // scroll-wheel events posted
    Keys,         // key downs posted
    KeyUps,       // key ups posted
    TextEvents,   // Unicode text events posted, downs and ups
    Power,
    Unlock,
    ClipboardSet,
    Launch,
};

inline constexpr std::size_t COUNTER_COUNT = 10;

// The keys of the "stats" reply, in counter order.
inline constexpr std::array<std::string_view, COUNTER_COUNT> COUNTER_KEYS = {
    "mouseMoves", "mouseButtons", "scrolls", "keys",         "keyUps",
    "textEvents", "power",        "unlock",  "clipboardSet", "launch"};

// Zero at creation and never reset. Increments are relaxed: each counter is read on its own.
class Counts {
public:
    void add(Counter c) { slot(c).fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t get(Counter c) const { return slot(c).load(std::memory_order_relaxed); }
    std::array<std::uint64_t, COUNTER_COUNT> snapshot() const {
        std::array<std::uint64_t, COUNTER_COUNT> out{};
        for (std::size_t i = 0; i < COUNTER_COUNT; ++i)
            out[i] = counters_[i].load(std::memory_order_relaxed);
        return out;
    }

private:
    std::atomic<std::uint64_t>& slot(Counter c) { return counters_[static_cast<std::size_t>(c)]; }
    const std::atomic<std::uint64_t>& slot(Counter c) const {
        return counters_[static_cast<std::size_t>(c)];
    }
    std::array<std::atomic<std::uint64_t>, COUNTER_COUNT> counters_{};
};

} // namespace quillmar_input::counters
