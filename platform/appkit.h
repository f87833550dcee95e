// What the menu bar uses of AppKit, as a narrow interface: the shared application with its run
// loop and current event, windows, views (labels, text fields, push buttons, image views),
// fonts, colours and images, modal alerts, the about panel, the status bar with its menus, and the
// main screen. Everything here is used on the main thread only, as on the Mac; the few members
// that another thread may call say so.
//
// On this machine it is a working model. Windows and status items are published to a
// process-wide window server (platform/window_server.h) that knows every window on the screen,
// ours and other applications', in front-to-back order with what each one shows; the screen
// capture model renders from it, and a person (platform/testing/appkit.h) looks at it to find what
// to click. Input reaches the application the way it does on the Mac: events from the hardware,
// and events that any process posts through CoreGraphics (platform/coregraphics.h), which carry
// the poster's process id. What a person does at this machine goes in through platform/person.h;
// what the person sees is what the window server publishes (its windows and status items,
// WindowServer::subscribe). The event loop that takes all of it in is in appkit_loop.cpp.
//
// Coordinates are AppKit's: points, origin at the bottom left of the main screen, y upwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/coregraphics.h"
#include "platform/objc.h"

namespace quillmar_platform::appkit {

using coregraphics::Point;
using coregraphics::Rect;
using coregraphics::Size;

bool contains(const Rect& r, Point p);
double max_y(const Rect& r);

// Seconds since the system started, on the clock that event time stamps use.
double system_uptime();

// ---- values ----

// sRGB, components from 0 to 1.
struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
    static Color srgb255(int r, int g, int b, double alpha = 1) {
        return {r / 255.0, g / 255.0, b / 255.0, alpha};
    }
    friend bool operator==(const Color&, const Color&) = default;
};

namespace weight {
inline constexpr double REGULAR = 0;
inline constexpr double MEDIUM = 0.23;
inline constexpr double SEMIBOLD = 0.3;
inline constexpr double BOLD = 0.4;
} // namespace weight

enum class FontDesign : std::uint8_t { System, MonospacedDigits, Monospaced };

struct Font {
    double size = 13;
    double weight = weight::REGULAR;
    FontDesign design = FontDesign::System;
    static Font system(double size, double w) { return {size, w, FontDesign::System}; }
    static Font monospaced_digit_system(double size, double w) {
        return {size, w, FontDesign::MonospacedDigits};
    }
    static Font monospaced_system(double size, double w) {
        return {size, w, FontDesign::Monospaced};
    }
    friend bool operator==(const Font&, const Font&) = default;
};

enum class TextAlignment : std::int64_t { Left = 0, Center = 1, Right = 2, Justified = 3 };
enum class LineBreakMode : std::int64_t {
    WordWrapping = 0,
    CharWrapping = 1,
    Clipping = 2,
    TruncatingHead = 3,
    TruncatingTail = 4,
    TruncatingMiddle = 5,
};
enum class ControlSize : std::int64_t { Regular = 0, Small = 1, Mini = 2, Large = 3 };
enum class ImageScaling : std::int64_t { ProportionallyDown = 0, AxesIndependently = 1, None = 2 };

namespace style_mask {
inline constexpr std::uint64_t BORDERLESS = 0;
inline constexpr std::uint64_t TITLED = 1;
inline constexpr std::uint64_t CLOSABLE = 2;
inline constexpr std::uint64_t MINIATURIZABLE = 4;
inline constexpr std::uint64_t RESIZABLE = 8;
inline constexpr std::uint64_t FULL_SIZE_CONTENT_VIEW = 1 << 15;
} // namespace style_mask

enum class BackingStore : std::uint64_t { Retained = 0, Nonretained = 1, Buffered = 2 };
enum class TitleVisibility : std::int64_t { Visible = 0, Hidden = 1 };
enum class SharingType : std::uint64_t { None = 0, ReadOnly = 1, ReadWrite = 2 };

namespace level {
inline constexpr std::int64_t NORMAL = 0;
inline constexpr std::int64_t FLOATING = 3;
inline constexpr std::int64_t MODAL_PANEL = 8;
inline constexpr std::int64_t STATUS = 25;
} // namespace level

