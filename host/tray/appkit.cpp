/*
 * Registers two Objective-C classes at run time and turns each button press into a Click: the
 * button's tag plus a classification of how the press arrived. Both button helpers point their
 * buttons at the thread's single action target, so every press goes through perform into CLICKS,
 * where callers take the clicks in order. The class lookups register on first call and cache the
 * result. The remaining helpers build labels, windows and modal alerts in one style and start the
 * URL opener without waiting.
 */
#include "host/tray/appkit.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/coregraphics.h"
#include "platform/process.h"

namespace quillmar_host::tray::appkit {

namespace {

constexpr const char* TARGET = "quillmar_host::tray::appkit";
namespace cg = quillmar_platform::coregraphics;
namespace process = quillmar_platform::process;

// Logs the message and also prints it to stderr, then aborts; it never returns.
[[noreturn]] void fatal(const std::string& message) {
    QLOG_ERROR(TARGET, "fatal", {"error", message});
    std::fprintf(stderr, "quillmar: %s\n", message.c_str());
    std::abort();
}

// The class pair must get its methods before registration. A name that is already registered makes
// allocation fail, which is fatal here.
objc::Class* define(const objc::Class* super, std::string_view name,
                    std::vector<std::pair<std::string_view, objc::Imp>> methods) {
    objc::Class* cls = objc::allocate_class_pair(const_cast<objc::Class*>(super), name);
    if (!cls) fatal(fmt::format("the class {} exists already", name));
    for (auto& [sel, imp] : methods)
        objc::add_method(cls, sel, std::move(imp));
    objc::register_class_pair(cls);
    return cls;
}

// The event's age is the system uptime minus the event timestamp. With uptime 100.5 and timestamp
// 100.25 this is 0.25 s, or 250000000 ns. The negated test also sends NaN and future timestamps to
// zero.
std::chrono::nanoseconds age_of(double timestamp) {
    double secs = pk::system_uptime() - timestamp;
    if (!(secs > 0)) return std::chrono::nanoseconds::zero();
    double ns = secs * 1e9;
    // Ages too large for int64 nanoseconds are clamped to the maximum instead of overflowing.
    if (ns >= double(std::numeric_limits<std::int64_t>::max()))
        return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

gate::Arrival arrival_of(const pk::View* sender) {
    auto event = pk::Application::shared().current_event();
    if (!event) return gate::Other{};
    auto type = event->type();
    // Any keyboard event counts as Key, whatever the sender.
    if (type == pk::EventType::KeyDown || type == pk::EventType::KeyUp ||
        type == pk::EventType::FlagsChanged)
        return gate::Key{};
    auto sender_window = sender ? sender->window() : nullptr;
    auto event_window = event->window();
    // Only a left mouse-up delivered to the sender's own window becomes a MouseUp. Mouse-downs,
    // other windows, and senders without a window all give Other.
    if (!sender_window || !event_window || type != pk::EventType::LeftMouseUp ||
        sender_window != event_window)
        return gate::Other{};

    gate::MouseUp up;
    up.age = age_of(event->timestamp());
    // Without a CoreGraphics event nothing proves where the click came from.
    up.injected_by_us = true;
    if (const cg::Event* e = event->cg_event()) {
        auto pid = e->integer_field(cg::EventField::EventSourceUnixProcessId);
        auto state = e->integer_field(cg::EventField::EventSourceStateId);
        QLOG_DEBUG(TARGET, "approval click source", {"source_pid", pid}, {"source_state", state});
        // The click counts as injected only when its source process id equals this process's id;
        // the state id is only logged.
        up.injected_by_us = pid == static_cast<std::int64_t>(::getpid());
    }
    // Records whether the button's window was key when the click arrived.
    up.key_window = sender_window->is_key_window();
    return up;
}

std::intptr_t perform(objc::Object&, objc::Object* sender) {
    // A nil sender records nothing. A sender that is not a Control records tag 0.
    if (!sender) return 0;
    auto* control = dynamic_cast<pk::Control*>(sender);
    std::int64_t tag = control ? control->tag() : 0;
    CLICKS.push({tag, arrival_of(dynamic_cast<pk::View*>(sender))});
    return 0;
}

} // namespace

// Each thread has its own queue, so clicks pushed on one thread are never seen by another.
thread_local ClickQueue CLICKS;

const objc::Class* ActionTarget::cls() {
    // The static local makes define run once per process; later calls return the cached class.
    static const objc::Class* c =
        define(pk::classes().ns_object, CLASS_NAME, {{PERFORM, &perform}});
    return c;
}

const objc::Class* GuardedButton::cls() {
    // All four overrides answer NO. The window does not take click-through from an inactive state,
    // key equivalents cannot press the button, it never takes keyboard focus, and an Accessibility
    // press is refused and logged.
    static const objc::Class* c =
        define(pk::classes().ns_button, CLASS_NAME,
               {{"acceptsFirstMouse:", [](objc::Object&, objc::Object*) { return objc::NO; }},
                {"performKeyEquivalent:", [](objc::Object&, objc::Object*) { return objc::NO; }},
                {"acceptsFirstResponder", [](objc::Object&, objc::Object*) { return objc::NO; }},
                {"accessibilityPerformPress", [](objc::Object&, objc::Object*) {
                     QLOG_WARN(TARGET, "ignored an Accessibility press on a guarded button");
                     return objc::NO;
                 }}});
    return c;
}

std::shared_ptr<pk::Button> GuardedButton::make(std::string_view title, std::int64_t tag,
                                                pk::Rect frame) {
    // Wired to the target and action just like button(), but made of the guarded class and without
    // the large control size.
    auto b = pk::Button::make(cls());
    b->set_title(std::string(title));
    b->set_target(target());
    b->set_action(std::string(ActionTarget::PERFORM));
    b->set_tag(tag);
    b->set_frame(frame);
    return b;
}

std::shared_ptr<objc::Object> target() {
    // One object per thread, kept for the thread's life; every call returns the same one.
    thread_local std::shared_ptr<objc::Object> TARGET_OBJECT = pk::new_object(ActionTarget::cls());
    return TARGET_OBJECT;
}

std::shared_ptr<pk::TextField> label(std::string_view text, const LabelStyle& style,
                                     pk::Color color, pk::Rect frame) {
    auto l = pk::TextField::label(std::string(text));
    l->set_font(style.monospaced_digits
                    ? pk::Font::monospaced_digit_system(style.size, style.weight)
                    : pk::Font::system(style.size, style.weight));
    l->set_text_color(color);
    l->set_alignment(style.alignment);
    // Long text is cut in the middle on a single line instead of wrapping.
    l->set_line_break_mode(pk::LineBreakMode::TruncatingMiddle);
    l->set_uses_single_line_mode(true);
    l->set_frame(frame);
    return l;
}

std::shared_ptr<pk::Button> button(std::string_view title, std::int64_t tag, pk::Rect frame) {
    auto b = pk::Button::make();
    b->set_title(std::string(title));
    b->set_target(target());
    b->set_action(std::string(ActionTarget::PERFORM));
    b->set_tag(tag);
    b->set_control_size(pk::ControlSize::Large);
    b->set_frame(frame);
    return b;
}

std::shared_ptr<pk::Window> window(std::string_view title, double width, double height) {
    using namespace pk::style_mask;
    auto w = pk::Window::make({{0, 0}, {width, height}}, TITLED | CLOSABLE | FULL_SIZE_CONTENT_VIEW,
                              pk::BackingStore::Buffered, false);
    // The window object survives closing, so the same window can be shown again.
    w->set_released_when_closed(false);
    w->set_title(std::string(title));
    w->set_title_visibility(pk::TitleVisibility::Hidden);
    w->set_titlebar_appears_transparent(true);
    w->set_appearance(pk::APPEARANCE_DARK_AQUA);
    w->set_background_color(palette::WINDOW_BACKGROUND);
    // Screen capture, the host's own stream included, never shows these windows.
    w->set_sharing_type(pk::SharingType::None);
    w->set_level(pk::level::FLOATING);
    w->center();
    return w;
}

void bring_forward(const std::shared_ptr<pk::Window>& window) {
    pk::Application::shared().activate_ignoring_other_apps(true);
    window->make_key_and_order_front();
}

bool confirm(std::string_view title, std::string_view message, std::string_view button_title,
             bool destructive, const WhileShown& meanwhile) {
    // A give_up already true means no alert is shown and the result is false.
    if (meanwhile.give_up && meanwhile.give_up()) return false;
    pk::Alert alert;
    alert.set_message_text(std::string(title));
    alert.set_informative_text(std::string(message));
    alert.set_alert_style(destructive ? pk::AlertStyle::Critical : pk::AlertStyle::Warning);
    auto first = alert.add_button(std::string(button_title));
    if (destructive) first->set_has_destructive_action(true);
    auto cancel = alert.add_button("Cancel");
    // Escape chooses Cancel.
    cancel->set_key_equivalent(std::string(pk::key::ESCAPE));
    auto& app = pk::Application::shared();
    app.activate_ignoring_other_apps(true);
    std::uint64_t timer = 0;
    // A timer id of 0 means none was added. abort_modal makes run_modal return a response other
    // than the first button, so the result is false.
    if (meanwhile.give_up)
        timer = app.add_modal_timer(meanwhile.interval, [&app, &meanwhile] {
            if (meanwhile.give_up()) app.abort_modal();
        });
    const auto response = alert.run_modal();
    // Removed once the alert is gone, so it cannot fire into a later modal session.
    if (timer) app.remove_modal_timer(timer);
    return response == pk::ALERT_FIRST_BUTTON_RETURN;
}

void open_url(std::string_view url) {
    open_url_with(OPEN, url);
}

void open_url_with(const std::string& program, std::string_view url) {
    // All three standard streams go to null. A successful spawn is not logged.
    auto child = process::spawn({program,
                                 {std::string(url)},
                                 process::Stdio::Null,
                                 process::Stdio::Null,
                                 process::Stdio::Null});
    // Not waited for: the dropped child is reaped in the background.
    if (!child)
        QLOG_WARN(TARGET, fmt::format("could not open {}", url),
                  {"error", child.error().message()});
}

} // namespace quillmar_host::tray::appkit
