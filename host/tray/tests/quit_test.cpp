// The real quillmar-host with its menu bar, as a person and phones meet it: a person at the machine
// (the host's person driver, a socket that a build configured with QUILLMAR_PERSON_DRIVER=ON
// opens when the environment variable QUILLMAR_PERSON_DRIVER names it), phones that ask to pair
// (an independent client written from the protocol's texts), the command line and signals. Each
// test starts its own host in a home of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/devices.h"
#include "host/paths.h"
#include "host/tests/eventually.h"
#include "host/tray/tests/qr_picture.h"
#include "platform/person_driver.h"
#include "platform/testing/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using quillmar_host::test_support::eventually;
namespace fs = std::filesystem;
namespace pk = quillmar_platform::appkit;

struct Exit {
    bool exited = false; // false: ended by a signal
    int value = 0;       // the status, or the signal
};

// A child process with an environment of its own, its output read through a pipe and its error
// stream kept in a file.
class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
          const fs::path& err_file) {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env)
            all[k] = v;
        std::vector<std::string> envs;
        for (const auto& [k, v] : all)
            envs.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        out_ = out[0];
    }
    Child(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    bool started() const { return pid_ > 0; }
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // The next line of output (without its line feed), waiting at most until `deadline`.
    std::optional<std::string> line(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[4096];
            auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, std::size_t(n));
        }
    }

    // How the child ended, waiting at most `limit`.
    std::optional<Exit> wait(std::chrono::milliseconds limit) {
        if (pid_ <= 0) return std::nullopt;
        const int fd = int(::syscall(SYS_pidfd_open, pid_, 0));
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, int(limit.count()));
            ::close(fd);
        }
        int status = 0;
        if (::waitpid(pid_, &status, fd >= 0 ? WNOHANG : 0) != pid_) return std::nullopt;
        pid_ = -1;
        if (WIFEXITED(status)) return Exit{true, WEXITSTATUS(status)};
        return Exit{false, WTERMSIG(status)};
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// One connection to the person driver: a JSON request per line, a JSON reply per line.
class Person {
public:
    // Once the host's menu bar has opened the socket.
    bool connect(const fs::path& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        return eventually(
            [&] {
                if (fd_ >= 0) ::close(fd_);
                fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            },
            30s);
    }
    ~Person() {
        if (fd_ >= 0) ::close(fd_);
    }

