/*
 * Provides a simulated AppKit layer: a small class tree registered through objc runtime helpers,
 * with per-class method implementations for first responder, key equivalents and accessibility
 * presses; views, controls, windows, alerts, menus and status items; screen geometry; and an
 * Application singleton. Data flows outward through snapshots: each setter calls View::changed or
 * Window::publish, and a visible window sends WindowInfo built from its visible view tree to
 * window_server(); status items send StatusItemInfo the same way. Input flows inward through
 * Window::key_down, which tries key equivalents, then Tab, then the focused field or button, and
 * otherwise counts a beep. Application holds weak references to windows and tracks the key window,
 * handing key status on when a window is ordered out.
 */
#include "platform/appkit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/virtual_desktop.h"
#include "platform/window_server.h"

namespace quillmar_platform::appkit {

namespace {

// Logging target for this module's debug lines.
constexpr const char* TARGET = "quillmar_platform::appkit";
// Only Command, Control and Option take part in key-equivalent matching; Shift and any other flags
// are ignored on both sides.
constexpr std::uint64_t KEY_EQUIVALENT_MODIFIERS =
    modifier::COMMAND | modifier::CONTROL | modifier::OPTION;

std::int64_t own_pid() {
    return static_cast<std::int64_t>(::getpid());
}

// Yields null when the object is not a T, which every caller checks before use.
template <class T> T* as(objc::Object* o) {
    return dynamic_cast<T*>(o);
}

// The private responder behind an alert's buttons.
class AlertResponder final : public objc::Object {
public:
    using objc::Object::Object;
    // Empty until a button press records a response; run_modal resets it before each run.
    std::optional<std::int64_t> response;
};

// The class is allocated, given its methods, then registered, in that order, and returned for use
// as a superclass or for new objects.
objc::Class* define(objc::Class* super, std::string_view name,
                    std::vector<std::pair<std::string_view, objc::Imp>> methods) {
    objc::Class* cls = objc::allocate_class_pair(super, name);
    for (auto& [sel, imp] : methods)
        objc::add_method(cls, sel, std::move(imp));
    objc::register_class_pair(cls);
    return cls;
}

objc::Class* alert_responder_class() {
    // Built once on first use and shared by every Alert.
    static objc::Class* cls =
        define(classes().ns_object, "_NSAlertButtonResponder",
               {{"buttonPressed:", [](objc::Object& self, objc::Object* sender) -> std::intptr_t {
                     auto* b = as<Button>(sender);
                     auto* r = as<AlertResponder>(&self);
                     // Tags are button indices, so the first button answers
                     // ALERT_FIRST_BUTTON_RETURN, the second one more, and so on.
                     if (b && r) r->response = ALERT_FIRST_BUTTON_RETURN + b->tag();
                     return 0;
                 }}});
    return cls;
}

} // namespace

bool contains(const Rect& r, Point p) {
    // Edges are half-open: a rect at x 0 and width 10 contains x 0 but not x 10, so touching rects
    // never both claim a point.
    return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
           p.y < r.origin.y + r.size.height;
}

double max_y(const Rect& r) {
    return r.origin.y + r.size.height;
}

// Seconds since an arbitrary fixed start from the monotonic clock, unaffected by wall-clock
// changes.
double system_uptime() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// ---- the classes ----

const Classes& classes() {
    // The tree is built once: NSObject at the root, NSView and NSControl below it, NSButton,
    // NSTextField and NSImageView under those, and NSWindow and NSEvent directly under NSObject.
    static const Classes c = [] {
        using objc::Imp;
        using objc::NO;
        using objc::YES;
        Classes k{};
        k.ns_object = define(nullptr, "NSObject", {});
        // NSView answers NO to all three questions, and subclasses override only what they change.
        Imp no = [](objc::Object&, objc::Object*) -> std::intptr_t { return NO; };
        k.ns_view = define(k.ns_object, "NSView",
                           {{"acceptsFirstMouse:", no},
                            {"acceptsFirstResponder", no},
                            {"performKeyEquivalent:", no}});
        k.ns_control = define(k.ns_view, "NSControl", {});
        k.ns_button = define(
            k.ns_control, "NSButton",
            {// A button takes the click that brings its window forward.
             {"acceptsFirstMouse:",
              [](objc::Object&, objc::Object*) -> std::intptr_t { return YES; }},
             {"acceptsFirstResponder",
              [](objc::Object& self, objc::Object*) -> std::intptr_t {
                  auto& b = static_cast<Button&>(self);
                  // A button can take focus unless it was told to refuse it.
                  return b.refuses_first_responder() ? NO : YES;
              }},
             {"performKeyEquivalent:",
              [](objc::Object& self, objc::Object* arg) -> std::intptr_t {
                  auto& b = static_cast<Button&>(self);
                  auto* e = as<Event>(arg);
                  // Only key-down events reach enabled, visible buttons.
                  if (!e || e->type() != EventType::KeyDown || !b.enabled() || b.hidden())
                      return NO;
                  // An empty key equivalent never matches, and a match needs the event's
                  // characters to equal it exactly.
                  if (b.key_equivalent().empty() || e->characters() != b.key_equivalent())
                      return NO;
                  // Example: a Return equivalent with a mask of 0 fires only while none of
                  // Command, Control and Option is held.
                  if ((e->modifier_flags() & KEY_EQUIVALENT_MODIFIERS) !=
                      (b.key_equivalent_modifier_mask() & KEY_EQUIVALENT_MODIFIERS))
                      return NO;
                  b.perform_click();
                  return YES;
              }},
             {"accessibilityPerformPress", [](objc::Object& self, objc::Object*) -> std::intptr_t {
                  auto& b = static_cast<Button&>(self);
                  // Unlike the key equivalent, an accessibility press does not check whether the
                  // button is hidden.
                  if (!b.enabled()) return NO;
                  b.perform_click();
                  return YES;
              }}});
        k.ns_text_field = define(
            k.ns_control, "NSTextField",
            {{"acceptsFirstResponder", [](objc::Object& self, objc::Object*) -> std::intptr_t {
                  auto& t = static_cast<TextField&>(self);
                  // A text field takes focus only while editable and not told to refuse.
                  return t.editable() && !t.refuses_first_responder() ? YES : NO;
              }}});
        k.ns_image_view = define(k.ns_view, "NSImageView", {});
        k.ns_window = define(k.ns_object, "NSWindow", {});
        k.ns_event = define(k.ns_object, "NSEvent", {});
        return k;
    }();
    return c;
}

std::shared_ptr<objc::Object> new_object(const objc::Class* cls) {
    // Null or a class outside the NSObject tree gives no object.
    if (!cls || !cls->is_subclass_of(classes().ns_object)) return nullptr;
    return std::make_shared<objc::Object>(cls);
}

// ---- images ----

std::shared_ptr<Image> Image::from_rgba(std::uint32_t width, std::uint32_t height,
                                        std::vector<std::uint8_t> rgba, double scale) {
    // The buffer must hold exactly four bytes per pixel; the point size is pixels divided by
    // scale, so 64x64 pixels at scale 2 is 32x32 points.
    if (scale <= 0 || rgba.size() != std::size_t(width) * height * 4) return nullptr;
    auto img = std::make_shared<Image>();
    img->size_ = {width / scale, height / scale};
    img->width_ = width;
    img->height_ = height;
    img->rgba_ = std::move(rgba);
    return img;
}

// Only the drawing callback is kept; it runs again on each draw().
std::shared_ptr<Image> Image::drawn(Size size, bool flipped, std::function<void(Canvas&)> draw) {
    auto img = std::make_shared<Image>();
    img->size_ = size;
    img->flipped_ = flipped;
    img->draw_ = std::move(draw);
    return img;
}

// Each call replays the callback on a fresh canvas, so the ops always reflect its current output;
// an image with no callback yields none.
std::vector<FillOp> Image::draw() const {
    if (!draw_) return {};
    Canvas c;
    draw_(c);
    return c.ops();
}

// ---- events ----

Event::Event(InputEvent input, std::weak_ptr<Window> window)
    : objc::Object(classes().ns_event), in_(std::move(input)), window_(std::move(window)) {}

// ---- views ----

View::View(const objc::Class* cls) : objc::Object(cls) {}
View::~View() = default;

std::shared_ptr<View> View::make() {
    return std::shared_ptr<View>(new View(classes().ns_view));
}

// A view not yet in a window publishes nothing; publish itself does nothing while the window is
// hidden.
void View::changed() {
    if (auto w = window_.lock()) w->publish();
}

void View::set_frame(Rect frame) {
    frame_ = frame;
    changed();
}
void View::set_hidden(bool on) {
    hidden_ = on;
    changed();
}
void View::set_alpha_value(double alpha) {
    alpha_ = alpha;
    changed();
}
void View::set_accessibility_label(std::string label) {
    ax_label_ = std::move(label);
    changed();
}

void View::add_subview(std::shared_ptr<View> view) {
    // Null and the view itself are ignored; the new subview and its subtree take this view's
    // window.
    if (!view || view.get() == this) return;
    subviews_.push_back(view);
    view->attach(window_, this);
    changed();
}

void View::attach(std::weak_ptr<Window> window, View* superview) {
    // Setting the window through the whole subtree lets a view built off-window publish once its
    // root is added.
    window_ = window;
    superview_ = superview;
    for (auto& v : subviews_)
        v->attach(window, this);
}

// Frames are relative to the superview, so the origins of every ancestor and of the window are
// added: a view at 10,10 in a subview at 20,20 of a window at 100,100 sits at 130,130.
Rect View::frame_on_screen() const {
    Rect r = frame_;
    for (View* s = superview_; s; s = s->superview_) {
        r.origin.x += s->frame_.origin.x;
        r.origin.y += s->frame_.origin.y;
    }
    if (auto w = window_.lock()) {
        r.origin.x += w->frame().origin.x;
        r.origin.y += w->frame().origin.y;
    }
    return r;
}

void Control::set_enabled(bool on) {
    enabled_ = on;
    changed();
}
void Control::set_tag(std::int64_t tag) {
    tag_ = tag;
    changed();
}
void Control::set_font(Font font) {
    font_ = font;
    changed();
}
void Control::set_alignment(TextAlignment alignment) {
    alignment_ = alignment;
    changed();
}

// Returns false when the target is gone or no action is set; otherwise whether the target
// responded to the action.
bool Control::send_action() {
    auto t = target_.lock();
    if (!t || action_.empty()) return false;
    return objc::send(*t, action_, this).has_value();
}

std::shared_ptr<Button> Button::make(const objc::Class* cls) {
    // With no class given NSButton is used; a class outside NSButton's subtree yields null.
    if (!cls) cls = classes().ns_button;
    if (!cls->is_subclass_of(classes().ns_button)) return nullptr;
    return std::shared_ptr<Button>(new Button(cls));
}

void Button::set_title(std::string title) {
    title_ = std::move(title);
    changed();
}
void Button::set_key_equivalent(std::string characters) {
    key_equivalent_ = std::move(characters);
    changed();
}

void Button::perform_click() {
    // A disabled button ignores clicks from every path, including key equivalents and Space.
    if (!enabled()) return;
    QLOG_DEBUG(TARGET, "button pressed", {"title", title_}, {"tag", tag()});
    send_action();
}

std::shared_ptr<TextField> TextField::label(std::string text) {
    // A label is a non-editable, non-wrapping field that clips its text.
    auto t = std::shared_ptr<TextField>(new TextField(classes().ns_text_field));
    t->text_ = std::move(text);
    t->line_break_ = LineBreakMode::Clipping;
    return t;
}

std::shared_ptr<TextField> TextField::wrapping_label(std::string text) {
    auto t = label(std::move(text));
    t->wraps_ = true;
    t->line_break_ = LineBreakMode::WordWrapping;
    return t;
}

std::shared_ptr<TextField> TextField::field() {
    // An input field is editable, selectable and bezeled.
    auto t = std::shared_ptr<TextField>(new TextField(classes().ns_text_field));
    t->editable_ = true;
    t->selectable_ = true;
    t->bezeled_ = true;
    return t;
}

void TextField::set_string_value(std::string text) {
    text_ = std::move(text);
    changed();
}
void TextField::set_placeholder(std::string text) {
    placeholder_ = std::move(text);
    changed();
}
void TextField::set_text_color(Color color) {
    color_ = color;
    changed();
}
void TextField::set_editable(bool on) {
    editable_ = on;
    // Making a field editable also makes it selectable; turning editing off leaves selectability
    // as it was.
    if (on) selectable_ = true;
    changed();
}

void TextField::insert(std::string_view characters) {
    quillmar_base::utf8::for_each(characters, [&](char32_t c) {
        // Delete and Backspace remove one character; other characters below 0x20, Tab and newline
        // among them, are dropped.
        if (c == 0x7F || c == 0x08) {
            // Delete the last character, not the last byte.
            while (!text_.empty() && (static_cast<unsigned char>(text_.back()) & 0xC0) == 0x80)
                text_.pop_back();
            // The loop above pops trailing continuation bytes and this pops the lead byte: "é" is
            // C3 A9, so A9 goes in the loop and C3 here.
            if (!text_.empty()) text_.pop_back();
        } else if (c >= 0x20) {
            quillmar_base::utf8::append(text_, c);
        }
        // Returning true keeps for_each going over the rest of the input.
        return true;
    });
    changed();
}

std::shared_ptr<ImageView> ImageView::make() {
    return std::shared_ptr<ImageView>(new ImageView(classes().ns_image_view));
}

void ImageView::set_image(std::shared_ptr<Image> image) {
    image_ = std::move(image);
    changed();
}

// ---- windows ----

Window::Window(const objc::Class* cls) : objc::Object(cls) {}

std::shared_ptr<Window> Window::make(Rect content, std::uint64_t style_mask, BackingStore backing,
                                     bool defer) {
    auto w = std::shared_ptr<Window>(new Window(classes().ns_window));
    w->backing_ = backing;
    w->deferred_ = defer;
    // The window number comes from the window server and is what later show, update and hide calls
    // use.
    w->number_ = window_server().new_window_number();
    w->style_ = style_mask;
    w->frame_ = content;
    // A titled window without a full-size content view grows by TITLE_BAR_HEIGHT, so the content
    // keeps the requested size.
    if ((style_mask & style_mask::TITLED) && !(style_mask & style_mask::FULL_SIZE_CONTENT_VIEW))
        w->frame_.size.height += TITLE_BAR_HEIGHT;
    w->content_ = View::make();
    // The content view sits at 0,0 in the window, so it adds nothing to its subviews' screen
    // frames.
    w->content_->frame_ = {{0, 0}, content.size};
    w->content_->attach(w, nullptr);
    // Application keeps only a weak reference; the caller owns the window.
    Application::shared().register_window(w);
    return w;
}

Window::~Window() {
    // The destructor hides a still-visible window and drops it from the application's list.
    if (visible_) window_server().hide(number_);
    Application::shared().window_gone(this);
}

void Window::set_title(std::string title) {
    title_ = std::move(title);
    publish();
}
void Window::set_background_color(Color color) {
    background_ = color;
    publish();
}
void Window::set_sharing_type(SharingType type) {
    sharing_ = type;
    publish();
}
void Window::set_level(std::int64_t level) {
    level_ = level;
    publish();
}

void Window::set_frame_origin(Point origin) {
    frame_.origin = origin;
    publish();
}

void Window::set_frame_top_left_point(Point top_left) {
    // With y growing upward, the origin is the bottom edge: a top at 800 with height 200 puts the
    // origin at 600.
    set_frame_origin({top_left.x, top_left.y - frame_.size.height});
}

void Window::center() {
    auto screen = main_screen();
    if (!screen) return;
    const Rect& v = screen->visible_frame;
    double x = v.origin.x + (v.size.width - frame_.size.width) / 2;
    // Horizontally centred, vertically two thirds of the free height up: a 400-high window on a
    // 1000-high visible frame gets y = 400.
    double y = v.origin.y + (v.size.height - frame_.size.height) * 2 / 3;
    set_frame_origin({std::round(x), std::round(y)});
}

bool Window::is_key_window() const {
    auto& app = Application::shared();
    // Being key needs the window visible, the application active and the window recorded as key.
    return visible_ && app.is_active() && app.key_.lock().get() == this;
}

std::uint64_t Window::occlusion_state() const {
    // Zero when hidden or fully covered, else only the visible bit.
    if (!visible_ || window_server().fully_covered(number_)) return 0;
    return OCCLUSION_VISIBLE;
}

bool Window::can_become_key() const {
    // Only titled windows can become key.
    return (style_ & style_mask::TITLED) != 0;
}

void Window::make_key_and_order_front() {
    auto& app = Application::shared();
    auto previous = app.key_.lock();
    // The key window is set before ordering front so the snapshot shown already reports the window
    // as key.
    if (can_become_key()) app.key_ = std::static_pointer_cast<Window>(shared_from_this());
    // The initial first responder applies only when nothing has focus yet.
    if (!first_responder() && initial_.lock()) make_first_responder(initial_.lock());
    order_front();
    // The previous key window republishes so its snapshot stops reporting key.
    if (previous && previous.get() != this) previous->publish();
}

void Window::order_front() {
    visible_ = true;
    window_server().show(info(), true);
}

void Window::order_out() {
    // Ordering out an already-hidden window does nothing, so key status is not handed on twice.
    if (!visible_) return;
    visible_ = false;
    window_server().hide(number_);
    // If this was the key window, another window takes over key status.
    Application::shared().key_window_closed(this);
}

void Window::close() {
    QLOG_DEBUG(TARGET, "window closed", {"number", number_}, {"title", title_});
    order_out();
}

void Window::perform_close() {
    // A window without the closable style ignores the request.
    if (style_ & style_mask::CLOSABLE) close();
}

bool Window::make_first_responder(const std::shared_ptr<View>& view) {
    // Null clears focus; a view must belong to this window and answer YES to
    // acceptsFirstResponder.
    if (view) {
        if (view->window().get() != this) return false;
        if (objc::send(*view, "acceptsFirstResponder").value_or(objc::NO) != objc::YES)
            return false;
    }
    first_responder_ = view;
    publish();
    return true;
}

std::vector<std::shared_ptr<View>> Window::views() const {
    std::vector<std::shared_ptr<View>> out;
    // Pre-order, depth first, in subview order; a hidden view and its whole subtree are skipped,
    // and the content view itself is never listed.
    std::function<void(const View&)> walk = [&](const View& v) {
        for (const auto& s : v.subviews()) {
            if (s->hidden()) continue;
            out.push_back(s);
            walk(*s);
        }
    };
    walk(*content_);
    return out;
}

std::shared_ptr<View> Window::hit_test(Point p) const {
    // The window frame includes the title bar, so a point there returns the content view.
    if (!contains(frame_, p)) return nullptr;
    std::shared_ptr<View> hit = content_;
    for (bool deeper = true; deeper;) {
        deeper = false;
        const auto& subs = hit->subviews();
        // At each level the last-added visible subview containing the point wins, and the walk
        // descends into it until no child contains the point.
        for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
            if (!(*it)->hidden() && contains((*it)->frame_on_screen(), p)) {
                hit = *it;
                deeper = true;
                break;
            }
        }
    }
    return hit;
}

