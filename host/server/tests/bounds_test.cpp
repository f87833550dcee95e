// The front's bounds against real TLS clients on loopback: requests whose body never comes,
// clients that never read their answers, links that never sign in, and the first frame sent in
// the same write as the upgrade.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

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

// Descriptors of this process other than pipes: the sanitizers' runtime opens and closes a pipe
// pair on any thread whenever it checks that memory can be read, so pipes come and go by
// themselves; the host makes none for a link.
std::size_t open_fds() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += !std::filesystem::read_symlink(e.path(), ec).string().starts_with("pipe:");
    }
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

// True once the host has closed its end of a plain socket.
bool closed_by_host(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A phone that signed in before keeps every place it takes while unknown peers hold and renew all
// of them, however slow it is on its side (TCP open and no TLS yet; a link that has not sent its
// "auth"), and gets in by taking the place of one of them; the crowd takes places only from
// itself. So it does when the crowd's addresses are all known for one other device. A phone never
// seen is pushed out in its turn, as anyone of the crowd.
TEST(FrontBounds, APhoneThatSignedInBeforeKeepsItsPlacesInACrowd) {
    struct Case {
        const char* what;
        const char* phone;
        bool signed_in_before;
        bool crowd_known; // another device signed in from each of the crowd's addresses
    };
    const Case cases[] = {
        {"signed in before", "127.0.0.1", true, false},
        {"signed in before, the crowd known for one device", "127.0.0.1", true, true},
        {"never seen", "127.0.0.2", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host h(handshake_within({120s, 120s}));
        auto dev = add_device(h.state());
        const IpAddr phone = ip(c.phone);
        if (c.signed_in_before) {
            ASSERT_EQ((*try_auth(h, dev, T0, phone))["t"], "ok");
        }
        if (c.crowd_known) {
            const auto other = add_device(h.state(), "Tablet");
            for (int net = 20; net <= 23; ++net)
                for (int i = 1; i <= 64; ++i)
                    ASSERT_TRUE(h.state().remember_sign_in(ip(fmt::format("127.0.{}.{}", net, i)),
                                                           other.id));
        }
        EXPECT_EQ(h.state().known_peers.lock()->known(phone, h.state().now()), c.signed_in_before);
        log::CaptureSink sink;

        // The TLS places: 64 kept-alive connections, then the phone's TCP without TLS, then 64
        // more from new addresses, each taking the oldest idle place of the crowd.
        const auto start = Clock::now();
        const auto kept_alive = [&](int net, std::vector<TlsClient>& held) {
            for (int i = 1; i <= 64; ++i) {
                held.push_back(
                    TlsClient::connect(h.front.port(), from(fmt::format("127.0.{}.{}", net, i))));
                ASSERT_TRUE(held.back().ok()) << i;
                ASSERT_EQ(held.back().get("/health")->body, "ok") << i;
            }
        };
        std::vector<TlsClient> first, second;
        kept_alive(20, first);
        const int slow = tcp_connect(ip("127.0.0.1"), h.front.port(), phone);
        ASSERT_GE(slow, 0);
        ASSERT_TRUE(eventually([&] { return first[0].host_closed(); }));
        kept_alive(21, second);
        const auto gone = [](const std::vector<TlsClient>& v, std::size_t from, std::size_t to) {
            return std::all_of(v.begin() + long(from), v.begin() + long(to),
                               [](const TlsClient& t) { return t.host_closed(); });
        };
        if (c.signed_in_before) {
            // The last newcomer found only the crowd's own places left to take.
            EXPECT_TRUE(eventually([&] { return gone(first, 0, 64) && gone(second, 0, 1); }));
            EXPECT_FALSE(closed_by_host(slow));
        } else {
            EXPECT_TRUE(eventually([&] { return gone(first, 0, 64) && closed_by_host(slow); }));
            EXPECT_FALSE(gone(second, 0, 1));
        }
        std::printf("TLS places, phone %s: crowds of 64 and 64 in %.2f s\n", c.what,
                    seconds_since(start));
        ::close(slow);
        const auto made_room = sink.find("closing an idle connection to make room");
        EXPECT_EQ(made_room.size(), 65u);
        if (c.signed_in_before) {
            for (const auto& rec : made_room)
                EXPECT_NE(*rec.field("peer"), c.phone);
        }

        // The places of links not signed in: 64 greeted links, the phone's (no "auth" yet), 64
        // more.
        const auto links = [&](int net, std::vector<Greeted>& held) {
            for (int i = 1; i <= 64; ++i) {
                held.push_back(greet(h.front.port(), ip(fmt::format("127.0.{}.{}", net, i))));
                ASSERT_TRUE(held.back().ws.ok()) << i;
            }
        };
        std::vector<Greeted> before, after;
        links(22, before);
        Greeted slow_link = greet(h.front.port(), phone);
        ASSERT_TRUE(eventually([&] { return before[0].ws.host_closed(); }));
        links(23, after);
        if (c.signed_in_before) {
            EXPECT_TRUE(eventually([&] { return after[0].ws.host_closed(); }));
            EXPECT_FALSE(slow_link.ws.host_closed());
            slow_link.ws.send_json(
                auth_msg(dev.id, T0, auth_sig(dev.key, h.state(), slow_link.nonce(), T0)));
            auto ok = slow_link.ws.recv();
            ASSERT_TRUE(ok);
            EXPECT_EQ((*ok)["t"], "ok");
        } else {
            EXPECT_TRUE(eventually([&] { return slow_link.ws.host_closed(); }));
            EXPECT_FALSE(after[0].ws.host_closed());
        }
        for (std::size_t i = 1; i < before.size(); ++i)
            EXPECT_TRUE(eventually([&] { return before[i].ws.host_closed(); })) << i;
    }
}

// A paired device signs in from eight addresses, which then hold every TLS place, eight
// kept-alive connections each, and a phone comes. The addresses keep it out only while the
// device's sign-ins there stand, and never when it signed in before: revoking the device forgets
// them, pausing all access forgets every address (resuming brings nothing back), a sign-in
// refused while paused makes nothing known, and known addresses make room for each other.
TEST(FrontBounds, AddressesADeviceSignedInFromKeepOutOnlyPhonesNeverSeen) {
    enum class Then : std::uint8_t { Nothing, Revoke, PauseAndResume, SignInWhilePaused };
    struct Case {
        const char* what;
        Then then;
        bool phone_signed_in_before;
        bool phone_gets_in;
    };
    const Case cases[] = {
        {"the device revoked", Then::Revoke, false, true},
        {"all access paused, then resumed", Then::PauseAndResume, false, true},
        {"its sign-ins refused while paused", Then::SignInWhilePaused, false, true},
        {"still paired, a phone that signed in before", Then::Nothing, true, true},
        {"still paired, a phone never seen", Then::Nothing, false, false},
    };
    const std::string phone = "127.0.0.1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host h;
        auto device = add_device(h.state(), "Tablet");
        auto phone_device = add_device(h.state());
        const auto signed_in = [&](const Paired& who, const std::string& from) {
            auto answer = try_auth(h, who, T0, ip(from));
            // Its session ends with the link, before the next sign-in.
            EXPECT_TRUE(eventually([&] { return h.state().session_count() == 0; }));
            return answer;
        };
        if (c.then == Then::SignInWhilePaused) h.state().kill_all();
        for (int i = 11; i <= 18; ++i) {
            const auto answer = signed_in(device, fmt::format("127.0.40.{}", i));
            ASSERT_TRUE(answer) << i;
            if (c.then == Then::SignInWhilePaused) {
                EXPECT_EQ(*answer, error_msg("paused")) << i;
            } else {
                EXPECT_EQ((*answer)["t"], "ok") << i;
            }
        }
        if (c.then == Then::Revoke) {
            ASSERT_TRUE(h.state().revoke(device.id));
        }
        if (c.then == Then::PauseAndResume) h.state().kill_all();
        h.state().paused = false;
        if (c.phone_signed_in_before) {
            ASSERT_EQ((*signed_in(phone_device, phone))["t"], "ok");
        }

        log::CaptureSink sink;
        std::vector<TlsClient> crowd;
        for (int i = 0; i < 64; ++i) {
            crowd.push_back(
                TlsClient::connect(h.front.port(), from(fmt::format("127.0.40.{}", 11 + i / 8))));
            ASSERT_TRUE(crowd.back().ok()) << i;
            ASSERT_EQ(crowd.back().get("/health")->body, "ok") << i;
        }
        if (c.phone_gets_in) {
            const auto answer = try_auth(h, phone_device, T0, ip(phone));
            EXPECT_TRUE(answer && (*answer)["t"] == "ok") << (answer ? answer->dump() : "closed");
            // Its place was made from the crowd's.
            const auto made = sink.find("closing an idle connection to make room");
            EXPECT_TRUE(!made.empty() && *made[0].field("for") == phone) << made.size();
        } else {
            EXPECT_FALSE(TlsClient::connect(h.front.port(), from(phone)).ok());
            EXPECT_TRUE(sink.contains("connection limit reached"));
        }
    }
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
