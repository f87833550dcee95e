// The CoreGraphics services the host relies on, as a narrow interface: synthetic events (created,
// given integer fields, flags and text, posted at an event tap), display geometry, the cursor and
// the permission checks (Accessibility trust, Screen Recording, event posting).
//
// On this machine the service is a process-wide virtual desktop (platform/virtual_desktop.h).
// Tests may install another Service for a while (see platform/testing/coregraphics.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/plist.h"

namespace quillmar_platform::coregraphics {

using DisplayId = std::uint32_t;
using EventFlags = std::uint64_t;
using KeyCode = std::uint16_t;

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};
struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};
struct Rect {
    Point origin;
    Size size;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The virtual key codes the host names, as the system numbers them: a code is the key's place on
// the keyboard, not what it types under a layout.
namespace key_code {
inline constexpr KeyCode Q = 12;
inline constexpr KeyCode RETURN = 36;
inline constexpr KeyCode TAB = 48;
inline constexpr KeyCode SPACE = 49;
inline constexpr KeyCode DELETE = 51;
inline constexpr KeyCode ESCAPE = 53;
inline constexpr KeyCode RIGHT_COMMAND = 54;
inline constexpr KeyCode COMMAND = 55;
inline constexpr KeyCode SHIFT = 56;
inline constexpr KeyCode CAPS_LOCK = 57;
inline constexpr KeyCode OPTION = 58;
inline constexpr KeyCode CONTROL = 59;
inline constexpr KeyCode RIGHT_SHIFT = 60;
inline constexpr KeyCode RIGHT_OPTION = 61;
inline constexpr KeyCode RIGHT_CONTROL = 62;
inline constexpr KeyCode FN = 63;
inline constexpr KeyCode F11 = 103;
inline constexpr KeyCode DOWN_ARROW = 125;
inline constexpr KeyCode UP_ARROW = 126;
inline constexpr KeyCode LAUNCHPAD = 131;
} // namespace key_code

// The event flags the modifier keys set. AppKit's modifier flags are the same bits, and use these.
namespace flag_mask {
inline constexpr EventFlags CAPS_LOCK = 1 << 16;
inline constexpr EventFlags SHIFT = 1 << 17;
inline constexpr EventFlags CONTROL = 1 << 18;
inline constexpr EventFlags OPTION = 1 << 19;
inline constexpr EventFlags COMMAND = 1 << 20;
inline constexpr EventFlags FN = 1 << 23;
} // namespace flag_mask

// Event type numbers as the system publishes them.
enum class EventType : std::uint32_t {
    Null = 0,
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    MouseMoved = 5,
    LeftMouseDragged = 6,
    RightMouseDragged = 7,
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
    ScrollWheel = 22,
    OtherMouseDown = 25,
    OtherMouseUp = 26,
    OtherMouseDragged = 27,
};
inline constexpr std::size_t EVENT_TYPE_SLOTS = 32; // every type number above is below this

bool is_mouse_type(EventType type);

enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Center = 2 };
enum class ScrollUnit : std::uint32_t { Pixel = 0, Line = 1 };
enum class EventTap : std::uint32_t { Hid = 0, Session = 1, AnnotatedSession = 2 };

// The integer fields an event carries, by the system's field numbers.
enum class EventField : std::uint32_t {
    MouseClickState = 1,
    MouseButtonNumber = 3,
    KeyboardKeycode = 9,
    ScrollDeltaAxis1 = 11,
    ScrollDeltaAxis2 = 12,
    ScrollDeltaAxis3 = 13,
    ScrollIsContinuous = 88,
    ScrollPhase = 99,
    ScrollMomentumPhase = 123,
    // Set by the system: the process that posted the event (0 for the hardware's own events)
    // and the state table of its event source (EventSourceState).
    EventSourceUnixProcessId = 41,
    EventSourceStateId = 45,
};

// The state tables an event source can stand for, as event field 45 carries them.
enum class EventSourceState : std::int64_t { Private = -1, CombinedSession = 0, HidSystem = 1 };

// A keyboard event types at most this many UTF-16 units of its Unicode string.
inline constexpr std::size_t MAX_UNICODE_UNITS = 20;

// One synthetic event. Its Unicode string may be typed text, so it is wiped when the event goes.
class Event {
public:
    explicit Event(EventType type, Point location = {});
    Event(const Event& other);
    Event& operator=(const Event& other);
    ~Event();

