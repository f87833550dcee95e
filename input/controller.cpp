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

constexpr std::uint32_t KEYBOARD_PAGE = 7;
constexpr double MAX_REL_DELTA = 2000;

struct KeyEntry {
    std::uint16_t usage;
    std::uint16_t code;
};

// HID keyboard usages and their macOS virtual key codes. Every other usage of page 7 has none.
constexpr KeyEntry KEY_TABLE[] = {
    // a to z
    {4, 0},
    {5, 11},
    {6, 8},
    {7, 2},
    {8, 14},
    {9, 3},
    {10, 5},
    {11, 4},
    {12, 34},
    {13, 38},
    {14, 40},
    {15, 37},
    {16, 46},
    {17, 45},
    {18, 31},
    {19, 35},
    {20, 12},
    {21, 15},
    {22, 1},
    {23, 17},
    {24, 32},
    {25, 9},
    {26, 13},
    {27, 7},
    {28, 16},
    {29, 6},
    // 1 to 9, 0
    {30, 18},
    {31, 19},
    {32, 20},
    {33, 21},
    {34, 23},
    {35, 22},
    {36, 26},
    {37, 28},
    {38, 25},
    {39, 29},
    // Return, Escape, Backspace, Tab, Space, minus, equals, brackets, backslash, non-US hash,
    // semicolon, apostrophe, grave accent, comma, period, slash, Caps Lock
    {40, 36},
    {41, 53},
    {42, 51},
    {43, 48},
    {44, 49},
    {45, 27},
    {46, 24},
    {47, 33},
    {48, 30},
    {49, 42},
    {50, 42},
    {51, 41},
    {52, 39},
    {53, 50},
    {54, 43},
    {55, 47},
    {56, 44},
    {57, 57},
    // F1 to F12
    {58, 122},
    {59, 120},
    {60, 99},
    {61, 118},
    {62, 96},
    {63, 97},
    {64, 98},
    {65, 100},
    {66, 101},
    {67, 109},
    {68, 103},
    {69, 111},
    // Print Screen, Scroll Lock, Pause, Insert, Home, Page Up, Delete Forward, End, Page Down,
    // Right, Left, Down, Up
    {70, 105},
    {71, 107},
    {72, 113},
    {73, 114},
    {74, 115},
    {75, 116},
    {76, 117},
    {77, 119},
    {78, 121},
    {79, 124},
    {80, 123},
    {81, 125},
    {82, 126},
    // Num Lock, keypad slash, asterisk, minus, plus, Enter
    {83, 71},
    {84, 75},
    {85, 67},
    {86, 78},
    {87, 69},
    {88, 76},
    // keypad 1 to 9, 0, period
    {89, 83},
    {90, 84},
    {91, 85},
    {92, 86},
    {93, 87},
    {94, 88},
    {95, 89},
    {96, 91},
    {97, 92},
    {98, 82},
    {99, 65},
    // non-US backslash, Application, keypad equals
    {100, 10},
    {101, 110},
    {103, 81},
    // F13 to F20
    {104, 105},
    {105, 107},
    {106, 113},
    {107, 106},
    {108, 64},
    {109, 79},
    {110, 80},
    {111, 90},
    // Help, Mute, Volume Up, Volume Down
    {117, 114},
    {127, 74},
    {128, 72},
    {129, 73},
    // keypad comma, International 1, International 3, LANG1, LANG2
    {133, 95},
    {135, 94},
    {137, 93},
    {144, 104},
    {145, 102},
    // Left Control, Left Shift, Left Alt, Left GUI, Right Control, Right Shift, Right Alt,
    // Right GUI
    {224, 59},
    {225, 56},
    {226, 58},
    {227, 55},
    {228, 62},
    {229, 60},
    {230, 61},
    {231, 54},
};
static_assert(std::size(KEY_TABLE) == 124);

constexpr std::uint16_t NO_KEY = 0xFFFF;

// KEY_TABLE indexed by usage id.
constexpr std::array<std::uint16_t, 256> KEY_BY_USAGE = [] {
    std::array<std::uint16_t, 256> t{};
    t.fill(NO_KEY);
    for (auto e : KEY_TABLE)
        if (t[e.usage] == NO_KEY) t[e.usage] = e.code; // the first entry wins
    return t;
}();

double clamp_into(double v, double origin, double extent) {
    return std::clamp(v, origin, origin + std::max(extent - 1, 0.0));
}

RawEvent key_event(std::uint16_t code, bool down, std::uint64_t flags) {
    return RawEvent::Key{code, down, flags};
}

} // namespace

std::optional<std::uint16_t> keycode_for_usage(std::uint32_t usage) {
    std::uint32_t page = usage >> 16, id = usage & 0xFFFF;
    if (page != KEYBOARD_PAGE || id >= KEY_BY_USAGE.size() || KEY_BY_USAGE[id] == NO_KEY)
        return std::nullopt;
    return KEY_BY_USAGE[id];
}

