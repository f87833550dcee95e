#include "platform/appkit.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/person_driver.h"
#include "platform/virtual_desktop.h"

namespace quillmar_platform::appkit {

namespace {

constexpr const char* TARGET = "quillmar_platform::appkit";
// Input that piles up while nobody runs the loop is dropped from the front beyond this.
constexpr std::size_t QUEUE_CAPACITY = 4096;

constexpr std::uint64_t KEY_EQUIVALENT_MODIFIERS =
    modifier::COMMAND | modifier::CONTROL | modifier::OPTION;

std::int64_t own_pid() {
    return static_cast<std::int64_t>(::getpid());
}

template <class T> T* as(objc::Object* o) {
    return dynamic_cast<T*>(o);
}

std::string utf16_to_utf8(std::span<const char16_t> units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        quillmar_base::utf8::append(out, c);
    }
    return out;
}

std::optional<EventType> appkit_type(coregraphics::EventType t) {
    using CG = coregraphics::EventType;
    switch (t) {
    case CG::LeftMouseDown:
        return EventType::LeftMouseDown;
    case CG::LeftMouseUp:
        return EventType::LeftMouseUp;
    case CG::RightMouseDown:
        return EventType::RightMouseDown;
    case CG::RightMouseUp:
        return EventType::RightMouseUp;
    case CG::MouseMoved:
        return EventType::MouseMoved;
    case CG::LeftMouseDragged:
        return EventType::LeftMouseDragged;
    case CG::KeyDown:
        return EventType::KeyDown;
    case CG::KeyUp:
        return EventType::KeyUp;
    case CG::FlagsChanged:
        return EventType::FlagsChanged;
    default:
        return std::nullopt;
    }
}

// The private responder behind an alert's buttons.
class AlertResponder final : public objc::Object {
public:
    using objc::Object::Object;
    std::optional<std::int64_t> response;
};

objc::Class* define(objc::Class* super, std::string_view name,
                    std::vector<std::pair<std::string_view, objc::Imp>> methods) {
    objc::Class* cls = objc::allocate_class_pair(super, name);
    for (auto& [sel, imp] : methods)
        objc::add_method(cls, sel, std::move(imp));
    objc::register_class_pair(cls);
    return cls;
}

objc::Class* alert_responder_class() {
    static objc::Class* cls =
        define(classes().ns_object, "_NSAlertButtonResponder",
               {{"buttonPressed:", [](objc::Object& self, objc::Object* sender) -> std::intptr_t {
                     auto* b = as<Button>(sender);
                     auto* r = as<AlertResponder>(&self);
                     if (b && r) r->response = ALERT_FIRST_BUTTON_RETURN + b->tag();
                     return 0;
                 }}});
    return cls;
}

} // namespace

bool contains(const Rect& r, Point p) {
    return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
           p.y < r.origin.y + r.size.height;
}

double max_y(const Rect& r) {
    return r.origin.y + r.size.height;
}

double system_uptime() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// ---- the classes ----

