// The control socket end to end: the agent's server on a real Unix-domain socket, reached by raw
// peers (for the framing edge cases), by forked peers of another user, and by the client.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sync/runtime.h"
#include "host/control/client.h"
#include "host/control/server.h"
#include "host/control/tests/fixture.h"

using namespace quillmar_host;
using namespace quillmar_host::control;
using namespace quillmar_host::control::test;
namespace fs = std::filesystem;
namespace qsync = quillmar_base::sync;

namespace {

constexpr std::string_view BAD_REQUEST = "{\"ok\":false,\"error\":\"bad request\"}\n";

sockaddr_un address(const fs::path& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.native().size());
    return a;
}

// A blocking peer on a Unix-domain socket, closed when released. Reads give up after 20 s so a
// fault shows as a failure, not a hang.
class Peer {
public:
    explicit Peer(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const auto a = address(path);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return connected_; }
    // Sends as much of `bytes` as the agent takes before it closes.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(std::size_t(n));
        }
    }
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    // Everything until the agent closes (or resets) the connection.
    std::string receive_all() {
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, std::size_t(n));
        }
        return out;
    }
    // Whether anything (data or the end) arrives within `limit`.
    bool readable_within(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, int(limit.count())) > 0;
    }
    // One line, without waiting for the agent to close.
    std::string receive_line() {
        std::string out;
        char c;
        while (out.empty() || out.back() != '\n')
            if (::read(fd_, &c, 1) == 1)
                out.push_back(c);
            else
                break;
        return out;
    }
    // Waits until the agent has closed its end entirely, then reads: 0 for a clean end, else the
    // read's errno (ECONNRESET when it closed with bytes of ours unread).
    int end_once_closed() {
        pollfd p{fd_, 0, 0};
        if (::poll(&p, 1, 20000) != 1 || !(p.revents & (POLLHUP | POLLERR))) return ETIMEDOUT;
        char c;
        const ssize_t n = ::read(fd_, &c, 1);
        return n == 0 ? 0 : n < 0 ? errno : EEXIST;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool connected_ = false;
};

// A socket file with nothing listening behind it, as a crashed agent leaves one.
void leave_stale_socket(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto a = address(path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

class ServerTest : public HostFixture {
protected:
    void TearDown() override { stop(); }

    fs::path sock() { return st().paths.control_socket(); }

    // Binds and serves the control socket of the state.
    void start() {
        auto bound = server::bind(rt.executor(), sock());
        ASSERT_TRUE(bound) << bound.error().to_string();
        serving = qsync::spawn(
            rt.executor(), server::serve(std::move(*bound), shared(), st().shutdown.subscribe()));
    }
    void stop() {
        if (!serving.valid()) return;
        st().shutdown.send(true);
        auto ended = serving.join_blocking_for(10s);
        EXPECT_TRUE(ended);
        serving = {};
    }

    // One exchange through the client.
    HostResult<Response> ask(const fs::path& path, const Request& request) {
        auto done = rt.block_on(client::request_at(path, request));
        EXPECT_TRUE(done);
        return *done;
    }
    std::string exchange(std::string_view bytes, bool finish = false) {
        Peer p(sock());
        EXPECT_TRUE(p.connected());
        p.send(bytes);
        if (finish) p.finish_sending();
        return p.receive_all();
    }

    qsync::Runtime rt{2};
    qsync::JoinHandle<void> serving;
};

} // namespace

// ---- binding ----

TEST_F(ServerTest, BindsWithOwnerOnlyModeAndRemovesTheFileOnShutdown) {
    start();
    EXPECT_EQ(mode_of(sock()), 0600u);
    EXPECT_TRUE(fs::is_socket(sock()));
    stop();
    EXPECT_FALSE(fs::exists(sock()));
}

TEST_F(ServerTest, ASecondAgentIsRefusedAndTheFirstKeepsItsSocket) {
    start();
    auto second = server::bind(rt.executor(), sock());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "another quillmar-host agent is already running");
    EXPECT_EQ(second.error().kind(), HostError::Kind::Message);
    EXPECT_TRUE(fs::is_socket(sock()));
    auto status = ask(sock(), Request::Status{});
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->ok);
}