std::uint64_t mods_flags(std::uint8_t mods) {
    constexpr std::uint64_t BY_BIT[] = {types::flags::SHIFT,     types::flags::CONTROL,
                                        types::flags::OPTION,    types::flags::COMMAND,
                                        types::flags::CAPS_LOCK, types::flags::FN};
    std::uint64_t f = 0;
    for (unsigned bit = 0; bit < std::size(BY_BIT); ++bit)
        if (mods & (1u << bit)) f |= BY_BIT[bit];
    return f;
}

std::uint64_t modifier_flag(std::uint16_t keycode) {
    switch (keycode) {
    case 54:
    case 55:
        return types::flags::COMMAND;
    case 56:
    case 60:
        return types::flags::SHIFT;
    case 57:
        return types::flags::CAPS_LOCK;
    case 58:
    case 61:
        return types::flags::OPTION;
    case 59:
    case 62:
        return types::flags::CONTROL;
    case 63:
        return types::flags::FN;
    default:
        return 0;
    }
}

std::uint64_t State::held_modifier_flags() const {
    std::uint64_t f = 0;
    for (auto it = held_keys.lower_bound(54); it != held_keys.end() && *it <= 63; ++it)
        f |= modifier_flag(*it);
    return f;
}

bool State::holds(Button b) const {
    return std::find(held_buttons.begin(), held_buttons.end(), b) != held_buttons.end();
}

InputResult<bool> close_switch(sink::EventSink& sink, State& state) {
    if (!state.switch_session) return false;
    SwitchSession session = *state.switch_session;
    state.switch_session.reset();

    auto flags = state.held_modifier_flags();
    const RawEvent escape[] = {key_event(keycode::ESCAPE, true, flags),
                               key_event(keycode::ESCAPE, false, flags)};
    auto escaped = sink::post_sequence(sink, escape);

    if (session.host_pressed_cmd && state.held_keys.erase(keycode::COMMAND)) {
        auto released = sink.post(key_event(keycode::COMMAND, false, state.held_modifier_flags()));
        if (!released) return err(std::move(released).error());
    }
    if (!escaped) return err(std::move(escaped).error());
    return true;
}

namespace {

void watchdog_loop(const std::weak_ptr<SharedState>& weak_state,
                   const std::weak_ptr<sink::EventSink>& weak_sink, const types::Clock& clock,
                   const threads::Sleep& sleep) {
    for (;;) {
        types::Duration wait;
        {
            // Strong only while it looks: the watchdog never keeps the controller alive, and
            // never sleeps holding the lock.
            auto shared = weak_state.lock();
            if (!shared) return;
            std::lock_guard lock(shared->mu);
            if (shared->poisoned) return;
            State& s = shared->state;
            if (!s.switch_session) {
                s.watchdog_running = false;
                return;
            }
            auto now = clock();
            if (now >= s.switch_session->deadline) {
                auto sink = weak_sink.lock();
                if (sink) {
                    try {
                        auto closed = close_switch(*sink, s);
                        if (!closed)
                            QLOG_WARN(TARGET, "app switcher watchdog release failed",
                                      {"error", closed.error().to_string()});
                    } catch (...) {
                        shared->poisoned = true;
                        QLOG_ERROR(TARGET, "input state poisoned");
                        return;
                    }
                }
                s.watchdog_running = false;
                return;
            }
            // A later step may move the deadline meanwhile: it is read again on waking.
            wait = s.switch_session->deadline - now;
        }
        sleep(wait);
    }
}

} // namespace

std::optional<std::string> spawn_watchdog(std::weak_ptr<SharedState> state,
                                          std::weak_ptr<sink::EventSink> sink, types::Clock clock,
                                          threads::Sleep sleep, const threads::Spawn& spawn) {
    return spawn(WATCHDOG_THREAD_NAME,
                 [state = std::move(state), sink = std::move(sink), clock = std::move(clock),
                  sleep = std::move(sleep)] { watchdog_loop(state, sink, clock, sleep); });
}

// ---- Controller ----

Controller::Controller(std::shared_ptr<sink::EventSink> sink, Options options)
    : sink_(std::move(sink)), state_(std::make_shared<SharedState>()),
      scroller_(sink_, {options.clock, options.sleep, options.spawn}),
      switch_timeout_(options.switch_timeout), clock_(std::move(options.clock)),
      sleep_(std::move(options.sleep)), spawn_(std::move(options.spawn)) {
    state_->state.held_buttons.reserve(3);
}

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

template <class F> auto Controller::with_state(F&& f) -> decltype(f(std::declval<State&>())) {
    std::lock_guard lock(state_->mu);
    if (state_->poisoned) return err(InputError::poisoned());
    try {
        return f(state_->state);
    } catch (const std::exception& e) {
        state_->poisoned = true;
        QLOG_ERROR(TARGET, "input state poisoned", {"error", e.what()});
    } catch (...) {
        state_->poisoned = true;
        QLOG_ERROR(TARGET, "input state poisoned");
    }
    return err(InputError::poisoned());
}

