#include "platform/terminal_view.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>

#include <fmt/format.h>

#include "base/log.h"
#include "base/terminal.h"
#include "platform/half_blocks.h"

namespace quillmar_platform::terminal_view {

using appkit::Element;
using appkit::ElementKind;
using appkit::MenuEntry;
using appkit::WindowInfo;

namespace {

constexpr const char* TARGET = "quillmar_platform::terminal_view";

// ---- keys ----

// The length of the UTF-8 character that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

// ---- layout ----

double top(const Element& e) {
    return e.frame.origin.y + e.frame.size.height;
}

bool shown(const Element& e) {
    switch (e.kind) {
    case ElementKind::View:
        return false;
    case ElementKind::Label:
        return !e.text.empty();
    case ElementKind::ImageView:
        return !e.image.empty();
    default:
        return true;
    }
}

// The indexes of the shown elements, in rows from the top; elements whose heights overlap share a
// row, left to right. An image has a row of its own.
std::vector<std::vector<int>> rows_of(const WindowInfo& w) {
    std::vector<int> order;
    for (int i = 0; i < int(w.elements.size()); ++i)
        if (shown(w.elements[i])) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const auto &ea = w.elements[a], &eb = w.elements[b];
        if (top(ea) != top(eb)) return top(ea) > top(eb);
        return ea.frame.origin.x < eb.frame.origin.x;
    });
    std::vector<std::vector<int>> rows;
    double row_bottom = 0;
    bool row_image = false;
    for (int i : order) {
        const auto& e = w.elements[i];
        const bool image = e.kind == ElementKind::ImageView;
        if (!rows.empty() && !image && !row_image && top(e) > row_bottom + 0.5) {
            rows.back().push_back(i);
            row_bottom = std::min(row_bottom, e.frame.origin.y);
            continue;
        }
        rows.push_back({i});
        row_bottom = e.frame.origin.y;
        row_image = image;
    }
    for (auto& row : rows)
        std::stable_sort(row.begin(), row.end(), [&](int a, int b) {
            return w.elements[a].frame.origin.x < w.elements[b].frame.origin.x;
        });
    return rows;
}

std::string button_text(const Element& e, bool selected) {
    auto text = e.enabled ? fmt::format("[ {} ]", e.text) : fmt::format("( {} )", e.text);
    return selected ? "> " + text + " <" : text;
}

std::string element_text(const Element& e, bool selected) {
    switch (e.kind) {
    case ElementKind::Button:
        return button_text(e, selected);
    case ElementKind::TextField:
        if (e.text.empty()) return fmt::format("[ {}{} ]", e.focused ? "_ " : "", e.placeholder);
        return fmt::format("[ {}{} ]", e.text, e.focused ? "_" : "");
    default:
        return e.text;
    }
}

// ---- images ----

bool inside(const appkit::FillOp& op, double x, double y) {
    const auto& r = op.rect;
    if (x < r.origin.x || y < r.origin.y || x >= r.origin.x + r.size.width ||
        y >= r.origin.y + r.size.height)
        return false;
    const double rad = std::min({op.corner_radius, r.size.width / 2, r.size.height / 2});
    if (rad <= 0) return true;
    // In a corner square, only what lies within the corner's circle.
    const double cx = std::clamp(x, r.origin.x + rad, r.origin.x + r.size.width - rad);
    const double cy = std::clamp(y, r.origin.y + rad, r.origin.y + r.size.height - rad);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= rad * rad;
}

// ---- the menu ----

struct MenuWalk {
    std::vector<MenuChoice> choices;
    std::vector<std::string> lines;
    std::vector<std::string> path;
    int next = 1;

    void walk(const std::vector<MenuEntry>& entries, int depth) {
        const std::string indent(std::size_t(depth) * 2, ' ');
        for (const auto& e : entries) {
            if (e.separator) {
                lines.push_back(fmt::format("     {}----", indent));
                continue;
            }
            const std::string mark = e.checked ? "\u2713 " : "";
            if (e.has_submenu) {
                lines.push_back(fmt::format("     {}{}{} >", indent, mark, e.title));
                path.push_back(e.title);
                walk(e.submenu, depth + 1);
                path.pop_back();
                continue;
            }
            if (!e.enabled || e.id.empty()) {
                lines.push_back(fmt::format("     {}{}{}", indent, mark, e.title));
                continue;
            }
            auto p = path;
            p.push_back(e.title);
            choices.push_back({next, std::move(p)});
            lines.push_back(fmt::format("{:>3}  {}{}{}", next, indent, mark, e.title));
            ++next;
        }
    }
};