// The bit of a window's occlusion state set while any part of it can be seen.
inline constexpr std::uint64_t OCCLUSION_VISIBLE = 1 << 1;

inline constexpr std::string_view APPEARANCE_AQUA = "NSAppearanceNameAqua";
inline constexpr std::string_view APPEARANCE_DARK_AQUA = "NSAppearanceNameDarkAqua";

inline constexpr double TITLE_BAR_HEIGHT = 28;
inline constexpr double MENU_BAR_HEIGHT = 24;

// ---- images ----

// Drawing of an image made on demand: filled rectangles, optionally with rounded corners.
struct FillOp {
    Rect rect;
    double corner_radius = 0;
    Color color;
    friend bool operator==(const FillOp&, const FillOp&) = default;
};

class Canvas {
public:
    void fill(Rect rect, Color color) { ops_.push_back({rect, 0, color}); }
    void fill_rounded(Rect rect, double radius, Color color) {
        ops_.push_back({rect, radius, color});
    }
    const std::vector<FillOp>& ops() const { return ops_; }

private:
    std::vector<FillOp> ops_;
};

class Image {
public:
    // RGBA pixels, 8 bits a component, row by row from the top, shown at `scale` pixels a point.
    static std::shared_ptr<Image> from_rgba(std::uint32_t width, std::uint32_t height,
                                            std::vector<std::uint8_t> rgba, double scale);
    // Drawn on demand by `draw`; with `flipped` the origin is at the top left.
    static std::shared_ptr<Image> drawn(Size size, bool flipped, std::function<void(Canvas&)> draw);

    Size size() const { return size_; }
    bool is_template() const { return template_; }
    void set_template(bool on) { template_ = on; }
    std::uint32_t pixel_width() const { return width_; }
    std::uint32_t pixel_height() const { return height_; }
    const std::vector<std::uint8_t>& rgba() const { return rgba_; }
    bool flipped() const { return flipped_; }
    // What drawing the image does now (empty for a pixel image).
    std::vector<FillOp> draw() const;

private:
    Size size_;
    bool template_ = false;
    std::uint32_t width_ = 0, height_ = 0;
    std::vector<std::uint8_t> rgba_;
    bool flipped_ = false;
    std::function<void(Canvas&)> draw_;
};

// ---- events ----

// Event type numbers as AppKit publishes them.
enum class EventType : std::uint64_t {
    LeftMouseDown = 1,
    LeftMouseUp = 2,
    RightMouseDown = 3,
    RightMouseUp = 4,
    MouseMoved = 5,
    LeftMouseDragged = 6,
    KeyDown = 10,
    KeyUp = 11,
    FlagsChanged = 12,
    ApplicationDefined = 15,
};

// Key codes and modifier flags are CoreGraphics' own.
namespace key_code = coregraphics::key_code;

namespace key {
inline constexpr std::string_view RETURN = "\r";
inline constexpr std::string_view ESCAPE = "\x1b";
inline constexpr std::string_view TAB = "\t";
inline constexpr std::string_view SPACE = " ";
inline constexpr std::string_view DELETE = "\x7f";
} // namespace key

namespace modifier = coregraphics::flag_mask;

// What reaches the application from the window server: a mouse or keyboard event with its
// location on the screen and its time stamp, and the CoreGraphics event behind it when there is
// one (events made by an application itself have none).
struct InputEvent {
    EventType type = EventType::ApplicationDefined;
    Point location;         // on the screen
    double timestamp = 0;   // system_uptime() when it happened
    std::string characters; // key events, UTF-8
    std::uint16_t key_code = 0;
    std::uint64_t modifier_flags = 0;
    std::optional<coregraphics::Event> cg_event;
};

class Window;

class Event : public objc::Object {
public:
    Event(InputEvent input, std::weak_ptr<Window> window);

