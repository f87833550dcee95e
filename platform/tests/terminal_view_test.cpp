#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/appkit.h"
#include "platform/coregraphics.h"
#include "platform/objc.h"
#include "platform/terminal_view.h"
#include "platform/virtual_desktop.h"
#include "platform/window_server.h"

namespace {

using namespace quillmar_platform;
using namespace quillmar_platform::appkit;
using namespace quillmar_platform::terminal_view;
using namespace std::chrono_literals;
using K = Key::Kind;

TEST(KeyDecoder, TerminalBytesBecomeKeys) {
    const struct {
        std::vector<std::string> reads;
        std::vector<Key> keys;
    } cases[] = {
        {{"12a"}, {{K::Text, "1"}, {K::Text, "2"}, {K::Text, "a"}}},
        {{"\t\x1b[Z"}, {{K::Tab, ""}, {K::BackTab, ""}}},
        {{"\x1b[A\x1b[B\x1bOC\x1b[D"}, {{K::Up, ""}, {K::Down, ""}, {K::Right, ""}, {K::Left, ""}}},
        {{"\x1b"}, {{K::Escape, ""}}}, // alone at the end of a read
        {{"\x1bx"}, {{K::Escape, ""}, {K::Text, "x"}}},
        {{"\x1b[", "B"}, {{K::Down, ""}}},         // a sequence cut between two reads
        {{"\x1b[15~\x1b[1;5C"}, {{K::Right, ""}}}, // F5 means nothing; Ctrl-Right is Right
        {{"\r\n\r", "\n"}, {{K::Enter, ""}, {K::Enter, ""}, {K::Enter, ""}}},
        {{"\x7f\x08"}, {{K::Backspace, ""}, {K::Backspace, ""}}},
        {{"\x0f\x17\x0c"}, {{K::Control, "o"}, {K::Control, "w"}, {K::Control, "l"}}},
        {{"\xc3", "\xa9\xe2\x9c\x93"}, {{K::Text, "\xc3\xa9"}, {K::Text, "\xe2\x9c\x93"}}},
        {{"\x1c\x00"}, {}},
    };
    for (const auto& c : cases) {
        KeyDecoder d;
        std::vector<Key> got;
        for (const auto& r : c.reads)
            for (auto& k : d.feed(r))
                got.push_back(k);
        EXPECT_EQ(got, c.keys) << c.reads.front();
    }
}

Element label(std::string text, Rect frame) {
    Element e;
    e.kind = ElementKind::Label;
    e.text = std::move(text);
    e.frame = frame;
    return e;
}
Element button(std::string title, Rect frame, bool enabled = true) {
    Element e = label(std::move(title), frame);
    e.kind = ElementKind::Button;
    e.enabled = enabled;
    return e;
}

WindowInfo request_window() {
    WindowInfo w;
    w.number = 7;
    w.title = "Pairing Request";
    w.closable = true;
    w.key = true;
    w.frame = {{100, 100}, {380, 432}};
    Element field;
    field.kind = ElementKind::TextField;
    field.editable = true;
    field.placeholder = "type code";
    field.focused = true;
    field.frame = {{200, 260}, {180, 32}};
    // In the order the views were added, not the order they are seen in.
    w.elements = {label("“Pixel” wants to pair", {{124, 422}, {332, 22}}),
                  label("PAIRING REQUEST", {{124, 450}, {332, 14}}),
                  button("Approve", {{344, 124}, {112, 32}}, false),
                  button("Deny", {{220, 124}, {112, 32}}),
                  field,
                  label("", {{124, 200}, {332, 16}})};
    return w;
}

TEST(TerminalRender, WindowsReadTopToBottomWithTheirButtons) {
    auto w = request_window();
    StatusItemInfo status;
    status.tooltip = "Quillmar: Pairing request waiting";
    ViewState state;
    auto lines = render({w}, status, state);
    const std::vector<std::string> want = {
        "Quillmar: Pairing request waiting",
        lines[1], // the keys
        "",
        "\u250C\u2500 [x] Pairing Request  (active)",
        "\u2502 PAIRING REQUEST",
        "\u2502 “Pixel” wants to pair",
        "\u2502 [ _ type code ]",
        "\u2502 [ Deny ]  ( Approve )",
        "\u2514\u2500",
    };
    EXPECT_EQ(lines, want);

    // Deny, Approve (off, but it can be pointed at), then the close box.
    EXPECT_EQ(targets({w}), (std::vector<Target>{{7, 3}, {7, 2}, {7, CLOSE_BOX}}));
    w.elements[4].text = "123";
    w.elements[2].enabled = true;
    w.key = false;
    state.selected = Target{7, 2};
    lines = render({w}, std::nullopt, state);
    EXPECT_EQ(lines[0], "(no menu-bar item)");
    EXPECT_EQ(lines[3], "\u250C\u2500 [x] Pairing Request");
    EXPECT_EQ(lines[6], "\u2502 [ 123_ ]");
    EXPECT_EQ(lines[7], "\u2502 [ Deny ]  > [ Approve ] <");
    state.selected = Target{7, CLOSE_BOX};
    EXPECT_EQ(render({w}, std::nullopt, state)[3], "\u250C\u2500 > [x] < Pairing Request");
    EXPECT_EQ(render({}, std::nullopt, {}).back(), "No windows are open.");
    // A terminal too short for it all says so on the line it still shows.
    EXPECT_EQ(render({w}, std::nullopt, state, 10).size(), 9u);
    EXPECT_EQ(render({w}, std::nullopt, state, 9).back(),
              "(This needs 10 lines and the terminal has 9: make it taller to see the top.)");
}

MenuEntry item(std::string id, std::string title) {
    MenuEntry e;
    e.id = std::move(id);
    e.title = std::move(title);
    return e;
}

TEST(TerminalRender, MenuItemsAreNumberedInOrder) {
    std::vector<MenuEntry> menu(6);
    menu[0].title = "Ready";
    menu[0].enabled = false;
    menu[1].separator = true;
    menu[2].title = "Sessions";
    menu[2].has_submenu = true;
    menu[2].submenu.resize(2);
    menu[2].submenu[0].title = "No live sessions";
    menu[2].submenu[0].enabled = false;
    menu[2].submenu[1] = item("kick:s1", "Disconnect Pixel");
    menu[3] = item("tailnet", "Tailnet Only");
    menu[3].checked = true;
    menu[4] = item("login", "Open at Login (install the app first)");
    menu[4].enabled = false;
    menu[5] = item("quit", "Quit Quillmar");
    auto choices = menu_choices(menu);
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0].path, (std::vector<std::string>{"Sessions", "Disconnect Pixel"}));
    EXPECT_EQ(choices[2].number, 3);
    EXPECT_EQ(choices[2].path, std::vector<std::string>{"Quit Quillmar"});

    StatusItemInfo status;
    status.menu = menu;
    ViewState state;
    state.menu_open = true;
    state.menu_number = "2";
    auto lines = render({}, status, state);
    const std::vector<std::string> want = {
        "     Ready",
        "     ----",
        "     Sessions >",
        "       No live sessions",
        "  1    Disconnect Pixel",
        "  2  \u2713 Tailnet Only",
        "     Open at Login (install the app first)",
        "  3  Quit Quillmar",
        "Number: 2",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.begin() + 13), want);
}

