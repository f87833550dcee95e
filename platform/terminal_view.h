// The screen of the AppKit model shown in a terminal, for a person at this machine: the menu-bar
// item with its menu, and the application's windows with their labels, fields, buttons and images
// (a QR code drawn in block characters). The person's keys become what a person does at a Mac,
// through appkit::Person: typing goes to the window in front as key presses, a chosen button is
// clicked with the pointer, a window is closed by its close box, a menu item is chosen from the
// status item's menu. So the application sees hardware input, never input of its own.
//
// Keys: Tab and Shift-Tab (or the arrows) move between the buttons and close boxes, Enter clicks
// the chosen one (Return is pressed when none is chosen), Esc presses Escape, Ctrl-W closes the
// window, Ctrl-O opens the menu (a number and Enter choose an item, Esc closes it), Ctrl-L draws
// again. Other characters and Backspace are typed into the window of the chosen button, else into
// the window in front; that window is clicked first when it is not the key window.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/terminal.h"
#include "platform/appkit.h"
#include "platform/person.h"
#include "platform/window_server.h"

namespace quillmar_platform::terminal_view {

// ---- keys ----

struct Key {
    enum class Kind : std::uint8_t {
        Text, // one character, in `text`
        Enter,
        Tab,
        BackTab,
        Backspace,
        Escape,
        Up,
        Down,
        Left,
        Right,
        Control, // Ctrl and a letter, the lower-case letter in `text`
    };
    Kind kind = Kind::Text;
    std::string text;
    friend bool operator==(const Key&, const Key&) = default;
};

// Turns what a terminal sends into keys. An escape byte that ends what was read is the Escape key
// (terminals send a whole sequence at once); a sequence or a character cut between two reads is
// completed by the next one.
class KeyDecoder {
public:
    std::vector<Key> feed(std::string_view bytes);

private:
    std::string pending_;
};

// ---- what is shown ----

// A close box (element CLOSE_BOX) or a button (its index among the window's elements).
inline constexpr int CLOSE_BOX = -1;
struct Target {
    std::int64_t window = 0;
    int element = CLOSE_BOX;
    friend bool operator==(const Target&, const Target&) = default;
};

// What the person has chosen in the view.
struct ViewState {
    std::optional<Target> selected;
    bool menu_open = false;
    std::string menu_number; // the digits typed while the menu is open
};

// What can be clicked, window by window from the front: the buttons in reading order (top to
// bottom, left to right), then the close box.
std::vector<Target> targets(const std::vector<appkit::WindowInfo>& windows);

// A choosable item of the menu: its number in the view and its path of titles.
struct MenuChoice {
    int number = 0;
    std::vector<std::string> path;
};
std::vector<MenuChoice> menu_choices(const std::vector<appkit::MenuEntry>& menu);

// An image view's drawing as lines of block characters: one cell per smallest drawn square, light
// cells drawn, dark and transparent ones blank.
std::vector<std::string> image_lines(const appkit::Element& element);

// The whole screen as lines: the menu-bar item, the keys, the menu while it is open, and the
// windows (front first) with their elements in reading order. When a terminal of `rows` lines (0:
// unknown) is too short for all of it, the last line says so, since the top has scrolled away.
std::vector<std::string> render(const std::vector<appkit::WindowInfo>& windows,
                                const std::optional<appkit::StatusItemInfo>& status,
                                const ViewState& state, std::size_t rows = 0);

// ---- the view ----

class TerminalView {
public:
    // A view on standard input and output while both are a terminal; none otherwise.
    static std::unique_ptr<TerminalView> attach_if_terminal();

    // Draws on `out` and reads keys from `in` (neither is closed at the end) on a thread of its
    // own. On a terminal, keys are read one by one without echo and the screen is drawn on the
    // alternate screen; both are put back when the view ends, and also when a signal ends the
    // process first.
    //
    // The terminal is the view's only while the process is in front of it (the terminal's
    // foreground process group): a host started in the background, or put there, neither reads,
    // draws nor changes modes, and takes the terminal (with a whole drawing) once it is in front
    // again. Ctrl-Z gives the terminal back before the process stops; a terminal that hung up is
    // left alone.
    TerminalView(int in, int out);
    ~TerminalView();
    TerminalView(const TerminalView&) = delete;
    TerminalView& operator=(const TerminalView&) = delete;

    struct Waker;
    struct JobSignals;

private:
    void run();
    void handle(const Key& key);
    void draw(bool force);
    // The window that keys go to: made key by a click first when it is not.
    std::optional<std::int64_t> focus_window();
    void click(const Target& target);

    // Handing the terminal over, on the view's thread. `follow` takes it when it is the
    // process's and not yet taken, or again after the process was continued (a shell may have
    // put its own modes back meanwhile); true when a whole drawing is due.
    bool follow(bool continued);
    void take(bool fresh);
    void give_back();
    // Ctrl-Z: the terminal given back, then the process stopped until it is continued.
    void suspend();
    quillmar_base::terminal::Access access() const;

    int in_;
    int out_;
    bool terminal_ = false;
    std::shared_ptr<Waker> waker_;
    std::unique_ptr<JobSignals> job_signals_;
    std::uint64_t subscription_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Touched by the view's thread only.
    appkit::Person person_;
    KeyDecoder keys_;
    ViewState state_;
    std::string shown_;
    struct Saved;
    std::unique_ptr<Saved> saved_;
    std::unique_ptr<quillmar_base::terminal::SignalRestore> put_back_on_signal_;
    // The modes and the screen are the view's: taken and not given back.
    bool held_ = false;
    quillmar_base::terminal::Access where_ = quillmar_base::terminal::Access::Ours;
};

} // namespace quillmar_platform::terminal_view