    EventType type() const { return in_.type; }
    double timestamp() const { return in_.timestamp; }
    // The window the event belongs to; null when it belongs to none of the application's.
    std::shared_ptr<Window> window() const { return window_.lock(); }
    Point location_on_screen() const { return in_.location; }
    const std::string& characters() const { return in_.characters; }
    std::uint16_t key_code() const { return in_.key_code; }
    std::uint64_t modifier_flags() const { return in_.modifier_flags; }
    // Null when the event has no CoreGraphics event.
    const coregraphics::Event* cg_event() const { return in_.cg_event ? &*in_.cg_event : nullptr; }

private:
    InputEvent in_;
    std::weak_ptr<Window> window_;
};

// ---- views ----

class View : public objc::Object {
public:
    static std::shared_ptr<View> make();
    ~View() override;

    Rect frame() const { return frame_; }
    void set_frame(Rect frame);
    bool hidden() const { return hidden_; }
    void set_hidden(bool on);
    double alpha_value() const { return alpha_; }
    void set_alpha_value(double alpha);
    const std::string& accessibility_label() const { return ax_label_; }
    void set_accessibility_label(std::string label);

    void add_subview(std::shared_ptr<View> view);
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    std::shared_ptr<Window> window() const { return window_.lock(); }
    View* superview() const { return superview_; }
    // The frame on the screen, while in a window.
    Rect frame_on_screen() const;

protected:
    explicit View(const objc::Class* cls);
    // Publishes the window the view is in again.
    void changed();

private:
    friend class Window;
    void attach(std::weak_ptr<Window> window, View* superview);

    Rect frame_;
    bool hidden_ = false;
    double alpha_ = 1;
    std::string ax_label_;
    std::vector<std::shared_ptr<View>> subviews_;
    std::weak_ptr<Window> window_;
    View* superview_ = nullptr;
};

class Control : public View {
public:
    bool enabled() const { return enabled_; }
    void set_enabled(bool on);
    std::int64_t tag() const { return tag_; }
    void set_tag(std::int64_t tag);
    // The target is not retained, as in AppKit.
    std::shared_ptr<objc::Object> target() const { return target_.lock(); }
    void set_target(const std::shared_ptr<objc::Object>& target) { target_ = target; }
    const std::string& action() const { return action_; }
    void set_action(std::string selector) { action_ = std::move(selector); }
    Font font() const { return font_; }
    void set_font(Font font);
    TextAlignment alignment() const { return alignment_; }
    void set_alignment(TextAlignment alignment);
    bool refuses_first_responder() const { return refuses_first_responder_; }
    void set_refuses_first_responder(bool on) { refuses_first_responder_ = on; }
    // Sends the action to the target with this control as the sender; false when there is no
    // target, no action, or the target does not answer it.
    bool send_action();

protected:
    using View::View;

private:
    bool enabled_ = true;
    std::int64_t tag_ = 0;
    std::weak_ptr<objc::Object> target_;
    std::string action_;
    Font font_;
    TextAlignment alignment_ = TextAlignment::Left;
    bool refuses_first_responder_ = false;
};

class Button : public Control {
public:
    // A push button of class NSButton, or of `cls` when given (NSButton or a subclass of it;
    // null is returned for any other class).
    static std::shared_ptr<Button> make(const objc::Class* cls = nullptr);

    const std::string& title() const { return title_; }
    void set_title(std::string title);
    // The characters that press the button, empty for none.
    const std::string& key_equivalent() const { return key_equivalent_; }
    void set_key_equivalent(std::string characters);
    std::uint64_t key_equivalent_modifier_mask() const { return key_modifiers_; }
    void set_key_equivalent_modifier_mask(std::uint64_t mask) { key_modifiers_ = mask; }
    ControlSize control_size() const { return control_size_; }
    void set_control_size(ControlSize size) { control_size_ = size; }
    bool has_destructive_action() const { return destructive_; }
    void set_has_destructive_action(bool on) { destructive_ = on; }
    // Presses the button as a click would: nothing when it is disabled.
    void perform_click();

private:
    using Control::Control;
    std::string title_;
    std::string key_equivalent_;
    std::uint64_t key_modifiers_ = 0;
    ControlSize control_size_ = ControlSize::Regular;
    bool destructive_ = false;
};

