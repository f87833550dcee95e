// The application's event loop: the queue that input from the window server, accessibility
// presses, menu choices and wake-ups reach from any thread, the run loop and the modal sessions
// that drain it on the main thread, and the dispatch of each event to the window it belongs to.
// The rest of the application (its windows, status items and about panel) is in appkit.cpp.
#include "platform/appkit.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/utf8.h"
#include "platform/virtual_desktop.h"
#include "platform/window_server.h"

namespace quillmar_platform::appkit {

namespace {

// Input that piles up while nobody runs the loop is dropped from the front beyond this.
constexpr std::size_t QUEUE_CAPACITY = 4096;

// Joins a high surrogate followed by a low one into one code point, e.g. D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600; a surrogate without its partner is appended as its own value.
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

// Only these nine types reach the loop; scroll-wheel, right-drag and other-button events map to
// none, so the post observer skips them.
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

} // namespace

// Shared between the threads that post input and the main thread that drains it: mu guards both
// deques and dropped, and cv wakes wait_for_item.
struct Application::Queue {
    struct Item {
        LoopEvent kind = LoopEvent::Wake;
        InputEvent input;
        std::int64_t window = 0;
        // Index into the window's views, read only when accessibility is set.
        std::size_t element = 0;
        bool accessibility = false;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    std::deque<std::string> menu_ids;
    std::uint64_t dropped = 0;