TEST_F(ServerTest, AStaleSocketOrAPlainFileIsReplaced) {
    fs::create_directories(sock().parent_path());
    leave_stale_socket(sock());
    ASSERT_TRUE(fs::is_socket(sock()));
    {
        auto bound = server::bind(rt.executor(), sock());
        ASSERT_TRUE(bound) << bound.error().to_string();
    }
    fs::remove(sock());
    std::ofstream(sock()) << "not a socket";
    start();
    EXPECT_TRUE(fs::is_socket(sock()));
    EXPECT_TRUE(ask(sock(), Request::Stats{})->ok);
}

TEST_F(ServerTest, PathLengthIsCappedAt103Bytes) {
    // The name makes up the rest after the temporary folder.
    const auto at = [&](std::size_t length) {
        return home.path() / std::string(length - home.path().native().size() - 1, 's');
    };
    ASSERT_EQ(at(103).native().size(), 103u);
    {
        auto bound = server::bind(rt.executor(), at(103));
        ASSERT_TRUE(bound) << bound.error().to_string();
        EXPECT_EQ(mode_of(at(103)), 0600u);
    }
    auto too_long = server::bind(rt.executor(), at(104));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().to_string(), "io: path must be shorter than SUN_LEN");

    auto client = ask(at(104), Request::Status{});
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().to_string(),
              fmt::format("control: agent not reachable at {} (path must be shorter than "
                          "SUN_LEN); is `quillmar-host run` active?",
                          at(104).string()));
}

TEST_F(ServerTest, ARemovalThatFailsIsAnIoError) {
    // A non-empty directory at the path cannot be removed.
    fs::create_directories(sock() / "inside");
    auto bound = server::bind(rt.executor(), sock());
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().kind(), HostError::Kind::Io);
}

// ---- framing ----

TEST_F(ServerTest, OneRequestPerConnection) {
    start();
    EXPECT_EQ(exchange("{\"cmd\":\"closePairing\"}\n"), "{\"ok\":true,\"data\":{}}\n");
    // Only the first line is executed; the rest is never read.
    auto rx = st().shutdown.subscribe();
    EXPECT_EQ(exchange("{\"cmd\":\"kick\"}\n{\"cmd\":\"quit\"}\n"),
              "{\"ok\":true,\"data\":{\"kicked\":0}}\n");
    EXPECT_FALSE(rx.has_changed());
    // Refused and malformed requests.
    EXPECT_EQ(exchange("{\"cmd\":\"status\"}{\"cmd\":\"quit\"}\n"), BAD_REQUEST);
    EXPECT_EQ(exchange("\n"), BAD_REQUEST);
    EXPECT_EQ(exchange("{\"cmd\":\"kick\",\"id\":\"x\"}\n"),
              "{\"ok\":false,\"error\":\"no session x\"}\n");
    EXPECT_FALSE(rx.has_changed());
}

TEST_F(ServerTest, EndOfStreamWithoutALineFeed) {
    start();
    // The request without a line feed, then the sending side closed: answered normally.
    EXPECT_EQ(exchange("{\"cmd\":\"closePairing\"}", true), "{\"ok\":true,\"data\":{}}\n");
    // Nothing at all before the end: a bad request.
    EXPECT_EQ(exchange("", true), BAD_REQUEST);
}

TEST_F(ServerTest, LinesAreCutAt262144Bytes) {
    start();
    // 300000 bytes without a line feed: the first 262144 are the line, which is no request.
    const std::string junk(300000, 'x');
    EXPECT_EQ(exchange(junk), BAD_REQUEST);
    // A request padded with blanks beyond the cut is executed.
    std::string padded = "{\"cmd\":\"closePairing\"}";
    padded.resize(300000, ' ');
    padded += '\n';
    EXPECT_EQ(exchange(padded), "{\"ok\":true,\"data\":{}}\n");
    // Exactly at the cut: the line feed is the 262144th byte.
    std::string exact = "{\"cmd\":\"closePairing\"}";
    exact.resize(MAX_LINE - 1, ' ');
    exact += '\n';
    EXPECT_EQ(exchange(exact), "{\"ok\":true,\"data\":{}}\n");
    // One byte more, and the cut falls inside a padded string: not JSON any more.
    std::string over = "{\"cmd\":\"closePairing\",\"pad\":\"";
    over.resize(MAX_LINE, 'p');
    over += "\"}\n";
    EXPECT_EQ(exchange(over), BAD_REQUEST);
}

