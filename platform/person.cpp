/*
 * Drives the application as a person would: it reads windows and status items from the window
 * server and turns clicks, drags and key presses into InputEvents. Each event carries a
 * CoreGraphics event from hardware_event, and send hands it to the application after warping the
 * cursor for mouse types. The looking methods find windows by title or number and elements by
 * exact text. The acting methods work out a point, such as the middle of an element or of a title
 * bar, and click it; settle then pumps the loop when on the main thread.
 */
#include "platform/person.h"

#include "base/utf8.h"
#include "platform/virtual_desktop.h"

namespace quillmar_platform::appkit {

namespace cg = coregraphics;

namespace {

Point middle(const Rect& r) {
    // Half the width and half the height from the origin: a frame at (10, 20) sized 100 by 40
    // gives (60, 40).
    return {r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2};
}

// On the main thread nothing else runs the loop while the person acts: dispatch at once.
void settle() {
    if (Application::is_main_thread()) Application::shared().pump();
}

std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    quillmar_base::utf8::for_each(text, [&](char32_t c) {
        // Code points past the basic plane become a surrogate pair: for U+1F600, subtracting
        // 0x10000 leaves 0xF600, giving a high unit of 0xD800 + 0x3D = 0xD83D and a low unit of
        // 0xDC00 + 0x200 = 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(char16_t(0xD800 + (c >> 10)));
            out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
        return true;
    });
    return out;
}

// The middle of the title bar: no control of the host's windows lies there.
Point title_bar(const WindowInfo& w) {
    // Centred across the frame and half a title bar's height below its max_y edge.
    return {w.frame.origin.x + w.frame.size.width / 2, max_y(w.frame) - TITLE_BAR_HEIGHT / 2};
}

} // namespace

cg::Event hardware_event(cg::EventType type, cg::Point at) {
    cg::Event e(type, at);
    // Process id 0 and the HID system state make the event's source the hardware rather than any
    // process.
    e.set_integer_field(cg::EventField::EventSourceUnixProcessId, 0);
    e.set_integer_field(cg::EventField::EventSourceStateId,
                        static_cast<std::int64_t>(cg::EventSourceState::HidSystem));
    return e;
}

InputEvent Person::pointer_event(EventType type, Point at) const {
    InputEvent e;
    e.type = type;
    e.location = at;
    e.timestamp = system_uptime();
    // The pointer types have the same numbers in both frameworks.
    auto h = hardware_event(static_cast<cg::EventType>(type), to_display_space(at));
    // Every pointer event, including releases and drags, gets click state 1.
    h.set_integer_field(cg::EventField::MouseClickState, 1);
    e.cg_event = h;
    return e;
}

std::optional<WindowInfo> Person::window(std::string_view title) const {
    // The first window in window_server().windows() order with that exact title is returned.
    for (auto& w : window_server().windows())
        if (w.title == title) return w;
    return std::nullopt;
}

std::optional<WindowInfo> Person::window(std::int64_t number) const {
    return window_server().window(number);
}

std::vector<std::string> Person::texts(std::int64_t number) const {
    std::vector<std::string> out;
    if (auto w = window(number))
        for (const auto& e : w->elements)
            if (!e.text.empty()) out.push_back(e.text);
    return out;
}

std::optional<Element> Person::element(std::int64_t number, std::string_view text) const {
    if (auto w = window(number))
        for (const auto& e : w->elements)
            if (e.text == text) return e;
    return std::nullopt;
}

std::optional<WindowInfo> Person::wait_for_window_showing(std::string_view text,
                                                          std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The change counter is read before the scan, so wait_for_change compares against the
        // state this scan saw.
        auto seen = window_server().changes();
        for (auto& w : window_server().windows())
            for (const auto& e : w.elements)
                if (e.text == text) return w;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A limit of zero or less still scans once before giving up.
        if (left.count() <= 0) return std::nullopt;
        window_server().wait_for_change(seen, left);
    }
}

std::optional<StatusItemInfo> Person::status_item() const {
    auto items = window_server().status_items();
    // An empty list gives none rather than calling back() on it.
    if (items.empty()) return std::nullopt;
    return items.back();
}

void Person::send(InputEvent event) {
    // Only events of a mouse type move the cursor; key events, and events without a CoreGraphics
    // event, leave it where it is.
    if (event.cg_event && cg::is_mouse_type(event.cg_event->type()))
        cg::virtual_desktop().warp_cursor(event.cg_event->location());
    Application::shared().deliver(std::move(event));
    settle();
}

void Person::mouse_down(Point at) {
    send(pointer_event(EventType::LeftMouseDown, at));
}

void Person::mouse_up(Point at) {
    send(pointer_event(EventType::LeftMouseUp, at));
}

void Person::click(Point at) {
    mouse_down(at);
    // Down and up at the same point, with no drag between them.
    mouse_up(at);
}

bool Person::click(std::int64_t number, std::string_view text) {
    auto e = element(number, text);
    if (!e) return false;
    click(middle(e->frame));
    return true;
}

