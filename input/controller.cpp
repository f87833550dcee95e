/*
 * Implements the controller's input operations. Each one except scroll runs under with_state: it
 * updates State (held buttons and keys, click counts, last display, switch session) and posts raw
 * events to the sink. Pointer positions come from display bounds and are clamped inside them.
 * release_all and the destructor post an up for everything still recorded as held, and clear the
 * state.
 */
#include "input/controller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "input/shortcuts.h"
#include "input/text.h"

namespace quillmar_input::controller {

using quillmar_base::err;
using quillmar_proto::messages::dc::AppSwitchOp;
using sink::MouseKind;
using sink::RawEvent;

namespace {

constexpr const char* TARGET = "quillmar_input::controller";

// Caps each relative step; a non-finite delta counts as 0.
constexpr double MAX_REL_DELTA = 2000;

// Keeps v within [origin, origin + extent − 1]: with origin 0 and extent 1440 that is 0..1439; an
// extent below 1 collapses to origin.
double clamp_into(double v, double origin, double extent) {
    return std::clamp(v, origin, origin + std::max(extent - 1, 0.0));
}

} // namespace

// Walks only the ordered range of held_keys from RIGHT_COMMAND to FN, so every modifier keycode
// must sort inside that range to be counted.
std::uint64_t State::held_modifier_flags() const {
    std::uint64_t f = 0;
    for (auto it = held_keys.lower_bound(keycode::RIGHT_COMMAND);
         it != held_keys.end() && *it <= keycode::FN; ++it)
        f |= modifier_flag(*it);
    return f;
}

bool State::holds(Button b) const {
    return std::find(held_buttons.begin(), held_buttons.end(), b) != held_buttons.end();
}

// ---- Controller ----

Controller::Controller(std::shared_ptr<sink::EventSink> sink, Options options)
    : sink_(std::move(sink)), state_(std::make_shared<SharedState>()),
      scroller_(sink_, {options.clock, options.sleep, options.spawn}),
      switch_timeout_(options.switch_timeout), clock_(std::move(options.clock)),
      sleep_(std::move(options.sleep)), spawn_(std::move(options.spawn)) {
    state_->state.held_buttons.reserve(3);
}

// A thrown exception is swallowed here; a failed result is logged.
Controller::~Controller() {
    try {
        auto released = release_all();
        if (!released)
            QLOG_WARN(TARGET, "release_all on drop failed",
                      {"error", released.error().to_string()});
    } catch (...) {
        // Nothing may leave a destructor; the state is released below all the same.
    }
}

// With no button held the event is Moved, with Left as a filler and count 0. Otherwise it is
// Dragged for the first held of Left, then Right, then Middle, with that button's click count.
RawEvent Controller::motion_event(const State& s, double x, double y) const {
    auto flags = s.held_modifier_flags();
    if (s.held_buttons.empty())
        return RawEvent::Mouse{MouseKind::Moved, Button::Left, x, y, 0, flags};
    Button drag = s.holds(Button::Left)    ? Button::Left
                  : s.holds(Button::Right) ? Button::Right
                                           : Button::Middle;
    return RawEvent::Mouse{MouseKind::Dragged, drag, x, y, s.clicks.count_of(drag), flags};
}

// Bounds are looked up before the lock, so an unknown display is refused without changing state.
// Coordinates are clamped to 0..1, a non-finite one becomes 0.5: x0 0, w 1440, x 1.0 gives 1440,
// clamped to 1439.
InputResult<> Controller::move_abs(std::uint32_t display, double x, double y) {
    auto bounds = sink_->display_bounds(display);
    if (!bounds) return err(InputError::unknown_display(display));
    return with_state([&](State& s) -> InputResult<> {
        // Recorded before the post, so a later move_rel uses this display even when the post
        // fails.
        s.last_display = display;
        double nx = std::isfinite(x) ? std::clamp(x, 0.0, 1.0) : 0.5;
        double ny = std::isfinite(y) ? std::clamp(y, 0.0, 1.0) : 0.5;
        double px = clamp_into(bounds->x0 + nx * bounds->w, bounds->x0, bounds->w);
        double py = clamp_into(bounds->y0 + ny * bounds->h, bounds->y0, bounds->h);
        return sink_->post(motion_event(s, px, py));
    });
}

InputResult<> Controller::move_rel(double dx, double dy) {
    return with_state([&](State& s) -> InputResult<> {
        std::uint32_t display = s.last_display ? *s.last_display : sink_->main_display();
        auto bounds = sink_->display_bounds(display);
        if (!bounds) return err(InputError::unknown_display(display));
        // The motion is relative to the cursor as the sink reports it, not to a stored position.
        auto cursor = QM_TRY(sink_->cursor_location());
        dx = std::isfinite(dx) ? std::clamp(dx, -MAX_REL_DELTA, MAX_REL_DELTA) : 0;
        dy = std::isfinite(dy) ? std::clamp(dy, -MAX_REL_DELTA, MAX_REL_DELTA) : 0;
        double px = clamp_into(cursor.x + dx, bounds->x0, bounds->w);
        double py = clamp_into(cursor.y + dy, bounds->y0, bounds->h);
        return sink_->post(motion_event(s, px, py));
    });
}

// An up for a button not held is ignored. A first down records a press and its count; a repeated
// down posts the stored count again; an up removes the button and takes its count, so the up
// carries its down's count.
InputResult<> Controller::button(Button b, bool down) {
    return with_state([&](State& s) -> InputResult<> {
        bool held = s.holds(b);
        if (!down && !held) return {};
        auto at = QM_TRY(sink_->cursor_location());
        std::int64_t count;
        if (down && !held) {
            s.held_buttons.push_back(b);
            count = s.clicks.press(b, clock_(), at.x, at.y);
        } else if (down) {
            count = s.clicks.count_of(b); // a repeated down is posted again
        } else {
            std::erase(s.held_buttons, b);
            count = s.clicks.take(b);
        }
        return sink_->post(RawEvent::Mouse{down ? MouseKind::Down : MouseKind::Up, b, at.x, at.y,
                                           count, s.held_modifier_flags()});
    });
}

InputResult<> Controller::click(Button b, std::uint8_t n) {
    return with_state([&](State& s) -> InputResult<> {
        auto at = QM_TRY(sink_->cursor_location());
        auto plan = s.clicks.click(b, n, clock_(), at.x, at.y);
        auto flags = s.held_modifier_flags();
        // Room for the largest plan: first=1, target=3 gives six events with counts 1, 2, 3.
        std::array<RawEvent, 2 * clicks::MAX_CLICK_COUNT> events;
        std::size_t len = 0;
        for (auto k = plan.first; k <= plan.target; ++k) {
            events[len++] = RawEvent::Mouse{MouseKind::Down, b, at.x, at.y, k, flags};
            events[len++] = RawEvent::Mouse{MouseKind::Up, b, at.x, at.y, k, flags};
        }
        return sink::post_sequence(*sink_, std::span(events.data(), len));
    });
}

InputResult<> Controller::scroll(const types::ScrollArgs& args) {
    // Only the scroller's own locks: scrolling never waits for the state lock.
    return scroller_.scroll(args);
}

// An unmapped usage is dropped before the lock and leaves the state untouched. An up for a key not
// held posts nothing.
InputResult<> Controller::key(std::uint32_t usage, bool down, std::uint8_t mods) {
    auto code = keycode_for_usage(usage);
    if (!code) {
        QLOG_DEBUG(TARGET, "ignoring unmapped HID usage");
        return {};
    }
    return with_state([&](State& s) -> InputResult<> {
        if (down)
            s.held_keys.insert(*code);
        else if (s.held_keys.erase(*code) == 0)
            return {};
        // Taken after the change: a modifier's own down carries its flag, its up no longer does.
        auto flags = mods_flags(mods) | s.held_modifier_flags();
        return sink_->post(key_event(*code, down, flags));
    });
}

InputResult<> Controller::type_text(std::string_view text) {
    auto chars = quillmar_base::utf8::count_chars(text);
    // The length is checked in characters, not bytes, before the lock is taken.
    if (chars > error::MAX_TEXT_CHARS) return err(InputError::text_too_long(chars));
    // Held for the whole text, so that no other input of this controller interleaves with it.
    return with_state([&](State&) -> InputResult<> {
        // Chunks not typed are wiped as the steps go.
        auto steps = text::plan(text);
        for (auto& step : steps) {
            if (auto* k = std::get_if<text::TypeStep::Key>(&step.step)) {
                const RawEvent press[] = {key_event(k->code, true, 0),
                                          key_event(k->code, false, 0)};
                QM_TRY(sink::post_sequence(*sink_, press));
            } else {
                auto& chunk = std::get<text::TypeStep::Text>(step.step);
                const RawEvent press[] = {RawEvent::Text{true, chunk.units()},
                                          RawEvent::Text{false, chunk.units()}};
                auto typed = sink::post_sequence(*sink_, press);
                // Wiped before the error is checked, so a failed post still leaves the chunk
                // wiped.
                chunk.wipe();
                QM_TRY(std::move(typed));
            }
        }
        return {};
    });
}

// Posts the fixed sequence for the shortcut under the lock, so it does not interleave with other
// input; held state is left as it is.
InputResult<> Controller::shortcut(quillmar_proto::messages::common::Shortcut s) {
    return with_state([&](State&) -> InputResult<> {
        auto events = shortcuts::events(s);
        return sink::post_sequence(*sink_, events);
    });
}

// Momentum is cancelled first, outside the state lock. keep records only the first error, and
// every release is still attempted. Order: Escape for an open switcher, button ups with their
// counts, keys that are not modifiers, then modifiers, all with flags 0.
InputResult<> Controller::release_all() {
    InputResult<> pending = scroller_.cancel_momentum();
    auto keep = [&pending](InputResult<> r) {
        if (!r && pending) pending = std::move(r);
    };
    auto released = with_state([&](State& s) -> InputResult<> {
        if (s.switch_session) {
            // Command is not released here: it is one of the held keys below.
            s.switch_session.reset();
            auto flags = s.held_modifier_flags();
            const RawEvent escape[] = {key_event(keycode::ESCAPE, true, flags),
                                       key_event(keycode::ESCAPE, false, flags)};
            keep(sink::post_sequence(*sink_, escape));
        }

        // Counts are taken before the clear below, so each up matches its down.
        std::vector<std::pair<Button, std::int64_t>> buttons;
        for (auto b : s.held_buttons)
            buttons.emplace_back(b, s.clicks.take(b));
        s.held_buttons.clear();
        s.clicks.counts.clear();
        auto keys = std::exchange(s.held_keys, {});

        if (!buttons.empty()) {
            // A failed cursor lookup does not stop the release: the ups are posted at (0, 0).
            auto cursor = sink_->cursor_location();
            auto at = cursor ? *cursor : types::Point{0, 0};
            for (auto [b, count] : buttons)
                keep(sink_->post(RawEvent::Mouse{MouseKind::Up, b, at.x, at.y, count, 0}));
        }
        // Modifiers last, so that nothing released before them is read as modified.
        for (auto code : keys)
            if (!modifier_flag(code)) keep(sink_->post(key_event(code, false, 0)));
        for (auto code : keys)
            if (modifier_flag(code)) keep(sink_->post(key_event(code, false, 0)));
        return {};
    });
    if (!released) return released; // poisoned: an earlier error is dropped
    return pending;
}

// The inverse of move_abs, outside the lock, over a half-open range: x0 0, w 1440, cursor 720
// gives 0.5; a cursor at 1440 is on no point of this display, so none.
InputResult<std::optional<types::Point>> Controller::cursor_normalized(std::uint32_t display) {
    auto bounds = sink_->display_bounds(display);
    if (!bounds) return err(InputError::unknown_display(display));
    auto cursor = QM_TRY(sink_->cursor_location());
    double nx = (cursor.x - bounds->x0) / bounds->w;
    double ny = (cursor.y - bounds->y0) / bounds->h;
    if (nx >= 0 && nx < 1 && ny >= 0 && ny < 1) return std::optional(types::Point{nx, ny});
    return std::optional<types::Point>{};
}

} // namespace quillmar_input::controller