// What follows the line the agent reads (the rest of an over-long line, further lines) is read
// and dropped after the reply, so the agent's close does not reset the connection under a peer
// that has not read everything yet; the agent lets go while the peer stays silent.
TEST_F(ServerTest, BytesPastTheLineAreDrainedAndTheEndIsClean) {
    start();
    std::string padded = "{\"cmd\":\"closePairing\"}";
    padded.resize(300000, ' ');
    padded += '\n';
    std::string more = "{\"cmd\":\"closePairing\"}\n";
    while (more.size() < 100000)
        more += "{\"cmd\":\"quit\"}\n";
    const struct {
        const char* what;
        std::string bytes;
        std::string_view reply;
    } cases[] = {
        {"300000 bytes of junk", std::string(300000, 'x'), BAD_REQUEST},
        {"a request padded past the cut", padded, "{\"ok\":true,\"data\":{}}\n"},
        {"a request and more lines", more, "{\"ok\":true,\"data\":{}}\n"},
    };
    auto rx = st().shutdown.subscribe();
    for (const auto& c : cases) {
        Peer p(sock());
        ASSERT_TRUE(p.connected()) << c.what;
        p.send(c.bytes);
        EXPECT_EQ(p.receive_line(), c.reply) << c.what;
        const int end = p.end_once_closed();
        EXPECT_EQ(end, 0) << c.what << ": " << std::strerror(end);
    }
    EXPECT_FALSE(rx.has_changed());
}

TEST_F(ServerTest, InvalidUtf8IsClosedWithoutAReply) {
    start();
    EXPECT_EQ(exchange("{\"cmd\":\"status\",\"x\":\"\xc3\x28\"}\n"), "");
    EXPECT_EQ(exchange("\xff\n"), "");
}

TEST_F(ServerTest, ASilentPeerIsClosedAfterFiveSeconds) {
    start();
    Peer silent(sock());
    ASSERT_TRUE(silent.connected());
    silent.send("{\"cmd\":\"status\"}"); // no line feed, sending side kept open
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.receive_all(), ""); // closed without a reply
    EXPECT_GE(std::chrono::steady_clock::now() - began, 4s);
    // Others are served meanwhile and afterwards.
    EXPECT_EQ(exchange("{\"cmd\":\"closePairing\"}\n"), "{\"ok\":true,\"data\":{}}\n");
}

TEST_F(ServerTest, ABoundedNumberOfConnectionsAtOnce) {
    start();
    std::vector<std::unique_ptr<Peer>> silent;
    for (std::size_t i = 0; i < server::MAX_CONNECTIONS; ++i) {
        silent.push_back(std::make_unique<Peer>(sock()));
        ASSERT_TRUE(silent.back()->connected());
    }
    Peer waiting(sock());
    ASSERT_TRUE(waiting.connected()); // queued by the system, not yet accepted
    waiting.send("{\"cmd\":\"closePairing\"}\n");
    EXPECT_FALSE(waiting.readable_within(300ms));
    // One silent peer leaves (and is answered "bad request"): its place goes to the next.
    silent.front()->finish_sending();
    EXPECT_EQ(silent.front()->receive_all(), BAD_REQUEST);
    EXPECT_EQ(waiting.receive_all(), "{\"ok\":true,\"data\":{}}\n");
}