void Person::press_key(std::string_view characters, std::uint16_t key_code,
                       std::uint64_t modifiers) {
    // The characters are converted to UTF-16 once and reused for both the down and the up event.
    auto units = to_utf16(characters);
    for (auto type : {EventType::KeyDown, EventType::KeyUp}) {
        InputEvent e;
        e.type = type;
        // Key events are placed wherever the cursor currently is, converted back from display
        // space.
        e.location = from_display_space(cg::virtual_desktop().cursor());
        e.timestamp = system_uptime();
        e.characters = std::string(characters);
        e.key_code = key_code;
        e.modifier_flags = modifiers;
        auto h = hardware_event(type == EventType::KeyDown ? cg::EventType::KeyDown
                                                           : cg::EventType::KeyUp,
                                to_display_space(e.location));
        h.set_integer_field(cg::EventField::KeyboardKeycode, key_code);
        h.set_flags(modifiers);
        h.set_unicode_string(units);
        e.cg_event = h;
        send(std::move(e));
    }
}

void Person::type(std::string_view text) {
    quillmar_base::utf8::for_each(text, [&](char32_t c) {
        std::string one;
        quillmar_base::utf8::append(one, c);
        // Every character is sent with key code 0 and no modifiers, so only the characters carry
        // the text.
        press_key(one, 0);
        return true;
    });
}

bool Person::activate(std::int64_t number) {
    auto w = window(number);
    if (!w) return false;
    click(title_bar(*w));
    return true;
}

bool Person::move_window(std::int64_t number, double dx, double dy) {
    auto w = window(number);
    if (!w) return false;
    // A drag is a press at the title bar, one dragged event at the offset point, and a release
    // there: dx 30 and dy -10 from (200, 490) end at (230, 480).
    Point from = title_bar(*w), to{from.x + dx, from.y + dy};
    mouse_down(from);
    send(pointer_event(EventType::LeftMouseDragged, to));
    mouse_up(to);
    return true;
}

void Person::switch_away() {
    auto screen = main_screen();
    if (!screen) return;
    const Rect& f = screen->frame;
    // Tries four points just inside the screen's corners, the top two kept below the menu bar, and
    // clicks the first one that no window covers.
    for (Point p : {Point{f.origin.x + 1, f.origin.y + 1},
                    Point{f.origin.x + f.size.width - 2, f.origin.y + 1},
                    Point{f.origin.x + 1, max_y(f) - MENU_BAR_HEIGHT - 2},
                    Point{f.origin.x + f.size.width - 2, max_y(f) - MENU_BAR_HEIGHT - 2}}) {
        if (!window_server().window_at(p)) {
            click(p);
            return;
        }
    }
    // Windows cover the whole desktop: another application is brought forward instead, which
    // only the main thread may tell the application.
    if (Application::is_main_thread()) Application::shared().deactivate();
}

std::int64_t Person::cover(std::int64_t number) {
    auto w = window(number);
    // An unknown number still makes a cover, from an empty rect: origin (-10, -10), size 20 by 20,
    // at normal level.
    Rect f = w ? w->frame : Rect{};
    f.origin.x -= 10;
    f.origin.y -= 10;
    f.size.width += 20;
    f.size.height += 20;
    // The frame grows by 10 on every side and takes the covered window's level, so the new window
    // overlaps all of it.
    return window_server().add_foreign_window("Another application", f,
                                              w ? w->level : level::NORMAL);
}

void Person::uncover(std::int64_t cover) {
    window_server().remove_window(cover);
}

bool Person::close(std::int64_t number) {
    auto w = window(number);
    if (!w || !w->closable) return false;
    // The close box is clicked 15 points in from the frame's left edge and 15 down from its max_y
    // edge.
    click({w->frame.origin.x + 15, max_y(w->frame) - 15});
    return true;
}

bool Person::accessibility_press(std::int64_t number, std::string_view text) {
    auto w = window(number);
    if (!w) return false;
    // The application is handed the element's index, not its text, so the first element with that
    // text is the one pressed.
    for (std::size_t i = 0; i < w->elements.size(); ++i) {
        if (w->elements[i].text != text) continue;
        Application::shared().accessibility_press(number, i);
        settle();
        return true;
    }
    return false;
}

bool Person::choose_menu_item(const std::vector<std::string>& path) {
    auto item = status_item();
    if (!item || path.empty()) return false;
    const std::vector<MenuEntry>* menu = &item->menu;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const MenuEntry* found = nullptr;
        for (const auto& entry : *menu)
            if (!entry.separator && entry.title == path[i]) found = &entry;
        if (!found) return false;
        // Every title except the last must name an entry with a submenu to descend into.
        if (i + 1 < path.size()) {
            if (!found->has_submenu) return false;
            menu = &found->submenu;
            continue;
        }
        // The last title must be an enabled leaf, which is chosen by its id without any pointer
        // event.
        if (!found->enabled || found->has_submenu) return false;
        Application::shared().menu_item_chosen(found->id);
        return true;
    }
    return false;
}

} // namespace quillmar_platform::appkit