std::vector<WindowInfo> own_windows() {
    std::vector<WindowInfo> out;
    const auto me = static_cast<std::int64_t>(::getpid());
    for (auto& w : appkit::window_server().windows())
        if (w.owner_pid == me) out.push_back(std::move(w));
    return out;
}

const WindowInfo* find(const std::vector<WindowInfo>& windows, std::int64_t number) {
    for (const auto& w : windows)
        if (w.number == number) return &w;
    return nullptr;
}

appkit::Point middle(const appkit::Rect& r) {
    return {r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2};
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(std::size_t(n));
    }
}

} // namespace

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<Key> out;
    std::size_t i = 0;
    const std::string& s = pending_;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0x1b) {
            if (i + 1 == s.size()) {
                out.push_back({Key::Kind::Escape, {}});
                ++i;
                continue;
            }
            const char kind = s[i + 1];
            if (kind != '[' && kind != 'O') {
                out.push_back({Key::Kind::Escape, {}});
                ++i;
                continue;
            }
            // A control sequence: parameters, then a final byte from '@' to '~'.
            std::size_t j = i + 2;
            while (j < s.size() && !(s[j] >= '@' && s[j] <= '~'))
                ++j;
            if (j == s.size()) break; // the rest comes with the next read
            switch (s[j]) {
            case 'A':
                out.push_back({Key::Kind::Up, {}});
                break;
            case 'B':
                out.push_back({Key::Kind::Down, {}});
                break;
            case 'C':
                out.push_back({Key::Kind::Right, {}});
                break;
            case 'D':
                out.push_back({Key::Kind::Left, {}});
                break;
            case 'Z':
                out.push_back({Key::Kind::BackTab, {}});
                break;
            default:
                break; // function keys and the like mean nothing here
            }
            i = j + 1;
            continue;
        }
        if (c == '\r' || c == '\n') {
            out.push_back({Key::Kind::Enter, {}});
            // A terminal that sends both for one Enter.
            if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            ++i;
            continue;
        }
        if (c == '\t') {
            out.push_back({Key::Kind::Tab, {}});
            ++i;
            continue;
        }
        if (c == 0x7f || c == 0x08) {
            out.push_back({Key::Kind::Backspace, {}});
            ++i;
            continue;
        }
        if (c >= 1 && c <= 26) {
            out.push_back({Key::Kind::Control, std::string(1, char('a' + c - 1))});
            ++i;
            continue;
        }
        if (c < 0x20) {
            ++i; // other control bytes mean nothing here
            continue;
        }
        const std::size_t len = utf8_length(c);
        if (i + len > s.size()) break; // the rest of the character comes with the next read
        out.push_back({Key::Kind::Text, s.substr(i, len)});
        i += len;
    }
    pending_.erase(0, i);
    return out;
}

std::vector<Target> targets(const std::vector<WindowInfo>& windows) {
    std::vector<Target> out;
    for (const auto& w : windows) {
        for (const auto& row : rows_of(w))
            for (int i : row)
                if (w.elements[i].kind == ElementKind::Button) out.push_back({w.number, i});
        if (w.closable) out.push_back({w.number, CLOSE_BOX});
    }
    return out;
}

std::vector<MenuChoice> menu_choices(const std::vector<MenuEntry>& menu) {
    MenuWalk walk;
    walk.walk(menu, 0);
    return walk.choices;
}