TEST_F(ServerTest, AClientWaitingBehindSilentPeersIsServed) {
    start();
    // Silent peers take every place, and with `queued` more of them ahead of it in the listen
    // queue the client still gets its turn within its own 5 s: the crowd is held to the shorter
    // limit.
    for (const std::size_t queued : {std::size_t(0), server::MAX_CONNECTIONS}) {
        std::vector<std::unique_ptr<Peer>> silent;
        for (std::size_t i = 0; i < server::MAX_CONNECTIONS + queued; ++i) {
            silent.push_back(std::make_unique<Peer>(sock()));
            ASSERT_TRUE(silent.back()->connected());
        }
        const auto began = std::chrono::steady_clock::now();
        auto status = ask(sock(), Request::Status{});
        ASSERT_TRUE(status) << status.error().to_string();
        EXPECT_TRUE(status->ok);
        std::printf(
            "[ measured ] status behind %zu silent peers answered after %.2f s\n", silent.size(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        // The peers that were cut were closed without a reply.
        EXPECT_EQ(silent.front()->receive_all(), "");
    }
}

TEST_F(ServerTest, APeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    start();
    // Let the other user reach the socket, as a changed file mode would.
    for (fs::path p = sock().parent_path(); p != home.path().parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(sock(), fs::perms::all);

    quillmar_base::log::CaptureSink logs;
    const auto a = address(sock());
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
        const char req[] = "{\"cmd\":\"quit\"}\n";
        // The agent may have closed already: a failed send is no fault here.
        (void)::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        char buf[64];
        ::_exit(::read(fd, buf, sizeof buf) <= 0 ? 0 : 1); // closed (or reset), no bytes
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a reply came; 2: no connection; 3: no uid change";
    EXPECT_TRUE(logs.contains("control connection from another user refused",
                              "quillmar_host::control::server"));
    EXPECT_FALSE(st().shutdown.borrow()); // the request was never executed
    // The owner is still served.
    EXPECT_EQ(exchange("{\"cmd\":\"closePairing\"}\n"), "{\"ok\":true,\"data\":{}}\n");
}

// ---- the client ----

TEST_F(ServerTest, ClientExchangesWithTheAgent) {
    start();
    auto status = ask(sock(), Request::Status{});
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_TRUE(status->ok);
    EXPECT_EQ(status->data->at("hostId"), st().identity.host_id);
    EXPECT_EQ(status->data->begin().key(), "auditLog");

    // A refusal is a reply, not an error of the client.
    auto refused = ask(sock(), Request::Approve{"123456"});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_TRUE(refused->error->starts_with("approve pairings in the Quillmar window"));
    EXPECT_FALSE(refused->data);

    // quit: the reply arrives, then the server ends and removes its socket.
    auto quit = ask(sock(), Request::Quit{});
    ASSERT_TRUE(quit);
    EXPECT_EQ(*quit, Response::success(nlohmann::json::object()));
    ASSERT_TRUE(serving.join_blocking_for(10s));
    serving = {};
    EXPECT_FALSE(fs::exists(sock()));
}

TEST_F(ServerTest, ClientCannotReachAMissingOrStaleSocket) {
    fs::create_directories(sock().parent_path());
    auto missing = ask(sock(), Request::Status{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), HostError::Kind::Control);
    EXPECT_EQ(missing.error().to_string(),
              fmt::format("control: agent not reachable at {} (No such file or directory (os "
                          "error 2)); is `quillmar-host run` active?",
                          sock().string()));

    EXPECT_TRUE(client::unreachable(missing.error()));

    leave_stale_socket(sock());
    auto stale = ask(sock(), Request::Status{});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().to_string(),
              fmt::format("control: agent not reachable at {} (Connection refused (os error "
                          "111)); is `quillmar-host run` active?",
                          sock().string()));
}

namespace {

// A listener that never accepts, with its queue filled up by connections that wait in it: an agent
// too busy to take one more.
class FullQueue {
public:
    explicit FullQueue(const fs::path& path)
        : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const auto a = address(path);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 0), 0);
        for (int i = 0; i < 64; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
                queued_.push_back(fd);
                continue;
            }
            EXPECT_EQ(errno, EAGAIN);
            ::close(fd);
            full_ = true;
            break;
        }
    }
    ~FullQueue() {
        for (int fd : queued_)
            ::close(fd);
        ::close(listener_);
    }
    bool full() const { return full_; }

private:
    int listener_;
    std::vector<int> queued_;
    bool full_ = false;
};

// Runs the host's command line with HOME set to `home`: its exit status and everything it wrote.
std::pair<int, std::string> run_cli(const fs::path& home, const std::string& args) {
    const std::string cmd = fmt::format("HOME='{}' '{}/host/quillmar-host' {} 2>&1", home.string(),
                                        QUILLMAR_BINARY_DIR, args);
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {-1, ""};
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

} // namespace

