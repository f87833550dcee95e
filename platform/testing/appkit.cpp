/*
 * Lets a test's person click with ClickOptions. Each option-taking mouse call swaps the options
 * into options_ for the span of the base appkit::Person call. The overridden pointer_event applies
 * them to the events that call builds. Clicks on an element found by number and text, or on a
 * view, land on the middle of its frame.
 */
#include "platform/testing/appkit.h"

#include <utility>

namespace quillmar_platform::testing {

using namespace appkit;

namespace {

Point middle(const Rect& r) {
    return {r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2};
}

} // namespace

InputEvent Person::pointer_event(EventType type, Point at) const {
    auto e = appkit::Person::pointer_event(type, at);
    // count() is in seconds, so an ago of 0.25 lowers the timestamp by 0.25.
    e.timestamp -= options_.ago.count();
    if (!options_.with_cg_event) e.cg_event.reset();
    return e;
}

void Person::mouse_down(Point at, ClickOptions options) {
    auto saved = std::exchange(options_, options);
    appkit::Person::mouse_down(at);
    options_ = saved;
}

void Person::mouse_up(Point at, ClickOptions options) {
    auto saved = std::exchange(options_, options);
    appkit::Person::mouse_up(at);
    options_ = saved;
}

void Person::click(Point at, ClickOptions options) {
    mouse_down(at, options);
    mouse_up(at, options);
}

bool Person::click(std::int64_t number, std::string_view text, ClickOptions options) {
    auto e = element(number, text);
    // With no matching element, nothing is pressed and the caller gets false.
    if (!e) return false;
    click(middle(e->frame), options);
    return true;
}

void Person::click(const View& view, ClickOptions options) {
    click(middle(view.frame_on_screen()), options);
}

} // namespace quillmar_platform::testing