    json ask(const json& request) {
        std::string text = request.dump() + "\n";
        if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
            return json{{"ok", false}, {"error", "send"}};
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto reply = json::parse(buffer_.substr(0, nl), nullptr, false);
                buffer_.erase(0, nl + 1);
                return reply;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return json{{"ok", false}, {"error", "no reply"}};
            char chunk[65536];
            auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return json{{"ok", false}, {"error", "closed"}};
            buffer_.append(chunk, std::size_t(n));
        }
    }
    // The window showing `text`, once there is one.
    json wait_window(std::string_view text) {
        auto r = ask({{"op", "wait_window"}, {"text", text}, {"timeout_ms", 30000}});
        return r.value("ok", false) ? r["window"] : json();
    }
    std::vector<json> windows(std::string_view title) {
        std::vector<json> out;
        auto r = ask({{"op", "windows"}});
        for (auto& w : r.value("windows", json::array()))
            if (w.value("title", "") == title) out.push_back(w);
        return out;
    }
    bool menu(std::vector<std::string> path) {
        return ask({{"op", "menu"}, {"path", path}}).value("ok", false);
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

// What the QR image of a window the person sees reads as.
std::optional<std::string> read_qr(const json& window, const fs::path& png) {
    for (const auto& e : window["elements"]) {
        if (e.value("kind", "") != "image") continue;
        std::vector<pk::FillOp> ops;
        for (const auto& op : e.value("image", json::array())) {
            auto r = op["rect"], c = op["color"];
            ops.push_back({{{r[0], r[1]}, {r[2], r[3]}}, op["radius"], {c[0], c[1], c[2], c[3]}});
        }
        const double side = e["frame"][2];
        return quillmar_host::tray::qr_picture::read_drawing({side, side}, ops, png);
    }
    return std::nullopt;
}

const std::string HOST = QUILLMAR_HOST_BINARY;
const std::string PAIR_CLIENT = QUILLMAR_PAIR_CLIENT;
constexpr std::string_view REQUEST_TITLE = "Pairing Request";

class MenuBarProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!quillmar_platform::person_driver::available())
            GTEST_SKIP() << "the person at the machine needs the person driver, which this build "
                            "has not (configure with -DQUILLMAR_PERSON_DRIVER=ON)";
        if (::access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg reads the QR code";
        paths = quillmar_host::paths::Paths::under_home(home.path());
    }

    std::map<std::string, std::string> env() const {
        return {{"HOME", home.path().string()}, {"QUILLMAR_LOG", "info"}};
    }

    // Starts the host and the person in front of it.
    void start() {
        auto e = env();
        e["QUILLMAR_PERSON_DRIVER"] = (home.path() / "person.sock").string();
        host.emplace(std::vector<std::string>{HOST, "run", "--synthetic", "--no-mdns",
                                              "--no-notify", "--listen", "127.0.0.1", "--port",
                                              "0"},
                     e, home.path() / "host.err");
        ASSERT_TRUE(host->started());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            auto l = host->line(deadline);
            ASSERT_TRUE(l) << "no ready line\n" << stderr_text();
            if (l->starts_with("QUILLMAR_READY ")) break;
        }
        ASSERT_TRUE(person.connect(home.path() / "person.sock"));
    }

    // One command line run to its end: its status and output.
    std::pair<std::optional<Exit>, std::string> cli(std::vector<std::string> args) {
        args.insert(args.begin(), HOST);
        Child c(args, env(), home.path() / "cli.err");
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (auto l = c.line(deadline))
            out += *l + "\n";
        return {c.wait(30s), out};
    }

    // A pairing URI from `quillmar-host pair`, which opens a new pairing window.
    std::string pair_uri() {
        auto [status, out] = cli({"pair", "--json"});
        EXPECT_TRUE(status && status->exited && status->value == 0) << out;
        auto line = json::parse(out, nullptr, false);
        return line.is_object() ? line.value("uri", "") : "";
    }

    // A phone asking to pair with that URI and expecting to be refused after "pairPending".
    std::unique_ptr<Child> phone(const std::string& uri) {
        return std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", PAIR_CLIENT, uri, "--expect-denied"},
            env(), home.path() / "phone.err");
    }

    // What the phone saw: its last line of output as JSON, after it ended with status 0.
    json phone_result(Child& p) {
        std::string last;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (auto l = p.line(deadline))
            last = *l;
        auto status = p.wait(30s);
        EXPECT_TRUE(status && status->exited && status->value == 0)
            << "the phone failed: " << read(home.path() / "phone.err");
        return json::parse(last, nullptr, false);
    }

    // Ends the host by `how` and waits for the process to end: its status.
    std::optional<Exit> quit(std::string_view how) {
        const auto asked = std::chrono::steady_clock::now();
        if (how == "quit command") {
            auto [status, out] = cli({"quit"});
            EXPECT_TRUE(status && status->exited && status->value == 0) << out;
        } else if (how == "SIGTERM") {
            host->signal(SIGTERM);
        } else {
            EXPECT_TRUE(person.menu({"Quit Quillmar"}));
        }
        auto status = host->wait(15s);
        std::printf("%.*s to exit: %lld ms\n", int(how.size()), how.data(),
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - asked)
                        .count());
        return status;
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string stderr_text() const { return read(home.path() / "host.err"); }

    std::vector<json> audit(std::string_view ev) const {
        std::vector<json> out;
        std::ifstream in(paths.audit_file());
        for (std::string l; std::getline(in, l);) {
            auto j = json::parse(l, nullptr, false);
            if (j.is_object() && j.value("ev", "") == ev) out.push_back(j);
        }
        return out;
    }

    // Each request the audit log holds ended with an outcome, the denial "quit".
    void every_request_denied_with_quit(std::size_t requests) {
        EXPECT_EQ(audit("pair_request").size(), requests);
        auto denied = audit("pair_denied");
        EXPECT_EQ(denied.size(), requests);
        for (const auto& d : denied)
            EXPECT_EQ(d.value("via", ""), "quit") << d.dump();
        EXPECT_TRUE(audit("pair_approved").empty());
    }

    quillmar_platform::testing::TempDir home;
    quillmar_host::paths::Paths paths;
    std::optional<Child> host;
    Person person;
};

const json PAIR_DENIED = {{"t", "error"}, {"code", "pair_denied"}};

struct ModalCase {
    std::string confirmation; // "pause" or "revoke"
    std::string how;          // "quit command", "SIGTERM" or "menu" (its Quit, chosen meanwhile)
};

void PrintTo(const ModalCase& c, std::ostream* os) {
    *os << c.confirmation << " confirmation, " << c.how;
}

class ConfirmationOpen : public MenuBarProcess, public ::testing::WithParamInterface<ModalCase> {};

} // namespace

