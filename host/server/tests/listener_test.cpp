// The listener with real TLS clients on loopback: routes, keep-alive, the upgrade hand-off, the
// connection limits, the time limits and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "host/server/tests/handshake_support.h"
#include "host/server/tests/support.h"
#include "host/server/tls.h"

// The listener's accept (Asio calls ::accept) comes here: a definition in the test program wins
// at link time. A lasting failure is made by an error code rather than by using up the process's
// descriptors, which the sanitizers' own memory probes need (they report faults that are not there
// when none is free).
namespace {
std::atomic<int> accept_error{0};

void fail_accept_with(int error) {
    accept_error.store(error);
}
} // namespace

extern "C" int accept(int fd, __SOCKADDR_ARG addr, socklen_t* __restrict len) {
    if (const int error = accept_error.load()) {
        errno = error;
        return -1;
    }
    using Accept = int (*)(int, __SOCKADDR_ARG, socklen_t* __restrict);
    static const auto real = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
    return real(fd, addr, len);
}

namespace quillmar_host::front_test {
namespace {

using server::ConnInfo;
using server::http::RouterOptions;
namespace log = quillmar_base::log;

const std::string CAPS =
    R"("caps":["h264","input","clipboard","power","unlock","apps","appSwitch"])";

std::string info_body(Front& f, bool pairable, const std::string& macs_member = "") {
    return fmt::format(R"({{"v":1,"hostId":"{}","name":"Test Mac","os":"macos","agent":"0.1.0",)"
                       R"("port":{},"pairable":{},{}{}}})",
                       f.state().identity.host_id, f.port(), pairable ? "true" : "false", CAPS,
                       macs_member);
}

TEST(Listener, AStopSentBeforeTheLoopFirstRunsEndsIt) {
    quillmar_platform::testing::TempDir home;
    auto state = make_state(home.path());
    ASSERT_TRUE(state);
    quillmar_base::sync::Runtime rt{2};
    auto tls = server::tls::server_config(state->identity.tls);
    ASSERT_TRUE(tls) << tls.error().to_string();
    auto listener = server::bind(rt.executor(), ip("127.0.0.1"), 0);
    ASSERT_TRUE(listener) << listener.error().message();
    state->shutdown.send(true);
    auto task = quillmar_base::sync::spawn(
        rt.executor(), server::serve(std::move(*listener), state, std::move(*tls)));
    EXPECT_TRUE(task.join_blocking_for(5s).has_value());
}

TEST(Listener, RoutesOnOneKeptAliveConnection) {
    Front f(RouterOptions{[] { return std::vector<std::string>{"aa:bb:cc:dd:ee:ff"}; }, {}});
    auto c = TlsClient::connect(f.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.alpn(), "http/1.1");

    auto health = c.get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok");
    EXPECT_EQ(health->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(health->header("Cache-Control"), "no-store");

    auto info = c.get("/v1/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    EXPECT_EQ(info->header("Content-Type"), "application/json");
    EXPECT_EQ(info->header("Cache-Control"), "no-store");
    EXPECT_EQ(info->body, info_body(f, false, R"(,"macs":["aa:bb:cc:dd:ee:ff"])"));

    for (const char* path : {"/", "/v1/infox", "/healthz", "/v1"}) {
        auto r = c.get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->body, "") << path;
        EXPECT_FALSE(r->header("Cache-Control")) << path;
        EXPECT_EQ(r->header("Content-Length"), "0") << path;
    }

    ASSERT_TRUE(c.send("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
    auto post = c.read_response();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);

    // HEAD has GET's headers and no body.
    ASSERT_TRUE(c.send("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto head = c.read_response(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "2");
    EXPECT_EQ(head->header("Cache-Control"), "no-store");

    // Still the same connection, with nothing left over.
    auto again = c.get("/health");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "ok");
}

TEST(Listener, InfoFollowsPairabilityAndTheMacJob) {
    std::atomic<int> calls{0};
    Front f(RouterOptions{[&]() -> std::vector<std::string> {
                              if (calls++ == 0) return {};
                              throw std::runtime_error("networksetup exploded");
                          },
                          {}});
    log::CaptureSink sink;
    auto c = TlsClient::connect(f.port());
    ASSERT_TRUE(c.ok());

    // No MACs: no member at all, not an empty list.
    auto none = c.get("/v1/info");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->body, info_body(f, false));

    ASSERT_TRUE(f.state().open_pairing());
    auto failing = c.get("/v1/info");
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->status, 200);
    EXPECT_EQ(failing->body, info_body(f, true));
    auto warn = sink.find("Wake-on-LAN address scan failed", "quillmar_host::server::http");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(*warn[0].field("error"), "networksetup exploded");

    f.state().kill_all();
    auto paused = c.get("/v1/info");
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->body, info_body(f, false));
}

TEST(Listener, OnlyTlsOneThreeWithHttp11) {
    Front f;
    log::CaptureSink sink;
    TlsClient::Options old;
    old.max_version = TLS1_2_VERSION;
    EXPECT_FALSE(TlsClient::connect(f.port(), old).ok());

    TlsClient::Options h2_only;
    h2_only.alpn = {"h2"};
    EXPECT_FALSE(TlsClient::connect(f.port(), h2_only).ok());

    TlsClient::Options both;
    both.alpn = {"h2", "http/1.1"};
    auto c = TlsClient::connect(f.port(), both);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.alpn(), "http/1.1");