Rect Window::close_box() const {
    // Only titled, closable windows have a close box: 14x14, 8 in from the left edge and 22 below
    // the top.
    if (!(style_ & style_mask::CLOSABLE) || !(style_ & style_mask::TITLED)) return {};
    return {{frame_.origin.x + 8, max_y(frame_) - 22}, {14, 14}};
}

void Window::publish() {
    // Hidden windows send nothing; order_front sends a full snapshot when shown.
    if (visible_) window_server().update(info());
}

WindowInfo Window::info() const {
    WindowInfo info;
    info.number = number_;
    info.owner_pid = own_pid();
    info.title = title_;
    info.frame = frame_;
    info.level = level_;
    info.sharing = sharing_;
    info.key = is_key_window();
    info.closable = (style_ & style_mask::CLOSABLE) && (style_ & style_mask::TITLED);
    info.background = background_;
    auto focus = first_responder();
    for (const auto& v : views()) {
        Element e;
        e.frame = v->frame_on_screen();
        e.accessibility_label = v->accessibility_label();
        e.alpha = v->alpha_value();
        // Focus is matched by shared pointer, so only the exact responder view is marked.
        e.focused = v == focus;
        if (auto* b = dynamic_cast<Button*>(v.get())) {
            e.kind = ElementKind::Button;
            e.text = b->title();
            e.enabled = b->enabled();
            e.tag = b->tag();
            e.key_equivalent = b->key_equivalent();
            e.destructive = b->has_destructive_action();
        } else if (auto* t = dynamic_cast<TextField*>(v.get())) {
            // Editable fields are reported as text fields and the rest as labels.
            e.kind = t->editable() ? ElementKind::TextField : ElementKind::Label;
            e.text = t->string_value();
            e.placeholder = t->placeholder();
            e.editable = t->editable();
            e.enabled = t->enabled();
            e.color = t->text_color();
        } else if (auto* iv = dynamic_cast<ImageView*>(v.get())) {
            e.kind = ElementKind::ImageView;
            if (auto img = iv->image()) {
                // The image's drawing is replayed into the snapshot on every publish.
                e.image = img->draw();
                e.image_size = img->size();
                e.image_flipped = img->flipped();
            }
        }
        info.elements.push_back(std::move(e));
    }
    return info;
}