const Classes& classes() {
    static const Classes c = [] {
        using objc::Imp;
        using objc::NO;
        using objc::YES;
        Classes k{};
        k.ns_object = define(nullptr, "NSObject", {});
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
                  return b.refuses_first_responder() ? NO : YES;
              }},
             {"performKeyEquivalent:",
              [](objc::Object& self, objc::Object* arg) -> std::intptr_t {
                  auto& b = static_cast<Button&>(self);
                  auto* e = as<Event>(arg);
                  if (!e || e->type() != EventType::KeyDown || !b.enabled() || b.hidden())
                      return NO;
                  if (b.key_equivalent().empty() || e->characters() != b.key_equivalent())
                      return NO;
                  if ((e->modifier_flags() & KEY_EQUIVALENT_MODIFIERS) !=
                      (b.key_equivalent_modifier_mask() & KEY_EQUIVALENT_MODIFIERS))
                      return NO;
                  b.perform_click();
                  return YES;
              }},
             {"accessibilityPerformPress", [](objc::Object& self, objc::Object*) -> std::intptr_t {
                  auto& b = static_cast<Button&>(self);
                  if (!b.enabled()) return NO;
                  b.perform_click();
                  return YES;
              }}});
        k.ns_text_field = define(
            k.ns_control, "NSTextField",
            {{"acceptsFirstResponder", [](objc::Object& self, objc::Object*) -> std::intptr_t {
                  auto& t = static_cast<TextField&>(self);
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
    if (!cls || !cls->is_subclass_of(classes().ns_object)) return nullptr;
    return std::make_shared<objc::Object>(cls);
}

// ---- images ----

std::shared_ptr<Image> Image::from_rgba(std::uint32_t width, std::uint32_t height,
                                        std::vector<std::uint8_t> rgba, double scale) {
    if (scale <= 0 || rgba.size() != std::size_t(width) * height * 4) return nullptr;
    auto img = std::make_shared<Image>();
    img->size_ = {width / scale, height / scale};
    img->width_ = width;
    img->height_ = height;
    img->rgba_ = std::move(rgba);
    return img;
}

std::shared_ptr<Image> Image::drawn(Size size, bool flipped, std::function<void(Canvas&)> draw) {
    auto img = std::make_shared<Image>();
    img->size_ = size;
    img->flipped_ = flipped;
    img->draw_ = std::move(draw);
    return img;
}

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
    if (!view || view.get() == this) return;
    subviews_.push_back(view);
    view->attach(window_, this);
    changed();
}

void View::attach(std::weak_ptr<Window> window, View* superview) {
    window_ = window;
    superview_ = superview;
    for (auto& v : subviews_)
        v->attach(window, this);
}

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

bool Control::send_action() {
    auto t = target_.lock();
    if (!t || action_.empty()) return false;
    return objc::send(*t, action_, this).has_value();
}

std::shared_ptr<Button> Button::make(const objc::Class* cls) {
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
    if (!enabled()) return;
    QLOG_DEBUG(TARGET, "button pressed", {"title", title_}, {"tag", tag()});
    send_action();
}

std::shared_ptr<TextField> TextField::label(std::string text) {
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
    if (on) selectable_ = true;
    changed();
}

void TextField::insert(std::string_view characters) {
    quillmar_base::utf8::for_each(characters, [&](char32_t c) {
        if (c == 0x7F || c == 0x08) {
            // Delete the last character, not the last byte.
            while (!text_.empty() && (static_cast<unsigned char>(text_.back()) & 0xC0) == 0x80)
                text_.pop_back();
            if (!text_.empty()) text_.pop_back();
        } else if (c >= 0x20) {
            quillmar_base::utf8::append(text_, c);
        }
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
    w->number_ = window_server().new_window_number();
    w->style_ = style_mask;
    w->frame_ = content;
    if ((style_mask & style_mask::TITLED) && !(style_mask & style_mask::FULL_SIZE_CONTENT_VIEW))
        w->frame_.size.height += TITLE_BAR_HEIGHT;
    w->content_ = View::make();
    w->content_->frame_ = {{0, 0}, content.size};
    w->content_->attach(w, nullptr);
    Application::shared().register_window(w);
    return w;
}

Window::~Window() {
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
    set_frame_origin({top_left.x, top_left.y - frame_.size.height});
}

void Window::center() {
    auto screen = main_screen();
    if (!screen) return;
    const Rect& v = screen->visible_frame;
    double x = v.origin.x + (v.size.width - frame_.size.width) / 2;
    double y = v.origin.y + (v.size.height - frame_.size.height) * 2 / 3;
    set_frame_origin({std::round(x), std::round(y)});
}

bool Window::is_key_window() const {
    auto& app = Application::shared();
    return visible_ && app.is_active() && app.key_.lock().get() == this;
}

std::uint64_t Window::occlusion_state() const {
    if (!visible_ || window_server().fully_covered(number_)) return 0;
    return OCCLUSION_VISIBLE;
}

bool Window::can_become_key() const {
    return (style_ & style_mask::TITLED) != 0;
}

void Window::make_key_and_order_front() {
    auto& app = Application::shared();
    auto previous = app.key_.lock();
    if (can_become_key()) app.key_ = std::static_pointer_cast<Window>(shared_from_this());
    if (!first_responder() && initial_.lock()) make_first_responder(initial_.lock());
    order_front();
    if (previous && previous.get() != this) previous->publish();
}

void Window::order_front() {
    visible_ = true;
    window_server().show(info(), true);
}

void Window::order_out() {
    if (!visible_) return;
    visible_ = false;
    window_server().hide(number_);
    Application::shared().key_window_closed(this);
}

void Window::close() {
    QLOG_DEBUG(TARGET, "window closed", {"number", number_}, {"title", title_});
    order_out();
}

void Window::perform_close() {
    if (style_ & style_mask::CLOSABLE) close();
}

bool Window::make_first_responder(const std::shared_ptr<View>& view) {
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
    if (!contains(frame_, p)) return nullptr;
    std::shared_ptr<View> hit = content_;
    for (bool deeper = true; deeper;) {
        deeper = false;
        const auto& subs = hit->subviews();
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
    if (!(style_ & style_mask::CLOSABLE) || !(style_ & style_mask::TITLED)) return {};
    return {{frame_.origin.x + 8, max_y(frame_) - 22}, {14, 14}};
}

void Window::publish() {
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
        e.focused = v == focus;
        if (auto* b = dynamic_cast<Button*>(v.get())) {
            e.kind = ElementKind::Button;
            e.text = b->title();
            e.enabled = b->enabled();
            e.tag = b->tag();
            e.key_equivalent = b->key_equivalent();
            e.destructive = b->has_destructive_action();
        } else if (auto* t = dynamic_cast<TextField*>(v.get())) {
            e.kind = t->editable() ? ElementKind::TextField : ElementKind::Label;
            e.text = t->string_value();
            e.placeholder = t->placeholder();
            e.editable = t->editable();
            e.enabled = t->enabled();
            e.color = t->text_color();
        } else if (auto* iv = dynamic_cast<ImageView*>(v.get())) {
            e.kind = ElementKind::ImageView;
            if (auto img = iv->image()) {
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
    auto next = current == candidates.end() || std::next(current) == candidates.end()
                    ? candidates.begin()
                    : std::next(current);
    make_first_responder(*next);
}

void Window::key_down(const Event& event) {
    auto& app = Application::shared();
    for (const auto& v : views())
        if (objc::send(*v, "performKeyEquivalent:", const_cast<Event*>(&event)).value_or(0) ==
            objc::YES)
            return;
    if (event.characters() == key::TAB) {
        select_next_key_view();
        return;
    }
    auto responder = first_responder();
    if (auto* t = dynamic_cast<TextField*>(responder.get()); t && t->editable()) {
        t->insert(event.characters());
        return;
    }
    if (auto* b = dynamic_cast<Button*>(responder.get());
        b && b->enabled() && event.characters() == key::SPACE) {
        b->perform_click();
        return;
    }
    ++app.beeps_;
}

// ---- alerts ----

Alert::Alert() : responder_(std::make_shared<AlertResponder>(alert_responder_class())) {}

Alert::~Alert() {
    if (window_) window_->close();
}

std::shared_ptr<Button> Alert::add_button(std::string title) {
    auto b = Button::make();
    b->set_tag(std::int64_t(buttons_.size()));
    if (buttons_.empty()) b->set_key_equivalent(std::string(key::RETURN));
    if (title == "Cancel") b->set_key_equivalent(std::string(key::ESCAPE));
    b->set_title(std::move(title));
    b->set_target(responder_);
    b->set_action("buttonPressed:");
    buttons_.push_back(b);
    return b;
}

std::int64_t Alert::run_modal() {
    if (buttons_.empty()) add_button("OK");
    constexpr double W = 320, BUTTON_W = 96, BUTTON_H = 28, MARGIN = 16;
    double h = 150;
    auto& app = Application::shared();
    window_ = Window::make({{0, 0}, {W, h}}, style_mask::TITLED, BackingStore::Buffered, false);
    window_->set_level(level::MODAL_PANEL);
    auto content = window_->content_view();
    auto message = TextField::label(message_);
    message->set_font(Font::system(13, weight::BOLD));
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
        x -= BUTTON_W + 8;
    }
    window_->center();
    window_->make_key_and_order_front();
    auto* r = static_cast<AlertResponder*>(responder_.get());
    r->response.reset();
    const bool answered = app.run_modal(window_, [r] { return r->response.has_value(); });
    window_->close();
    return answered ? *r->response : MODAL_RESPONSE_ABORT;
}

// ---- menus ----

std::shared_ptr<MenuItem> MenuItem::separator() {
    auto item = std::make_shared<MenuItem>("", "", false);
    item->separator_ = true;
    return item;
}

MenuItem::MenuItem(std::string id, std::string title, bool enabled)
    : id_(std::move(id)), title_(std::move(title)), enabled_(enabled) {}

bool Menu::add_item(const std::shared_ptr<MenuItem>& item) {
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
    static std::atomic<std::int64_t> next{1};
    return next++;
}

} // namespace

StatusItem::StatusItem() : number_(next_status_item_number()) {}

StatusItem::~StatusItem() {
    window_server().remove_status_item(number_);
}

quillmar_base::Result<void, std::string> StatusItem::set_image(std::shared_ptr<Image> image) {
    using quillmar_base::err;
    if (removed_) return err(std::string("the status item is no longer in the status bar"));
    if (!image) return err(std::string("no image"));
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
    if (removed_) return;
    StatusItemInfo info;
    info.number = number_;
    info.owner_pid = own_pid();
    info.tooltip = tooltip_;
    info.has_image = image_ != nullptr;
    info.image_template = image_ && image_->is_template();
    if (menu_) info.menu = entries_of(*menu_, 0);
    window_server().show_status_item(std::move(info));
}

// ---- the main screen ----

std::optional<Screen> main_screen() {
    auto displays = coregraphics::virtual_desktop().displays();
    if (displays.empty()) return std::nullopt;
    Size s = displays.front().bounds.size;
    Screen screen;
    screen.frame = {{0, 0}, s};
    screen.visible_frame = {{0, 0}, {s.width, std::max(s.height - MENU_BAR_HEIGHT, 0.0)}};
    return screen;
}

static double main_height() {
    auto displays = coregraphics::virtual_desktop().displays();
    return displays.empty() ? 0 : displays.front().bounds.size.height;
}

Point from_display_space(coregraphics::Point p) {
    return {p.x, main_height() - p.y};
}

coregraphics::Point to_display_space(Point p) {
    return {p.x, main_height() - p.y};
}

coregraphics::Rect display_rect(const Rect& r) {
    return {{r.origin.x, main_height() - max_y(r)}, r.size};
}

// ---- the window server ----

struct WindowServer::Impl {
    struct Entry {
        WindowInfo info;
        std::uint64_t order = 0;
    };
    mutable std::mutex mu;
    std::map<std::int64_t, StatusItemInfo> status_items;
    std::int64_t next_status_item = 1;
    mutable std::condition_variable cv;
    std::map<std::int64_t, Entry> shown;
    std::int64_t next_number = 1;
    std::uint64_t next_order = 1;
    std::uint64_t changes = 0;
    std::uint64_t next_subscriber = 1;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> subscribers;

    std::vector<const Entry*> front_to_back() const {
        std::vector<const Entry*> out;
        for (const auto& [n, e] : shown)
            out.push_back(&e);
        std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) {
            if (a->info.level != b->info.level) return a->info.level > b->info.level;
            return a->order > b->order;
        });
        return out;
    }
};

WindowServer::WindowServer() : impl_(std::make_unique<Impl>()) {}
WindowServer::~WindowServer() = default;

std::vector<WindowInfo> WindowServer::windows() const {
    std::lock_guard lock(impl_->mu);
    std::vector<WindowInfo> out;
    for (const auto* e : impl_->front_to_back())
        out.push_back(e->info);
    return out;
}

std::vector<WindowInfo> WindowServer::capturable_windows() const {
    auto all = windows();
    std::erase_if(all, [](const WindowInfo& w) { return w.sharing == SharingType::None; });
    return all;
}

std::optional<WindowInfo> WindowServer::window(std::int64_t number) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->shown.find(number);
    if (it == impl_->shown.end()) return std::nullopt;
    return it->second.info;
}

std::optional<WindowInfo> WindowServer::window_at(Point p) const {
    std::lock_guard lock(impl_->mu);
    for (const auto* e : impl_->front_to_back())
        if (contains(e->info.frame, p)) return e->info;
    return std::nullopt;
}

bool WindowServer::fully_covered(std::int64_t number) const {
    std::lock_guard lock(impl_->mu);
    auto order = impl_->front_to_back();
    const Rect* target = nullptr;
    for (const auto* e : order) {
        if (e->info.number == number) {
            target = &e->info.frame;
            break;
        }
    }
    if (!target) return false;
    for (const auto* e : order) {
        if (e->info.number == number) break;
        const Rect& f = e->info.frame;
        if (f.origin.x <= target->origin.x && f.origin.y <= target->origin.y &&
            f.origin.x + f.size.width >= target->origin.x + target->size.width &&
            max_y(f) >= max_y(*target))
            return true;
    }
    return false;
}

std::int64_t WindowServer::add_foreign_window(std::string title, Rect frame, std::int64_t level) {
    std::int64_t number;
    {
        std::lock_guard lock(impl_->mu);
        number = impl_->next_number++;
        WindowInfo info;
        info.number = number;
        info.owner_pid = 0;
        info.title = std::move(title);
        info.frame = frame;
        info.level = level;
        impl_->shown[number] = {std::move(info), impl_->next_order++};
    }
    notify();
    return number;
}

void WindowServer::remove_window(std::int64_t number) {
    hide(number);
}

std::int64_t WindowServer::new_window_number() {
    std::lock_guard lock(impl_->mu);
    return impl_->next_number++;
}

void WindowServer::show(WindowInfo info, bool to_front) {
    {
        std::lock_guard lock(impl_->mu);
        auto& e = impl_->shown[info.number];
        bool fresh = e.order == 0;
        e.info = std::move(info);
        if (to_front || fresh) e.order = impl_->next_order++;
    }
    notify();
}

void WindowServer::update(WindowInfo info) {
    {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->shown.find(info.number);
        if (it == impl_->shown.end()) return;
        it->second.info = std::move(info);
    }
    notify();
}

void WindowServer::hide(std::int64_t number) {
    {
        std::lock_guard lock(impl_->mu);
        if (!impl_->shown.erase(number)) return;
    }
    notify();
}

std::vector<StatusItemInfo> WindowServer::status_items() const {
    std::lock_guard lock(impl_->mu);
    std::vector<StatusItemInfo> out;
    for (const auto& [n, info] : impl_->status_items)
        out.push_back(info);
    return out;
}

void WindowServer::show_status_item(StatusItemInfo info) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->status_items[info.number] = std::move(info);
    }
    notify();
}