class TextField : public Control {
public:
    // A non-editable, non-selectable label without bezel or background, on one line.
    static std::shared_ptr<TextField> label(std::string text);
    // A label that wraps its text over several lines.
    static std::shared_ptr<TextField> wrapping_label(std::string text);
    // An editable field with a bezel.
    static std::shared_ptr<TextField> field();

    const std::string& string_value() const { return text_; }
    void set_string_value(std::string text);
    const std::string& placeholder() const { return placeholder_; }
    void set_placeholder(std::string text);
    Color text_color() const { return color_; }
    void set_text_color(Color color);
    bool editable() const { return editable_; }
    void set_editable(bool on);
    bool selectable() const { return selectable_; }
    void set_selectable(bool on) { selectable_ = on; }
    LineBreakMode line_break_mode() const { return line_break_; }
    void set_line_break_mode(LineBreakMode mode) { line_break_ = mode; }
    bool uses_single_line_mode() const { return single_line_; }
    void set_uses_single_line_mode(bool on) { single_line_ = on; }
    bool wraps() const { return wraps_; }
    bool bezeled() const { return bezeled_; }

private:
    using Control::Control;
    friend class Window;
    // Typing into the field while it is the first responder.
    void insert(std::string_view characters);

    std::string text_;
    std::string placeholder_;
    Color color_{0, 0, 0, 1};
    bool editable_ = false;
    bool selectable_ = false;
    LineBreakMode line_break_ = LineBreakMode::TruncatingTail;
    bool single_line_ = false;
    bool wraps_ = false;
    bool bezeled_ = false;
};

class ImageView : public View {
public:
    static std::shared_ptr<ImageView> make();
    std::shared_ptr<Image> image() const { return image_; }
    void set_image(std::shared_ptr<Image> image);
    ImageScaling image_scaling() const { return scaling_; }
    void set_image_scaling(ImageScaling scaling) { scaling_ = scaling; }

private:
    using View::View;
    std::shared_ptr<Image> image_;
    ImageScaling scaling_ = ImageScaling::ProportionallyDown;
};

// ---- windows ----

struct WindowInfo;

class Window : public objc::Object {
public:
    // A window whose content rectangle is `content` on the screen.
    static std::shared_ptr<Window> make(Rect content, std::uint64_t style_mask,
                                        BackingStore backing, bool defer);
    ~Window() override;

    std::int64_t window_number() const { return number_; }
    std::uint64_t style_mask() const { return style_; }
    const std::string& title() const { return title_; }
    void set_title(std::string title);
    TitleVisibility title_visibility() const { return title_visibility_; }
    void set_title_visibility(TitleVisibility v) { title_visibility_ = v; }
    bool titlebar_appears_transparent() const { return transparent_titlebar_; }
    void set_titlebar_appears_transparent(bool on) { transparent_titlebar_ = on; }
    const std::string& appearance() const { return appearance_; }
    void set_appearance(std::string_view name) { appearance_ = name; }
    Color background_color() const { return background_; }
    void set_background_color(Color color);
    SharingType sharing_type() const { return sharing_; }
    void set_sharing_type(SharingType type);
    std::int64_t level() const { return level_; }
    void set_level(std::int64_t level);
    bool released_when_closed() const { return released_when_closed_; }
    void set_released_when_closed(bool on) { released_when_closed_ = on; }
    BackingStore backing_type() const { return backing_; }
    bool deferred() const { return deferred_; }

    Rect frame() const { return frame_; }
    void set_frame_origin(Point origin);
    void set_frame_top_left_point(Point top_left);
    // Horizontally centred on the main screen, somewhat above its middle.
    void center();
    std::shared_ptr<View> content_view() const { return content_; }

    bool is_visible() const { return visible_; }
    // Whether this is the key window of the application while the application is active.
    bool is_key_window() const;
    std::uint64_t occlusion_state() const;
    bool can_become_key() const;

    void make_key_and_order_front();
    // In front of the other windows of its level, without becoming key.
    void order_front();
    void order_front_regardless() { order_front(); }
    void order_out();
    // Takes the window off the screen; its close box does the same (performClose).
    void close();
    void perform_close();