std::vector<std::string> image_lines(const Element& e) {
    if (e.image.empty()) return {};
    const double w = e.image_size.width > 0 ? e.image_size.width : e.frame.size.width;
    const double h = e.image_size.height > 0 ? e.image_size.height : e.frame.size.height;
    if (w < 1 || h < 1) return {};
    // The smallest square drawn is one cell: a QR code's module.
    double cell = 0;
    for (const auto& op : e.image) {
        const double side = std::min(op.rect.size.width, op.rect.size.height);
        if (side >= 1 && side < std::min(w, h) - 0.5 && (cell == 0 || side < cell)) cell = side;
    }
    if (cell == 0) cell = std::max(w, h) / 16;
    const auto columns = std::size_t(std::max(1L, std::lround(w / cell)));
    const auto rows = std::size_t(std::max(1L, std::lround(h / cell)));
    auto light = [&](std::size_t x, std::size_t y) {
        if (y >= rows || e.alpha < 0.5) return false;
        const double px = (double(x) + 0.5) * cell;
        double py = (double(y) + 0.5) * cell; // from the top
        if (!e.image_flipped) py = h - py;
        const appkit::FillOp* hit = nullptr;
        for (const auto& op : e.image)
            if (inside(op, px, py)) hit = &op;
        if (!hit || hit->color.alpha < 0.5) return false;
        const auto& c = hit->color;
        return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue >= 0.5;
    };
    std::vector<std::string> out;
    auto text = quillmar_platform::half_blocks(columns, rows, light);
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> render(const std::vector<WindowInfo>& windows,
                                const std::optional<appkit::StatusItemInfo>& status,
                                const ViewState& state, std::size_t rows) {
    std::vector<std::string> lines;
    lines.push_back(!status                   ? std::string("(no menu-bar item)")
                    : status->tooltip.empty() ? std::string("Quillmar")
                                              : status->tooltip);
    lines.push_back("Ctrl-O menu  \u00B7  Tab next button  \u00B7  Enter click  \u00B7  Esc  "
                    "\u00B7  Ctrl-W close window");
    if (state.menu_open && status) {
        lines.push_back("");
        lines.push_back("Menu: type a number and Enter to choose, Esc to close");
        MenuWalk walk;
        walk.walk(status->menu, 0);
        lines.insert(lines.end(), walk.lines.begin(), walk.lines.end());
        lines.push_back("Number: " + state.menu_number);
    }
    for (const auto& w : windows) {
        const bool close_selected = state.selected == Target{w.number, CLOSE_BOX};
        std::string close = w.closable ? (close_selected ? "> [x] < " : "[x] ") : "";
        lines.push_back("");
        lines.push_back(
            fmt::format("\u250C\u2500 {}{}{}", close, w.title, w.key ? "  (active)" : ""));
        for (const auto& row : rows_of(w)) {
            const auto& first = w.elements[row.front()];
            if (first.kind == ElementKind::ImageView) {
                for (auto& l : image_lines(first))
                    lines.push_back("\u2502 " + l);
                continue;
            }
            std::string text;
            for (int i : row) {
                if (!text.empty()) text += "  ";
                text += element_text(w.elements[i], state.selected == Target{w.number, i});
            }
            lines.push_back("\u2502 " + text);
        }
        lines.push_back("\u2514\u2500");
    }
    if (windows.empty()) {
        lines.push_back("");
        lines.push_back("No windows are open.");
    }
    if (rows > 0 && lines.size() + 1 > rows)
        lines.push_back(fmt::format("(This needs {} lines and the terminal has {}: make it taller "
                                    "to see the top.)",
                                    lines.size() + 1, rows));
    return lines;
}

// ---- the view ----

// Wakes the view's thread; shared with the window server's subscription, which may still run once
// after the view unsubscribed.
struct TerminalView::Waker {
    int read_end = -1;
    int write_end = -1;
    Waker() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Waker() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
    void wake() const {
        if (write_end >= 0) [[maybe_unused]]
            auto n = ::write(write_end, "x", 1);
    }
    void drain() const {
        char buf[64];
        while (::read(read_end, buf, sizeof buf) > 0) {
        }
    }
};

struct TerminalView::Saved {
    termios mode{};
};

namespace {

// The alternate screen without a cursor while the view is up, and back.
constexpr std::string_view ENTER_SCREEN = "\x1b[?1049h\x1b[?25l";
constexpr std::string_view LEAVE_SCREEN = "\x1b[?25h\x1b[?1049l";

// How often a view in the background looks whether it is in front again: a shell that brings a
// running job to the front (`fg` after `bg`) sends it no signal.
constexpr int LOOK_AGAIN_MS = 250;

// Ctrl-Z and continuing reach the view's thread through one pipe, a byte for each; the pipe is
// made once and never closed, so a late handler never writes into a reused descriptor.
constexpr char STOP_ASKED = 'z';
constexpr char CONTINUED = 'c';
std::atomic<int> job_pipe_write{-1};

int job_pipe_read() {
    static const int fd = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        job_pipe_write.store(fds[1]);
        return fds[0];
    }();
    return fd;
}

extern "C" void note_job_signal(int sig) {
    const int saved_errno = errno;
    const char c = sig == SIGTSTP ? STOP_ASKED : CONTINUED;
    const int fd = job_pipe_write.load();
    if (fd >= 0) [[maybe_unused]]
        auto n = ::write(fd, &c, 1);
    errno = saved_errno;
}

std::atomic<bool> job_signals_in_use{false};

// The view looks before it reads or changes modes, but the terminal may change hands in between:
// blocked in the thread that acts, these signals make such a read fail and such a change go
// through, where they would stop the whole host.
class BackgroundBlocked {
public:
    BackgroundBlocked() {
        sigset_t background;
        sigemptyset(&background);
        sigaddset(&background, SIGTTIN);
        sigaddset(&background, SIGTTOU);
        ::pthread_sigmask(SIG_BLOCK, &background, &before_);
    }
    ~BackgroundBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    BackgroundBlocked(const BackgroundBlocked&) = delete;
    BackgroundBlocked& operator=(const BackgroundBlocked&) = delete;

private:
    sigset_t before_{};
};

} // namespace