    TlsClient::Options no_alpn;
    no_alpn.alpn = {};
    auto plain = TlsClient::connect(f.port(), no_alpn);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.get("/health")->body, "ok");

    ASSERT_TRUE(eventually([&] { return sink.find("TLS handshake failed").size() >= 2; }));
    auto failed = sink.find("TLS handshake failed", "quillmar_host::server");
    EXPECT_EQ(*failed[0].field("peer"), "127.0.0.1");
    EXPECT_FALSE(failed[0].field("error")->empty());
}

TEST(Listener, UpgradeHandsTheConnectionOverWithItsAddresses) {
    Parking parking;
    Front f(parking.options());
    TlsClient::Options from;
    from.source = ip("127.0.0.7");
    auto c = TlsClient::connect(f.port(), from);
    ASSERT_TRUE(c.ok());

    // A kept-alive request first: the upgrade may follow on the same connection.
    EXPECT_EQ(c.get("/health")->body, "ok");
    ASSERT_TRUE(c.send(upgrade_request("Sec-WebSocket-Protocol: chat, superchat\r\n")));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 101);
    EXPECT_EQ(r->header("Sec-WebSocket-Accept"), std::string(UPGRADE_ACCEPT));
    EXPECT_FALSE(r->header("Sec-WebSocket-Protocol"));

    ASSERT_TRUE(parking.wait_for(1));
    const ConnInfo info = parking.seen().at(0);
    // An IPv4 client of the dual-stack listener is known by its plain IPv4 address.
    EXPECT_EQ(info.peer, ip("127.0.0.7"));
    EXPECT_EQ(info.local, ip("127.0.0.1"));
    EXPECT_EQ(info.local_scope_id, 0u);
    parking.release_all();
    EXPECT_TRUE(c.wait_closed());
}

TEST(Listener, AnUpgradedConnectionIsGreeted) {
    // The kit's host waits for the connection to end before it goes.
    Host h;
    auto c = TlsClient::connect(h.front.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(upgrade_request()));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 101);
    // The handshake's first frame: FIN + opcode 1, a text frame (its "hello").
    EXPECT_EQ(c.read_some(1), "\x81");
}

TEST(Listener, AMalformedUpgradeGetsAClientError) {
    Front f;
    auto c = TlsClient::connect(f.port());
    ASSERT_TRUE(c.ok());
    auto r = c.get("/v1/ws");
    ASSERT_TRUE(r);
    EXPECT_GE(r->status, 400);
    EXPECT_LT(r->status, 500);
}

