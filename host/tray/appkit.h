// The thin layer between the menu bar and AppKit: two classes defined at run time (the action
// target every button of the host's windows reports to, and the guarded button that only an
// ordinary pointer click on an active window can press), the queue of recorded clicks, and the
// helpers that make labels, buttons, windows and confirmation alerts in the host's one style and
// open URLs. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/tray/gate.h"
#include "platform/appkit.h"
#include "platform/objc.h"

namespace quillmar_host::tray::appkit {

namespace pk = quillmar_platform::appkit;
namespace objc = quillmar_platform::objc;

// The class every button of the host's windows sends `perform:` to; it records how the click
// arrived in CLICKS and decides nothing.
struct ActionTarget {
    static constexpr std::string_view CLASS_NAME = "QuillmarTrayActionTarget";
    static constexpr std::string_view PERFORM = "perform:";
    // Registered on first use; a class of that name that exists already is fatal.
    static const objc::Class* cls();
};

// A button without click-through from an inactive window, key equivalent, keyboard focus or
// accessibility press.
struct GuardedButton {
    static constexpr std::string_view CLASS_NAME = "QuillmarGuardedButton";
    static const objc::Class* cls();
    // A push button of this class with the tag and frame, reporting to `target()`.
    static std::shared_ptr<pk::Button> make(std::string_view title, std::int64_t tag,
                                            pk::Rect frame);
};

using Click = std::pair<std::int64_t, gate::Arrival>;

// The clicks recorded on one thread, in click order.
class ClickQueue {
public:
    void push(Click click) { clicks_.push_back(std::move(click)); }
    // The whole content at once.
    std::vector<Click> take() { return std::exchange(clicks_, {}); }
    bool empty() const { return clicks_.empty(); }

private:
    std::vector<Click> clicks_;
};

// The main thread's clicks, filled by the action target.
extern thread_local ClickQueue CLICKS;

// The main thread's one action target, made on first use and kept for the life of the thread.
std::shared_ptr<objc::Object> target();

struct LabelStyle {
    double size = 13;
    double weight = pk::weight::REGULAR;
    pk::TextAlignment alignment = pk::TextAlignment::Center;
    bool monospaced_digits = false;
};

namespace palette {
inline const pk::Color WINDOW_BACKGROUND = pk::Color::srgb255(14, 16, 23);
inline const pk::Color PRIMARY_TEXT = pk::Color::srgb255(246, 241, 232);
inline const pk::Color SECONDARY_TEXT = pk::Color::srgb255(246, 241, 232, 0.68);
inline const pk::Color ACCENT = pk::Color::srgb255(34, 211, 238);
} // namespace palette

std::shared_ptr<pk::TextField> label(std::string_view text, const LabelStyle& style,
                                     pk::Color color, pk::Rect frame);
std::shared_ptr<pk::Button> button(std::string_view title, std::int64_t tag, pk::Rect frame);
// Titled and closable with a full-size content view, title hidden, dark, floating, centred,
// kept when closed, and never shared with screen capture. Not shown yet.
std::shared_ptr<pk::Window> window(std::string_view title, double width, double height);
// Activates the application and makes the window key, in front of the others.
void bring_forward(const std::shared_ptr<pk::Window>& window);
// While a confirmation is up: called on the main thread every `interval`; true ends the alert
// as Cancel.
struct WhileShown {
    std::chrono::milliseconds interval{250};
    std::function<bool()> give_up;
};
// A modal alert; true exactly when its first button was chosen. With `meanwhile`, its give_up is
// asked first (true: no alert, false) and then every interval while the alert waits; true from
// it ends the alert as if Cancel was chosen.
bool confirm(std::string_view title, std::string_view message, std::string_view button_title,
             bool destructive, const WhileShown& meanwhile = {});

inline constexpr const char* OPEN = "/usr/bin/open";
// Starts OPEN with the URL and does not wait for it; a failure to start it is logged.
void open_url(std::string_view url);
// The same with another program in OPEN's place.
void open_url_with(const std::string& program, std::string_view url);

} // namespace quillmar_host::tray::appkit
