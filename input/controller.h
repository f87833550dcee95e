// The input controller: the one Injector, over an event sink. It keeps, under one mutex,
// everything it has pressed and not released, so that release_all and its destruction can undo
// it, together with the click-counting state, the display of the last absolute move and the app
// switcher session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/log.h"
#include "input/clicks.h"
#include "input/error.h"
#include "input/injector.h"
#include "input/keys.h"
#include "input/scroll.h"
#include "input/sink.h"
#include "input/threads.h"
#include "input/types.h"

namespace quillmar_input::controller {

using types::Button;

// An open app-switcher session.
struct SwitchSession {
    types::Instant deadline;
    types::Duration timeout;
    bool host_pressed_cmd = false; // the host pressed Command for it
};

struct State {
    std::vector<Button> held_buttons; // in press order, each at most once
    clicks::ClickCounter clicks;
    std::optional<std::uint32_t> last_display; // of the last move_abs
    std::optional<SwitchSession> switch_session;
    std::set<std::uint16_t> held_keys; // through `key`, and Command by the app switcher
    bool watchdog_running = false;

    // The OR of the flags of the held modifier keys.
    std::uint64_t held_modifier_flags() const;
    bool holds(Button b) const;
};

// State behind its mutex. C++ has no lock poisoning: `poisoned` is set when an operation fails
// by an exception while holding the lock, and every later locked operation then refuses.
struct SharedState {
    std::mutex mu;
    bool poisoned = false;
    State state;
};

// Closes an open app-switcher session with Escape down and up, then releases Command when the
// host pressed it; false when no session was open. The caller holds the state's lock.
InputResult<bool> close_switch(sink::EventSink& sink, State& state);

inline constexpr std::string_view WATCHDOG_THREAD_NAME = "quillmar-app-switch";

// Starts the app-switcher watchdog: a thread that closes the controller's session once its
// deadline has passed, whether or not anyone calls app_switch_expire. It holds only weak
// references, so it never keeps the controller alive, and it ends when there is no session left,
// when it closed one, or when the controller is gone. The OS error text when it cannot start.
std::optional<std::string> spawn_watchdog(std::weak_ptr<SharedState> state,
                                          std::weak_ptr<sink::EventSink> sink, types::Clock clock,
                                          threads::Sleep sleep, const threads::Spawn& spawn);

struct ControllerProbe; // tests reach the state through this

class Controller final : public injector::Injector {
public:
    struct Options {
        types::Clock clock = types::monotonic_now;
        // The life of an app-switcher session without a further step.
        types::Duration switch_timeout = std::chrono::seconds(10);
        // How the momentum and app-switcher watchdog threads sleep and are started.
        threads::Sleep sleep = threads::sleep_for;
        threads::Spawn spawn = threads::spawn_detached;
    };

    explicit Controller(std::shared_ptr<sink::EventSink> sink) : Controller(std::move(sink), {}) {}
    Controller(std::shared_ptr<sink::EventSink> sink, Options options);
    // Releases everything the controller holds; a failure is logged, never thrown.
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    InputResult<> move_abs(std::uint32_t display, double x, double y) override;
    InputResult<> move_rel(double dx, double dy) override;
    InputResult<> button(Button button, bool down) override;
    InputResult<> click(Button button, std::uint8_t count) override;
    InputResult<> scroll(const types::ScrollArgs& args) override;
    InputResult<> key(std::uint32_t usage, bool down, std::uint8_t mods) override;
    InputResult<> type_text(std::string_view text) override;
    InputResult<> shortcut(quillmar_proto::messages::common::Shortcut shortcut) override;
    InputResult<> app_switch(quillmar_proto::messages::dc::AppSwitchOp op) override;
    InputResult<bool> app_switch_expire(types::Instant now) override;
    InputResult<> release_all() override;
    InputResult<std::optional<types::Point>> cursor_normalized(std::uint32_t display) override;

private:
    friend struct ControllerProbe;

    // Runs f(State&) -> InputResult<T> under the state lock, refusing a poisoned state.
    template <class F> auto with_state(F&& f) -> decltype(f(std::declval<State&>()));
    sink::RawEvent motion_event(const State& s, double x, double y) const;

    std::shared_ptr<sink::EventSink> sink_;
    std::shared_ptr<SharedState> state_;
    scroll::Scroller scroller_;
    types::Duration switch_timeout_;
    types::Clock clock_;
    threads::Sleep sleep_;
    threads::Spawn spawn_;
};

// Runs `f` on the locked state; an exception from it poisons the state for good, as a panic
// while the lock is held would.
template <class F> auto Controller::with_state(F&& f) -> decltype(f(std::declval<State&>())) {
    std::lock_guard lock(state_->mu);
    if (state_->poisoned) return quillmar_base::err(InputError::poisoned());
    try {
        return f(state_->state);
    } catch (const std::exception& e) {
        state_->poisoned = true;
        QLOG_ERROR("quillmar_input::controller", "input state poisoned", {"error", e.what()});
    } catch (...) {
        state_->poisoned = true;
        QLOG_ERROR("quillmar_input::controller", "input state poisoned");
    }
    return quillmar_base::err(InputError::poisoned());
}

} // namespace quillmar_input::controller
