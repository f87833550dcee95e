// A scriptable stand-in for CoreGraphics, for tests. While it lives it is the installed service:
// it forwards to the service that was installed before it (normally the virtual desktop), keeps
// a full copy of every event posted through it, and fails chosen event creations the way the
// system does, by returning no event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/coregraphics.h"

namespace quillmar_platform::testing {

class ScriptedCoreGraphics final : public coregraphics::Service {
public:
    ScriptedCoreGraphics();
    ~ScriptedCoreGraphics() override;

    // Makes the nth creation (1-based, counting every create_* call since this double was made)
    // return no event.
    void fail_creation(std::size_t nth);
    // Makes every creation from the nth on return no event; 0 stops that.
    void fail_creations_from(std::size_t nth);
    std::size_t creations() const;

    // Copies of every event posted through this double, oldest first, Unicode strings included.
    std::vector<coregraphics::Event> posted() const;
    std::vector<coregraphics::EventTap> posted_taps() const;
    void clear_posted();

    // Answers trust checks with this value instead of forwarding them, and records their options.
    void set_trusted(bool trusted);
    std::vector<coregraphics::TrustOptions> trust_checks() const;

    // Answers the Screen Recording and event-posting checks (preflight and request) with these
    // values instead of forwarding them; requests are counted either way.
    void set_screen_capture_access(bool granted);
    void set_post_event_access(bool granted);
    std::size_t screen_capture_requests() const;
    std::size_t post_event_requests() const;

    coregraphics::EventRef create_event() override;
    coregraphics::EventRef create_mouse_event(coregraphics::EventType type,
                                              coregraphics::Point location,
                                              coregraphics::MouseButton button) override;
    coregraphics::EventRef create_scroll_wheel_event(coregraphics::ScrollUnit unit,
                                                     std::uint32_t wheel_count, std::int32_t wheel1,
                                                     std::int32_t wheel2,
                                                     std::int32_t wheel3) override;
    coregraphics::EventRef create_keyboard_event(coregraphics::KeyCode key, bool down) override;
    void post(coregraphics::EventTap tap, const coregraphics::Event& event) override;
    coregraphics::Rect display_bounds(coregraphics::DisplayId display) override;
    coregraphics::DisplayId main_display_id() override;
    coregraphics::Error
    get_active_display_list(std::uint32_t max_displays,
                            std::vector<coregraphics::DisplayId>& displays) override;
    std::optional<coregraphics::DisplayMode>
    copy_display_mode(coregraphics::DisplayId display) override;
    std::size_t display_pixels_wide(coregraphics::DisplayId display) override;
    std::size_t display_pixels_high(coregraphics::DisplayId display) override;
    bool display_is_builtin(coregraphics::DisplayId display) override;

    // Makes listing the active displays fail with `error` (0: it works again).
    void fail_display_list(coregraphics::Error error);
    // Answers mode queries for a display with this value (none: the display has no mode).
    void set_display_mode(coregraphics::DisplayId display,
                          std::optional<coregraphics::DisplayMode> mode);
    bool is_process_trusted(const coregraphics::TrustOptions& options) override;
    bool preflight_screen_capture_access() override;
    bool request_screen_capture_access() override;
    bool preflight_post_event_access() override;
    bool request_post_event_access() override;
    std::optional<coregraphics::SessionDictionary> copy_current_session_dictionary() override;

    // Answers session queries with this dictionary (none: no graphical session) instead of
    // forwarding them.
    void set_session_dictionary(std::optional<coregraphics::SessionDictionary> session);

private:
    // Counts one creation; true when it is to fail.
    bool next_creation_fails();

    coregraphics::Service& next_;
    mutable std::mutex mu_;
    std::size_t creations_ = 0;
    std::set<std::size_t> fail_at_;
    std::size_t fail_from_ = 0;
    std::vector<coregraphics::Event> posted_;
    std::vector<coregraphics::EventTap> taps_;
    std::optional<bool> trusted_;
    std::vector<coregraphics::TrustOptions> trust_checks_;
    coregraphics::Error list_failure_ = 0;
    std::map<coregraphics::DisplayId, std::optional<coregraphics::DisplayMode>> modes_;
    std::optional<bool> capture_granted_;
    std::optional<bool> post_granted_;
    std::size_t capture_requests_ = 0;
    std::size_t post_requests_ = 0;
    std::optional<std::optional<coregraphics::SessionDictionary>> session_;
    coregraphics::ScopedService installed_;
};

} // namespace quillmar_platform::testing