// While it lives, SIGTSTP and SIGCONT are noted in the pipe for one view (the first that asks);
// a SIGTSTP the process was started with ignored stays ignored.
struct TerminalView::JobSignals {
    int read_end = -1;
    struct sigaction previous_stop {};
    struct sigaction previous_continue {};
    bool stop_taken = false;
    bool continue_taken = false;

    JobSignals() {
        if (job_pipe_read() < 0 || job_signals_in_use.exchange(true)) return;
        read_end = job_pipe_read();
        char stale[64];
        while (::read(read_end, stale, sizeof stale) > 0) {
        }
        struct sigaction note {};
        note.sa_handler = note_job_signal;
        note.sa_flags = SA_RESTART;
        sigemptyset(&note.sa_mask);
        struct sigaction now {};
        if (::sigaction(SIGTSTP, nullptr, &now) == 0 &&
            ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_IGN))
            stop_taken = ::sigaction(SIGTSTP, &note, &previous_stop) == 0;
        continue_taken = ::sigaction(SIGCONT, &note, &previous_continue) == 0;
    }
    ~JobSignals() {
        if (read_end < 0) return;
        if (stop_taken) ::sigaction(SIGTSTP, &previous_stop, nullptr);
        if (continue_taken) ::sigaction(SIGCONT, &previous_continue, nullptr);
        job_signals_in_use.store(false);
    }
    // What arrived since the last look.
    void take(bool& stop_asked, bool& continued) const {
        char got[64];
        ssize_t n = 0;
        while ((n = ::read(read_end, got, sizeof got)) > 0)
            for (ssize_t i = 0; i < n; ++i) {
                if (got[i] == STOP_ASKED) stop_asked = true;
                if (got[i] == CONTINUED) continued = true;
            }
    }
};

std::unique_ptr<TerminalView> TerminalView::attach_if_terminal() {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return nullptr;
    return std::make_unique<TerminalView>(STDIN_FILENO, STDOUT_FILENO);
}

TerminalView::TerminalView(int in, int out)
    : in_(in), out_(out), waker_(std::make_shared<Waker>()) {
    if (::isatty(in_)) saved_ = std::make_unique<Saved>();
    terminal_ = ::isatty(out_);
    if (saved_ || terminal_) job_signals_ = std::make_unique<JobSignals>();
    // Taken here when it is the process's, so that it is from the moment the view exists; the
    // view's thread follows the terminal from then on.
    {
        BackgroundBlocked blocked;
        follow(false);
    }
    subscription_ = appkit::window_server().subscribe([w = waker_] { w->wake(); });
    QLOG_DEBUG(TARGET, "terminal view attached", {"terminal", terminal_});
    thread_ = std::thread([this] { run(); });
}

TerminalView::~TerminalView() {
    appkit::window_server().unsubscribe(subscription_);
    stop_ = true;
    waker_->wake();
    if (thread_.joinable()) thread_.join();
    job_signals_.reset();
}