    std::shared_ptr<View> first_responder() const { return first_responder_.lock(); }
    // false when the view does not accept to become first responder.
    bool make_first_responder(const std::shared_ptr<View>& view);
    void set_initial_first_responder(const std::shared_ptr<View>& view) { initial_ = view; }
    std::shared_ptr<View> initial_first_responder() const { return initial_.lock(); }

    // The deepest visible view at a point on the screen, or null outside the window.
    std::shared_ptr<View> hit_test(Point on_screen) const;
    // Every view below the content view, depth first in subview order: the order the window
    // server lists the window's elements in.
    std::vector<std::shared_ptr<View>> views() const;

    Rect close_box() const;

private:
    friend class View;
    friend class Application;
    explicit Window(const objc::Class* cls);
    WindowInfo info() const;
    void publish();
    // Key events: the key equivalents first, then the first responder.
    void key_down(const Event& event);
    void select_next_key_view();

    std::int64_t number_ = 0;
    std::uint64_t style_ = 0;
    std::string title_;
    TitleVisibility title_visibility_ = TitleVisibility::Visible;
    bool transparent_titlebar_ = false;
    std::string appearance_{APPEARANCE_AQUA};
    Color background_ = Color::srgb255(236, 236, 236);
    SharingType sharing_ = SharingType::ReadOnly;
    std::int64_t level_ = level::NORMAL;
    bool released_when_closed_ = true;
    BackingStore backing_ = BackingStore::Buffered;
    bool deferred_ = false;
    Rect frame_;
    std::shared_ptr<View> content_;
    bool visible_ = false;
    std::weak_ptr<View> first_responder_;
    std::weak_ptr<View> initial_;
};

// ---- alerts ----

enum class AlertStyle : std::uint64_t { Warning = 0, Informational = 1, Critical = 2 };
inline constexpr std::int64_t ALERT_FIRST_BUTTON_RETURN = 1000;
// What a modal session that Application::abort_modal ended returns (NSModalResponseAbort).
inline constexpr std::int64_t MODAL_RESPONSE_ABORT = -1001;

class Alert {
public:
    Alert();
    ~Alert();
    Alert(const Alert&) = delete;
    Alert& operator=(const Alert&) = delete;

    void set_message_text(std::string text) { message_ = std::move(text); }
    void set_informative_text(std::string text) { informative_ = std::move(text); }
    void set_alert_style(AlertStyle style) { style_ = style; }
    AlertStyle alert_style() const { return style_; }
    // The first button answers Return; a button titled "Cancel" answers Escape.
    std::shared_ptr<Button> add_button(std::string title);
    // Shows the alert as a modal panel and dispatches events only to it until one of its
    // buttons is pressed; returns ALERT_FIRST_BUTTON_RETURN plus that button's index, or
    // MODAL_RESPONSE_ABORT when a modal timer ended the session (Application::abort_modal).
    std::int64_t run_modal();
    std::shared_ptr<Window> window() const { return window_; }

private:
    std::string message_;
    std::string informative_;
    AlertStyle style_ = AlertStyle::Warning;
    std::vector<std::shared_ptr<Button>> buttons_;
    std::shared_ptr<objc::Object> responder_;
    std::shared_ptr<Window> window_;
};

// ---- the status bar and menus ----

enum class ControlState : std::int64_t { Off = 0, On = 1 };

class Menu;

class MenuItem {
public:
    static std::shared_ptr<MenuItem> separator();
    // `id` comes back through the menu events when the item is chosen.
    MenuItem(std::string id, std::string title, bool enabled);

    const std::string& id() const { return id_; }
    const std::string& title() const { return title_; }
    bool enabled() const { return enabled_; }
    void set_enabled(bool on) { enabled_ = on; }
    bool is_separator() const { return separator_; }
    ControlState state() const { return state_; }
    void set_state(ControlState state) { state_ = state; }
    const std::string& key_equivalent() const { return key_equivalent_; }
    std::uint64_t key_modifiers() const { return key_modifiers_; }
    void set_key_equivalent(std::string characters, std::uint64_t modifiers) {
        key_equivalent_ = std::move(characters);
        key_modifiers_ = modifiers;
    }
    std::shared_ptr<Menu> submenu() const { return submenu_; }
    void set_submenu(std::shared_ptr<Menu> menu) { submenu_ = std::move(menu); }

private:
    std::string id_;
    std::string title_;
    bool enabled_ = true;
    bool separator_ = false;
    ControlState state_ = ControlState::Off;
    std::string key_equivalent_;
    std::uint64_t key_modifiers_ = 0;
    std::shared_ptr<Menu> submenu_;
};

