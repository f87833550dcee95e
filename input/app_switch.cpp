// The Command-Tab app switcher of the controller, and the watchdog thread that closes a session
// whose client went quiet.
#include <array>
#include <span>

#include "base/log.h"
#include "input/controller.h"

namespace quillmar_input::controller {

using quillmar_base::err;
using quillmar_proto::messages::dc::AppSwitchOp;
using sink::RawEvent;

namespace {

// The log target under which the watchdog reports failed releases and poisoning.
constexpr const char* TARGET = "quillmar_input::controller";

} // namespace

// The session is copied out and cleared before anything is posted, so it is gone even when a post
// fails. Escape carries the modifier flags still held, Command among them, so it goes out before
// any Command release.
InputResult<bool> close_switch(sink::EventSink& sink, State& state) {
    if (!state.switch_session) return false;
    SwitchSession session = *state.switch_session;
    state.switch_session.reset();

    auto flags = state.held_modifier_flags();
    const RawEvent escape[] = {key_event(keycode::ESCAPE, true, flags),
                               key_event(keycode::ESCAPE, false, flags)};
    // The Escape result is kept rather than returned at once, so that Command is still released
    // when Escape fails; a failed Command release is the error reported when both fail.
    auto escaped = sink::post_sequence(sink, escape);

    // Command goes up only when the host pressed it and it is still in held_keys: erase returns 0
    // when a "k" up already removed it, and then nothing is posted.
    if (session.host_pressed_cmd && state.held_keys.erase(keycode::COMMAND)) {
        auto released = sink.post(key_event(keycode::COMMAND, false, state.held_modifier_flags()));
        if (!released) return err(std::move(released).error());
    }
    if (!escaped) return err(std::move(escaped).error());
    return true;
}

namespace {

// Each turn takes the lock briefly and then either ends or sleeps out the time left. It ends when
// the controller is gone, when the state is poisoned, when no session is open, or after it closes
// an expired one. Example: deadline 10 s, now 7 s, so it sleeps 3 s; a Next at 9 s moves the
// deadline to 19 s, so on waking at 10 s it sleeps 9 s more.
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
            // Every locked operation refuses a poisoned state, so none will open a session that
            // would need this thread.
            if (shared->poisoned) return;
            State& s = shared->state;
            if (!s.switch_session) {
                // Cleared under the same lock the session is checked under, so a Begin that
                // follows spawns a new watchdog.
                s.watchdog_running = false;
                return;
            }
            auto now = clock();
            if (now >= s.switch_session->deadline) {
                // With the sink gone nothing can be posted; the flag is still cleared and the
                // thread ends.
                auto sink = weak_sink.lock();
                if (sink) {
                    // close_switch runs here outside with_state, so the state is poisoned by hand,
                    // by the same rule with_state keeps.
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
        // The sleep happens after the lock's scope has closed, so the controller's operations are
        // never blocked by it.
        sleep(wait);
    }
}

} // namespace

// Each argument is moved into the thread's closure; spawn's result passes through unchanged,
// holding the error text when no thread started.
std::optional<std::string> spawn_watchdog(std::weak_ptr<SharedState> state,
                                          std::weak_ptr<sink::EventSink> sink, types::Clock clock,
                                          threads::Sleep sleep, const threads::Spawn& spawn) {
    return spawn(WATCHDOG_THREAD_NAME,
                 [state = std::move(state), sink = std::move(sink), clock = std::move(clock),
                  sleep = std::move(sleep)] { watchdog_loop(state, sink, clock, sleep); });
}

// One locked step: it first drops a session whose Command is no longer held, then either steps or
// ends the open session, or opens a new one on Begin.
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
                // Each step pushes the deadline out by the session's timeout: a timeout of 10 s
                // and a step at 4 s give a deadline of 14 s.
                s.switch_session->deadline = now + s.switch_session->timeout;
                auto flags = s.held_modifier_flags();
                bool prev = op == AppSwitchOp::Prev;
                // The host's own Shift press is not a held key: it is released right after.
                bool host_shift = prev && !s.held_keys.count(keycode::SHIFT);
                // Tab carries the Shift flag for Prev even when the person already holds Shift.
                auto tab_flags = prev ? flags | types::flags::SHIFT : flags;
                // At most four events: Shift down, Tab down, Tab up, Shift up.
                std::array<RawEvent, 4> events;
                std::size_t len = 0;
                if (host_shift)
                    events[len++] = key_event(keycode::SHIFT, true, flags | types::flags::SHIFT);
                events[len++] = key_event(keycode::TAB, true, tab_flags);
                events[len++] = key_event(keycode::TAB, false, tab_flags);
                if (host_shift) events[len++] = key_event(keycode::SHIFT, false, flags);
                return sink::post_sequence(*sink_, std::span(events.data(), len));
            }
            // Commit leaves a Command that the person holds down for them to release; only a
            // Command the host pressed is released here.
            case AppSwitchOp::Commit: {
                bool host_pressed_cmd = s.switch_session->host_pressed_cmd;
                s.switch_session.reset();
                if (host_pressed_cmd && s.held_keys.erase(keycode::COMMAND))
                    return sink_->post(key_event(keycode::COMMAND, false, s.held_modifier_flags()));
                return {};
            }
            // Cancel and Unknown fall through to close_switch, which sends Escape.
            case AppSwitchOp::Cancel:
            case AppSwitchOp::Unknown:
                break;
            }
            QM_TRY(close_switch(*sink_, s));
            return {};
        }

        // With no session open, only Begin does anything; a stray Next, Prev, Commit or Cancel is
        // ignored.
        if (op != AppSwitchOp::Begin) return {};
        // The host presses Command only when it is not already held, and then it alone releases it
        // later.
        bool press_cmd = !s.held_keys.count(keycode::COMMAND);
        s.switch_session = SwitchSession{now + switch_timeout_, switch_timeout_, press_cmd};
        if (!s.watchdog_running) {
            // The watchdog waits for this lock, so it sees the session opened here.
            if (auto failed = spawn_watchdog(state_, sink_, clock_, sleep_, spawn_)) {
                // The session is dropped before any event is posted, so a failed spawn leaves
                // nothing pressed.
                s.switch_session.reset();
                return err(
                    InputError::system(fmt::format("spawn app switcher watchdog: {}", *failed)));
            }
            s.watchdog_running = true;
        }
        // Command joins held_keys before it is posted, so its own down and the Tab after it carry
        // the Command flag.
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

// Expiry by the caller's instant, the deadline included: now equal to the deadline closes the
// session. watchdog_running is left set; the watchdog finds no session on its next turn and clears
// it.
InputResult<bool> Controller::app_switch_expire(types::Instant now) {
    return with_state([&](State& s) -> InputResult<bool> {
        if (!s.switch_session || now < s.switch_session->deadline) return false;
        return close_switch(*sink_, s);
    });
}

} // namespace quillmar_input::controller
