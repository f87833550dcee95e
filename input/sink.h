// One synthetic input event and the sink that delivers it to the system.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "input/error.h"
#include "input/types.h"

namespace quillmar_input::sink {

using types::Button;

enum class MouseKind : std::uint8_t { Down, Up, Moved, Dragged };

// Scroll phases and momentum phases as CoreGraphics numbers them.
namespace scroll_phase {
inline constexpr std::uint32_t NONE = 0, BEGAN = 1, CHANGED = 2, ENDED = 4;
}
namespace momentum_phase {
inline constexpr std::uint32_t NONE = 0, BEGIN = 1, CONTINUE = 2, END = 3;
}

inline constexpr std::size_t MAX_TEXT_UNITS = 20;

struct MouseEvent {
    MouseKind kind = MouseKind::Moved;
    Button button = Button::Left;
    double x = 0;
    double y = 0;
    // The multi-click count the system reads from the event; 0 for plain motion.
    std::int64_t click_state = 0;
    std::uint64_t flags = 0;
    friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};
struct ScrollEvent {
    enum class Unit : std::uint8_t { Pixel = 0, Line = 1 };
    Unit unit = Unit::Pixel;
    std::int32_t dx = 0; // the system's second wheel
    std::int32_t dy = 0; // the first wheel
    std::uint32_t phase = scroll_phase::NONE;
    std::uint32_t momentum = momentum_phase::NONE;
    friend bool operator==(const ScrollEvent&, const ScrollEvent&) = default;
};
struct KeyEvent {
    std::uint16_t code = 0; // macOS virtual key code
    bool down = false;
    std::uint64_t flags = 0;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};
// Typed characters. The units are not owned: they belong to a chunk of typed text that is
// wiped after posting, so an event of this kind must not outlive the post it is made for.
struct TextEvent {
    bool down = false;
    std::span<const char16_t> units; // at most MAX_TEXT_UNITS
    friend bool operator==(const TextEvent& a, const TextEvent& b) {
        return a.down == b.down &&
               std::equal(a.units.begin(), a.units.end(), b.units.begin(), b.units.end());
    }
};

// One synthetic event.
class RawEvent {
public:
    using Mouse = MouseEvent;
    using Scroll = ScrollEvent;
    using Key = KeyEvent;
    using Text = TextEvent;

    RawEvent() = default;
    template <class T>
    requires(std::is_same_v<T, Mouse> || std::is_same_v<T, Scroll> || std::is_same_v<T, Key> ||
             std::is_same_v<T, Text>) RawEvent(T v)
        : v_(std::move(v)) {}

    template <class T> bool is() const { return std::holds_alternative<T>(v_); }
    template <class T> const T* get() const { return std::get_if<T>(&v_); }
    const std::variant<Mouse, Scroll, Key, Text>& variant() const { return v_; }

    friend bool operator==(const RawEvent&, const RawEvent&) = default;

private:
    std::variant<Mouse, Scroll, Key, Text> v_;
};

// Where a controller's events go. Implementations may be called from several threads at once.
class EventSink {
public:
    virtual ~EventSink() = default;

    // Creates and delivers this one event synchronously.
    virtual InputResult<> post(const RawEvent& event) = 0;
    // The display's rectangle in global points; nullopt when the display is unknown.
    virtual std::optional<types::DisplayRect> display_bounds(std::uint32_t display) = 0;
    virtual std::uint32_t main_display() = 0;
    // The cursor position in global points.
    virtual InputResult<types::Point> cursor_location() = 0;
};

// Posts a sequence of events that presses and releases keys, buttons or text in order, stopping
// at the first failed post. A sequence cut short that way would leave down whatever it had
// pressed, so before returning the error it posts, best effort, the releases still owed: each
// release later in the sequence (the failed one included) whose press went through. Presses and
// releases pair by key code, by button, or as text.
InputResult<> post_sequence(EventSink& sink, std::span<const RawEvent> events);

} // namespace quillmar_input::sink
