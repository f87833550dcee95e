// The person at this machine, as the AppKit model meets one: looks at the screen and the menu bar
// through the window server, moves the pointer and clicks, presses keys and types, brings windows
// forward, moves and closes them, presses elements through the accessibility interface and
// chooses items of a status item's menu.
//
// Everything a person does arrives the way hardware input does on the Mac: through the
// application's event queue, each pointer and key event with a CoreGraphics event whose source is
// the HID system (process id 0), never this process. So the application cannot tell a person
// here from a person at a Mac, and treats neither like input the process posts itself.
//
// Any thread may act. On the main thread every action is dispatched before it returns (the
// loop is not running then); from another thread the loop that runs dispatches it in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit.h"
#include "platform/coregraphics.h"
#include "platform/window_server.h"

namespace quillmar_platform::appkit {

class Person {
public:
    virtual ~Person() = default;

    // ---- looking ----
    // The frontmost window on the screen with that title.
    std::optional<WindowInfo> window(std::string_view title) const;
    std::optional<WindowInfo> window(std::int64_t number) const;
    // The texts a window shows (labels, fields, button titles), in the order of its elements.
    std::vector<std::string> texts(std::int64_t number) const;
    // The first element of the window that shows `text`.
    std::optional<Element> element(std::int64_t number, std::string_view text) const;
    // Waits until a window that shows `text` is on the screen.
    std::optional<WindowInfo> wait_for_window_showing(std::string_view text,
                                                      std::chrono::milliseconds limit) const;
    // The newest status item of the menu bar, as last published.
    std::optional<StatusItemInfo> status_item() const;

    // ---- the pointer ----
    void mouse_down(Point at);
    void mouse_up(Point at);
    void click(Point at);
    // Clicks the middle of the element showing `text`; false when the window shows none.
    bool click(std::int64_t number, std::string_view text);

    // ---- the keyboard (whatever has the focus gets it) ----
    void press_key(std::string_view characters, std::uint16_t key_code,
                   std::uint64_t modifiers = 0);
    void press_return() { press_key(key::RETURN, key_code::RETURN); }
    void press_escape() { press_key(key::ESCAPE, key_code::ESCAPE); }
    void press_tab() { press_key(key::TAB, key_code::TAB); }
    void press_space() { press_key(key::SPACE, key_code::SPACE); }
    void press_delete() { press_key(key::DELETE, key_code::DELETE); }
    // One key press per character.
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

    // ---- the status item's menu ----
    // Opens the newest status item's menu and chooses the item at that path of titles; false when
    // there is no such item, it is disabled, or it opens a submenu.
    bool choose_menu_item(const std::vector<std::string>& path);

protected:
    // How a pointer event of this person is made: now, with the hardware's CoreGraphics event.
    // A test's person may make it otherwise (older, or without a CoreGraphics event).
    virtual InputEvent pointer_event(EventType type, Point at) const;
    // Moves the cursor for pointer events and hands the event to the application.
    void send(InputEvent event);
};

// The CoreGraphics event a pointer or keyboard makes, with the hardware as its source.
coregraphics::Event hardware_event(coregraphics::EventType type, coregraphics::Point at);

} // namespace quillmar_platform::appkit
