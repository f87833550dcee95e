/*
 * Keeps the whole virtual desktop behind one mutex in Impl: displays, cursor, held keys and
 * buttons, a ring log of posted events, per-type counts, the grant and session flags, and the post
 * observers. Events are made with this process's id as their source. post() copies an event's
 * fields into a PostedEvent, then under the lock updates the cursor, the held sets, the lock flag,
 * the counts and the log. Only after releasing the lock does it call the observers and write the
 * debug line. Queries take the same lock and return copies, so callers never hold references into
 * the state.
 */
#include "platform/virtual_desktop.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/log.h"

namespace quillmar_platform::coregraphics {

namespace {

// The log target of every debug line here; post() also checks it before formatting anything.
constexpr const char* TARGET = "quillmar_platform::coregraphics";

// glibc does not cache getpid(), and the system call was most of what making and posting an
// event cost: the id is read once, and again in a child made by fork().
std::atomic<std::int64_t> g_own_pid{0};

// Installed as the fork child handler: storing zero makes the next own_pid() call in the child
// read its new id.
void forget_own_pid() {
    g_own_pid.store(0, std::memory_order_relaxed);
}

// Relaxed ordering is enough here. The value is a single word that every thread of the process
// would compute the same, so two threads racing on a miss both store the same id.
std::int64_t own_pid() {
    std::int64_t pid = g_own_pid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    // A function-local static runs the registration once, on the first miss, so later misses after
    // a fork do not add the handler again.
    static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_own_pid) == 0;
    (void)registered;
    pid = static_cast<std::int64_t>(::getpid());
    g_own_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

bool is_down_type(EventType t) {
    return t == EventType::LeftMouseDown || t == EventType::RightMouseDown ||
           t == EventType::OtherMouseDown;
}
bool is_up_type(EventType t) {
    return t == EventType::LeftMouseUp || t == EventType::RightMouseUp ||
           t == EventType::OtherMouseUp;
}

// Clamps to the display's last addressable point. With origin (0, 0) and size 1920 × 1080 the far
// corner is (1919, 1079), so (2500, -5) becomes (1919, 0). A size below 1 collapses the range to
// the origin.
Point clamp_to(const Rect& r, Point p) {
    double right = r.origin.x + std::max(r.size.width - 1, 0.0);
    double bottom = r.origin.y + std::max(r.size.height - 1, 0.0);
    return {std::clamp(p.x, r.origin.x, right), std::clamp(p.y, r.origin.y, bottom)};
}

// The keys held down, a bit per key code: a press and its release allocate nothing, where a
// std::set allocated a node for every press.
class HeldKeys {
public:
    // Key 70, for instance, lands in word 1 at bit 6.
    void insert(KeyCode key) { words_[key / 64] |= bit(key); }
    void erase(KeyCode key) { words_[key / 64] &= ~bit(key); }
    void clear() { words_.fill(0); }
    // In ascending order.
    std::vector<KeyCode> list() const {
        std::vector<KeyCode> out;
        // Each pass takes the lowest set bit with countr_zero and clears it with bits & (bits -
        // 1). Keys therefore come out lowest first, and the cost follows the number of keys held.
        for (std::size_t w = 0; w < words_.size(); ++w)
            for (auto bits = words_[w]; bits != 0; bits &= bits - 1)
                out.push_back(static_cast<KeyCode>(w * 64 + std::countr_zero(bits)));
        return out;
    }

private:
    static std::uint64_t bit(KeyCode key) { return std::uint64_t{1} << (key % 64); }
    // One bit for every value KeyCode can hold, so any key code indexes a valid word.
    std::array<std::uint64_t, (std::numeric_limits<KeyCode>::max() + 1) / 64> words_{};
};

// The mouse buttons held down, ascending: a few at most, so a sorted vector whose storage stays
// from one click to the next.
class HeldButtons {
public:
    HeldButtons() { buttons_.reserve(8); }
    // lower_bound keeps the vector sorted, and a button already held is not added twice.
    void insert(std::int64_t button) {
        auto at = std::lower_bound(buttons_.begin(), buttons_.end(), button);
        if (at == buttons_.end() || *at != button) buttons_.insert(at, button);
    }
    // Releasing a button that is not held changes nothing.
    void erase(std::int64_t button) {
        auto at = std::lower_bound(buttons_.begin(), buttons_.end(), button);
        if (at != buttons_.end() && *at == button) buttons_.erase(at);
    }
    // clear() keeps the reserved storage.
    void clear() { buttons_.clear(); }
    const std::vector<std::int64_t>& list() const { return buttons_; }

private:
    std::vector<std::int64_t> buttons_;
};

} // namespace

// Every field is guarded by mu, and each public member holds it for its whole read or update.
struct VirtualDesktop::Impl {
    mutable std::mutex mu;
    std::vector<Display> displays;
    Point cursor;
    std::vector<PostedEvent> log; // a ring of LOG_CAPACITY once full
    // Once the log is full, the index of the oldest entry, which the next record overwrites; it
    // stays zero until then.
    std::size_t log_next = 0;
    // Events posted since the last reset; each post takes the next value as its seq.
    std::uint64_t total = 0;
    // Posts per EventType value. Types at or above EVENT_TYPE_SLOTS are still posted and logged
    // but not counted.
    std::array<std::uint64_t, EVENT_TYPE_SLOTS> counts{};
    HeldKeys keys_down;
    HeldButtons buttons_down;
    bool trusted = true;
    std::uint64_t prompts = 0;
    bool capture_granted = true;
    bool post_granted = true;
    std::uint64_t capture_requests = 0;
    std::uint64_t post_requests = 0;
    bool session = true;
    bool locked = false;
    // Observer ids start at 1 and are never reused, even across reset.
    std::uint64_t next_observer = 1;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<PostObserver>>> observers;

