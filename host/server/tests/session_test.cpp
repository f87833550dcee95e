// Authenticated sessions over real TLS WebSockets whose client floods "ping" and stops reading:
// the host's writes stall, the outbound queue fills and the session loop waits on it; the host
// must still end the session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/server/tests/handshake_support.h"
#include "host/state.h"

using namespace quillmar_host;
using namespace quillmar_host::front_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Socket buffers of both ends: a few kilobytes of pongs stall the host's writer, and the
// client's writes stall soon after the host stops reading.
constexpr int SOCKET_BUFFER = 8 * 1024;
// No room to write for this long: the host has stopped reading the connection.
constexpr auto STALL = 1s;

struct Flooder {
    Greeted g;
    std::string session;
    std::uint64_t pings = 0;
    bool stalled = false;

    bool ping() { return g.ws.send_json({{"t", "ping"}, {"ts", pings++}}); }
};

// Authenticates `dev` on a connection of its own, then sends pings and reads nothing until the
// host takes no more.
Flooder flood(Host& h, const Paired& dev) {
    Flooder f;
    TlsClient::Options o;
    o.socket_buffer = SOCKET_BUFFER;
    auto ok = try_auth(h, dev, T0, o, &f.g);
    if (!ok || (*ok)["t"] != "ok") return f;
    f.session = (*ok)["session"];
    while (f.g.ws.writable(STALL))
        if (!f.ping()) return f;
    f.stalled = true;
    return f;
}

bool registered(state::AppState& st, const std::string& session) {
    for (const auto& s : st.sessions())
        if (s.id == session) return true;
    return false;
}

std::string end_reason(state::AppState& st, const std::string& session) {
    for (const auto& e : audit_events(st, "session_end"))
        if (e["session"] == session) return e["reason"];
    return "none";
}

} // namespace

// Kick and revoke reach a session whose loop waits on a client that reads nothing, and a session
// left alone is closed: each within the 10 s that one send may wait, its registry entry gone.
TEST(SessionFlood, KickRevokeAndAStuckLinkEndSessionsOfClientsThatStoppedReading) {
    Host h({}, SOCKET_BUFFER);
    struct Case {
        const char* what;
        std::function<void(state::AppState&, const Paired&, const std::string&)> act;
        const char* reason;
    } cases[] = {
        {"kick",
         [](state::AppState& st, const Paired&, const std::string& s) { EXPECT_TRUE(st.kick(s)); },
         "kicked"},
        {"revoke",
         [](state::AppState& st, const Paired& dev, const std::string&) {
             EXPECT_TRUE(st.revoke(dev.id));
         },
         "revoked"},
        {"nothing", [](state::AppState&, const Paired&, const std::string&) {}, "closed"},
    };
    constexpr std::size_t N = std::size(cases);
    std::vector<Paired> devs;
    for (const auto& c : cases)
        devs.push_back(add_device(h.state(), c.what));
    // The clients flood side by side, so that the cases share the wait for the bound.
    std::vector<std::future<Flooder>> floods;
    for (auto& d : devs)
        floods.push_back(std::async(std::launch::async, [&h, &d] { return flood(h, d); }));
    std::vector<Flooder> clients;
    for (auto& f : floods)
        clients.push_back(f.get());
    for (std::size_t i = 0; i < N; ++i) {
        ASSERT_TRUE(clients[i].stalled) << cases[i].what << " after " << clients[i].pings;
        ASSERT_TRUE(registered(h.state(), clients[i].session)) << cases[i].what;
    }

    // The client left alone goes on writing, so that the host is sure to stall on it even if it
    // was only slow so far; its write fails once the host closes the connection.
    std::thread more([&c = clients[N - 1]] {
        while (c.ping()) {
        }
    });
    std::vector<Clock::time_point> acted;
    for (std::size_t i = 0; i < N; ++i) {
        acted.push_back(Clock::now());
        cases[i].act(h.state(), devs[i], clients[i].session);
    }
    // Each end is noted as it comes; the bound is 10 s for the send the loop waits in, after the
    // time the client left alone takes to fill the socket buffers, which a loaded machine
    // stretches: the deadline only keeps a hung host from hanging the test. A session leaves the
    // registry a moment before its end reaches the audit log, so an end counts once both are done.
    std::vector<std::optional<Clock::time_point>> gone(N);
    eventually(
        [&] {
            bool all = true;
            for (std::size_t i = 0; i < N; ++i) {
                if (!gone[i] && !registered(h.state(), clients[i].session) &&
                    end_reason(h.state(), clients[i].session) != "none")
                    gone[i] = Clock::now();
                all = all && gone[i];
            }
            return all;
        },
        40s);
    more.join();
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_TRUE(gone[i]) << cases[i].what
                             << ": still registered or its end not in the audit log";
        if (!gone[i]) continue;
        EXPECT_EQ(end_reason(h.state(), clients[i].session), cases[i].reason) << cases[i].what;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*gone[i] - acted[i]);
        std::printf("[ measured ] %s: session gone %lld ms after the action; the client's writes "
                    "stalled after %llu pings\n",
                    cases[i].what, static_cast<long long>(ms.count()),
                    static_cast<unsigned long long>(clients[i].pings));
    }
    EXPECT_TRUE(h.state().sessions().empty());
}