void WindowServer::remove_status_item(std::int64_t number) {
    {
        std::lock_guard lock(impl_->mu);
        if (!impl_->status_items.erase(number)) return;
    }
    notify();
}

std::uint64_t WindowServer::changes() const {
    std::lock_guard lock(impl_->mu);
    return impl_->changes;
}

bool WindowServer::wait_for_change(std::uint64_t seen, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->changes > seen; });
}

std::uint64_t WindowServer::subscribe(std::function<void()> on_change) {
    std::lock_guard lock(impl_->mu);
    auto id = impl_->next_subscriber++;
    impl_->subscribers.emplace_back(id,
                                    std::make_shared<std::function<void()>>(std::move(on_change)));
    return id;
}

void WindowServer::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(impl_->mu);
    std::erase_if(impl_->subscribers, [id](const auto& s) { return s.first == id; });
}

void WindowServer::notify() {
    std::vector<std::shared_ptr<std::function<void()>>> subs;
    {
        std::lock_guard lock(impl_->mu);
        ++impl_->changes;
        for (const auto& [id, s] : impl_->subscribers)
            subs.push_back(s);
    }
    impl_->cv.notify_all();
    for (const auto& s : subs)
        (*s)();
}

WindowServer& window_server() {
    static WindowServer* server = new WindowServer; // lives to the end of the process
    return *server;
}