void Window::select_next_key_view() {
    std::vector<std::shared_ptr<View>> candidates;
    for (const auto& v : views())
        if (objc::send(*v, "acceptsFirstResponder").value_or(objc::NO) == objc::YES)
            candidates.push_back(v);
    if (candidates.empty()) return;
    auto current = std::find(candidates.begin(), candidates.end(), first_responder());
    // The step after the last candidate wraps to the first, and a responder not among the
    // candidates also yields the first.
    auto next = current == candidates.end() || std::next(current) == candidates.end()
                    ? candidates.begin()
                    : std::next(current);
    make_first_responder(*next);
}

void Window::key_down(const Event& event) {
    auto& app = Application::shared();
    // Every visible view gets the key equivalent first, and the first YES consumes the event
    // before Tab or typing is considered.
    for (const auto& v : views())
        if (objc::send(*v, "performKeyEquivalent:", const_cast<Event*>(&event)).value_or(0) ==
            objc::YES)
            return;
    if (event.characters() == key::TAB) {
        select_next_key_view();
        return;
    }
    auto responder = first_responder();
    // The focused field takes the characters only while editable.
    if (auto* t = dynamic_cast<TextField*>(responder.get()); t && t->editable()) {
        t->insert(event.characters());
        return;
    }
    if (auto* b = dynamic_cast<Button*>(responder.get());
        b && b->enabled() && event.characters() == key::SPACE) {
        b->perform_click();
        return;
    }
    // Anything unhandled only counts a beep.
    ++app.beeps_;
}