    // Observers and their id counter are not touched, so an observer stays attached across resets.
    void reset() {
        displays = {{DEFAULT_DISPLAY, {{0, 0}, DEFAULT_SIZE}}};
        cursor = {DEFAULT_SIZE.width / 2, DEFAULT_SIZE.height / 2};
        log.clear();
        // Reserving full capacity means record() never reallocates while the log fills.
        log.reserve(LOG_CAPACITY);
        log_next = 0;
        total = 0;
        counts = {};
        keys_down.clear();
        buttons_down.clear();
        trusted = true;
        prompts = 0;
        capture_granted = true;
        post_granted = true;
        capture_requests = 0;
        post_requests = 0;
        session = true;
        locked = false;
    }

    // The point, or the nearest point of the nearest display.
    Point onto_displays(Point p) const {
        // Squared distances are compared, since only their order matters. A point inside a display
        // is returned unchanged and stops the search, and on a tie the earlier display wins
        // because the test is strictly less. With displays at (0, 0) 1920 × 1080 and (1920, 0)
        // 1280 × 1024, the point (3500, 500) becomes (3199, 500) on the second display.
        Point best = p;
        double best_d = -1;
        for (const auto& d : displays) {
            Point c = clamp_to(d.bounds, p);
            double dx = c.x - p.x, dy = c.y - p.y;
            double dist = dx * dx + dy * dy;
            if (best_d < 0 || dist < best_d) best = c, best_d = dist;
            if (dist == 0) break;
        }
        return best;
    }

