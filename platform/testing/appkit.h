// A person in front of the AppKit model, for tests: looks at the screen through the window
// server, moves the pointer and clicks with the hardware's own event source (process id 0, the
// HID system state), presses keys, types, brings windows forward, covers them with another
// application's window, closes them, presses buttons through the accessibility interface and
// chooses items of the status item's menu.
//
// Input goes through the application's event queue, as input from the hardware does. Called on
// the main thread, every action is dispatched before it returns; called from another thread (to
// answer a modal alert that holds the main thread, say), it is dispatched by the loop that runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit.h"

namespace quillmar_platform::testing {

struct ClickOptions {
    // How long before it is handled the person acted (the event's time stamp lies that far back).
    std::chrono::duration<double> ago{0};
    // false: an event made by an application itself, with no CoreGraphics event behind it.
    bool with_cg_event = true;
};

class Person {
public:
    // ---- looking ----
    // The frontmost window on the screen with that title.
    std::optional<appkit::WindowInfo> window(std::string_view title) const;
    std::optional<appkit::WindowInfo> window(std::int64_t number) const;
    // The texts a window shows (labels, fields, button titles), in the order of its elements.
    std::vector<std::string> texts(std::int64_t number) const;
    // The first element of the window that shows `text`.
    std::optional<appkit::Element> element(std::int64_t number, std::string_view text) const;
    // Waits until a window that shows `text` is on the screen.
    std::optional<appkit::WindowInfo>
    wait_for_window_showing(std::string_view text, std::chrono::milliseconds limit) const;

    // ---- the pointer ----
    void mouse_down(appkit::Point at, ClickOptions options = {});
    void mouse_up(appkit::Point at, ClickOptions options = {});
    void click(appkit::Point at, ClickOptions options = {});
    // Clicks the middle of the element showing `text`; false when the window shows none.
    bool click(std::int64_t number, std::string_view text, ClickOptions options = {});
    // Clicks the middle of a view that is on the screen. Main thread only.
    void click(const appkit::View& view, ClickOptions options = {});

    // ---- the keyboard (whatever has the focus gets it) ----
    void press_key(std::string_view characters, std::uint16_t key_code,
                   std::uint64_t modifiers = 0);
    void press_return() { press_key(appkit::key::RETURN, appkit::key_code::RETURN); }
    void press_escape() { press_key(appkit::key::ESCAPE, appkit::key_code::ESCAPE); }
    void press_tab() { press_key(appkit::key::TAB, appkit::key_code::TAB); }
    void press_space() { press_key(appkit::key::SPACE, appkit::key_code::SPACE); }
    void type(std::string_view text);

    // ---- windows ----
    // Clicks the window's title bar; false when it is not on the screen.
    bool activate(std::int64_t number);
    // Clicks the desktop outside every window, so another application becomes active.
    void switch_away();
    // Moves another application's window over it; returns that window's number.
    std::int64_t cover(std::int64_t number);
    void uncover(std::int64_t cover);
    // Drags the window by its title bar; false when it is not on the screen.
    bool move_window(std::int64_t number, double dx, double dy);
    // Clicks the close box; false when the window has none or is not on the screen.
    bool close(std::int64_t number);

    // ---- accessibility ----
    // Presses the element showing `text` through the accessibility interface.
    bool accessibility_press(std::int64_t number, std::string_view text);

    // ---- the status item's menu (main thread) ----
    // Opens the first status item's menu and chooses the item at that path of titles; false when
    // there is no such item or it is disabled.
    bool choose_menu_item(const std::vector<std::string>& path);

private:
    void send(appkit::InputEvent event);
};

// Builds the CoreGraphics event a pointer or keyboard makes, with the hardware as its source.
coregraphics::Event hardware_event(coregraphics::EventType type, coregraphics::Point at);

} // namespace quillmar_platform::testing
