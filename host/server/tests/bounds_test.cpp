// The front's bounds against real TLS clients on loopback: requests whose body never comes,
// clients that never read their answers, links that never sign in, and the first frame sent in
// the same write as the upgrade.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/sync/task.h"
#include "host/control/server.h"
#include "host/server/conn.h"
#include "host/server/tests/handshake_support.h"
#include "host/server/tests/support.h"
#include "host/server/tests/ws_client.h"

namespace quillmar_host::front_test {
namespace {

namespace log = quillmar_base::log;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

TlsClient::Options from(const std::string& source, int socket_buffer = 0) {
    TlsClient::Options o;
    o.source = ip(source);
    o.socket_buffer = socket_buffer;
    return o;
}

std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Sockets of this process: the host's and the test's clients'.
std::size_t open_sockets() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:");
    }
    return n;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Requests whose body has not all come with the head: each is answered at once and closed, so
// all 64 permits taken by such requests come back without waiting for the bodies.
TEST(FrontBounds, ABodyThatNeverComesIsNotWaitedFor) {
    Front f(server::http::RouterOptions{[] { return std::vector<std::string>{}; }, {}});
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"announced length", "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", 200},
        {"part of the body", "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nok", 200},
        {"chunked", "GET /v1/info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 200},
        {"unknown path", "GET /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n", 404},
        {"upgrade", upgrade_request("Content-Length: 5\r\n"), 400},
    };
    // Eight stalled requests from each of eight addresses take every permit.
    std::vector<TlsClient> stalled;
    for (int i = 0; i < 64; ++i) {
        const Case& c = cases[std::size_t(i) % cases.size()];
        stalled.push_back(TlsClient::connect(f.port(), from(fmt::format("127.0.3.{}", 1 + i / 8))));
        ASSERT_TRUE(stalled.back().ok()) << i;
        ASSERT_TRUE(stalled.back().send(c.request)) << c.what;
    }
    for (int i = 0; i < 64; ++i) {
        const Case& c = cases[std::size_t(i) % cases.size()];
        auto r = stalled[std::size_t(i)].read_response();
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(r->header("Connection"), "close") << c.what;
        EXPECT_TRUE(stalled[std::size_t(i)].wait_closed()) << c.what;
    }
    // The bodies are still not sent, and a new client is served.
    const auto start = Clock::now();
    std::optional<HttpResponse> fresh;
    ASSERT_TRUE(eventually([&] {
        auto c = TlsClient::connect(f.port(), from("127.0.3.1"));
        if (c.ok()) fresh = c.get("/health");
        return fresh.has_value();
    }));
    std::printf("fresh /health after 64 stalled bodies answered in %.3f s\n", seconds_since(start));
    EXPECT_EQ(fresh->body, "ok");

    // A body that came whole with its head is skipped, and the connection kept.
    auto c = TlsClient::connect(f.port());
    ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
    auto whole = c.read_response();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, "ok");
    EXPECT_FALSE(whole->header("Connection"));
    EXPECT_EQ(c.get("/health")->body, "ok");
}

// Clients that pipeline requests and never read the answers: each is dropped once a response has
// waited RESPONSE_WRITE_LIMIT to be written, and its slot comes back.
TEST(FrontBounds, AClientThatNeverReadsIsDroppedAtTheWriteLimit) {
    constexpr int BUFFER = 4096;
    Front f(server::http::RouterOptions{[] { return std::vector<std::string>{}; }, {}}, ip("::"),
            {}, BUFFER);
    log::CaptureSink sink;
    // Two hundred requests fit the socket buffers; their answers (some 60 KiB) do not.
    std::string pipelined;
    for (int i = 0; i < 200; ++i)
        pipelined += "GET /v1/info HTTP/1.1\r\n\r\n";
    std::vector<TlsClient> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(TlsClient::connect(f.port(), from("127.0.4.1", BUFFER)));
        ASSERT_TRUE(silent.back().ok()) << i;
        ASSERT_TRUE(silent.back().send(pipelined)) << i;
    }
    EXPECT_FALSE(TlsClient::connect(f.port(), from("127.0.4.1")).ok());
    const auto start = Clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            std::size_t n = 0;
            for (const auto& rec :
                 sink.find("connection ended with error", "quillmar_host::server"))
                n += rec.field("peer") && *rec.field("peer") == "127.0.4.1";
            return n == 8;
        },
        server::RESPONSE_WRITE_LIMIT + 20s));
    std::printf("8 clients that do not read dropped after %.2f s\n", seconds_since(start));
    auto fresh = TlsClient::connect(f.port(), from("127.0.4.1"));
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.get("/health")->body, "ok");
}

// A host on the real handshake that keeps unsigned-in links for two minutes, with the control
// socket served beside it for `quillmar-host status`.
struct ControlledHost {
    Host h{handshake_within({120s, 120s})};
    quillmar_base::sync::JoinHandle<void> control;

