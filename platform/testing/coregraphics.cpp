/*
 * Wraps the coregraphics service installed when this object was made (next_) and, through
 * installed_, takes its place while it lives. Calls that have no scripted answer go on to next_.
 * Every event creation passes one shared counter that decides failures. Posts are copied, then
 * forwarded. Trust, access, display-list, display-mode and session queries return the scripted
 * answer once one is set. All scripted state sits behind mu_, and each forwarded call runs after
 * the lock is released.
 */
#include "platform/testing/coregraphics.h"

namespace quillmar_platform::testing {

using namespace coregraphics;

// next_ is declared, and so initialized, before installed_; the other way round, service() would
// already name this object.
ScriptedCoreGraphics::ScriptedCoreGraphics() : next_(service()), installed_(*this) {}

ScriptedCoreGraphics::~ScriptedCoreGraphics() = default;

void ScriptedCoreGraphics::fail_creation(std::size_t nth) {
    std::lock_guard lock(mu_);
    // Several positions can be set at once; a repeated nth collapses in the set, and none is ever
    // removed.
    fail_at_.insert(nth);
}

void ScriptedCoreGraphics::fail_creations_from(std::size_t nth) {
    std::lock_guard lock(mu_);
    // 0 disables the rule because next_creation_fails tests fail_from_ before comparing.
    fail_from_ = nth;
}

std::size_t ScriptedCoreGraphics::creations() const {
    std::lock_guard lock(mu_);
    return creations_;
}

// Returns a copy taken under the lock, so a test can read while other threads post.
std::vector<Event> ScriptedCoreGraphics::posted() const {
    std::lock_guard lock(mu_);
    return posted_;
}

std::vector<EventTap> ScriptedCoreGraphics::posted_taps() const {
    std::lock_guard lock(mu_);
    return taps_;
}

// Clears both vectors so posted_[i] still pairs with taps_[i]; the creation counter keeps running.
void ScriptedCoreGraphics::clear_posted() {
    std::lock_guard lock(mu_);
    posted_.clear();
    taps_.clear();
}

void ScriptedCoreGraphics::set_trusted(bool trusted) {
    std::lock_guard lock(mu_);
    trusted_ = trusted;
}

std::vector<TrustOptions> ScriptedCoreGraphics::trust_checks() const {
    std::lock_guard lock(mu_);
    return trust_checks_;
}

bool ScriptedCoreGraphics::next_creation_fails() {
    std::lock_guard lock(mu_);
    // Counting comes before the check, so it is 1-based and failed creations count too: after
    // fail_creation(2) and fail_creations_from(5), creations 2, 5, 6, 7 and so on return null.
    ++creations_;
    return fail_at_.count(creations_) || (fail_from_ && creations_ >= fail_from_);
}

EventRef ScriptedCoreGraphics::create_event() {
    // A failing creation never reaches next_, so the wrapped service sees no creation at all.
    if (next_creation_fails()) return nullptr;
    return next_.create_event();
}

EventRef ScriptedCoreGraphics::create_mouse_event(EventType type, Point location,
                                                  MouseButton button) {
    if (next_creation_fails()) return nullptr;
    return next_.create_mouse_event(type, location, button);
}

EventRef ScriptedCoreGraphics::create_scroll_wheel_event(ScrollUnit unit, std::uint32_t wheel_count,
                                                         std::int32_t wheel1, std::int32_t wheel2,
                                                         std::int32_t wheel3) {
    if (next_creation_fails()) return nullptr;
    return next_.create_scroll_wheel_event(unit, wheel_count, wheel1, wheel2, wheel3);
}

EventRef ScriptedCoreGraphics::create_keyboard_event(KeyCode key, bool down) {
    if (next_creation_fails()) return nullptr;
    return next_.create_keyboard_event(key, down);
}

void ScriptedCoreGraphics::post(EventTap tap, const Event& event) {
    {
        std::lock_guard lock(mu_);
        // Recorded before forwarding, and outside the later call, so the copy exists even if next_
        // consumes or changes the event.
        posted_.push_back(event);
        taps_.push_back(tap);
    }
    next_.post(tap, event);
}

Rect ScriptedCoreGraphics::display_bounds(DisplayId display) {
    return next_.display_bounds(display);
}

Error ScriptedCoreGraphics::get_active_display_list(std::uint32_t max_displays,
                                                    std::vector<DisplayId>& displays) {
    {
        std::lock_guard lock(mu_);
        // On a scripted failure the output is cleared, so callers see no leftover ids, and
        // max_displays plays no part.
        if (list_failure_ != SUCCESS) {
            displays.clear();
            return list_failure_;
        }
    }
    return next_.get_active_display_list(max_displays, displays);
}

std::optional<DisplayMode> ScriptedCoreGraphics::copy_display_mode(DisplayId display) {
    {
        std::lock_guard lock(mu_);
        auto it = modes_.find(display);
        // Any stored entry answers, even an empty one, so only displays never set are forwarded;
        // entries cannot be removed.
        if (it != modes_.end()) return it->second;
    }
    return next_.copy_display_mode(display);
}

std::size_t ScriptedCoreGraphics::display_pixels_wide(DisplayId display) {
    return next_.display_pixels_wide(display);
}

std::size_t ScriptedCoreGraphics::display_pixels_high(DisplayId display) {
    return next_.display_pixels_high(display);
}

bool ScriptedCoreGraphics::display_is_builtin(DisplayId display) {
    return next_.display_is_builtin(display);
}

void ScriptedCoreGraphics::fail_display_list(Error error) {
    std::lock_guard lock(mu_);
    list_failure_ = error;
}

void ScriptedCoreGraphics::set_display_mode(DisplayId display, std::optional<DisplayMode> mode) {
    std::lock_guard lock(mu_);
    modes_[display] = mode;
}

DisplayId ScriptedCoreGraphics::main_display_id() {
    return next_.main_display_id();
}

bool ScriptedCoreGraphics::is_process_trusted(const TrustOptions& options) {
    {
        std::lock_guard lock(mu_);
        // Options are logged whether the answer is scripted or forwarded; once set, trusted_
        // cannot be unset.
        trust_checks_.push_back(options);
        if (trusted_) return *trusted_;
    }
    return next_.is_process_trusted(options);
}

void ScriptedCoreGraphics::set_screen_capture_access(bool granted) {
    std::lock_guard lock(mu_);
    capture_granted_ = granted;
}

void ScriptedCoreGraphics::set_post_event_access(bool granted) {
    std::lock_guard lock(mu_);
    post_granted_ = granted;
}

std::size_t ScriptedCoreGraphics::screen_capture_requests() const {
    std::lock_guard lock(mu_);
    return capture_requests_;
}

std::size_t ScriptedCoreGraphics::post_event_requests() const {
    std::lock_guard lock(mu_);
    return post_requests_;
}

bool ScriptedCoreGraphics::preflight_screen_capture_access() {
    {
        std::lock_guard lock(mu_);
        if (capture_granted_) return *capture_granted_;
    }
    return next_.preflight_screen_capture_access();
}

bool ScriptedCoreGraphics::request_screen_capture_access() {
    {
        std::lock_guard lock(mu_);
        // Counted before the scripted check, so requests are counted whether answered here or by
        // next_.
        ++capture_requests_;
        if (capture_granted_) return *capture_granted_;
    }
    return next_.request_screen_capture_access();
}

bool ScriptedCoreGraphics::preflight_post_event_access() {
    {
        std::lock_guard lock(mu_);
        if (post_granted_) return *post_granted_;
    }
    return next_.preflight_post_event_access();
}

bool ScriptedCoreGraphics::request_post_event_access() {
    {
        std::lock_guard lock(mu_);
        ++post_requests_;
        if (post_granted_) return *post_granted_;
    }
    return next_.request_post_event_access();
}

std::optional<SessionDictionary> ScriptedCoreGraphics::copy_current_session_dictionary() {
    {
        std::lock_guard lock(mu_);
        // session_ nests two optionals: an engaged outer one means scripted, and an empty inner
        // one is returned as no session.
        if (session_) return *session_;
    }
    return next_.copy_current_session_dictionary();
}

void ScriptedCoreGraphics::set_session_dictionary(std::optional<SessionDictionary> session) {
    std::lock_guard lock(mu_);
    // Assigning an optional engages the outer optional even for nullopt, so after any call here
    // queries stop forwarding.
    session_ = std::move(session);
}

} // namespace quillmar_platform::testing