// With "Pause All Access…" or "Revoke …" waiting for its answer, a phone that asks to pair still
// gets its approval window, and the quit command, SIGTERM or the menu's Quit ends the alert as
// Cancel: the process ends with status 0, both requests shown are denied with "quit" (each phone
// gets "pair_denied", the audit log each outcome) and nothing the alert asked for happens.
TEST_P(ConfirmationOpen, QuitEndsTheProcessAndDeniesTheShownRequests) {
    const auto& c = GetParam();
    const std::string device_name = "Ana's phone";
    if (c.confirmation == "revoke") {
        fs::create_directories(paths.data_dir);
        auto store = quillmar_host::devices::DeviceStore::load(paths.devices_file());
        ASSERT_TRUE(store);
        quillmar_host::devices::Device d;
        d.id = "0b7e2f1a-93c4-4d2e-8f55-1a2b3c4d5e6f";
        d.name = device_name;
        d.os = "ios";
        d.public_key = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
        d.perms = {quillmar_proto::messages::common::Perm::View};
        ASSERT_TRUE(store->add(std::move(d)));
    }
    start();

    auto first = phone(pair_uri());
    ASSERT_TRUE(person.wait_window("PAIRING REQUEST").is_object());

    const std::string alert_text =
        c.confirmation == "pause" ? "Pause all access?" : "Revoke \u201C" + device_name + "\u201D?";
    ASSERT_TRUE(eventually([&] {
        return c.confirmation == "pause"
                   ? person.menu({"Pause All Access\u2026"})
                   : person.menu({"Paired Devices", "Revoke " + device_name + "\u2026"});
    }));
    auto alert = person.wait_window(alert_text);
    ASSERT_TRUE(alert.is_object()) << stderr_text();

    // A phone asks while the alert holds the menu bar: its window comes all the same.
    auto second = phone(pair_uri());
    ASSERT_TRUE(eventually([&] { return person.windows(REQUEST_TITLE).size() == 2; }, 30s));
    EXPECT_TRUE(person.windows(alert["title"].get<std::string>()).size() == 1);

    auto status = quit(c.how);
    ASSERT_TRUE(status) << "the host did not end\n" << stderr_text();
    EXPECT_TRUE(status->exited) << "ended by signal " << status->value;
    EXPECT_EQ(status->value, 0) << stderr_text();

    EXPECT_EQ(phone_result(*first)["denied"], PAIR_DENIED);
    EXPECT_EQ(phone_result(*second)["denied"], PAIR_DENIED);
    every_request_denied_with_quit(2);
    EXPECT_NE(stderr_text().find("quillmar-host stopped"), std::string::npos);
    // The alert ended as Cancel: access was not paused, the device is still paired.
    EXPECT_TRUE(audit("kill_all").empty());
    EXPECT_TRUE(audit("revoke").empty());
    auto store = quillmar_host::devices::DeviceStore::load(paths.devices_file());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->devices().size(), c.confirmation == "revoke" ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    MenuBar, ConfirmationOpen,
    ::testing::Values(ModalCase{"pause", "quit command"}, ModalCase{"pause", "SIGTERM"},
                      ModalCase{"pause", "menu"}, ModalCase{"revoke", "quit command"},
                      ModalCase{"revoke", "SIGTERM"}, ModalCase{"revoke", "menu"}),
    [](const auto& info) {
        const auto& how = info.param.how;
        return info.param.confirmation + (how == "SIGTERM" ? "Sigterm"
                                          : how == "menu"  ? "MenuQuit"
                                                           : "QuitCommand");
    });

// A first run opens into pairing; `quillmar-host pair` then replaces the pairing secret, and the
// QR window shows the new code, which a phone can use. Quitting from the menu denies its request.
TEST_F(MenuBarProcess, TheQrWindowShowsTheCodeThatPairFromTheCommandLineMade) {
    start();
    auto qr = person.wait_window("Pair a Device");
    ASSERT_TRUE(qr.is_object());
    auto before = read_qr(qr, home.path() / "before.png");
    ASSERT_TRUE(before && before->starts_with("quillmar://pair?")) << before.value_or("");

    const std::string fresh = pair_uri();
    ASSERT_TRUE(fresh.starts_with("quillmar://pair?")) << fresh;
    ASSERT_NE(fresh, *before);
    std::optional<std::string> shown;
    ASSERT_TRUE(eventually(
        [&] {
            auto windows = person.windows("Pair a Device");
            if (windows.size() != 1) return false;
            shown = read_qr(windows[0], home.path() / "after.png");
            return shown != before;
        },
        30s));
    EXPECT_EQ(shown, fresh);

    // The code on screen is the live one: a phone that scans it gets as far as the approval.
    auto p = phone(*shown);
    ASSERT_TRUE(person.wait_window("PAIRING REQUEST").is_object());
    auto status = quit("menu");
    ASSERT_TRUE(status) << stderr_text();
    EXPECT_TRUE(status->exited && status->value == 0) << stderr_text();
    EXPECT_EQ(phone_result(*p)["denied"], PAIR_DENIED);
    every_request_denied_with_quit(1);
}
