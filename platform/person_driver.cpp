/*
 * Serves end-to-end tests as the person at the machine over a Unix socket, but only when the build
 * defines QUILLMAR_PERSON_DRIVER; otherwise just available() and an empty start_from_env are
 * compiled. start_from_env reads the path once per process, and listen_on binds a socket made
 * private through umask. A detached thread then accepts connections one at a time and serves only
 * peers with this user's uid. serve cuts the stream into newline-ended lines and parses each as
 * JSON, and handle passes objects to act, which maps the op member onto a Person call and answers
 * with an ok flag plus data or an error.
 */
#include "platform/person_driver.h"

// Only a build configured with QUILLMAR_PERSON_DRIVER=ON holds the driver; every other build
// (a product build) has just the two answers at the end that say it is absent.
#ifdef QUILLMAR_PERSON_DRIVER
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/appkit.h"
#include "platform/person.h"
#include "platform/window_server.h"
#endif

namespace quillmar_platform::person_driver {

#ifdef QUILLMAR_PERSON_DRIVER

namespace {

constexpr const char* TARGET = "quillmar_platform::person_driver";
using json = nlohmann::json;
using namespace appkit;

// Requests and their lines stay small; a longer line ends the connection.
constexpr std::size_t MAX_LINE = 64 * 1024;

json rect(const Rect& r) {
    // Rects are sent as [x, y, width, height] arrays, just as colors are sent as [red, green,
    // blue, alpha].
    return json::array({r.origin.x, r.origin.y, r.size.width, r.size.height});
}

json color(const Color& c) {
    return json::array({c.red, c.green, c.blue, c.alpha});
}

std::string_view kind_name(ElementKind k) {
    switch (k) {
    case ElementKind::Label:
        return "label";
    case ElementKind::TextField:
        return "field";
    case ElementKind::Button:
        return "button";
    case ElementKind::ImageView:
        return "image";
    case ElementKind::View:
        // View breaks out of the switch, so it and any value not listed fall through to "view".
        break;
    }
    return "view";
}

json window_json(const WindowInfo& w) {
    json elements = json::array();
    for (const auto& e : w.elements) {
        json el = {{"kind", kind_name(e.kind)},
                   {"frame", rect(e.frame)},
                   {"text", e.text},
                   {"placeholder", e.placeholder},
                   {"enabled", e.enabled},
                   {"editable", e.editable},
                   {"focused", e.focused},
                   {"tag", e.tag},
                   {"alpha", e.alpha},
                   {"color", color(e.color)},
                   {"key_equivalent", e.key_equivalent}};
        // These optional members are added only when non-empty, so plain elements have no such
        // keys.
        if (!e.accessibility_label.empty()) el["accessibility_label"] = e.accessibility_label;
        if (!e.image.empty()) {
            json ops = json::array();
            for (const auto& op : e.image)
                ops.push_back({{"rect", rect(op.rect)},
                               {"radius", op.corner_radius},
                               {"color", color(op.color)}});
            el["image"] = std::move(ops);
        }
        elements.push_back(std::move(el));
    }
    // own compares the owner's pid with this process's, which tells the host's windows from
    // foreign ones such as those Person::cover adds.
    return {{"number", w.number},
            {"title", w.title},
            {"frame", rect(w.frame)},
            {"key", w.key},
            {"own", w.owner_pid == ::getpid()},
            {"level", w.level},
            {"closable", w.closable},
            {"elements", elements}};
}

json menu_json(const std::vector<MenuEntry>& entries) {
    json out = json::array();
    for (const auto& e : entries) {
        json item = {{"id", e.id},
                     {"title", e.title},
                     {"enabled", e.enabled},
                     {"checked", e.checked},
                     {"separator", e.separator}};
        // Submenus nest recursively; entries without one carry no submenu key at all.
        if (e.has_submenu) item["submenu"] = menu_json(e.submenu);
        out.push_back(std::move(item));
    }
    return out;
}

json fail(std::string_view why) {
    return {{"ok", false}, {"error", why}};
}

json done(bool ok, std::string_view otherwise) {
    return ok ? json{{"ok", true}} : fail(otherwise);
}

std::optional<std::pair<std::string, std::uint16_t>> named_key(std::string_view name) {
    if (name == "return") return std::pair{std::string(key::RETURN), key_code::RETURN};
    if (name == "escape") return std::pair{std::string(key::ESCAPE), key_code::ESCAPE};
    if (name == "tab") return std::pair{std::string(key::TAB), key_code::TAB};
    if (name == "space") return std::pair{std::string(key::SPACE), key_code::SPACE};
    if (name == "delete") return std::pair{std::string(key::DELETE), key_code::DELETE};
    return std::nullopt;
}

void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        // Buffered lines are answered first, and more is read only when no newline is buffered, so
        // several requests arriving in one read are all answered.
        auto nl = buffer.find('\n');
        if (nl == std::string::npos) {
            // The check runs before each read, so the buffer can reach MAX_LINE plus one 4096-byte
            // chunk before a newline-less line ends the connection.
            if (buffer.size() > MAX_LINE) return;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            // Zero means the peer closed; any other error also ends the connection.
            if (n <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        json reply;
        // Parsing without exceptions yields a discarded value on malformed input; that value is
        // not an object, so the line gets the failure reply.
        auto request = json::parse(line, nullptr, false);
        reply = request.is_object() ? handle(request) : fail("not a JSON object");
        // Invalid UTF-8 in strings is replaced rather than thrown on, and the compact dump keeps
        // every reply on one line.
        std::string out = reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        std::size_t sent = 0;
        while (sent < out.size()) {
            // MSG_NOSIGNAL keeps a peer that has gone away from raising SIGPIPE; a short send
            // loops to write the rest.
            ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
}

bool same_user(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the connecting process's uid, and a failed query refuses the peer too.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void listen_on(const std::string& path) {
    sockaddr_un addr{};
    // sun_path must also hold the terminating NUL that memcpy copies, hence the >=.
    if (path.size() >= sizeof addr.sun_path) {
        QLOG_WARN(TARGET, "person driver path too long", {"path", path});
        return;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Private from the moment it exists.
    mode_t old = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (bound != 0 || ::listen(fd, 4) != 0) {
        QLOG_WARN(TARGET, "person driver cannot listen", {"path", path},
                  {"error", std::strerror(errno)});
        ::close(fd);
        return;
    }
    QLOG_WARN(TARGET, "person driver listening: whoever connects acts as the person here",
              {"path", path});
    // Each connection is served to its end on this thread before the next is accepted, so a second
    // client waits for the first to disconnect.
    std::thread([fd] {
        for (;;) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                // Interrupted or aborted accepts are retried; any other error ends the thread.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            if (same_user(c)) serve(c);
            ::close(c);
        }
    }).detach();
}

} // namespace

namespace {

json act(const json& request) {
    // Person has no fields, so a fresh one for each request loses nothing.
    Person person;
    // A missing member takes its default (op empty, window 0, text empty); a member of the wrong
    // type throws, and handle turns that into a reply.
    std::string op = request.value("op", "");
    auto number = request.value("window", std::int64_t{0});
    auto text = request.value("text", std::string{});
    if (op == "windows") {
        json list = json::array();
        for (const auto& w : window_server().windows())
            list.push_back(window_json(w));
        return {{"ok", true}, {"windows", list}};
    }
    if (op == "wait_window") {
        // Without timeout_ms the wait lasts 10000 milliseconds.
        auto limit = std::chrono::milliseconds(request.value("timeout_ms", 10000));
        auto w = person.wait_for_window_showing(text, limit);
        if (!w) return fail("no window shows that text");
        return {{"ok", true}, {"window", window_json(*w)}};
    }
    if (op == "wait_element") {
        // Until the window shows the element in the state asked for (enabled or not).
        const bool enabled = request.value("enabled", true);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(request.value("timeout_ms", 10000));
        for (;;) {
            // Read before the check so that the wait below compares against the state the check
            // saw.
            auto seen = window_server().changes();
            // A missing element and an element in the other enabled state both keep the loop
            // waiting.
            if (auto e = person.element(number, text); e && e->enabled == enabled)
                return {{"ok", true}};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail("the element never got to that state");
            window_server().wait_for_change(seen, left);
        }
    }
    if (op == "status_item") {
        auto item = person.status_item();
        if (!item) return fail("no status item");
        return {{"ok", true}, {"tooltip", item->tooltip}, {"menu", menu_json(item->menu)}};
    }
    if (op == "click") return done(person.click(number, text), "the window shows no such element");
    if (op == "click_at") {
        // Missing coordinates default to 0.0, so a bare click_at clicks the origin.
        person.click({request.value("x", 0.0), request.value("y", 0.0)});
        return {{"ok", true}};
    }
    if (op == "type") {
        person.type(text);
        return {{"ok", true}};
    }
    if (op == "key") {
        // Only the five names that named_key knows are accepted; anything else gets "unknown key".
        auto k = named_key(request.value("name", ""));
        if (!k) return fail("unknown key");
        person.press_key(k->first, k->second);
        return {{"ok", true}};
    }
    if (op == "close") return done(person.close(number), "no such closable window");
    if (op == "activate") return done(person.activate(number), "no such window");
    if (op == "menu") {
        std::vector<std::string> path;
        // A path that is not an array, and any non-string entry in it, is skipped; an empty path
        // makes choose_menu_item return false.
        if (auto p = request.find("path"); p != request.end() && p->is_array())
            for (const auto& t : *p)
                if (t.is_string()) path.push_back(t.get<std::string>());
        return done(person.choose_menu_item(path), "no such enabled menu item");
    }
    return fail("unknown op");
}

} // namespace

json handle(const json& request) {
    try {
        return act(request);
    } catch (const json::exception&) {
        return fail("a member has the wrong type");
    }
}

bool available() {
    return true;
}

void start_from_env() {
    // call_once ensures repeated calls, from any thread, start at most one listener.
    static std::once_flag once;
    std::call_once(once, [] {
        const char* path = std::getenv(ENV);
        // An unset or empty variable leaves the driver off.
        if (path && *path) listen_on(path);
    });
}

#else

// Builds without the option report the driver absent and define no handle.
bool available() {
    return false;
}

void start_from_env() {}

#endif

} // namespace quillmar_platform::person_driver