RawEvent Controller::motion_event(const State& s, double x, double y) const {
    auto flags = s.held_modifier_flags();
    if (s.held_buttons.empty())
        return RawEvent::Mouse{MouseKind::Moved, Button::Left, x, y, 0, flags};
    Button drag = s.holds(Button::Left)    ? Button::Left
                  : s.holds(Button::Right) ? Button::Right
                                           : Button::Middle;
    return RawEvent::Mouse{MouseKind::Dragged, drag, x, y, s.clicks.count_of(drag), flags};
}

InputResult<> Controller::move_abs(std::uint32_t display, double x, double y) {
    auto bounds = sink_->display_bounds(display);
    if (!bounds) return err(InputError::unknown_display(display));
    return with_state([&](State& s) -> InputResult<> {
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
        auto cursor = QM_TRY(sink_->cursor_location());
        dx = std::isfinite(dx) ? std::clamp(dx, -MAX_REL_DELTA, MAX_REL_DELTA) : 0;
        dy = std::isfinite(dy) ? std::clamp(dy, -MAX_REL_DELTA, MAX_REL_DELTA) : 0;
        double px = clamp_into(cursor.x + dx, bounds->x0, bounds->w);
        double py = clamp_into(cursor.y + dy, bounds->y0, bounds->h);
        return sink_->post(motion_event(s, px, py));
    });
}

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
                chunk.wipe();
                QM_TRY(std::move(typed));
            }
        }
        return {};
    });
}

InputResult<> Controller::shortcut(quillmar_proto::messages::common::Shortcut s) {
    return with_state([&](State&) -> InputResult<> {
        auto events = shortcuts::events(s);
        return sink::post_sequence(*sink_, events);
    });
}

InputResult<> Controller::app_switch(AppSwitchOp op) {
    return with_state([&](State& s) -> InputResult<> {
        auto now = clock_();
        // Command released meanwhile (a "k" up, say) ended the session without a word.
        if (s.switch_session && !s.held_keys.count(keycode::COMMAND)) s.switch_session.reset();

        if (s.switch_session) {
            switch (op) {
            case AppSwitchOp::Begin:
            case AppSwitchOp::Next:
            case AppSwitchOp::Prev: {
                s.switch_session->deadline = now + s.switch_session->timeout;
                auto flags = s.held_modifier_flags();
                bool prev = op == AppSwitchOp::Prev;
                // The host's own Shift press is not a held key: it is released right after.
                bool host_shift = prev && !s.held_keys.count(keycode::SHIFT);
                auto tab_flags = prev ? flags | types::flags::SHIFT : flags;
                std::array<RawEvent, 4> events;
                std::size_t len = 0;
                if (host_shift)
                    events[len++] = key_event(keycode::SHIFT, true, flags | types::flags::SHIFT);
                events[len++] = key_event(keycode::TAB, true, tab_flags);
                events[len++] = key_event(keycode::TAB, false, tab_flags);
                if (host_shift) events[len++] = key_event(keycode::SHIFT, false, flags);
                return sink::post_sequence(*sink_, std::span(events.data(), len));
            }
            case AppSwitchOp::Commit: {
                bool host_pressed_cmd = s.switch_session->host_pressed_cmd;
                s.switch_session.reset();
                if (host_pressed_cmd && s.held_keys.erase(keycode::COMMAND))
                    return sink_->post(key_event(keycode::COMMAND, false, s.held_modifier_flags()));
                return {};
            }
            case AppSwitchOp::Cancel:
            case AppSwitchOp::Unknown:
                break;
            }
            QM_TRY(close_switch(*sink_, s));
            return {};
        }

        if (op != AppSwitchOp::Begin) return {};
        bool press_cmd = !s.held_keys.count(keycode::COMMAND);
        s.switch_session = SwitchSession{now + switch_timeout_, switch_timeout_, press_cmd};
        if (!s.watchdog_running) {
            // The watchdog waits for this lock, so it sees the session opened here.
            if (auto failed = spawn_watchdog(state_, sink_, clock_, sleep_, spawn_)) {
                s.switch_session.reset();
                return err(
                    InputError::system(fmt::format("spawn app switcher watchdog: {}", *failed)));
            }
            s.watchdog_running = true;
        }
        if (press_cmd) {
            s.held_keys.insert(keycode::COMMAND);
            QM_TRY(sink_->post(key_event(keycode::COMMAND, true, s.held_modifier_flags())));
        }
        auto flags = s.held_modifier_flags();
        const RawEvent tab[] = {key_event(keycode::TAB, true, flags),
                                key_event(keycode::TAB, false, flags)};
        return sink::post_sequence(*sink_, tab);
    });
}

InputResult<bool> Controller::app_switch_expire(types::Instant now) {
    return with_state([&](State& s) -> InputResult<bool> {
        if (!s.switch_session || now < s.switch_session->deadline) return false;
        return close_switch(*sink_, s);
    });
}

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

        std::vector<std::pair<Button, std::int64_t>> buttons;
        for (auto b : s.held_buttons)
            buttons.emplace_back(b, s.clicks.take(b));
        s.held_buttons.clear();
        s.clicks.counts.clear();
        auto keys = std::exchange(s.held_keys, {});

        if (!buttons.empty()) {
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