class Menu {
public:
    explicit Menu(std::string title = {}) : title_(std::move(title)) {}
    const std::string& title() const { return title_; }
    // false when the item is already in a menu.
    bool add_item(const std::shared_ptr<MenuItem>& item);
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

private:
    std::string title_;
    std::vector<std::shared_ptr<MenuItem>> items_;
};

// A status item is published to the window server (WindowServer::status_items) whenever its
// image, tooltip or menu is set, so that anyone looking at the menu bar sees it; a menu changed
// in place after set_menu shows its old state until the next set_menu.
class StatusItem {
public:
    StatusItem();
    ~StatusItem();
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    std::int64_t number() const { return number_; }
    std::shared_ptr<Image> image() const { return image_; }
    // Fails, keeping the image shown before, for no image, for an image without area, and once
    // the item was removed from the status bar (it has no button then).
    quillmar_base::Result<void, std::string> set_image(std::shared_ptr<Image> image);
    const std::string& tooltip() const { return tooltip_; }
    void set_tooltip(std::string text);
    std::shared_ptr<Menu> menu() const { return menu_; }
    void set_menu(std::shared_ptr<Menu> menu);

private:
    friend class Application;
    void publish();
    std::int64_t number_;
    bool removed_ = false; // from the status bar: nothing is shown any more
    std::shared_ptr<Image> image_;
    std::string tooltip_;
    std::shared_ptr<Menu> menu_;
};

// ---- the main screen ----

struct Screen {
    Rect frame;
    Rect visible_frame; // without the menu bar
};
// The screen of the virtual desktop's main display; none without displays.
std::optional<Screen> main_screen();
// Between AppKit's screen coordinates and the display space of CoreGraphics (origin at the top
// left of the main display, y downwards).
Point from_display_space(coregraphics::Point p);
coregraphics::Point to_display_space(Point p);
// A rectangle on the screen in display space (its origin the top-left corner).
coregraphics::Rect display_rect(const Rect& r);

// ---- the application ----

// What the run loop hands its handler, once for every event it delivers.
enum class LoopEvent : std::uint8_t {
    Init,    // first, before anything else
    Input,   // a mouse or keyboard event was dispatched
    Menu,    // a menu item was chosen (read it from menu_events)
    Wake,    // someone woke the loop
    Timeout, // the wake-up time the handler asked for came
};

class LoopControl {
public:
    // The handler runs again no later than at `when`.
    void wait_until(std::chrono::steady_clock::time_point when) { deadline_ = when; }
    void exit(int code) {
        exit_ = true;
        code_ = code;
    }

private:
    friend class Application;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool exit_ = false;
    int code_ = 0;
};

namespace about {
inline constexpr std::string_view APPLICATION_NAME = "ApplicationName";
inline constexpr std::string_view APPLICATION_VERSION = "ApplicationVersion";
} // namespace about

class Application {
public:
    // The shared application, made on first use.
    static Application& shared();
    // Whether the calling thread is the process's main thread.
    static bool is_main_thread();

    bool is_active() const { return active_; }
    void activate_ignoring_other_apps(bool ignoring);
    // Another application became active.
    void deactivate();

    // The event being dispatched, or the one dispatched last.
    std::shared_ptr<Event> current_event() const { return current_; }
    std::shared_ptr<Window> key_window() const;
    // The application's windows that exist, visible or not.
    std::vector<std::shared_ptr<Window>> windows() const;
    std::shared_ptr<Window> modal_window() const { return modal_.lock(); }

    // Runs the loop until the handler asks it to exit; returns the exit code. The handler runs
    // first with Init, then once for every event, menu choice, wake-up and time-out.
    int run(const std::function<void(LoopEvent, LoopControl&)>& handler);