    ControlledHost() {
        auto listener =
            control::server::bind(h.front.runtime().executor(), h.state().paths.control_socket());
        EXPECT_TRUE(listener) << listener.error().to_string();
        if (listener)
            control = quillmar_base::sync::spawn(
                h.front.runtime().executor(),
                control::server::serve(std::move(*listener), h.front.shared_state(),
                                       h.state().shutdown.subscribe()));
    }
    ~ControlledHost() {
        h.front.stop();
        if (control.valid()) {
            EXPECT_TRUE(control.join_blocking_for(10s).has_value());
        }
    }

    // `quillmar-host status` run as a person would, against this host's home.
    Ran status() {
        return run(fmt::format("HOME='{}' timeout 30 '{}/host/quillmar-host' status",
                               h.front.home().string(), QUILLMAR_BINARY_DIR));
    }
};

// Opens `n` WebSockets from the given addresses in turn; the upgraded ones are kept, the refused
// ones counted.
std::size_t open_links(std::uint16_t port, int n, const std::function<std::string(int)>& source,
                       std::vector<WsClient>& kept) {
    std::size_t refused = 0;
    for (int i = 0; i < n; ++i) {
        auto tls = TlsClient::connect(port, from(source(i)));
        EXPECT_TRUE(tls.ok()) << i;
        if (!tls.ok()) continue;
        tls.send(upgrade_request());
        auto r = tls.read_response();
        EXPECT_TRUE(r) << i;
        if (r && r->status == 101) {
            kept.push_back(WsClient::adopt(std::move(tls)));
        } else {
            EXPECT_EQ(r ? r->status : 0, 503) << i;
            EXPECT_TRUE(tls.wait_closed()) << i;
            ++refused;
        }
    }
    return refused;
}

TEST(FrontBounds, LinksThatNeverSignInHaveBoundsOfTheirOwn) {
    ControlledHost host;
    Host& h = host.h;
    auto dev = add_device(h.state());
    log::CaptureSink sink;
    const std::size_t fds_at_start = open_fds();

    // Three hundred from one address: eight are kept, and a phone elsewhere still signs in.
    std::vector<WsClient> held;
    EXPECT_EQ(open_links(
                  h.front.port(), 300, [](int) { return "127.0.0.2"; }, held),
              292u);
    EXPECT_EQ(held.size(), std::size_t(server::MAX_UNSIGNED_PER_PEER));
    auto per_peer = sink.find("per-peer connection limit reached", "quillmar_host::server");
    ASSERT_EQ(per_peer.size(), 292u);
    EXPECT_EQ(per_peer[0].level, log::Level::Warn);
    EXPECT_EQ(*per_peer[0].field("peer"), "127.0.0.2");
    {
        Greeted phone;
        auto ok = try_auth(h, dev, T0, ip("127.0.0.1"), &phone);
        ASSERT_TRUE(ok);
        EXPECT_EQ((*ok)["t"], "ok");
        auto st = host.status();
        std::printf("quillmar-host status with 8 links held from one address (status %d):\n%s",
                    st.status, st.out.c_str());
        EXPECT_EQ(st.status, 0);
        EXPECT_NE(st.out.find("\"sessions\": 1"), std::string::npos) << st.out;
    }

    // Three hundred from a hundred addresses: every newcomer gets the place of the oldest idle
    // link of the address holding the most (the eight of 127.0.0.2 first), so none is refused
    // and the links the host keeps open stay at 64.
    sink.clear();
    EXPECT_EQ(open_links(
                  h.front.port(), 300, [](int i) { return fmt::format("127.0.5.{}", 1 + i % 100); },
                  held),
              0u);
    const auto still_open = [&] {
        return std::size_t(std::count_if(held.begin(), held.end(),
                                         [](const WsClient& c) { return !c.host_closed(); }));
    };
    std::size_t open = 0;
    EXPECT_TRUE(eventually([&] { return (open = still_open()) == server::MAX_UNSIGNED_LINKS; }))
        << open;
    EXPECT_EQ(sink.find("closing an idle connection to make room", "quillmar_host::server").size(),
              300 - (server::MAX_UNSIGNED_LINKS - server::MAX_UNSIGNED_PER_PEER));
    EXPECT_FALSE(sink.contains("connection limit reached"));
    for (std::size_t i = 0; i < server::MAX_UNSIGNED_PER_PEER; ++i)
        EXPECT_TRUE(held[i].host_closed()) << i;
    // Every address now holds one link: one of them gets no place from another, and is turned
    // away at its upgrade; the agent still answers its socket.
    auto phone = TlsClient::connect(h.front.port(), from("127.0.5.100"));
    ASSERT_TRUE(phone.ok());
    ASSERT_TRUE(phone.send(upgrade_request()));
    EXPECT_EQ(phone.read_response()->status, 503);
    auto total = sink.find("connection limit reached", "quillmar_host::server");
    ASSERT_EQ(total.size(), 1u);
    EXPECT_TRUE(total[0].fields.empty());
    auto st = host.status();
    std::printf("quillmar-host status with 64 links held (status %d):\n%s", st.status,
                st.out.c_str());
    EXPECT_EQ(st.status, 0);

    // They go: the phone signs in, and the descriptors are back to where they started.
    held.clear();
    phone = TlsClient();
    std::optional<json> ok;
    ASSERT_TRUE(eventually([&] {
        ok = try_auth(h, dev, T0, ip("127.0.0.1"));
        return ok && (*ok)["t"] == "ok";
    }));
    ASSERT_TRUE(eventually([&] { return h.state().session_count() == 0; }));
    std::size_t fds = 0;
    EXPECT_TRUE(eventually([&] { return (fds = open_fds()) == fds_at_start; }))
        << fds << " descriptors open, " << fds_at_start << " at the start";
    std::printf("open descriptors: %zu at the start, %zu after the links closed\n", fds_at_start,
                fds);
}