TEST(TerminalRender, ImagesAreDrawnOneCellPerSmallestSquare) {
    // A 3 × 3 grid of 10-point cells on a white square: dark in the top-left and the middle.
    Element e;
    e.kind = ElementKind::ImageView;
    e.frame = {{0, 0}, {30, 30}};
    e.image_size = {30, 30};
    e.image_flipped = true; // from the top left
    const Color white{1, 1, 1, 1}, black{0, 0, 0, 1};
    e.image = {{{{0, 0}, {30, 30}}, 0, white},
               {{{0, 0}, {10, 10}}, 0, black},
               {{{10, 10}, {10, 10}}, 0, black}};
    // Rows: .LL / L.L / LLL, then the row below the image, which is blank.
    EXPECT_EQ(image_lines(e),
              (std::vector<std::string>{"\u2584\u2580\u2588", "\u2580\u2580\u2580"}));
    e.image_flipped = false; // the same drawing from the bottom left is upside down
    EXPECT_EQ(image_lines(e), (std::vector<std::string>{"\u2588\u2580\u2588", " \u2580\u2580"}));
    e.alpha = 0.12; // dimmed: nothing stands out
    EXPECT_EQ(image_lines(e), (std::vector<std::string>{"   ", "   "}));
}

// ---- the view on a live application ----

