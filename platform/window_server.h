// The window server of the AppKit model: the process-wide list of every window on the screen,
// the application's and other applications', in front-to-back order with what each one shows, and
// of the status items in the menu bar with their menus. The application publishes its windows and
// status items here (platform/appkit.h); the screen capture model renders from it, and a person
// (platform/person.h, the person driver, the terminal view) looks at it to find what to click.
//
// Coordinates are AppKit's, as in platform/appkit.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit.h"

namespace quillmar_platform::appkit {

enum class ElementKind : std::uint8_t { View, Label, TextField, Button, ImageView };

// What one view shows, as anyone looking at the screen can see it.
struct Element {
    ElementKind kind = ElementKind::View;
    Rect frame;       // on the screen
    std::string text; // a label's or a field's text, a button's title
    std::string placeholder;
    std::string accessibility_label;
    bool enabled = true;
    bool editable = false;
    bool focused = false; // the window's first responder
    double alpha = 1;
    Color color;
    std::int64_t tag = 0;
    std::string key_equivalent;
    bool destructive = false;   // a button drawn as a destructive action
    std::vector<FillOp> image;  // an image view's drawing, in the image's own coordinates
    Size image_size;            // the image's size in points
    bool image_flipped = false; // its drawing has the origin at the top left
};

// One line of a status item's menu as the menu bar shows it.
struct MenuEntry {
    std::string id; // what choosing it reports (Application::menu_item_chosen)
    std::string title;
    bool enabled = true;
    bool checked = false;
    bool separator = false;
    std::string key_equivalent;
    std::uint64_t key_modifiers = 0;
    std::vector<MenuEntry> submenu; // a submenu's entries; it opens instead of being chosen
    bool has_submenu = false;
};

struct StatusItemInfo {
    std::int64_t number = 0;
    std::int64_t owner_pid = 0;
    std::string tooltip;
    bool has_image = false;
    bool image_template = false;
    std::vector<MenuEntry> menu;
};

struct WindowInfo {
    std::int64_t number = 0;
    std::int64_t owner_pid = 0;
    std::string title;
    Rect frame;
    std::int64_t level = level::NORMAL;
    SharingType sharing = SharingType::ReadOnly;
    bool key = false;
    bool closable = false;
    Color background;
    std::vector<Element> elements;
};

// The process-wide list of the windows on the screen. Every member may be called from any thread.
class WindowServer {
public:
    // On the screen, front to back.
    std::vector<WindowInfo> windows() const;
    // What a capture of the screen may show: the windows on the screen whose sharing type is not
    // none, front to back.
    std::vector<WindowInfo> capturable_windows() const;
    std::optional<WindowInfo> window(std::int64_t number) const;
    // The frontmost window on the screen at a point.
    std::optional<WindowInfo> window_at(Point p) const;
    // Whether windows in front of it hide all of it.
    bool fully_covered(std::int64_t number) const;

    // A window of another application, on the screen and in front of its level.
    std::int64_t add_foreign_window(std::string title, Rect frame, std::int64_t level);
    void remove_window(std::int64_t number);

    // The status items in the menu bar, oldest first; status items count as changes too.
    std::vector<StatusItemInfo> status_items() const;
    void show_status_item(StatusItemInfo info);
    void remove_status_item(std::int64_t number);

    // Counts every change; wait_for_change returns once it passes `seen` or at the time limit.
    std::uint64_t changes() const;
    bool wait_for_change(std::uint64_t seen, std::chrono::milliseconds limit) const;
    // Called after every change, on the thread that made it.
    std::uint64_t subscribe(std::function<void()> on_change);
    void unsubscribe(std::uint64_t id);

    // For the application's own windows.
    std::int64_t new_window_number();
    void show(WindowInfo info, bool to_front);
    void update(WindowInfo info);
    void hide(std::int64_t number);

    struct Impl;
    WindowServer();
    ~WindowServer();

private:
    void notify();
    std::unique_ptr<Impl> impl_;
};

WindowServer& window_server();

} // namespace quillmar_platform::appkit
