#include "input/mac/sink.h"

#include "platform/coregraphics.h"

namespace quillmar_input::mac::sink {

namespace cg = quillmar_platform::coregraphics;
using counters::Counter;
using quillmar_input::sink::MouseKind;
using quillmar_input::sink::RawEvent;
using types::Button;

namespace {

cg::EventType mouse_type(MouseKind kind, Button b) {
    switch (kind) {
    case MouseKind::Moved:
        return cg::EventType::MouseMoved;
    case MouseKind::Down:
        return b == Button::Left    ? cg::EventType::LeftMouseDown
               : b == Button::Right ? cg::EventType::RightMouseDown
                                    : cg::EventType::OtherMouseDown;
    case MouseKind::Up:
        return b == Button::Left    ? cg::EventType::LeftMouseUp
               : b == Button::Right ? cg::EventType::RightMouseUp
                                    : cg::EventType::OtherMouseUp;
    case MouseKind::Dragged:
        return b == Button::Left    ? cg::EventType::LeftMouseDragged
               : b == Button::Right ? cg::EventType::RightMouseDragged
                                    : cg::EventType::OtherMouseDragged;
    }
    return cg::EventType::MouseMoved;
}

InputError creation_failed() {
    return InputError::event_post(error::EVENT_CREATION_NULL);
}

} // namespace

InputResult<> CgSink::post(const RawEvent& event) {
    cg::EventRef e;
    Counter counter{};
    if (auto* m = event.get<RawEvent::Mouse>()) {
        e = cg::create_mouse_event(mouse_type(m->kind, m->button), {m->x, m->y},
                                   static_cast<cg::MouseButton>(types::button_number(m->button)));
        if (!e) return quillmar_base::err(creation_failed());
        e->set_integer_field(cg::EventField::MouseClickState, m->click_state);
        e->set_flags(m->flags);
        bool motion = m->kind == MouseKind::Moved || m->kind == MouseKind::Dragged;
        counter = motion ? Counter::MouseMoves : Counter::MouseButtons;
    } else if (auto* s = event.get<RawEvent::Scroll>()) {
        auto unit = static_cast<std::uint32_t>(s->unit);
        e = cg::create_scroll_wheel_event(static_cast<cg::ScrollUnit>(unit), 2, s->dy, s->dx, 0);
        if (!e) return quillmar_base::err(creation_failed());
        e->set_integer_field(cg::EventField::ScrollIsContinuous, unit ^ 1); // pixels are continuous
        e->set_integer_field(cg::EventField::ScrollPhase, s->phase);
        e->set_integer_field(cg::EventField::ScrollMomentumPhase, s->momentum);
        counter = Counter::Scrolls;
    } else if (auto* k = event.get<RawEvent::Key>()) {
        e = cg::create_keyboard_event(k->code, k->down);
        if (!e) return quillmar_base::err(creation_failed());
        e->set_flags(k->flags);
        counter = k->down ? Counter::Keys : Counter::KeyUps;
    } else if (auto* t = event.get<RawEvent::Text>()) {
        e = cg::create_keyboard_event(0, t->down);
        if (!e) return quillmar_base::err(creation_failed());
        e->set_flags(0);
        e->set_unicode_string(t->units);
        counter = Counter::TextEvents;
    }
    cg::post(cg::EventTap::Hid, *e);
    count(counter);
    return {};
}

std::optional<types::DisplayRect> CgSink::display_bounds(std::uint32_t display) {
    auto r = cg::display_bounds(display);
    if (!(r.size.width > 0) || !(r.size.height > 0)) return std::nullopt;
    return types::DisplayRect{r.origin.x, r.origin.y, r.size.width, r.size.height};
}

std::uint32_t CgSink::main_display() {
    return cg::main_display_id();
}

InputResult<types::Point> CgSink::cursor_location() {
    auto e = cg::create_event();
    if (!e) return quillmar_base::err(creation_failed());
    auto at = e->location();
    return types::Point{at.x, at.y};
}

} // namespace quillmar_input::mac::sink