// Reads what the view draws until it shows `text`.
class Screen {
public:
    explicit Screen(int fd) : fd_(fd) {}
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto at = all_.rfind("\x1b[H\x1b[2J");
            if (at != std::string::npos && all_.find(text, at) != std::string::npos) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char buf[4096];
            auto n = ::read(fd_, buf, sizeof buf);
            if (n > 0) all_.append(buf, std::size_t(n));
        }
    }
    std::string last() const { return all_.substr(all_.rfind("\x1b[H\x1b[2J")); }
    const std::string& all() const { return all_; }

private:
    int fd_;
    std::string all_;
};

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// Clicks reach a button's target; it records the events that pressed it.
std::vector<std::shared_ptr<Event>>& pressed() {
    static std::vector<std::shared_ptr<Event>> events;
    return events;
}
const objc::Class* recorder_class() {
    static const objc::Class* cls = [] {
        auto* c = objc::allocate_class_pair(classes().ns_object, "TerminalViewTestRecorder");
        objc::add_method(c, "perform:", [](objc::Object&, objc::Object*) {
            pressed().push_back(Application::shared().current_event());
            return std::intptr_t(0);
        });
        objc::register_class_pair(c);
        return c;
    }();
    return cls;
}

class LiveView : public ::testing::Test {
protected:
    void SetUp() override {
        coregraphics::virtual_desktop().reset();
        app.pump();
        pressed().clear();
        while (app.next_menu_event()) {
        }
    }
    void TearDown() override {
        view.reset();
        for (auto& w : app.windows())
            w->close();
        for (auto& s : app.status_items())
            app.remove_status_item(s);
        app.pump();
    }
    // Runs the application until `done` holds (false when it did not within the limit).
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        app.run([&](LoopEvent, LoopControl& c) {
            if (done() || std::chrono::steady_clock::now() >= deadline)
                c.exit(0);
            else
                c.wait_until(deadline);
        });
        return done();
    }
    void keys(std::string_view bytes) {
        ASSERT_EQ(::write(input.fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    Application& app = Application::shared();
    Pipe input, output;
    Screen screen{output.fds[0]};
    std::unique_ptr<TerminalView> view;
};

TEST_F(LiveView, KeysActAsAPersonAtTheMachine) {
    auto w = Window::make({{300, 300}, {300, 200}}, style_mask::TITLED | style_mask::CLOSABLE,
                          BackingStore::Buffered, false);
    w->set_title("Sign In");
    auto field = TextField::field();
    field->set_frame({{10, 120}, {200, 30}});
    auto ok = Button::make();
    ok->set_title("OK");
    ok->set_frame({{220, 10}, {70, 30}});
    auto target = new_object(recorder_class());
    ok->set_target(target);
    ok->set_action("perform:");
    w->content_view()->add_subview(field);
    w->content_view()->add_subview(ok);
    w->set_initial_first_responder(field);
    w->make_first_responder(field);
    w->order_front(); // shown, but not the key window
    auto item = app.new_status_item();
    ASSERT_TRUE(item);
    auto menu = std::make_shared<Menu>();
    menu->add_item(std::make_shared<MenuItem>("hello", "Say Hello", true));
    (*item)->set_menu(menu);
    (*item)->set_tooltip("Quillmar: Ready");

    view = std::make_unique<TerminalView>(input.fds[0], output.fds[1]);
    ASSERT_TRUE(screen.wait_for("\u250C\u2500 [x] Sign In\n"));
    EXPECT_NE(screen.last().find("Quillmar: Ready"), std::string::npos);

    // Typing clicks the window first, since it is not the key window, then types into it.
    keys("ab");
    ASSERT_TRUE(run_until([&] { return field->string_value() == "ab"; })) << field->string_value();
    EXPECT_TRUE(w->is_key_window());
    ASSERT_TRUE(screen.wait_for("[ ab_ ]"));

    keys("\t");
    ASSERT_TRUE(screen.wait_for("> [ OK ] <"));
    keys("\r");
    ASSERT_TRUE(run_until([&] { return !pressed().empty(); }));
    // The press came from a pointer, with the hardware as its source: not this process.
    const auto& by = *pressed().front();
    EXPECT_EQ(by.type(), EventType::LeftMouseUp);
    ASSERT_TRUE(by.cg_event());
    EXPECT_EQ(by.cg_event()->integer_field(coregraphics::EventField::EventSourceUnixProcessId), 0);
    EXPECT_EQ(by.window(), w);

    keys("\x0f");
    ASSERT_TRUE(screen.wait_for("  1  Say Hello"));
    keys("1\r");
    std::optional<std::string> chosen;
    ASSERT_TRUE(run_until([&] {
        if (!chosen) chosen = app.next_menu_event();
        return chosen.has_value();
    }));
    EXPECT_EQ(chosen, "hello");

    keys("\x17"); // Ctrl-W: its close box
    ASSERT_TRUE(run_until([&] { return !w->is_visible(); }));
    ASSERT_TRUE(screen.wait_for("No windows are open."));
}

// On a terminal the view reads key by key without echo (Ctrl-C still interrupts) and draws on the
// alternate screen; when it ends, the terminal is as it was.
TEST(TerminalViewTty, TakesTheTerminalAndPutsItBack) {
    int leader = -1, follower = -1;
    ASSERT_EQ(::openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(follower, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    Screen screen(leader);
    {
        TerminalView view(follower, follower);
        ASSERT_TRUE(screen.wait_for("Ctrl-O menu"));
        termios during{};
        ASSERT_EQ(::tcgetattr(follower, &during), 0);
        EXPECT_FALSE(during.c_lflag & ICANON);
        EXPECT_FALSE(during.c_lflag & ECHO);
        EXPECT_TRUE(during.c_lflag & ISIG);
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(follower, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    // The alternate screen was entered before the first drawing and left at the end.
    char buf[4096];
    std::string rest;
    pollfd p{leader, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
        auto n = ::read(leader, buf, sizeof buf);
        if (n <= 0) break;
        rest.append(buf, std::size_t(n));
    }
    EXPECT_NE(screen.all().find("\x1b[?1049h"), std::string::npos);
    EXPECT_NE(rest.find("\x1b[?1049l"), std::string::npos);
    ::close(leader);
    ::close(follower);
}

// A signal that ends the process while the view is up (an abort, Ctrl-\, a fault that a
// sanitiser may report first) still leaves the terminal as it was: its modes back, the alternate
// screen left and the cursor shown. Each case ends a child process of its own.
TEST(TerminalViewTty, ASignalThatEndsTheProcessStillPutsTheTerminalBack) {
    const struct {
        const char* name;
        void (*end)();
    } cases[] = {
        {"abort", [] { std::abort(); }},
        {"SIGQUIT", [] { ::raise(SIGQUIT); }},
        {"a bad read", [] { (void)*reinterpret_cast<volatile int*>(16); }},
    };
    for (const auto& c : cases) {
        int leader = -1, follower = -1;
        ASSERT_EQ(::openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
        termios before{};
        ASSERT_EQ(::tcgetattr(follower, &before), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            TerminalView view(follower, follower);
            c.end();
            for (;;)
                ::pause(); // a signal raised is delivered at once, and ends the process
        }
        // Everything the child wrote, until it has ended and nothing more is to be read.
        std::string out;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            pollfd p{leader, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[4096];
                auto n = ::read(leader, buf, sizeof buf);
                if (n > 0) out.append(buf, std::size_t(n));
                continue;
            }
            if (::waitpid(child, &status, WNOHANG) == child) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ADD_FAILURE() << c.name << ": the child did not end";
                break;
            }
        }
        // A sanitiser that reports the fault may end the process with a status of its own.
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
            << c.name << " " << status;
        termios after{};
        ASSERT_EQ(::tcgetattr(follower, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << c.name;
        const auto entered = out.rfind("\x1b[?1049h");
        ASSERT_NE(entered, std::string::npos) << c.name;
        EXPECT_NE(out.find("\x1b[?25h\x1b[?1049l", entered), std::string::npos) << c.name;
        ::close(leader);
        ::close(follower);
    }
}

// A shell's job in the background: it may be given the terminal and have it taken back without
// being stopped (a person's shell, or a program run by hand). The view in such a job neither
// changes the terminal nor freezes: made in the background it leaves the modes alone, takes them
// once its group is in front, and in the background again a signal that ends the process ends it
// (not stopped by the terminal inside the handler), and so does the view's own end.
TEST(TerminalViewTty, AJobInTheBackgroundIsNeverStoppedByTheTerminal) {
    enum Outcome {
        Ended = 0,
        NoSession,
        NotMade,
        TookFromBehind,
        NeverTook,
        Stopped,
        EndedOtherwise,
    };
    const char* texts[] = {"ended",
                           "no session of its own",
                           "the view was not made",
                           "the view changed the modes from the background",
                           "the view did not take the terminal once in front",
                           "stopped by the terminal",
                           "ended otherwise"};
    const struct {
        const char* name;
        bool by_signal;
    } cases[] = {{"SIGQUIT", true}, {"the view's end", false}};
    for (const auto& c : cases) {
        int leader = -1, follower = -1;
        ASSERT_EQ(::openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
        const pid_t shell = ::fork();
        ASSERT_GE(shell, 0);
        if (shell == 0) {
            // The shell: a session on the terminal, and the job control a shell does.
            ::close(leader);
            if (::setsid() < 0 || ::ioctl(follower, TIOCSCTTY, 0) != 0) ::_exit(NoSession);
            ::signal(SIGTTOU, SIG_IGN);
            int made[2], end[2];
            if (::pipe(made) != 0 || ::pipe(end) != 0) ::_exit(NoSession);
            const pid_t job = ::fork();
            if (job == 0) {
                ::setpgid(0, 0);
                ::signal(SIGTTOU, SIG_DFL);
                const rlimit no_core{0, 0};
                ::setrlimit(RLIMIT_CORE, &no_core);
                {
                    TerminalView view(follower, follower);
                    (void)!::write(made[1], "m", 1);
                    char go = 0;
                    (void)!::read(end[0], &go, 1);
                }
                ::_exit(0);
            }
            ::setpgid(job, job);
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
            auto give_up = [&](Outcome o) {
                ::kill(job, SIGKILL);
                ::_exit(o);
            };
            char got = 0;
            pollfd p{made[0], POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0 || ::read(made[0], &got, 1) != 1) give_up(NotMade);
            auto raw = [&] {
                termios now{};
                return ::tcgetattr(follower, &now) == 0 && !(now.c_lflag & ICANON);
            };
            if (raw()) give_up(TookFromBehind);
            ::tcsetpgrp(follower, job); // `fg`
            while (!raw() && in_time())
                ::usleep(10'000);
            if (!raw()) give_up(NeverTook);
            ::tcsetpgrp(follower, ::getpgrp()); // the shell takes the terminal back
            if (c.by_signal)
                ::kill(job, SIGQUIT);
            else
                (void)!::write(end[1], "e", 1);
            int status = 0;
            while (::waitpid(job, &status, WNOHANG | WUNTRACED) == 0 && in_time())
                ::usleep(10'000);
            if (WIFSTOPPED(status)) give_up(Stopped);
            const bool ended = c.by_signal ? WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT
                                           : WIFEXITED(status) && WEXITSTATUS(status) == 0;
            ::_exit(ended ? Ended : EndedOtherwise);
        }
        ::close(follower);
        // Read what is drawn, so that no write of the job waits for room.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            pollfd p{leader, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[4096];
                if (::read(leader, buf, sizeof buf) > 0) continue;
            }
            if (::waitpid(shell, &status, WNOHANG) == shell) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(shell, SIGKILL);
                ::waitpid(shell, &status, 0);
                break;
            }
        }
        ASSERT_TRUE(WIFEXITED(status)) << c.name << " " << status;
        const int outcome = WEXITSTATUS(status);
        ASSERT_LT(outcome, int(std::size(texts))) << c.name;
        EXPECT_EQ(outcome, Ended) << c.name << ": " << texts[outcome];
        ::close(leader);
    }
}

} // namespace
