// The window "Before You Pair": the state of the two permissions the host needs (Screen
// Recording to stream the screen, Accessibility to inject input), a button per permission that
// opens its pane of System Settings, and "Skip for Now". The event loop ticks it with fresh
// grants and closes it once both are given.
#pragma once

#include <memory>
#include <string_view>

#include "host/tray/appkit.h"
#include "platform/appkit.h"

namespace quillmar_host::tray::perm_window {

namespace pk = quillmar_platform::appkit;

inline constexpr std::string_view TITLE = "Before You Pair";
inline constexpr double WIDTH = 420;
inline constexpr double HEIGHT = 300;

// Button tags, as the event loop reads them.
inline constexpr std::int64_t TAG_SCREEN_SETTINGS = -3;
inline constexpr std::int64_t TAG_AX_SETTINGS = -4;
inline constexpr std::int64_t TAG_SKIP = -5;

// The two panes of System Settings, opened by this window's buttons and by the menu's
// "Permissions" rows alike.
inline constexpr std::string_view SCREEN_RECORDING_SETTINGS =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr std::string_view ACCESSIBILITY_SETTINGS =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// Amber, for what still needs the user.
inline const pk::Color AMBER = pk::Color::srgb255(251, 191, 36);

// A label that wraps its text, in the system font of size 12 and the secondary text colour.
std::shared_ptr<pk::TextField> wrapping_label(std::string_view text, pk::Rect frame);
// The same across this window, `distance` below its top edge.
std::shared_ptr<pk::TextField> wrapping(std::string_view text, double distance, double height);

class PermWindow {
public:
    // Builds the window, brings it to the front as the key window of the active application and
    // draws the grants.
    static PermWindow open(bool screen_recording, bool accessibility);

    // Redraws both state lines when either grant differs from what is shown.
    void tick(bool screen_recording, bool accessibility);

    const std::shared_ptr<pk::Window>& window() const { return window_; }
    const std::shared_ptr<pk::TextField>& screen_label() const { return screen_label_; }
    const std::shared_ptr<pk::TextField>& ax_label() const { return ax_label_; }

private:
    std::shared_ptr<pk::Window> window_;
    std::shared_ptr<pk::TextField> screen_label_;
    std::shared_ptr<pk::TextField> ax_label_;
    bool shown_screen_ = false;
    bool shown_ax_ = false;
};

} // namespace quillmar_host::tray::perm_window