TEST(Listener, ConnectionLimitsAndTheUpgradeFreesItsPermit) {
    Parking parking;
    // The Wake-on-LAN scan of "/v1/info" waits for the test: a request for it keeps its
    // connection busy.
    std::mutex mu;
    std::condition_variable cv;
    bool scan_may_end = true;
    Front f(parking.options([&] {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return scan_may_end; });
        return std::vector<std::string>{};
    }));
    const auto let_scans_end = [&](bool end) {
        {
            std::lock_guard lk(mu);
            scan_may_end = end;
        }
        cv.notify_all();
    };
    log::CaptureSink sink;
    auto from = [](const char* source) {
        TlsClient::Options o;
        o.source = ip(source);
        return o;
    };

    // Eight from one address; the ninth is closed before TLS, others are still welcome.
    std::vector<TlsClient> eight;
    for (int i = 0; i < 8; ++i) {
        eight.push_back(TlsClient::connect(f.port(), from("127.0.0.2")));
        ASSERT_TRUE(eight.back().ok()) << i;
    }
    EXPECT_FALSE(TlsClient::connect(f.port(), from("127.0.0.2")).ok());
    auto per_peer = sink.find("per-peer connection limit reached", "quillmar_host::server");
    ASSERT_EQ(per_peer.size(), 1u);
    EXPECT_EQ(per_peer[0].level, log::Level::Warn);
    EXPECT_EQ(*per_peer[0].field("peer"), "127.0.0.2");
    std::vector<TlsClient> held;
    held.push_back(TlsClient::connect(f.port(), from("127.0.0.3")));
    ASSERT_TRUE(held.back().ok());

    // Upgraded, the eight hold neither a permit nor a slot.
    for (auto& c : eight) {
        ASSERT_TRUE(c.send(upgrade_request()));
        auto r = c.read_response();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 101);
    }
    ASSERT_TRUE(parking.wait_for(8));
    for (int i = 0; i < 8; ++i) {
        held.push_back(TlsClient::connect(f.port(), from("127.0.0.2")));
        ASSERT_TRUE(held.back().ok()) << i;
    }
    EXPECT_EQ(held.back().get("/health")->body, "ok");

    // 9 held now; 55 more from other addresses make 64.
    for (int i = 0; i < 55; ++i) {
        held.push_back(
            TlsClient::connect(f.port(), from(fmt::format("127.0.1.{}", 10 + i / 8).c_str())));
        ASSERT_TRUE(held.back().ok()) << i;
    }
    // All 64 wait for their next request: a newcomer gets the place of the oldest of an address
    // holding the most, the first of the eight from 127.0.0.2, which is closed.
    sink.clear();
    auto newcomer = TlsClient::connect(f.port(), from("127.0.2.1"));
    ASSERT_TRUE(newcomer.ok());
    EXPECT_TRUE(held[1].wait_closed());
    EXPECT_EQ(newcomer.get("/health")->body, "ok");
    auto made = sink.find("closing an idle connection to make room", "quillmar_host::server");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(*made[0].field("peer"), "127.0.0.2");
    EXPECT_EQ(*made[0].field("for"), "127.0.2.1");
    held[1] = std::move(newcomer);

    // All 64 busy on a request: a newcomer finds no room.
    let_scans_end(false);
    for (auto& c : held)
        ASSERT_TRUE(c.send("GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n"));
    sink.clear();
    // The requests are busy once their heads are read; until then a newcomer may still take the
    // place of one that has not been read yet.
    std::vector<TlsClient> took;
    ASSERT_TRUE(eventually([&] {
        auto c = TlsClient::connect(f.port(), from("127.0.2.2"));
        if (c.ok()) took.push_back(std::move(c));
        return !c.ok() && sink.contains("connection limit reached");
    }));
    auto limit = sink.find("connection limit reached", "quillmar_host::server");
    EXPECT_EQ(limit[0].level, log::Level::Warn);
    EXPECT_TRUE(limit[0].fields.empty());
    let_scans_end(true);
    std::size_t answered = 0;
    for (auto& c : held)
        answered += c.read_response().has_value();
    EXPECT_EQ(answered + took.size(), held.size());

    // One ends; the next is let in.
    took.clear();
    held.erase(held.begin() + 20);
    std::optional<TlsClient> next;
    ASSERT_TRUE(eventually([&] {
        auto c = TlsClient::connect(f.port(), from("127.0.2.1"));
        if (!c.ok()) return false;
        next.emplace(std::move(c));
        return true;
    }));
    EXPECT_EQ(next->get("/health")->body, "ok");
    parking.release_all();
}