    EventType type() const { return type_; }
    Point location() const { return location_; }
    EventFlags flags() const { return flags_; }
    void set_flags(EventFlags flags) { flags_ = flags; }

    // Fields never set read 0.
    std::int64_t integer_field(EventField field) const {
        auto i = slot(field);
        return i < FIELD_COUNT ? fields_[i] : 0;
    }
    void set_integer_field(EventField field, std::int64_t value) {
        auto i = slot(field);
        if (i < FIELD_COUNT) fields_[i] = value;
    }

    // Keeps the first MAX_UNICODE_UNITS units, as the system does.
    void set_unicode_string(std::span<const char16_t> units);
    std::span<const char16_t> unicode_string() const { return {unicode_.data(), unicode_len_}; }

private:
    // The fields an event keeps, a slot each. Posting an event reads or writes a dozen of them, so
    // a field's slot is looked up in a table by field number, in line.
    static constexpr EventField KEPT_FIELDS[] = {
        EventField::MouseClickState,     EventField::MouseButtonNumber,
        EventField::KeyboardKeycode,     EventField::ScrollDeltaAxis1,
        EventField::ScrollDeltaAxis2,    EventField::ScrollDeltaAxis3,
        EventField::ScrollIsContinuous,  EventField::ScrollPhase,
        EventField::ScrollMomentumPhase, EventField::EventSourceUnixProcessId,
        EventField::EventSourceStateId,
    };
    static constexpr std::size_t FIELD_COUNT = std::size(KEPT_FIELDS);
    static constexpr std::size_t FIELD_NUMBERS = 128; // every kept field's number is below this
    static constexpr std::array<std::uint8_t, FIELD_NUMBERS> SLOT_BY_NUMBER = [] {
        std::array<std::uint8_t, FIELD_NUMBERS> t{};
        t.fill(FIELD_COUNT);
        for (std::size_t i = 0; i < FIELD_COUNT; ++i)
            t[static_cast<std::size_t>(KEPT_FIELDS[i])] = static_cast<std::uint8_t>(i);
        return t;
    }();
    static constexpr std::size_t slot(EventField field) {
        auto n = static_cast<std::size_t>(field);
        return n < FIELD_NUMBERS ? SLOT_BY_NUMBER[n] : FIELD_COUNT;
    }
    void wipe_unicode();

    EventType type_;
    Point location_;
    EventFlags flags_ = 0;
    std::array<std::int64_t, FIELD_COUNT> fields_{};
    std::array<char16_t, MAX_UNICODE_UNITS> unicode_{};
    std::size_t unicode_len_ = 0;
};

// Null when the system did not create the event.
using EventRef = std::unique_ptr<Event>;

// The window-server session's dictionary: property-list values by key. The screen is locked when
// it holds the boolean true under "CGSSessionScreenIsLocked".
using SessionDictionary = plist::Dict;
inline constexpr std::string_view SESSION_SCREEN_IS_LOCKED = "CGSSessionScreenIsLocked";
inline constexpr std::string_view SESSION_ON_CONSOLE = "kCGSSessionOnConsoleKey";
inline constexpr std::string_view SESSION_USER_ID = "kCGSSessionUserIDKey";

// The status of the display calls; 0 is success.
using Error = std::int32_t;
inline constexpr Error SUCCESS = 0;
inline constexpr Error ERROR_FAILURE = 1000;
inline constexpr Error ERROR_ILLEGAL_ARGUMENT = 1001;