// ---- the application ----

struct Application::Queue {
    struct Item {
        LoopEvent kind = LoopEvent::Wake;
        InputEvent input;
        std::int64_t window = 0;
        std::size_t element = 0;
        bool accessibility = false;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    std::deque<std::string> menu_ids;
    std::uint64_t dropped = 0;

    void push(Item item) {
        {
            std::lock_guard lock(mu);
            if (items.size() >= QUEUE_CAPACITY) {
                items.pop_front();
                ++dropped;
            }
            items.push_back(std::move(item));
        }
        cv.notify_all();
    }
};

Application& Application::shared() {
    static Application* app = new Application; // lives to the end of the process
    return *app;
}

bool Application::is_main_thread() {
    return ::gettid() == ::getpid();
}

Application::Application() : queue_(std::make_unique<Queue>()) {
    person_driver::start_from_env();
    // Whatever any process posts through CoreGraphics reaches the application like hardware
    // input does, with the CoreGraphics event behind it.
    coregraphics::virtual_desktop().add_post_observer(
        [q = queue_.get()](coregraphics::EventTap, const coregraphics::Event& e) {
            auto type = appkit_type(e.type());
            if (!type) return;
            Queue::Item item;
            item.kind = LoopEvent::Input;
            item.input.type = *type;
            item.input.location = from_display_space(e.location());
            item.input.timestamp = system_uptime();
            item.input.characters = utf16_to_utf8(e.unicode_string());
            item.input.key_code = static_cast<std::uint16_t>(
                e.integer_field(coregraphics::EventField::KeyboardKeycode));
            item.input.modifier_flags = e.flags();
            item.input.cg_event = e;
            q->push(std::move(item));
        });
}

void Application::activate_ignoring_other_apps(bool) {
    active_ = true;
    if (auto k = key_window()) k->publish();
}

void Application::deactivate() {
    active_ = false;
    if (auto k = key_.lock()) k->publish();
}

std::shared_ptr<Window> Application::key_window() const {
    auto k = key_.lock();
    return k && k->is_visible() ? k : nullptr;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
    std::vector<std::shared_ptr<Window>> out;
    for (const auto& w : windows_)
        if (auto s = w.lock()) out.push_back(s);
    return out;
}

void Application::register_window(const std::shared_ptr<Window>& window) {
    std::erase_if(windows_, [](const auto& w) { return w.expired(); });
    windows_.push_back(window);
}

void Application::window_gone(Window* window) {
    std::erase_if(windows_, [window](const auto& w) {
        auto s = w.lock();
        return !s || s.get() == window;
    });
}

void Application::key_window_closed(Window* window) {
    auto k = key_.lock();
    if (k && k.get() != window) return;
    key_.reset();
    // The frontmost other window of the application that can be key takes over.
    for (const auto& info : window_server().windows()) {
        if (info.owner_pid != own_pid()) continue;
        for (const auto& w : windows()) {
            if (w->window_number() == info.number && w.get() != window && w->can_become_key()) {
                key_ = w;
                w->publish();
                return;
            }
        }
    }
}

void Application::deliver(InputEvent event) {
    Queue::Item item;
    item.kind = LoopEvent::Input;
    item.input = std::move(event);
    queue_->push(std::move(item));
}

void Application::accessibility_press(std::int64_t number, std::size_t index) {
    Queue::Item item;
    item.kind = LoopEvent::Input;
    item.accessibility = true;
    item.window = number;
    item.element = index;
    queue_->push(std::move(item));
}

void Application::wake() {
    queue_->push({});
}

std::optional<std::string> Application::next_menu_event() {
    std::lock_guard lock(queue_->mu);
    if (queue_->menu_ids.empty()) return std::nullopt;
    auto id = std::move(queue_->menu_ids.front());
    queue_->menu_ids.pop_front();
    return id;
}

void Application::menu_item_chosen(std::string id) {
    {
        std::lock_guard lock(queue_->mu);
        queue_->menu_ids.push_back(std::move(id));
    }
    Queue::Item item;
    item.kind = LoopEvent::Menu;
    queue_->push(std::move(item));
}

quillmar_base::Result<std::shared_ptr<StatusItem>, std::string> Application::new_status_item() {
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

bool Application::wait_for_item(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(queue_->mu);
    auto ready = [&] { return !queue_->items.empty(); };
    if (!deadline) {
        queue_->cv.wait(lock, ready);
        return true;
    }
    return queue_->cv.wait_until(lock, *deadline, ready);
}

void Application::pump() {
    for (;;) {
        {
            std::lock_guard lock(queue_->mu);
            if (queue_->items.empty()) return;
        }
        dispatch_one();
    }
}

int Application::run(const std::function<void(LoopEvent, LoopControl&)>& handler) {
    LoopControl control;
    handler(LoopEvent::Init, control);
    while (!control.exit_) {
        LoopEvent kind;
        if (wait_for_item(control.deadline_)) {
            kind = dispatch_one();
        } else {
            control.deadline_.reset();
            kind = LoopEvent::Timeout;
        }
        handler(kind, control);
    }
    return control.code_;
}

std::uint64_t Application::add_modal_timer(std::chrono::milliseconds interval,
                                           std::function<void()> fire) {
    const auto id = ++modal_timer_ids_;
    modal_timers_.push_back(
        {id, std::max(interval, std::chrono::milliseconds(1)), std::move(fire)});
    return id;
}

void Application::remove_modal_timer(std::uint64_t id) {
    std::erase_if(modal_timers_, [id](const ModalTimer& t) { return t.id == id; });
}

void Application::abort_modal() {
    if (modal_depth_ > 0) modal_aborted_ = true;
}

bool Application::run_modal(const std::shared_ptr<Window>& window,
                            const std::function<bool()>& done) {
    using Clock = std::chrono::steady_clock;
    auto outer = modal_;
    const bool outer_aborted = std::exchange(modal_aborted_, false);
    modal_ = window;
    ++modal_depth_;
    // Each timer's next firing, by id; a timer added during the session starts from then.
    std::map<std::uint64_t, Clock::time_point> due;
    auto next_due = [&] {
        std::optional<Clock::time_point> first;
        for (const auto& t : modal_timers_) {
            auto [at, added] = due.try_emplace(t.id, Clock::now() + t.interval);
            if (!first || at->second < *first) first = at->second;
        }
        return first;
    };
    while (!done() && !modal_aborted_) {
        if (wait_for_item(next_due())) dispatch_one();
        // A timer may add or remove timers: each fires from a copy of the list.
        const auto timers = modal_timers_;
        for (const auto& t : timers) {
            if (done() || modal_aborted_) break;
            auto at = due.find(t.id);
            if (at == due.end() || Clock::now() < at->second) continue;
            at->second = Clock::now() + t.interval;
            t.fire();
        }
    }
    const bool answered = !modal_aborted_ || done();
    --modal_depth_;
    modal_aborted_ = outer_aborted;
    modal_ = outer;
    return answered;
}

LoopEvent Application::dispatch_one() {
    Queue::Item item;
    {
        std::lock_guard lock(queue_->mu);
        item = std::move(queue_->items.front());
        queue_->items.pop_front();
    }
    if (item.kind != LoopEvent::Input) return item.kind;

    if (item.accessibility) {
        // Not an event: the current event stays what it was.
        for (const auto& w : windows()) {
            if (w->window_number() != item.window || !w->is_visible()) continue;
            auto views = w->views();
            if (item.element < views.size())
                objc::send(*views[item.element], "accessibilityPerformPress");
        }
        return LoopEvent::Input;
    }

    auto& in = item.input;
    std::shared_ptr<Window> window;
    bool is_key = in.type == EventType::KeyDown || in.type == EventType::KeyUp ||
                  in.type == EventType::FlagsChanged;
    if (is_key) {
        window = modal_.lock();
        if (!window && active_) window = key_window();
    } else {
        auto top = window_server().window_at(in.location);
        if (top && top->owner_pid == own_pid())
            for (const auto& w : windows())
                if (w->window_number() == top->number) window = w;
    }
    auto event = std::make_shared<Event>(std::move(in), window);
    current_ = event;
    if (is_key)
        key(event);
    else
        mouse(event);
    return LoopEvent::Input;
}

void Application::mouse(const std::shared_ptr<Event>& event) {
    Point at = event->location_on_screen();
    auto window = event->window();
    if (event->type() == EventType::LeftMouseDown) {
        tracking_.reset();
        closing_.reset();
        dragging_.reset();
        if (!window) {
            // A click anywhere else activates whatever is under it.
            deactivate();
            return;
        }
        auto modal = modal_.lock();
        if (modal && modal != window) {
            ++beeps_;
            return;
        }
        if (contains(window->close_box(), at)) {
            closing_ = window;
            return;
        }
        bool first = !active_ || key_window() != window;
        if (!active_) active_ = true;
        if (window->can_become_key()) window->make_key_and_order_front();
        auto hit = window->hit_test(at);
        if (!hit || hit == window->content_view()) {
            // A press on the title bar where no control lies starts moving the window.
            if (window->can_become_key() && at.y >= max_y(window->frame()) - TITLE_BAR_HEIGHT) {
                dragging_ = window;
                drag_offset_ = {at.x - window->frame().origin.x, at.y - window->frame().origin.y};
            }
            return;
        }
        if (first && objc::send(*hit, "acceptsFirstMouse:", event.get()).value_or(0) != objc::YES)
            return; // the click only brought the window forward
        if (auto b = std::dynamic_pointer_cast<Button>(hit); b && b->enabled()) {
            tracking_ = b;
        } else if (auto t = std::dynamic_pointer_cast<TextField>(hit); t && t->editable()) {
            window->make_first_responder(t);
        }
        return;
    }
    if (event->type() == EventType::LeftMouseDragged) {
        if (auto w = dragging_.lock())
            w->set_frame_origin({at.x - drag_offset_.x, at.y - drag_offset_.y});
        return;
    }
    if (event->type() == EventType::LeftMouseUp) {
        dragging_.reset();
        if (auto w = closing_.lock()) {
            closing_.reset();
            if (contains(w->close_box(), at)) w->perform_close();
            return;
        }
        auto b = tracking_.lock();
        tracking_.reset();
        // The button tracks the pointer in its own coordinates, whatever lies in front of it.
        if (b && b->enabled() && b->window() && b->window()->is_visible() &&
            contains(b->frame_on_screen(), at))
            b->perform_click();
    }
}

void Application::key(const std::shared_ptr<Event>& event) {
    if (event->type() != EventType::KeyDown) return;
    auto window = event->window();
    if (!window) return;
    window->key_down(*event);
}

} // namespace quillmar_platform::appkit
