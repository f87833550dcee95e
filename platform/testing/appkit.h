// A person in front of the AppKit model, for tests: the person of platform/person.h, who can also
// click with an event that lies some time back or that has no CoreGraphics event behind it (as
// an application's own events have none), and click a view the test holds.
#pragma once

#include <chrono>

#include "platform/appkit.h"
#include "platform/person.h"

namespace quillmar_platform::testing {

struct ClickOptions {
    // How long before it is handled the person acted (the event's time stamp lies that far back).
    std::chrono::duration<double> ago{0};
    // false: an event made by an application itself, with no CoreGraphics event behind it.
    bool with_cg_event = true;
};

class Person : public appkit::Person {
public:
    using appkit::Person::click;
    using appkit::Person::mouse_down;
    using appkit::Person::mouse_up;

    void mouse_down(appkit::Point at, ClickOptions options);
    void mouse_up(appkit::Point at, ClickOptions options);
    void click(appkit::Point at, ClickOptions options);
    bool click(std::int64_t number, std::string_view text, ClickOptions options);
    // Clicks the middle of a view that is on the screen. Main thread only.
    void click(const appkit::View& view, ClickOptions options = {});

protected:
    appkit::InputEvent pointer_event(appkit::EventType type, appkit::Point at) const override;

private:
    ClickOptions options_;
};

using appkit::hardware_event;

} // namespace quillmar_platform::testing