    // When full, the oldest item goes: with 4096 held, a push drops the front, counts it in
    // dropped and leaves the size at 4096. Notifying after the lock is released lets the woken
    // thread take mu at once.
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

// The main thread's id equals the process id, so only it returns true.
bool Application::is_main_thread() {
    return ::gettid() == ::getpid();
}

Application::Application() : queue_(std::make_unique<Queue>()) {
    // Whatever any process posts through CoreGraphics reaches the application like hardware
    // input does, with the CoreGraphics event behind it.
    coregraphics::virtual_desktop().add_post_observer(
        [q = queue_.get()](coregraphics::EventTap, const coregraphics::Event& e) {
            // Runs on whichever thread posted the event, so it touches only the queue, which locks
            // itself. The timestamp is the uptime when observed, and the key code is cut to 16
            // bits.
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

// A default item has kind Wake and nothing else, so it only ends a wait; run passes Wake to the
// handler.
void Application::wake() {
    queue_->push({});
}

// Called after a Menu event to take the chosen ids in the order chosen; none once all are taken.
std::optional<std::string> Application::next_menu_event() {
    std::lock_guard lock(queue_->mu);
    if (queue_->menu_ids.empty()) return std::nullopt;
    auto id = std::move(queue_->menu_ids.front());
    queue_->menu_ids.pop_front();
    return id;
}

// The id is stored before the Menu item is pushed, so a loop that sees Menu finds its id already
// waiting.
void Application::menu_item_chosen(std::string id) {
    {
        std::lock_guard lock(queue_->mu);
        queue_->menu_ids.push_back(std::move(id));
    }
    Queue::Item item;
    item.kind = LoopEvent::Menu;
    queue_->push(std::move(item));
}

// The predicate guards against spurious wake-ups. Returns true once an item is queued, false when
// the deadline passes with none; with no deadline it waits without end.
bool Application::wait_for_item(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(queue_->mu);
    auto ready = [&] { return !queue_->items.empty(); };
    if (!deadline) {
        queue_->cv.wait(lock, ready);
        return true;
    }
    return queue_->cv.wait_until(lock, *deadline, ready);
}

// Drains everything, including items pushed while dispatching, with no handler: Menu and Wake
// items are consumed and their kinds dropped, while menu ids stay for next_menu_event. The lock
// covers only the check, since dispatch_one takes it itself.
void Application::pump() {
    for (;;) {
        {
            std::lock_guard lock(queue_->mu);
            if (queue_->items.empty()) return;
        }
        dispatch_one();
    }
}

// The handler sees Init first, then one call per dispatched item or expired deadline, until it
// sets exit; run returns the code it left. A Timeout clears the deadline, so the handler must set
// a new one or the next wait has none.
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

// Intervals below 1 ms become 1 ms, so each firing lies at least 1 ms after the last.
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

// Outside a session this does nothing, so an abort cannot linger and end a later session at once.
void Application::abort_modal() {
    if (modal_depth_ > 0) modal_aborted_ = true;
}

// The outer session's window and abort flag are saved here and restored on return, so aborting a
// nested session returns false from it while the outer one resumes with its own flag as it was.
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
            // try_emplace adds only ids not yet in due, so a timer keeps its schedule across
            // passes and a new one starts from the pass that first sees it: a 100 ms timer added
            // mid-session first fires about 100 ms later.
            auto [at, added] = due.try_emplace(t.id, Clock::now() + t.interval);
            if (!first || at->second < *first) first = at->second;
        }
        return first;
    };
    while (!done() && !modal_aborted_) {
        // next_due gives the earliest firing, or none without timers, so the wait ends at the
        // first due timer unless an item comes sooner.
        if (wait_for_item(next_due())) dispatch_one();
        // A timer may add or remove timers: each fires from a copy of the list.
        const auto timers = modal_timers_;
        for (const auto& t : timers) {
            if (done() || modal_aborted_) break;
            auto at = due.find(t.id);
            if (at == due.end() || Clock::now() < at->second) continue;
            // Rescheduled from now before firing, so a slow fire() moves its next firing later
            // instead of piling up missed ones.
            at->second = Clock::now() + t.interval;
            t.fire();
        }
    }
    // False only when aborted while done() is still false; an abort after done() became true still
    // counts as answered.
    const bool answered = !modal_aborted_ || done();
    --modal_depth_;
    modal_aborted_ = outer_aborted;
    modal_ = outer;
    return answered;
}

// Takes the front item unchecked, so the queue must hold one: run and run_modal call this only
// after wait_for_item returned true, and pump after seeing items. Non-input items return their
// kind at once.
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
            // Every visible window with that number gets the press; an index past its views is
            // ignored.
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
    // Keys go to the modal window while one runs, otherwise to the key window only while the
    // application is active; with neither, the event has no window and key() drops it.
    if (is_key) {
        window = modal_.lock();
        if (!window && active_) window = key_window();
    } else {
        // The mouse goes to the topmost window at the point only when this process owns it,
        // matched by number; over another process's window or none, the event stays windowless.
        auto top = window_server().window_at(in.location);
        if (top && top->owner_pid == ::getpid())
            for (const auto& w : windows())
                if (w->window_number() == top->number) window = w;
    }
    auto event = std::make_shared<Event>(std::move(in), window);
    // Set before handling, so the current event is this one while it is handled.
    current_ = event;
    if (is_key)
        key(event);
    else
        mouse(event);
    return LoopEvent::Input;
}

// Only left-button events act; moves and right-button events change nothing. A press decides what
// the later drag and release do through tracking_, closing_ and dragging_, which each press clears
// first.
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
        // While a modal window runs, a press on any other of the application's windows is refused
        // and counted in beeps_.
        if (modal && modal != window) {
            ++beeps_;
            return;
        }
        // The close box only arms closing_; the window closes on release if the pointer is still
        // inside it.
        if (contains(window->close_box(), at)) {
            closing_ = window;
            return;
        }
        // True when the application was inactive or another window was key, that is, when this
        // press brings the window forward.
        bool first = !active_ || key_window() != window;
        if (!active_) active_ = true;
        if (window->can_become_key()) window->make_key_and_order_front();
        auto hit = window->hit_test(at);
        if (!hit || hit == window->content_view()) {
            // A press on the title bar where no control lies starts moving the window.
            if (window->can_become_key() && at.y >= max_y(window->frame()) - TITLE_BAR_HEIGHT) {
                dragging_ = window;
                // The offset keeps the pointer on the same spot of the window: origin (100, 200)
                // pressed at (150, 580) gives (50, 380), and dragging to (300, 600) moves the
                // origin to (250, 220).
                drag_offset_ = {at.x - window->frame().origin.x, at.y - window->frame().origin.y};
            }
            return;
        }
        // A view that does not answer YES to acceptsFirstMouse:, or answers nothing, lets the
        // first click only activate the window.
        if (first && objc::send(*hit, "acceptsFirstMouse:", event.get()).value_or(0) != objc::YES)
            return; // the click only brought the window forward
        // Enabled buttons are armed to click on release; editable text fields take focus at once;
        // other views get nothing.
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
        // A release after a close-box press closes only when still over the box, and never reaches
        // a button.
        if (auto w = closing_.lock()) {
            closing_.reset();
            if (contains(w->close_box(), at)) w->perform_close();
            return;
        }
        // tracking_ is cleared whatever follows, so a release fires a button at most once, and
        // only while it is enabled, its window visible and the pointer inside its screen frame.
        auto b = tracking_.lock();
        tracking_.reset();
        // The button tracks the pointer in its own coordinates, whatever lies in front of it.
        if (b && b->enabled() && b->window() && b->window()->is_visible() &&
            contains(b->frame_on_screen(), at))
            b->perform_click();
    }
}

void Application::key(const std::shared_ptr<Event>& event) {
    // Only key-down reaches the window; key-up and modifier changes become the current event and
    // stop here.
    if (event->type() != EventType::KeyDown) return;
    auto window = event->window();
    if (!window) return;
    window->key_down(*event);
}

} // namespace quillmar_platform::appkit