TEST(Listener, AnIdleKeptAliveConnectionIsDroppedAtTheHeadLimit) {
    Front f;
    log::CaptureSink sink;
    auto c = TlsClient::connect(f.port());
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.get("/health")->body, "ok");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.wait_closed());
    const auto waited = std::chrono::steady_clock::now() - start;
    std::printf("idle connection dropped after %.2f s\n",
                std::chrono::duration<double>(waited).count());
    EXPECT_GE(waited, server::HEADER_READ_TIMEOUT - 500ms);
    ASSERT_TRUE(eventually([&] { return sink.contains("connection ended with error"); }));
    auto rec = sink.find("connection ended with error", "quillmar_host::server");
    EXPECT_EQ(rec[0].level, log::Level::Debug);
    EXPECT_EQ(*rec[0].field("peer"), "127.0.0.1");
}

TEST(Listener, HalfATlsHandshakeIsDroppedAfterTenSeconds) {
    Front f;
    log::CaptureSink sink;
    const int fd = tcp_connect(ip("127.0.0.1"), f.port(), ip("127.0.0.9"));
    ASSERT_GE(fd, 0);
    // A record header announcing a handshake message that never comes.
    const char partial[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    ASSERT_EQ(::write(fd, partial, sizeof partial), ssize_t(sizeof partial));
    const auto start = std::chrono::steady_clock::now();
    char buf[64];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(fd);
    std::printf("half handshake dropped after %.2f s\n",
                std::chrono::duration<double>(waited).count());
    EXPECT_LE(got, 0);
    EXPECT_GE(waited, server::TLS_HANDSHAKE_TIMEOUT - 500ms);
    ASSERT_TRUE(eventually([&] { return sink.contains("TLS handshake timed out"); }));
    auto rec = sink.find("TLS handshake timed out", "quillmar_host::server");
    EXPECT_EQ(rec[0].level, log::Level::Debug);
    EXPECT_EQ(*rec[0].field("peer"), "127.0.0.9");
}

TEST(Listener, AFailingAcceptPausesAndTheLoopGoesOn) {
    Front f;
    log::CaptureSink sink;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // Every accept fails as it does when the process is out of descriptors, until let go.
    fail_accept_with(EMFILE);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(f.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    ASSERT_TRUE(eventually([&] { return sink.find("accept failed").size() >= 1; }));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return sink.find("accept failed").size() >= 4; }));
    const auto three_gaps = std::chrono::steady_clock::now() - first;
    fail_accept_with(0);
    auto failed = sink.find("accept failed", "quillmar_host::server");
    EXPECT_EQ(failed[0].level, log::Level::Warn);
    EXPECT_NE(failed[0].field("error")->find("Too many open files"), std::string::npos);
    // Not a spin: the loop rests between failed accepts (three rests, less the time it took to
    // see the first failure).
    EXPECT_GE(three_gaps, 2 * server::ACCEPT_RETRY_PAUSE);

    // Once accepting works again the waiting connection is taken and served.
    char byte;
    ::shutdown(client, SHUT_WR);
    EXPECT_EQ(::read(client, &byte, 1), 0);
    ::close(client);
    auto c = TlsClient::connect(f.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.get("/health")->body, "ok");
}