    // A repeating timer of the run loop's modal-panel mode (NSModalPanelRunLoopMode): while a
    // modal session runs (an alert's run_modal), `fire` runs on the main thread every
    // `interval`, first one interval after the session began. The handler of `run` does not run
    // during a modal session; this is how work goes on meanwhile. Returns the timer's id.
    std::uint64_t add_modal_timer(std::chrono::milliseconds interval, std::function<void()> fire);
    void remove_modal_timer(std::uint64_t id);
    // From a modal timer: ends the innermost modal session, whose run_modal then returns
    // MODAL_RESPONSE_ABORT. Nothing when no modal session runs.
    void abort_modal();
    // Dispatches every event already waiting, without running a handler.
    void pump();

    // Any thread: input from the window server, queued for the main thread.
    void deliver(InputEvent event);
    // Any thread: an accessibility client presses element `index` of window `number`.
    void accessibility_press(std::int64_t number, std::size_t index);
    // Any thread: wakes the loop.
    void wake();

    // Any thread: the ids of chosen menu items, oldest first; none when there is none.
    std::optional<std::string> next_menu_event();
    // Any thread: an item of a status item's menu was chosen.
    void menu_item_chosen(std::string id);

    // The status bar's items; creating one fails while the status bar refuses new items.
    quillmar_base::Result<std::shared_ptr<StatusItem>, std::string> new_status_item();
    std::vector<std::shared_ptr<StatusItem>> status_items() const;
    void remove_status_item(const std::shared_ptr<StatusItem>& item);
    void set_status_bar_full(bool full) { status_bar_full_ = full; }

    void order_front_standard_about_panel(
        const std::vector<std::pair<std::string, std::string>>& options);
    std::shared_ptr<Window> about_panel() const { return about_; }

    // How many times the application beeped at an event that nothing took.
    std::uint64_t beeps() const { return beeps_; }

    struct Queue;

private:
    friend class Window;
    friend class Alert;
    Application();
    void register_window(const std::shared_ptr<Window>& window);
    void window_gone(Window* window);
    LoopEvent dispatch_one(); // the front of the queue, which must not be empty
    void mouse(const std::shared_ptr<Event>& event);
    void key(const std::shared_ptr<Event>& event);
    void key_window_closed(Window* window);
    // Waits for the next queued item until `deadline` (none: no limit); false when it passed.
    bool wait_for_item(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Dispatches events to the modal window until `done`; false when it was aborted instead.
    bool run_modal(const std::shared_ptr<Window>& window, const std::function<bool()>& done);

    std::unique_ptr<Queue> queue_;
    bool active_ = false;
    std::shared_ptr<Event> current_;
    std::vector<std::weak_ptr<Window>> windows_;
    std::weak_ptr<Window> key_;
    std::weak_ptr<Window> modal_;
    int modal_depth_ = 0;
    bool modal_aborted_ = false;
    struct ModalTimer {
        std::uint64_t id = 0;
        std::chrono::milliseconds interval{0};
        std::function<void()> fire;
    };
    std::vector<ModalTimer> modal_timers_;
    std::uint64_t modal_timer_ids_ = 0;
    std::weak_ptr<Button> tracking_;
    std::weak_ptr<Window> closing_;
    std::weak_ptr<Window> dragging_; // by its title bar
    Point drag_offset_;
    std::vector<std::shared_ptr<StatusItem>> status_items_;
    bool status_bar_full_ = false;
    std::shared_ptr<Window> about_;
    std::uint64_t beeps_ = 0;
};

// The classes of the model as the object runtime knows them.
struct Classes {
    objc::Class* ns_object;
    objc::Class* ns_view;
    objc::Class* ns_control;
    objc::Class* ns_button;
    objc::Class* ns_text_field;
    objc::Class* ns_image_view;
    objc::Class* ns_window;
    objc::Class* ns_event;
};
const Classes& classes();

// A plain object of a class at or below NSObject (alloc + init).
std::shared_ptr<objc::Object> new_object(const objc::Class* cls);

} // namespace quillmar_platform::appkit