TEST_F(ServerTest, ClientMeetsAFullListenQueue) {
    const auto paths = state::Paths::under_home(home.path());
    const auto path = paths.control_socket();
    fs::create_directories(path.parent_path());
    FullQueue busy(path);
    ASSERT_TRUE(busy.full());
    const std::string text =
        fmt::format("control: agent not reachable at {} (Resource temporarily unavailable (os "
                    "error 11)); is `quillmar-host run` active?",
                    path.string());

    auto got = ask(path, Request::Status{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), HostError::Kind::Control);
    EXPECT_EQ(got.error().to_string(), text);
    // A full queue means a live agent: the device file is not edited behind its back.
    EXPECT_FALSE(client::unreachable(got.error()));

    // What a person sees: the same text, and `devices` stays away from the file.
    const auto [status, out] = run_cli(home.path(), "devices list");
    std::printf("--- quillmar-host devices list (exit %d)\n%s", status, out.c_str());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "error: " + text + "\n");
    EXPECT_FALSE(fs::exists(paths.devices_file()));
    EXPECT_FALSE(fs::exists(paths.audit_file()));
}

namespace {

// An agent of the test's making: answers each connection with `reply` after reading one line
// (or, with `answer` false, never answers and never closes).
class FakeAgent {
public:
    FakeAgent(const fs::path& path, std::string reply, bool answer = true)
        : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const auto a = address(path);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
        if (!answer) return; // connections wait in the listen queue
        thread_ = std::thread([this, reply = std::move(reply)] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            char c;
            while (::read(fd, &c, 1) == 1 && c != '\n')
                line_ += c;
            std::string_view rest = reply;
            while (!rest.empty()) {
                const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                rest.remove_prefix(std::size_t(n));
            }
            ::close(fd);
        });
    }
    ~FakeAgent() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    // The request line it received, once the exchange is over.
    const std::string& line() {
        if (thread_.joinable()) thread_.join();
        return line_;
    }

private:
    int listener_;
    std::thread thread_;
    std::string line_;
};

} // namespace

TEST_F(ServerTest, ClientReadsWhateverTheAgentAnswers) {
    const auto path = home.path() / "fake.sock";
    struct Case {
        std::string reply;
        bool ok;         // the client returns a reply
        std::string why; // else its error text
    } cases[] = {
        {"{\"ok\":true,\"extra\":[1],\"data\":{\"b\":1,\"a\":2}}\n", true, ""},
        {"  {\"ok\":false,\"error\":\"no\"}", true, ""}, // no line feed, then closed
        {"", false, "json: "},                           // closed without answering
        {"{\"data\":{}}\n", false, "json: missing field `ok`"},
        {"{\"ok\":1}\n", false, "json: invalid type: integer `1`, expected a boolean"},
        {"{\"ok\":true}{}\n", false, "json: "},
        {"{\"ok\":true,\"error\":\"\xff\"}\n", false, "io: stream did not contain valid UTF-8"},
        // A reply of more than 262144 bytes is cut, and then no JSON.
        {"{\"ok\":true,\"data\":\"" + std::string(300000, 'd') + "\"}\n", false, "json: "},
    };
    for (const auto& c : cases) {
        fs::remove(path);
        FakeAgent agent(path, c.reply);
        const Request request = Request::Kick{};
        auto got = ask(path, request);
        EXPECT_EQ(agent.line(), "{\"cmd\":\"kick\",\"id\":null}");
        if (c.ok) {
            ASSERT_TRUE(got) << c.reply << ": " << got.error().to_string();
        } else {
            ASSERT_FALSE(got) << c.reply;
            EXPECT_TRUE(got.error().to_string().starts_with(c.why)) << got.error().to_string();
        }
    }
    fs::remove(path);
    FakeAgent sorted(path, "{\"ok\":true,\"data\":{\"keys\":1,\"keyUps\":2}}\n");
    auto got = ask(path, Request::Stats{});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data->dump(), "{\"keyUps\":2,\"keys\":1}");
}

TEST_F(ServerTest, ClientGivesUpOnASilentAgentAfterFiveSeconds) {
    const auto path = home.path() / "silent.sock";
    FakeAgent silent(path, "", false);
    const auto began = std::chrono::steady_clock::now();
    auto got = ask(path, Request::Status{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "control: agent did not answer");
    EXPECT_FALSE(client::unreachable(got.error())); // reached, so no offline fallback
    EXPECT_GE(std::chrono::steady_clock::now() - began, 4s);
}