    void record(const PostedEvent& e) {
        // Until the log holds LOG_CAPACITY entries it grows. After that, each record overwrites
        // the oldest slot and advances log_next, which wraps to 0 at LOG_CAPACITY.
        if (log.size() < LOG_CAPACITY) {
            log.push_back(e);
        } else {
            log[log_next] = e;
            log_next = (log_next + 1) % LOG_CAPACITY;
        }
    }
};

VirtualDesktop::VirtualDesktop() : impl_(std::make_unique<Impl>()) {
    // reset() both builds the initial state and serves as the public reset, so the two cannot
    // drift apart.
    impl_->reset();
}
VirtualDesktop::~VirtualDesktop() = default;

void VirtualDesktop::reset() {
    std::lock_guard lock(impl_->mu);
    impl_->reset();
}

void VirtualDesktop::set_displays(std::vector<Display> displays) {
    std::lock_guard lock(impl_->mu);
    // An empty list is ignored, which keeps displays non-empty: main_display_id() reads front(),
    // and onto_displays needs a display to clamp to.
    if (displays.empty()) return;
    impl_->displays = std::move(displays);
    // The cursor is clamped again because the old point may lie outside every new display.
    impl_->cursor = impl_->onto_displays(impl_->cursor);
}

std::vector<Display> VirtualDesktop::displays() const {
    std::lock_guard lock(impl_->mu);
    return impl_->displays;
}

Point VirtualDesktop::cursor() const {
    std::lock_guard lock(impl_->mu);
    return impl_->cursor;
}

void VirtualDesktop::warp_cursor(Point to) {
    std::lock_guard lock(impl_->mu);
    impl_->cursor = impl_->onto_displays(to);
}

std::vector<PostedEvent> VirtualDesktop::posted() const {
    std::lock_guard lock(impl_->mu);
    std::vector<PostedEvent> out;
    out.reserve(impl_->log.size());
    // The ring is unrolled from log_next. After 4098 posts the oldest entry is at index 2, so
    // indices 2 to 4095 come first, then 0 and 1. Before the log fills, log_next is 0 and the
    // second insert adds nothing.
    out.insert(out.end(), impl_->log.begin() + std::ptrdiff_t(impl_->log_next), impl_->log.end());
    out.insert(out.end(), impl_->log.begin(), impl_->log.begin() + std::ptrdiff_t(impl_->log_next));
    return out;
}

std::uint64_t VirtualDesktop::posted_total() const {
    std::lock_guard lock(impl_->mu);
    return impl_->total;
}

std::uint64_t VirtualDesktop::count(EventType type) const {
    std::lock_guard lock(impl_->mu);
    auto i = static_cast<std::size_t>(type);
    // A type outside the counted range reports 0 rather than indexing past the array.
    return i < EVENT_TYPE_SLOTS ? impl_->counts[i] : 0;
}

std::vector<KeyCode> VirtualDesktop::keys_down() const {
    std::lock_guard lock(impl_->mu);
    return impl_->keys_down.list();
}

std::vector<MouseButton> VirtualDesktop::buttons_down() const {
    std::lock_guard lock(impl_->mu);
    std::vector<MouseButton> out;
    for (auto b : impl_->buttons_down.list())
        out.push_back(static_cast<MouseButton>(b));
    return out;
}

void VirtualDesktop::set_trusted(bool trusted) {
    std::lock_guard lock(impl_->mu);
    impl_->trusted = trusted;
}

std::uint64_t VirtualDesktop::trust_prompts() const {
    std::lock_guard lock(impl_->mu);
    return impl_->prompts;
}

// Events made here carry this process as their source, as the system's own do; the source state
// is the combined session state, that of events made without an explicit source.
static EventRef made_here(EventRef e) {
    e->set_integer_field(EventField::EventSourceUnixProcessId, own_pid());
    e->set_integer_field(EventField::EventSourceStateId,
                         static_cast<std::int64_t>(EventSourceState::CombinedSession));
    return e;
}

EventRef VirtualDesktop::create_event() {
    // The lock is held because the null event is placed at the current cursor.
    std::lock_guard lock(impl_->mu);
    return made_here(std::make_unique<Event>(EventType::Null, impl_->cursor));
}

EventRef VirtualDesktop::create_mouse_event(EventType type, Point location, MouseButton button) {
    // A type that is not a mouse type yields no event.
    if (!is_mouse_type(type)) return nullptr;
    auto e = made_here(std::make_unique<Event>(type, location));
    e->set_integer_field(EventField::MouseButtonNumber, static_cast<std::int64_t>(button));
    return e;
}

EventRef VirtualDesktop::create_scroll_wheel_event(ScrollUnit unit, std::uint32_t wheel_count,
                                                   std::int32_t wheel1, std::int32_t wheel2,
                                                   std::int32_t wheel3) {
    // Only one to three wheels in pixel or line units are accepted; anything else yields no event.
    // Axes beyond wheel_count are left unset.
    if (wheel_count < 1 || wheel_count > 3) return nullptr;
    if (unit != ScrollUnit::Pixel && unit != ScrollUnit::Line) return nullptr;
    // cursor() takes the lock itself, so it is called here without holding it; the event is placed
    // where the cursor is at this moment.
    Point at = cursor();
    auto e = made_here(std::make_unique<Event>(EventType::ScrollWheel, at));
    e->set_integer_field(EventField::ScrollDeltaAxis1, wheel1);
    if (wheel_count >= 2) e->set_integer_field(EventField::ScrollDeltaAxis2, wheel2);
    if (wheel_count >= 3) e->set_integer_field(EventField::ScrollDeltaAxis3, wheel3);
    return e;
}

EventRef VirtualDesktop::create_keyboard_event(KeyCode key, bool down) {
    // Keyboard events also carry the current cursor position as their location.
    Point at = cursor();
    auto e = made_here(std::make_unique<Event>(down ? EventType::KeyDown : EventType::KeyUp, at));
    e->set_integer_field(EventField::KeyboardKeycode, key);
    return e;
}

void VirtualDesktop::post(EventTap tap, const Event& event) {
    // The snapshot is filled from the event before locking, so reading its fields holds up no
    // other thread.
    PostedEvent p;
    p.tap = tap;
    p.type = event.type();
    p.location = event.location();
    p.flags = event.flags();
    p.button = event.integer_field(EventField::MouseButtonNumber);
    p.click_state = event.integer_field(EventField::MouseClickState);
    p.key = event.integer_field(EventField::KeyboardKeycode);
    p.wheel1 = event.integer_field(EventField::ScrollDeltaAxis1);
    p.wheel2 = event.integer_field(EventField::ScrollDeltaAxis2);
    p.continuous = event.integer_field(EventField::ScrollIsContinuous);
    p.phase = event.integer_field(EventField::ScrollPhase);
    p.momentum = event.integer_field(EventField::ScrollMomentumPhase);
    // Only the length of the typed string is kept, never its text.
    p.unicode_units = event.unicode_string().size();
    Point cursor;
    // Observers are copied as shared_ptrs under the lock, so one removed meanwhile stays alive for
    // this call. They are invoked only after the lock is released, so they may call back into the
    // desktop.
    std::vector<std::shared_ptr<PostObserver>> observers;
    {
        std::lock_guard lock(impl_->mu);
        auto& s = *impl_;
        for (const auto& [id, o] : s.observers)
            observers.push_back(o);
        // Pre-increment makes the first event after a reset seq 1.
        p.seq = ++s.total;
        auto type_slot = static_cast<std::size_t>(p.type);
        if (type_slot < EVENT_TYPE_SLOTS) ++s.counts[type_slot];
        if (is_mouse_type(p.type)) {
            // A mouse event of any kind moves the cursor to its location, clamped onto the
            // displays.
            s.cursor = s.onto_displays(p.location);
            // A repeated down for the same button is held once; an up for a button that is not
            // held is ignored.
            if (is_down_type(p.type)) s.buttons_down.insert(p.button);
            if (is_up_type(p.type)) s.buttons_down.erase(p.button);
        } else if (p.type == EventType::KeyDown) {
            s.keys_down.insert(static_cast<KeyCode>(p.key));
            // Both Control and Command must be set, and other flags may be set too.
            // Control-Command-Shift-Q therefore also locks, while Control-Q alone does not.
            constexpr EventFlags CONTROL_COMMAND = flag_mask::CONTROL | flag_mask::COMMAND;
            if (p.key == key_code::Q && (p.flags & CONTROL_COMMAND) == CONTROL_COMMAND)
                s.locked = true;
        } else if (p.type == EventType::KeyUp) {
            s.keys_down.erase(static_cast<KeyCode>(p.key));
        }
        // The cursor is read under the lock for the debug line below, which is written after
        // unlocking.
        cursor = s.cursor;
        s.record(p);
    }
    if (!observers.empty()) {
        // Whoever made the event, the window server names the poster as its source.
        Event passed = event;
        passed.set_integer_field(EventField::EventSourceUnixProcessId, own_pid());
        for (const auto& o : observers)
            (*o)(tap, passed);
    }

    // Returning early skips building the log fields when debug output for this target is off.
    if (!quillmar_base::log::enabled(quillmar_base::log::Level::Debug, TARGET)) return;
    auto type = static_cast<std::uint32_t>(p.type);
    if (is_mouse_type(p.type)) {
        QLOG_DEBUG(TARGET, "mouse event posted", {"type", type}, {"x", p.location.x},
                   {"y", p.location.y}, {"button", p.button}, {"click_state", p.click_state},
                   {"flags", p.flags}, {"cursor_x", cursor.x}, {"cursor_y", cursor.y});
    } else if (p.type == EventType::ScrollWheel) {
        QLOG_DEBUG(TARGET, "scroll event posted", {"wheel1", p.wheel1}, {"wheel2", p.wheel2},
                   {"continuous", p.continuous}, {"phase", p.phase}, {"momentum", p.momentum});
    } else if (p.type == EventType::KeyDown || p.type == EventType::KeyUp) {
        // Typed text is not logged, only how long it was.
        QLOG_DEBUG(TARGET, "key event posted", {"type", type}, {"key", p.key}, {"flags", p.flags},
                   {"unicode_units", p.unicode_units});
    } else {
        QLOG_DEBUG(TARGET, "event posted", {"type", type});
    }
}

Rect VirtualDesktop::display_bounds(DisplayId display) {
    std::lock_guard lock(impl_->mu);
    for (const auto& d : impl_->displays)
        if (d.id == display) return d.bounds;
    // An unknown display id gives an empty rectangle.
    return {};
}

std::size_t Display::pixel_width() const {
    // The pixel size is the point size times scale, rounded to nearest and never negative. For
    // example, 1440 points at scale 2 give 2880, and 1366 at scale 1.5 give 2049.
    return static_cast<std::size_t>(std::llround(std::max(bounds.size.width * scale, 0.0)));
}

std::size_t Display::pixel_height() const {
    return static_cast<std::size_t>(std::llround(std::max(bounds.size.height * scale, 0.0)));
}

Error VirtualDesktop::get_active_display_list(std::uint32_t max_displays,
                                              std::vector<DisplayId>& displays) {
    std::lock_guard lock(impl_->mu);
    // The output is cleared first, and ids come out in display order with the main display first.
    // A max_displays of 0 gives an empty list, still with SUCCESS.
    displays.clear();
    for (const auto& d : impl_->displays) {
        if (displays.size() >= max_displays) break;
        displays.push_back(d.id);
    }
    return SUCCESS;
}

std::optional<DisplayMode> VirtualDesktop::copy_display_mode(DisplayId display) {
    std::lock_guard lock(impl_->mu);
    // The mode carries the point size rounded, the pixel size from scale and a fixed refresh rate
    // of 60. An unknown id gives no mode.
    for (const auto& d : impl_->displays)
        if (d.id == display)
            return DisplayMode{static_cast<std::size_t>(std::llround(d.bounds.size.width)),
                               static_cast<std::size_t>(std::llround(d.bounds.size.height)),
                               d.pixel_width(), d.pixel_height(), 60};
    return std::nullopt;
}

std::size_t VirtualDesktop::display_pixels_wide(DisplayId display) {
    std::lock_guard lock(impl_->mu);
    // Returns the point width rounded to nearest, not scaled by the display's scale; an unknown id
    // gives 0.
    for (const auto& d : impl_->displays)
        if (d.id == display) return static_cast<std::size_t>(std::llround(d.bounds.size.width));
    return 0;
}

std::size_t VirtualDesktop::display_pixels_high(DisplayId display) {
    std::lock_guard lock(impl_->mu);
    for (const auto& d : impl_->displays)
        if (d.id == display) return static_cast<std::size_t>(std::llround(d.bounds.size.height));
    return 0;
}

bool VirtualDesktop::display_is_builtin(DisplayId display) {
    std::lock_guard lock(impl_->mu);
    for (const auto& d : impl_->displays)
        if (d.id == display) return d.builtin;
    return false;
}

DisplayId VirtualDesktop::main_display_id() {
    std::lock_guard lock(impl_->mu);
    // front() is the main display. set_displays refuses empty lists and reset installs one
    // display, so displays is never empty here.
    return impl_->displays.front().id;
}

bool VirtualDesktop::is_process_trusted(const TrustOptions& options) {
    std::lock_guard lock(impl_->mu);
    // A prompt is counted only when it is asked for while untrusted; trust itself changes only
    // through set_trusted.
    if (!impl_->trusted && options.prompt) ++impl_->prompts;
    return impl_->trusted;
}

bool VirtualDesktop::preflight_screen_capture_access() {
    std::lock_guard lock(impl_->mu);
    return impl_->capture_granted;
}

bool VirtualDesktop::request_screen_capture_access() {
    bool granted;
    {
        // The request is counted under the lock and logged after the lock is released.
        std::lock_guard lock(impl_->mu);
        ++impl_->capture_requests;
        granted = impl_->capture_granted;
    }
    QLOG_DEBUG(TARGET, "screen capture access requested", {"granted", granted});
    return granted;
}

bool VirtualDesktop::preflight_post_event_access() {
    std::lock_guard lock(impl_->mu);
    return impl_->post_granted;
}

bool VirtualDesktop::request_post_event_access() {
    bool granted;
    {
        std::lock_guard lock(impl_->mu);
        ++impl_->post_requests;
        granted = impl_->post_granted;
    }
    QLOG_DEBUG(TARGET, "post event access requested", {"granted", granted});
    return granted;
}

void VirtualDesktop::set_screen_capture_access(bool granted) {
    std::lock_guard lock(impl_->mu);
    impl_->capture_granted = granted;
}

void VirtualDesktop::set_post_event_access(bool granted) {
    std::lock_guard lock(impl_->mu);
    impl_->post_granted = granted;
}

std::uint64_t VirtualDesktop::screen_capture_requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->capture_requests;
}