// ---- alerts ----

Alert::Alert() : responder_(std::make_shared<AlertResponder>(alert_responder_class())) {}

Alert::~Alert() {
    // Destroying an alert closes any window it still holds.
    if (window_) window_->close();
}

std::shared_ptr<Button> Alert::add_button(std::string title) {
    auto b = Button::make();
    // The tag is the button's index, which the responder turns into the return code.
    b->set_tag(std::int64_t(buttons_.size()));
    if (buttons_.empty()) b->set_key_equivalent(std::string(key::RETURN));
    // A button titled Cancel gets Escape, which replaces Return if it is also the first button.
    if (title == "Cancel") b->set_key_equivalent(std::string(key::ESCAPE));
    b->set_title(std::move(title));
    b->set_target(responder_);
    b->set_action("buttonPressed:");
    buttons_.push_back(b);
    return b;
}

std::int64_t Alert::run_modal() {
    // An alert without buttons gets a single OK button.
    if (buttons_.empty()) add_button("OK");
    constexpr double W = 320, BUTTON_W = 96, BUTTON_H = 28, MARGIN = 16;
    double h = 150;
    auto& app = Application::shared();
    window_ = Window::make({{0, 0}, {W, h}}, style_mask::TITLED, BackingStore::Buffered, false);
    window_->set_level(level::MODAL_PANEL);
    auto content = window_->content_view();
    auto message = TextField::label(message_);
    message->set_font(Font::system(13, weight::BOLD));
    // Heights count upward from the bottom, so the message is near the top and the buttons sit
    // along the bottom margin.
    message->set_frame({{MARGIN, h - 40}, {W - 2 * MARGIN, 18}});
    content->add_subview(message);
    auto info = TextField::wrapping_label(informative_);
    info->set_font(Font::system(11, weight::REGULAR));
    info->set_frame({{MARGIN, 56}, {W - 2 * MARGIN, 46}});
    content->add_subview(info);
    double x = W - MARGIN - BUTTON_W;
    for (const auto& b : buttons_) {
        b->set_frame({{x, MARGIN}, {BUTTON_W, BUTTON_H}});
        content->add_subview(b);
        // Buttons are laid out right to left: in a 320-wide alert the first is at x 208 and the
        // second at 104.
        x -= BUTTON_W + 8;
    }
    window_->center();
    window_->make_key_and_order_front();
    // The cast holds because the constructor always creates responder_ as an AlertResponder.
    auto* r = static_cast<AlertResponder*>(responder_.get());
    // Clearing the response first makes an earlier run's answer count for nothing in this run.
    r->response.reset();
    // The application's modal loop runs until a button press stores a response; returning without
    // one is reported as MODAL_RESPONSE_ABORT.
    const bool answered = app.run_modal(window_, [r] { return r->response.has_value(); });
    window_->close();
    return answered ? *r->response : MODAL_RESPONSE_ABORT;
}