// At the stop the listener closes, and so does every connection that waits on its client: one in
// its TLS handshake and one kept alive between requests, at once and without a record of an
// error (the time limits, had they ended them, would have logged theirs first). A request in hand
// is answered first, and its connection then closed.
TEST(Listener, TheStopEndsEveryWaitOnAClientButNotARequestInHand) {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false, answer = false;
    Front f(RouterOptions{[&]() -> std::vector<std::string> {
                              std::unique_lock lk(mu);
                              asked = true;
                              cv.notify_all();
                              cv.wait(lk, [&] { return answer; });
                              return {};
                          },
                          {}});
    const auto let_go = [&] {
        {
            std::lock_guard lk(mu);
            answer = true;
        }
        cv.notify_all();
    };
    // The job must not hold the runtime's end, whatever fails first.
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } at_end{let_go};
    log::CaptureSink sink;
    const int handshaking = tcp_connect(ip("127.0.0.1"), f.port(), ip("127.0.0.9"));
    ASSERT_GE(handshaking, 0);
    const char partial[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    ASSERT_EQ(::write(handshaking, partial, sizeof partial), ssize_t(sizeof partial));
    // Accepted after the one above, so that one is in its handshake by now.
    auto kept = TlsClient::connect(f.port());
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(kept.get("/health")->body, "ok");
    auto asking = TlsClient::connect(f.port());
    ASSERT_TRUE(asking.ok());
    ASSERT_TRUE(asking.send("GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n"));
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return asked; }));
    }

    ASSERT_TRUE(f.stop());
    char buf[64];
    EXPECT_LE(::read(handshaking, buf, sizeof buf), 0);
    ::close(handshaking);
    EXPECT_TRUE(kept.wait_closed());

    let_go();
    auto answered = asking.read_response();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
    EXPECT_TRUE(asking.wait_closed());
    // Checked last: a time limit closes the socket a moment before its record is written.
    EXPECT_FALSE(sink.contains("TLS handshake timed out"));
    EXPECT_FALSE(sink.contains("TLS handshake failed"));
    EXPECT_FALSE(sink.contains("connection ended with error"));

    EXPECT_LT(tcp_connect(ip("127.0.0.1"), f.port(), ip("127.0.0.1")), 0);
    // The port is free again.
    boost::asio::io_context io;
    EXPECT_TRUE(server::bind(io.get_executor(), ip("::"), f.port()));
}

TEST(Listener, HttpTwoPrefaceEndsTheConnection) {
    Front f;
    auto c = TlsClient::connect(f.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    EXPECT_FALSE(c.read_response());
}

// ---- outside clients ----

TEST(OutsideClients, OpensslSClient) {
    if (run("command -v openssl").status != 0) GTEST_SKIP() << "openssl is not installed";
    Front f;
    const std::string base =
        fmt::format("timeout 15 openssl s_client -connect 127.0.0.1:{} </dev/null", f.port());
    auto old = run(base + " -tls1_2");
    std::printf("--- openssl s_client -tls1_2 (status %d)\n%s", old.status, old.out.c_str());
    EXPECT_NE(old.status, 0);
    EXPECT_NE(old.out.find("alert protocol version"), std::string::npos);

    auto ok = run(base + " -tls1_3 -alpn http/1.1");
    std::printf("--- openssl s_client -tls1_3 -alpn http/1.1 (status %d)\n%s", ok.status,
                ok.out.c_str());
    EXPECT_EQ(ok.status, 0);
    EXPECT_NE(ok.out.find("ALPN protocol: http/1.1"), std::string::npos);
    EXPECT_NE(ok.out.find("TLSv1.3"), std::string::npos);
}

TEST(OutsideClients, Curl) {
    if (run("command -v curl").status != 0) GTEST_SKIP() << "curl is not installed";
    Front f(RouterOptions{[] { return std::vector<std::string>{}; }, {}});
    const std::string url = fmt::format("https://127.0.0.1:{}", f.port());
    auto health = run("curl -sk " + url + "/health");
    EXPECT_EQ(health.status, 0);
    EXPECT_EQ(health.out, "ok");

    auto info = run("curl -sk " + url + "/v1/info");
    std::printf("curl /v1/info: %s\n", info.out.c_str());
    EXPECT_EQ(info.status, 0);
    // From loopback, with no Wake-on-LAN address to list.
    EXPECT_EQ(info.out, info_body(f, false));

    auto h2 = run("curl -sk --http2 -D - " + url + "/health");
    std::printf("curl --http2:\n%s\n", h2.out.c_str());
    EXPECT_EQ(h2.status, 0);
    EXPECT_EQ(h2.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(h2.out.find("Cache-Control: no-store\r\n"), std::string::npos);

    auto missing = run("curl -sk -o /dev/null -w '%{http_code}' " + url + "/v1/info/");
    EXPECT_EQ(missing.out, "404");
}

} // namespace
} // namespace quillmar_host::front_test