quillmar_base::terminal::Access TerminalView::access() const {
    return quillmar_base::terminal::access(saved_ ? in_ : out_);
}

void TerminalView::take(bool fresh) {
    termios mode{};
    if (saved_) {
        // The modes to put back are the ones the terminal has as the view takes it: a view
        // started in the background read a shell's, not the ones it is given.
        if (fresh) {
            if (::tcgetattr(in_, &mode) != 0) return;
            saved_->mode = mode;
        }
        mode = saved_->mode;
    }
    // Before anything changes: a signal that ends the process from here on still leaves the
    // person's terminal as it was.
    if (!put_back_on_signal_ && (saved_ || terminal_))
        put_back_on_signal_ = std::make_unique<quillmar_base::terminal::SignalRestore>(
            saved_ ? in_ : -1, mode, TCSANOW, terminal_ ? out_ : -1, LEAVE_SCREEN);
    else if (put_back_on_signal_ && fresh)
        put_back_on_signal_->taking(mode);
    if (saved_) {
        // Key by key, without echo; Ctrl-C still interrupts the process, Ctrl-Z still stops it.
        mode.c_lflag &= ~tcflag_t(ICANON | ECHO);
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        ::tcsetattr(in_, TCSANOW, &mode);
    }
    if (terminal_) write_all(out_, ENTER_SCREEN);
    held_ = true;
}

void TerminalView::give_back() {
    if (terminal_) write_all(out_, LEAVE_SCREEN);
    if (saved_) ::tcsetattr(in_, TCSANOW, &saved_->mode);
    if (put_back_on_signal_) put_back_on_signal_->given_back();
    held_ = false;
}

bool TerminalView::follow(bool continued) {
    where_ = access();
    if (where_ != quillmar_base::terminal::Access::Ours || (held_ && !continued)) return false;
    take(!held_);
    return true;
}