// ---- menus ----

std::shared_ptr<MenuItem> MenuItem::separator() {
    auto item = std::make_shared<MenuItem>("", "", false);
    // A separator has empty id and title and is disabled.
    item->separator_ = true;
    return item;
}

MenuItem::MenuItem(std::string id, std::string title, bool enabled)
    : id_(std::move(id)), title_(std::move(title)), enabled_(enabled) {}

bool Menu::add_item(const std::shared_ptr<MenuItem>& item) {
    // Null items and the same item added twice are refused.
    if (!item) return false;
    for (const auto& i : items_)
        if (i == item) return false;
    items_.push_back(item);
    return true;
}

namespace {

std::vector<MenuEntry> entries_of(const Menu& menu, int depth) {
    std::vector<MenuEntry> out;
    // A menu that holds itself somewhere below stops being listed there.
    if (depth > 16) return out;
    for (const auto& item : menu.items()) {
        MenuEntry e;
        e.id = item->id();
        e.title = item->title();
        e.enabled = item->enabled();
        e.checked = item->state() == ControlState::On;
        e.separator = item->is_separator();
        e.key_equivalent = item->key_equivalent();
        e.key_modifiers = item->key_modifiers();
        if (auto sub = item->submenu()) {
            e.has_submenu = true;
            e.submenu = entries_of(*sub, depth + 1);
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::int64_t next_status_item_number() {
    // Numbers start at 1 and are unique across threads for the process's lifetime.
    static std::atomic<std::int64_t> next{1};
    return next++;
}

} // namespace

StatusItem::StatusItem() : number_(next_status_item_number()) {}

StatusItem::~StatusItem() {
    // Removing the item from the window server also happens when it is dropped without
    // remove_status_item.
    window_server().remove_status_item(number_);
}

quillmar_base::Result<void, std::string> StatusItem::set_image(std::shared_ptr<Image> image) {
    using quillmar_base::err;
    // Once removed, the item accepts no new image.
    if (removed_) return err(std::string("the status item is no longer in the status bar"));
    if (!image) return err(std::string("no image"));
    // Both dimensions must be positive; zero or negative sizes are refused.
    if (!(image->size().width > 0 && image->size().height > 0))
        return err(std::string("the image has no area"));
    image_ = std::move(image);
    publish();
    return {};
}

void StatusItem::set_tooltip(std::string text) {
    tooltip_ = std::move(text);
    publish();
}

void StatusItem::set_menu(std::shared_ptr<Menu> menu) {
    menu_ = std::move(menu);
    publish();
}

void StatusItem::publish() {
    // After removal nothing more is sent, so later setters change only local state.
    if (removed_) return;
    StatusItemInfo info;
    info.number = number_;
    info.owner_pid = own_pid();
    info.tooltip = tooltip_;
    info.has_image = image_ != nullptr;
    info.image_template = image_ && image_->is_template();
    // The menu is flattened into entries at each publish, so later menu edits appear only on the
    // next publish.
    if (menu_) info.menu = entries_of(*menu_, 0);
    window_server().show_status_item(std::move(info));
}

// ---- the main screen ----

std::optional<Screen> main_screen() {
    auto displays = coregraphics::virtual_desktop().displays();
    if (displays.empty()) return std::nullopt;
    // The first display is the main screen, and its frame is placed at the origin.
    Size s = displays.front().bounds.size;
    Screen screen;
    screen.frame = {{0, 0}, s};
    // The menu bar comes off the top: a 900-high display leaves MENU_BAR_HEIGHT less visible
    // height, never below 0.
    screen.visible_frame = {{0, 0}, {s.width, std::max(s.height - MENU_BAR_HEIGHT, 0.0)}};
    return screen;
}

static double main_height() {
    auto displays = coregraphics::virtual_desktop().displays();
    // With no display the height is 0, so conversions only negate y.
    return displays.empty() ? 0 : displays.front().bounds.size.height;
}

Point from_display_space(coregraphics::Point p) {
    // Display space has y growing downward from the main screen's top: on a 900-high screen, y 100
    // maps to 800, and the same formula maps it back.
    return {p.x, main_height() - p.y};
}

coregraphics::Point to_display_space(Point p) {
    return {p.x, main_height() - p.y};
}

coregraphics::Rect display_rect(const Rect& r) {
    // The rect's top edge becomes the display-space origin, since display y grows downward.
    return {{r.origin.x, main_height() - max_y(r)}, r.size};
}

// ---- the application ----

void Application::activate_ignoring_other_apps(bool) {
    active_ = true;
    // Republishing the key window updates its key flag, which depends on the application being
    // active.
    if (auto k = key_window()) k->publish();
}

void Application::deactivate() {
    active_ = false;
    // The key window is republished even if hidden; publish then sends nothing.
    if (auto k = key_.lock()) k->publish();
}

std::shared_ptr<Window> Application::key_window() const {
    auto k = key_.lock();
    // A key window that is no longer visible is reported as none.
    return k && k->is_visible() ? k : nullptr;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
    std::vector<std::shared_ptr<Window>> out;
    for (const auto& w : windows_)
        if (auto s = w.lock()) out.push_back(s);
    return out;
}

void Application::register_window(const std::shared_ptr<Window>& window) {
    // Dead entries are pruned on each registration, so the list does not grow with windows already
    // destroyed.
    std::erase_if(windows_, [](const auto& w) { return w.expired(); });
    windows_.push_back(window);
}

void Application::window_gone(Window* window) {
    // Inside the window's destructor its own entry no longer locks, so the null test is what
    // removes it.
    std::erase_if(windows_, [window](const auto& w) {
        auto s = w.lock();
        return !s || s.get() == window;
    });
}

void Application::key_window_closed(Window* window) {
    auto k = key_.lock();
    // Closing a window that is not key leaves key status alone.
    if (k && k.get() != window) return;
    key_.reset();
    // The frontmost other window of the application that can be key takes over.
    for (const auto& info : window_server().windows()) {
        if (info.owner_pid != own_pid()) continue;
        for (const auto& w : windows()) {
            // The window being closed is skipped in case the server still lists it, and only
            // windows that can become key qualify.
            if (w->window_number() == info.number && w.get() != window && w->can_become_key()) {
                key_ = w;
                w->publish();
                return;
            }
        }
    }
}

quillmar_base::Result<std::shared_ptr<StatusItem>, std::string> Application::new_status_item() {
    // Fails while the status bar is marked full; otherwise the item is kept until
    // remove_status_item.
    if (status_bar_full_) return quillmar_base::err(std::string("the status bar has no room"));
    auto item = std::make_shared<StatusItem>();
    item->set_tooltip({}); // in the menu bar from now on
    status_items_.push_back(item);
    return item;
}

std::vector<std::shared_ptr<StatusItem>> Application::status_items() const {
    return status_items_;
}

void Application::remove_status_item(const std::shared_ptr<StatusItem>& item) {
    if (!item) return;
    // Marking it removed first makes any later publish from the caller's reference do nothing.
    item->removed_ = true;
    window_server().remove_status_item(item->number());
    std::erase(status_items_, item);
}

void Application::order_front_standard_about_panel(
    const std::vector<std::pair<std::string, std::string>>& options) {
    std::string name = "Application", version;
    for (const auto& [k, v] : options) {
        if (k == about::APPLICATION_NAME) name = v;
        if (k == about::APPLICATION_VERSION) version = v;
    }
    // The panel is built once, so its labels keep the name and version from the first call, while
    // the title below is updated on every call.
    if (!about_) {
        about_ = Window::make({{0, 0}, {280, 180}}, style_mask::TITLED | style_mask::CLOSABLE,
                              BackingStore::Buffered, false);
        auto title = TextField::label(name);
        title->set_font(Font::system(14, weight::BOLD));
        title->set_alignment(TextAlignment::Center);
        title->set_frame({{16, 80}, {248, 20}});
        about_->content_view()->add_subview(title);
        auto ver = TextField::label(version.empty() ? "" : "Version " + version);
        ver->set_font(Font::system(11, weight::REGULAR));
        ver->set_alignment(TextAlignment::Center);
        ver->set_frame({{16, 56}, {248, 16}});
        about_->content_view()->add_subview(ver);
        about_->center();
    }
    about_->set_title("About " + name);
    about_->make_key_and_order_front();
}

} // namespace quillmar_platform::appkit