// Links that fail at once and whose client never answers the close frame: each keeps its place
// until the host has closed its socket, so one address never has more than eight of them open on
// the host, however fast it opens new ones.
TEST(FrontBounds, AFailedLinkKeepsItsPlaceUntilItsSocketIsClosed) {
    Host h;
    const std::size_t sockets_at_start = open_sockets();
    std::vector<TlsClient> lingering; // never read again, never closed from here
    std::size_t failed = 0, refused = 0, most_open = 0, most_host_sockets = 0;
    const auto give_up = Clock::now() + 120s;
    // Until the places of the first eight have been given back and taken again twice.
    while (failed < 3 * server::MAX_UNSIGNED_PER_PEER && Clock::now() < give_up) {
        std::erase_if(lingering, [](const TlsClient& c) { return c.host_closed(); });
        auto c = TlsClient::connect(h.front.port(), from("127.0.6.1"));
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(upgrade_request() + WsClient::frame(WsClient::Binary, "x")));
        auto r = c.read_response();
        ASSERT_TRUE(r);
        const bool upgraded = r->status == 101;
        // A place given back while this one was being upgraded: its client sees that now.
        std::erase_if(lingering, [](const TlsClient& l) { return l.host_closed(); });
        if (upgraded) {
            ++failed;
            lingering.push_back(std::move(c));
        } else {
            EXPECT_EQ(r->status, 503);
            ++refused;
        }
        most_open = std::max(most_open, lingering.size());
        const std::size_t clients = lingering.size() + (upgraded ? 0 : 1);
        most_host_sockets =
            std::max(most_host_sockets, open_sockets() - sockets_at_start - clients);
    }
    std::printf("failed links from one address: %zu upgraded, %zu refused at the upgrade; at "
                "most %zu open at once, %zu host sockets\n",
                failed, refused, most_open, most_host_sockets);
    EXPECT_EQ(failed, 3 * server::MAX_UNSIGNED_PER_PEER);
    EXPECT_GT(refused, 0u);
    EXPECT_LE(most_open, server::MAX_UNSIGNED_PER_PEER);
    EXPECT_LE(most_host_sockets, server::MAX_UNSIGNED_PER_PEER + server::MAX_PER_PEER);
}

// The whole handshake has one time limit: a client that keeps the link busy with messages the
// handshake ignores is dropped all the same, without an answer.
TEST(FrontBounds, TheHandshakeHasOneOverallLimit) {
    Host h(handshake_within({15s, 1500ms}));
    log::CaptureSink sink;
    Greeted g = greet(h.front.port());
    const auto start = Clock::now();
    int rounds = 0;
    for (; rounds < 100000; ++rounds) {
        if (!g.ws.send_json({{"t", "hover"}}) || !g.ws.send_json({{"t", "ping"}, {"ts", rounds}}))
            break;
        auto pong = g.ws.recv();
        if (!pong) break; // the host's close frame
        ASSERT_EQ(*pong, (json{{"t", "pong"}, {"ts", rounds}}));
    }
    std::printf("busy unsigned-in link dropped after %.2f s and %d rounds\n", seconds_since(start),
                rounds);
    EXPECT_LT(rounds, 100000);
    EXPECT_TRUE(audit_events(h.state(), "auth_fail").empty());
    ASSERT_TRUE(eventually([&] { return sink.contains("handshake took too long"); }));
    EXPECT_EQ(*sink.find("handshake took too long")[0].field("peer"), "127.0.0.1");
}

// A client that sends its first frame in the same write as the upgrade request is answered.
TEST(FrontBounds, AFrameSentWithTheUpgradeIsRead) {
    Host h;
    auto c = TlsClient::connect(h.front.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(
        c.send(upgrade_request() + WsClient::frame(WsClient::Text, R"({"t":"ping","ts":7})")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 101);
    auto ws = WsClient::adopt(std::move(c));
    auto hello = ws.recv();
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["t"], "hello");
    EXPECT_EQ(ws.recv(), (json{{"t", "pong"}, {"ts", 7}}));
}

} // namespace
} // namespace quillmar_host::front_test
