// The Linux working model of the CoreGraphics service (platform/coregraphics.h): a process-wide
// virtual desktop with displays of real geometry, a cursor that posted mouse events move, the keys
// and buttons held down, a bounded log of what was posted and a count per event type. It is what
// service() answers with unless a test installed another; tests and the other stand-ins' models
// (the window server, the person, screen capture) read and steer it here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/coregraphics.h"

namespace quillmar_platform::coregraphics {

struct Display {
    DisplayId id = 0;
    Rect bounds;        // global points
    double scale = 1.0; // pixels per point of the current mode (2 on a Retina panel)
    bool builtin = false;

    // The current mode's size in pixels.
    std::size_t pixel_width() const;
    std::size_t pixel_height() const;
};

// What the virtual desktop keeps of one posted event. Typed text is not kept, only its length.
struct PostedEvent {
    std::uint64_t seq = 0; // 1 for the first event posted since the last reset
    EventTap tap = EventTap::Hid;
    EventType type = EventType::Null;
    Point location;
    EventFlags flags = 0;
    std::int64_t button = 0;                                                      // mouse events
    std::int64_t click_state = 0;                                                 // mouse events
    std::int64_t key = 0;                                                         // keyboard events
    std::int64_t wheel1 = 0, wheel2 = 0, continuous = 0, phase = 0, momentum = 0; // scroll
    std::size_t unicode_units = 0;
};

// Called for every event posted on the virtual desktop, after it took effect, with the event as
// the window server passes it on (its source process id filled in). The window server of the
// AppKit model listens here, so posted events reach the windows under them.
using PostObserver = std::function<void(EventTap tap, const Event& event)>;

// The process-wide virtual desktop. All members may be called from any thread.
class VirtualDesktop final : public Service {
public:
    static constexpr std::size_t LOG_CAPACITY = 4096;
    static constexpr DisplayId DEFAULT_DISPLAY = 1;
    static constexpr Size DEFAULT_SIZE{1920, 1080};

    VirtualDesktop();
    ~VirtualDesktop() override;

    // One 1920 × 1080 point display at id 1 and origin (0, 0) as the main display, the cursor at
    // its centre, nothing held, an empty log, zero counts, trusted for Accessibility, Screen
    // Recording and event posting granted.
    void reset();
    // The main display is the first; displays must be non-empty with positive sizes. The cursor
    // is brought onto them.
    void set_displays(std::vector<Display> displays);
    std::vector<Display> displays() const;

    Point cursor() const;
    // Moves the cursor as the user would; the point is brought onto the nearest display.
    void warp_cursor(Point to);

    // The last LOG_CAPACITY events posted, oldest first.
    std::vector<PostedEvent> posted() const;
    std::uint64_t posted_total() const;
    std::uint64_t count(EventType type) const;
    // Keys and buttons whose down event was posted without its up yet.
    std::vector<KeyCode> keys_down() const;
    std::vector<MouseButton> buttons_down() const;

    void set_trusted(bool trusted);
    // How many trust checks asked for the prompt while the process was not trusted.
    std::uint64_t trust_prompts() const;

    // The Screen Recording and event-posting grants. A request changes no grant (the user answers
    // the system's prompt later); it is only counted.
    void set_screen_capture_access(bool granted);
    void set_post_event_access(bool granted);
    std::uint64_t screen_capture_requests() const;
    std::uint64_t post_event_requests() const;

    // The graphical session, there unless a test takes it away. Its screen locks when the lock
    // shortcut (Control-Command-Q) is pressed, and unlocks only through set_screen_locked.
    void set_graphical_session(bool present);
    // Observers are called on the posting thread, outside the desktop's lock.
    std::uint64_t add_post_observer(PostObserver observer);
    void remove_post_observer(std::uint64_t id);
    void set_screen_locked(bool locked);
    bool screen_locked() const;

    EventRef create_event() override;
    EventRef create_mouse_event(EventType type, Point location, MouseButton button) override;
    EventRef create_scroll_wheel_event(ScrollUnit unit, std::uint32_t wheel_count,
                                       std::int32_t wheel1, std::int32_t wheel2,
                                       std::int32_t wheel3) override;
    EventRef create_keyboard_event(KeyCode key, bool down) override;
    void post(EventTap tap, const Event& event) override;
    Rect display_bounds(DisplayId display) override;
    DisplayId main_display_id() override;
    Error get_active_display_list(std::uint32_t max_displays,
                                  std::vector<DisplayId>& displays) override;
    std::optional<DisplayMode> copy_display_mode(DisplayId display) override;
    std::size_t display_pixels_wide(DisplayId display) override;
    std::size_t display_pixels_high(DisplayId display) override;
    bool display_is_builtin(DisplayId display) override;
    bool is_process_trusted(const TrustOptions& options) override;
    bool preflight_screen_capture_access() override;
    bool request_screen_capture_access() override;
    bool preflight_post_event_access() override;
    bool request_post_event_access() override;
    std::optional<SessionDictionary> copy_current_session_dictionary() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

VirtualDesktop& virtual_desktop();

} // namespace quillmar_platform::coregraphics