void TerminalView::suspend() {
    if (held_ && access() == quillmar_base::terminal::Access::Ours) give_back();
    struct sigaction stop {};
    struct sigaction ours {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    if (::sigaction(SIGTSTP, &stop, &ours) != 0) return;
    // Sent to this thread alone, which takes it before going on: the whole process stops here
    // until it is continued. A process group that no shell can continue is not stopped (the
    // terminal's rule for Ctrl-Z) and goes on at once.
    ::pthread_kill(::pthread_self(), SIGTSTP);
    ::sigaction(SIGTSTP, &ours, nullptr);
}

void TerminalView::run() {
    using quillmar_base::terminal::Access;
    BackgroundBlocked blocked;
    bool input_open = true;
    draw(true);
    while (!stop_) {
        const bool reading = input_open && held_ && where_ == Access::Ours;
        const int jobs = job_signals_ ? job_signals_->read_end : -1;
        pollfd fds[3] = {
            {waker_->read_end, POLLIN, 0}, {jobs, POLLIN, 0}, {reading ? in_ : -1, POLLIN, 0}};
        if (::poll(fds, 3, where_ == Access::Background ? LOOK_AGAIN_MS : -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) waker_->drain();
        bool stop_asked = false;
        bool continued = false;
        if (fds[1].revents) job_signals_->take(stop_asked, continued);
        if (stop_) break;
        if (stop_asked) {
            suspend();
            continued = true;
        }
        bool force = follow(continued);
        if (fds[2].revents && held_ && where_ == Access::Ours) {
            char buf[256];
            auto n = ::read(in_, buf, sizeof buf);
            if (n > 0) {
                for (const auto& key : keys_.feed({buf, std::size_t(n)})) {
                    if (key.kind == Key::Kind::Control && key.text == "l") force = true;
                    handle(key);
                }
            } else if (n < 0 && errno == EIO) {
                // From the background, or from a terminal that hung up: the next look tells.
                where_ = access();
                if (where_ == Access::Ours) input_open = false;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                input_open = false; // the person can only look now
            }
        }
        draw(force);
    }
    if (held_ && access() == Access::Ours) give_back();
    put_back_on_signal_.reset();
}

void TerminalView::draw(bool force) {
    // Only on the terminal the view holds, and only while it is in front.
    if (!held_ || where_ != quillmar_base::terminal::Access::Ours) return;
    auto windows = own_windows();
    auto items = appkit::window_server().status_items();
    std::optional<appkit::StatusItemInfo> status;
    if (!items.empty()) status = items.back();
    // A chosen button whose window is gone is forgotten.
    if (state_.selected) {
        auto all = targets(windows);
        if (std::find(all.begin(), all.end(), *state_.selected) == all.end())
            state_.selected.reset();
    }
    std::string frame;
    winsize size{};
    const std::size_t rows =
        terminal_ && ::ioctl(out_, TIOCGWINSZ, &size) == 0 ? std::size_t(size.ws_row) : 0;
    for (const auto& line : render(windows, status, state_, rows)) {
        frame += line;
        frame += '\n';
    }
    if (!force && frame == shown_) return;
    shown_ = frame;
    write_all(out_, "\x1b[H\x1b[2J" + frame);
}

std::optional<std::int64_t> TerminalView::focus_window() {
    auto windows = own_windows();
    const WindowInfo* w = nullptr;
    if (state_.selected) w = find(windows, state_.selected->window);
    if (!w && !windows.empty()) w = &windows.front();
    if (!w) return std::nullopt;
    if (!w->key) person_.activate(w->number);
    return w->number;
}

void TerminalView::click(const Target& target) {
    auto windows = own_windows();
    const WindowInfo* w = find(windows, target.window);
    if (!w) return;
    if (target.element == CLOSE_BOX) {
        person_.close(w->number);
        return;
    }
    if (target.element < 0 || std::size_t(target.element) >= w->elements.size()) return;
    // A click into a window that is not the key window only brings it forward (a guarded button
    // takes no first click): the person clicks into the window first.
    if (!w->key) person_.activate(w->number);
    person_.click(middle(w->elements[std::size_t(target.element)].frame));
}

void TerminalView::handle(const Key& key) {
    using K = Key::Kind;
    if (state_.menu_open) {
        switch (key.kind) {
        case K::Text:
            if (key.text.size() == 1 && key.text[0] >= '0' && key.text[0] <= '9' &&
                state_.menu_number.size() < 4)
                state_.menu_number += key.text;
            return;
        case K::Backspace:
            if (!state_.menu_number.empty()) state_.menu_number.pop_back();
            return;
        case K::Enter: {
            auto items = appkit::window_server().status_items();
            if (!items.empty() && !state_.menu_number.empty()) {
                const int wanted = std::stoi(state_.menu_number);
                for (const auto& c : menu_choices(items.back().menu))
                    if (c.number == wanted) person_.choose_menu_item(c.path);
            }
            state_.menu_open = false;
            state_.menu_number.clear();
            return;
        }
        case K::Escape:
        case K::Control:
            state_.menu_open = false;
            state_.menu_number.clear();
            return;
        default:
            return;
        }
    }
    switch (key.kind) {
    case K::Control:
        if (key.text == "o") {
            state_.menu_open = true;
        } else if (key.text == "w") {
            if (auto n = focus_window()) person_.close(*n);
        }
        return;
    case K::Tab:
    case K::Down:
    case K::Right:
    case K::BackTab:
    case K::Up:
    case K::Left: {
        auto all = targets(own_windows());
        if (all.empty()) {
            state_.selected.reset();
            return;
        }
        const bool back = key.kind == K::BackTab || key.kind == K::Up || key.kind == K::Left;
        auto at = state_.selected ? std::find(all.begin(), all.end(), *state_.selected) : all.end();
        if (at == all.end())
            at = back ? all.end() - 1 : all.begin();
        else if (back)
            at = at == all.begin() ? all.end() - 1 : at - 1;
        else
            at = at + 1 == all.end() ? all.begin() : at + 1;
        state_.selected = *at;
        return;
    }
    case K::Enter:
        if (state_.selected) {
            click(*state_.selected);
        } else if (focus_window()) {
            person_.press_return();
        }
        return;
    case K::Escape:
        if (focus_window()) person_.press_escape();
        return;
    case K::Backspace:
        if (focus_window()) person_.press_delete();
        return;
    case K::Text:
        if (focus_window()) person_.type(key.text);
        return;
    }
}

} // namespace quillmar_platform::terminal_view