std::uint64_t VirtualDesktop::post_event_requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->post_requests;
}

void VirtualDesktop::set_graphical_session(bool present) {
    std::lock_guard lock(impl_->mu);
    impl_->session = present;
}

std::uint64_t VirtualDesktop::add_post_observer(PostObserver observer) {
    std::lock_guard lock(impl_->mu);
    auto id = impl_->next_observer++;
    impl_->observers.emplace_back(id, std::make_shared<PostObserver>(std::move(observer)));
    return id;
}

void VirtualDesktop::remove_post_observer(std::uint64_t id) {
    std::lock_guard lock(impl_->mu);
    std::erase_if(impl_->observers, [id](const auto& o) { return o.first == id; });
}

void VirtualDesktop::set_screen_locked(bool locked) {
    std::lock_guard lock(impl_->mu);
    impl_->locked = locked;
}

bool VirtualDesktop::screen_locked() const {
    std::lock_guard lock(impl_->mu);
    return impl_->locked;
}

std::optional<SessionDictionary> VirtualDesktop::copy_current_session_dictionary() {
    bool locked;
    {
        std::lock_guard lock(impl_->mu);
        // Without a graphical session there is no dictionary at all.
        if (!impl_->session) return std::nullopt;
        locked = impl_->locked;
    }
    // The dictionary is built after unlocking, from the copied lock flag.
    SessionDictionary d;
    d.push_back({std::string(SESSION_ON_CONSOLE), plist::Value{true}});
    d.push_back({std::string(SESSION_USER_ID), plist::Value{std::int64_t(::getuid())}});
    // As on the Mac, the key is there only while the screen is locked.
    if (locked) d.push_back({std::string(SESSION_SCREEN_IS_LOCKED), plist::Value{true}});
    return d;
}

VirtualDesktop& virtual_desktop() {
    // Never deleted, so no destructor runs at exit, and calls made late in shutdown still find the
    // desktop.
    static VirtualDesktop* desktop = new VirtualDesktop; // lives to the end of the process
    return *desktop;
}

} // namespace quillmar_platform::coregraphics