// A display's current mode: its size in points and in pixels.
struct DisplayMode {
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t pixel_width = 0;
    std::size_t pixel_height = 0;
    double refresh_rate = 60;
    friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

struct TrustOptions {
    bool prompt = false; // ask the user to grant the permission when it is missing
};

// The service behind the free functions below.
class Service {
public:
    virtual ~Service() = default;
    // An empty event located at the cursor.
    virtual EventRef create_event() = 0;
    // type must be a mouse event type.
    virtual EventRef create_mouse_event(EventType type, Point location, MouseButton button) = 0;
    // wheel_count 1 to 3; wheel 1 is vertical, wheel 2 horizontal.
    virtual EventRef create_scroll_wheel_event(ScrollUnit unit, std::uint32_t wheel_count,
                                               std::int32_t wheel1, std::int32_t wheel2,
                                               std::int32_t wheel3) = 0;
    virtual EventRef create_keyboard_event(KeyCode key, bool down) = 0;
    // Posting reports nothing.
    virtual void post(EventTap tap, const Event& event) = 0;
    // A zero rectangle for an id that names no display.
    virtual Rect display_bounds(DisplayId display) = 0;
    virtual DisplayId main_display_id() = 0;
    // The ids of at most `max_displays` active displays, in the system's order.
    virtual Error get_active_display_list(std::uint32_t max_displays,
                                          std::vector<DisplayId>& displays) = 0;
    // The display's current mode; none for an id that names no display.
    virtual std::optional<DisplayMode> copy_display_mode(DisplayId display) = 0;
    // The display's width and height as the system reports them without a mode (in points, as
    // the Mac does for scaled modes); 0 for an id that names no display.
    virtual std::size_t display_pixels_wide(DisplayId display) = 0;
    virtual std::size_t display_pixels_high(DisplayId display) = 0;
    virtual bool display_is_builtin(DisplayId display) = 0;
    virtual bool is_process_trusted(const TrustOptions& options) = 0;
    // Whether the Screen Recording permission is granted, without prompting.
    virtual bool preflight_screen_capture_access() = 0;
    // Asks the system to show its Screen Recording request where it still may; returns whether
    // the permission is granted now (a grant the user gives later is not reflected).
    virtual bool request_screen_capture_access() = 0;
    // Whether the process may post events, without prompting.
    virtual bool preflight_post_event_access() = 0;
    // Asks for the event-posting permission, as request_screen_capture_access does.
    virtual bool request_post_event_access() = 0;
    // A copy of the current session's dictionary; none when there is no graphical session.
    virtual std::optional<SessionDictionary> copy_current_session_dictionary() = 0;
};

// The installed service: the virtual desktop unless a ScopedService replaced it.
Service& service();

// Installs a service for its lifetime and then restores the one before it. For tests; install
// and remove from one thread while nothing else uses the service.
class ScopedService {
public:
    explicit ScopedService(Service& replacement);
    ~ScopedService();
    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;

private:
    Service* previous_;
};

// The calls the input code makes, on the installed service.
inline EventRef create_event() {
    return service().create_event();
}
inline EventRef create_mouse_event(EventType type, Point location, MouseButton button) {
    return service().create_mouse_event(type, location, button);
}
inline EventRef create_scroll_wheel_event(ScrollUnit unit, std::uint32_t wheel_count,
                                          std::int32_t wheel1, std::int32_t wheel2,
                                          std::int32_t wheel3) {
    return service().create_scroll_wheel_event(unit, wheel_count, wheel1, wheel2, wheel3);
}
inline EventRef create_keyboard_event(KeyCode key, bool down) {
    return service().create_keyboard_event(key, down);
}
inline void post(EventTap tap, const Event& event) {
    service().post(tap, event);
}
inline Rect display_bounds(DisplayId display) {
    return service().display_bounds(display);
}
inline DisplayId main_display_id() {
    return service().main_display_id();
}
inline Error get_active_display_list(std::uint32_t max_displays, std::vector<DisplayId>& displays) {
    return service().get_active_display_list(max_displays, displays);
}
inline std::optional<DisplayMode> copy_display_mode(DisplayId display) {
    return service().copy_display_mode(display);
}
inline std::size_t display_pixels_wide(DisplayId display) {
    return service().display_pixels_wide(display);
}
inline std::size_t display_pixels_high(DisplayId display) {
    return service().display_pixels_high(display);
}
inline bool display_is_builtin(DisplayId display) {
    return service().display_is_builtin(display);
}
inline bool is_process_trusted(const TrustOptions& options) {
    return service().is_process_trusted(options);
}
inline std::optional<SessionDictionary> copy_current_session_dictionary() {
    return service().copy_current_session_dictionary();
}
// The one home of the Screen Recording and event-posting permission checks.
inline bool preflight_screen_capture_access() {
    return service().preflight_screen_capture_access();
}
inline bool request_screen_capture_access() {
    return service().request_screen_capture_access();
}
inline bool preflight_post_event_access() {
    return service().preflight_post_event_access();
}
inline bool request_post_event_access() {
    return service().request_post_event_access();
}

} // namespace quillmar_platform::coregraphics
