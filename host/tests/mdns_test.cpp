// The mDNS advertisement and the address refresh. The real responder only runs inside a network
// namespace the test makes (unshare -rn) with a veth pair carrying a LAN address; python-zeroconf
// plays the phone there, and the tests of that group run again inside it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/sync/runtime.h"
#include "host/agent_refresh.h"
#include "host/mdns.h"
#include "host/state.h"
#include "host/tests/null_backend.h"
#include "platform/process.h"
#include "platform/testing/temp_dir.h"

using namespace quillmar_host;
using namespace std::chrono_literals;
using quillmar_base::IpAddr;
using quillmar_platform::testing::TempDir;
namespace qlog = quillmar_base::log;
namespace process = quillmar_platform::process;

namespace {

// Environment variable that marks a run inside the namespace. The MdnsNetns tests other than the
// launcher run only when it is set.
constexpr const char* INSIDE = "QUILLMAR_MDNS_NETNS";
// A 16-character host id, the same length HostIdentity produces.
constexpr const char* HOST_ID = "AbCdEfGhIjKlMnOp";

// Parses an address literal that the test itself supplies; the dereference assumes it is valid.
IpAddr ip(const char* text) {
    return *IpAddr::parse(text);
}

std::vector<IpAddr> ips(std::initializer_list<const char*> texts) {
    std::vector<IpAddr> out;
    for (auto t : texts)
        out.push_back(ip(t));
    return out;
}

// A host state under a temporary home whose interface addresses the test sets.
class StateFixture {
public:
    // The local_addrs seam returns the fixture's list under mu_ and counts every read, so tests
    // can wait for refresh cycles. Returning nullopt mimics a failed listing. Secrets go to a
    // FileStore under the temporary home, so no keychain is used.
    explicit StateFixture(config::HostConfig c = base_config()) {
        state::Seams seams;
        seams.local_addrs = [this]() -> std::optional<std::vector<IpAddr>> {
            std::lock_guard lk(mu_);
            ++reads_;
            if (listing_fails_) return std::nullopt;
            return addrs_;
        };
        seams.secret_store = [](const paths::Paths& p) -> std::unique_ptr<identity::SecretStore> {
            return std::make_unique<identity::FileStore>(p);
        };
        auto made = state::AppState::create(std::move(c), paths::Paths::under_home(home_.path()),
                                            std::make_shared<test_support::NullBackend>(),
                                            std::move(seams));
        EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
        // state stays null when creation fails; the failure has already been reported above.
        if (made) state = *made;
    }
    static config::HostConfig base_config() {
        config::HostConfig c;
        c.name = "Jane's Mac mini";
        return c;
    }
    void set_addrs(std::vector<IpAddr> a) {
        std::lock_guard lk(mu_);
        addrs_ = std::move(a);
    }
    int reads() {
        std::lock_guard lk(mu_);
        return reads_;
    }
    // As when the process has no descriptor left for listing the interfaces.
    void set_listing_fails(bool fails) {
        std::lock_guard lk(mu_);
        listing_fails_ = fails;
    }

    std::shared_ptr<state::AppState> state;

private:
    TempDir home_;
    std::mutex mu_;
    // The default list mixes loopback with one LAN address, so the advertised set starts as just
    // 192.168.1.20.
    std::vector<IpAddr> addrs_ = ips({"127.0.0.1", "192.168.1.20", "::1"});
    bool listing_fails_ = false;
    int reads_ = 0;
};

} // namespace

TEST(MdnsTxt, EntriesInOrder) {
    using Entry = std::pair<std::string, std::string>;
    // The TXT entries are version, host id and display name, in that order.
    const auto t = mdns::txt(HOST_ID, "Jane's Mac mini");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], Entry("v", "1"));
    EXPECT_EQ(t[1], Entry("id", HOST_ID));
    EXPECT_EQ(t[2], Entry("n", "Jane's Mac mini"));
}

// Only LAN-scope addresses survive, as the cases show. 10/8, 172.16/12 and 192.168/16 addresses
// and fe80:: are kept. Loopback, 100.x addresses, 2001:db8:: and fd7a:: are dropped. Duplicates
// collapse to one, IPv4 sorts before IPv6, and each family sorts by bytes. An IPv4-mapped address
// stays IPv6 and so sorts after plain IPv4.
TEST(AdvertAddrs, Cases) {
    struct Case {
        const char* what;
        bool enabled;
        std::vector<IpAddr> in;
        std::vector<IpAddr> out;
    } cases[] = {
        {"disabled", false, ips({"192.168.1.20"}), {}},
        {"LAN only, IPv4 first, sorted by bytes", true,
         ips({"fe80::1", "127.0.0.1", "192.168.1.20", "100.101.102.103", "10.0.0.5", "2001:db8::1",
              "::1", "172.16.0.1"}),
         ips({"10.0.0.5", "172.16.0.1", "192.168.1.20", "fe80::1"})},
        {"the same address on two interfaces, once", true,
         ips({"192.168.1.20", "fe80::1", "192.168.1.20"}), ips({"192.168.1.20", "fe80::1"})},
        {"tailnet and loopback only",
         true,
         ips({"100.64.0.1", "fd7a:115c:a1e0::1", "127.0.0.1"}),
         {}},
        {"a mapped LAN address is IPv6", true, ips({"::ffff:10.0.0.5", "192.168.1.2"}),
         ips({"192.168.1.2", "::ffff:10.0.0.5"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agent::advert_addrs(c.enabled, c.in), c.out) << c.what;
}

TEST(AdvertisingEnabled, Conditions) {
    struct Case {
        const char* what;
        bool mdns;
        bool forced_tailnet;
        const char* listen;
        bool enabled;
    } cases[] = {
        {"defaults", true, false, "::", true},
        {"--no-mdns", false, false, "::", false},
        {"tailnet-only forced", true, true, "::", false},
        {"IPv4 loopback listener", true, false, "127.0.0.1", false},
        {"another 127/8 listener", true, false, "127.3.4.5", false},
        {"IPv6 loopback listener", true, false, "::1", false},
        {"a LAN listener", true, false, "192.168.1.20", true},
        {"0.0.0.0", true, false, "0.0.0.0", true},
    };
    for (const auto& c : cases) {
        auto cfg = StateFixture::base_config();
        cfg.mdns = c.mdns;
        cfg.tailnet_only = c.forced_tailnet;
        cfg.listen = ip(c.listen);
        StateFixture f(cfg);
        ASSERT_TRUE(f.state);
        EXPECT_EQ(agent::advertising_enabled(*f.state), c.enabled) << c.what;
    }
    // The stored setting counts like the forced one.
    StateFixture f;
    // The tailnet-only setting stored in the state disables advertising just as the config flag
    // does.
    ASSERT_TRUE(f.state->set_tailnet_only(true));
    EXPECT_FALSE(agent::advertising_enabled(*f.state));
}

// With no addresses, advertise succeeds but holds no advertisement, so nothing is announced.
TEST(MdnsAdvertise, NothingForNoAddresses) {
    auto r = mdns::advertise(HOST_ID, "Jane's Mac mini", 47610, {});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

TEST(MdnsAdvertise, TxtEntryOverTheLimitFails) {
    // "n=" and 253 bytes fit exactly; one more byte does not. Nothing reaches the network: the
    // description is refused before a responder starts.
    const auto addrs = ips({"192.168.1.20"});
    // A 254-byte name makes the entry "n=" plus 254 bytes, 256 in all, one over the 255 bytes a
    // TXT string may hold.
    auto r = mdns::advertise(HOST_ID, std::string(254, 'x'), 47610, addrs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "mdns: Invalid record: TXT entry \"n\" is 256 bytes, at most 255");
}

namespace {

// The refresh loop with a recording advertiser, on a small runtime.
struct LoopFixture : StateFixture {
    using StateFixture::StateFixture;

    // mu guards calls, and cv wakes call() whenever the advertiser appends a list.
    std::mutex mu;
    std::vector<std::vector<IpAddr>> calls;
    std::condition_variable cv;
    quillmar_base::sync::Runtime rt{2};

    // The advertiser records each list it receives and returns no advertisement. refresh_addrs
    // runs on rt with port 40000 and a 10 ms period.
    quillmar_base::sync::JoinHandle<void> start() {
        auto advertiser = [this](state::AppState&, std::uint16_t port,
                                 std::span<const IpAddr> addrs) {
            EXPECT_EQ(port, 40000);
            std::lock_guard lk(mu);
            calls.emplace_back(addrs.begin(), addrs.end());
            cv.notify_all();
            return std::optional<mdns::Advertisement>{};
        };
        return quillmar_base::sync::spawn(rt.executor(),
                                          agent::refresh_addrs(state, 40000, 10ms, advertiser));
    }
    // Waits for the n-th advertise call and returns its list.
    std::vector<IpAddr> call(std::size_t n) {
        // Waits up to 10 s. On timeout it records a failure and returns an empty list, so the
        // caller's comparison fails plainly instead of indexing past the end.
        std::unique_lock lk(mu);
        EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return calls.size() >= n; }));
        return calls.size() >= n ? calls[n - 1] : std::vector<IpAddr>{};
    }
};

} // namespace

// A changed listing is filtered, deduplicated and sorted before being re-advertised with an info
// log of the wanted list. Turning tailnet-only on advertises an empty list, and turning it off
// restores the previous list.
TEST(RefreshAddrs, FollowsAddressesAndTailnetOnly) {
    qlog::CaptureSink sink;
    LoopFixture f;
    auto task = f.start();
    // The list the state already holds, without a re-read first.
    EXPECT_EQ(f.call(1), ips({"192.168.1.20"}));

    f.set_addrs(ips({"fe80::1", "192.168.1.30", "127.0.0.1", "192.168.1.30"}));
    EXPECT_EQ(f.call(2), ips({"192.168.1.30", "fe80::1"}));
    auto info = sink.find("LAN addresses changed; re-announcing over mDNS", "quillmar_host::agent");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(*info[0].field("wanted"), "[192.168.1.30, fe80::1]");

    ASSERT_TRUE(f.state->set_tailnet_only(true));
    EXPECT_EQ(f.call(3), std::vector<IpAddr>{});
    ASSERT_TRUE(f.state->set_tailnet_only(false));
    EXPECT_EQ(f.call(4), ips({"192.168.1.30", "fe80::1"}));

    // Nothing changes: no new call, while the addresses are still read each cycle.
    const int reads = f.reads();
    while (f.reads() < reads + 3)
        std::this_thread::yield();
    EXPECT_EQ(f.calls.size(), 4u);

    // Sending true on shutdown ends the loop. The bounded join keeps a stuck loop from hanging the
    // test.
    f.state->shutdown.send(true);
    EXPECT_TRUE(task.join_blocking_for(5s));
}

// While listing fails, the loop keeps the state's last list and makes no call. The first good
// listing afterwards is advertised.
TEST(RefreshAddrs, AFailedListingKeepsTheLastGoodList) {
    LoopFixture f;
    auto task = f.start();
    EXPECT_EQ(f.call(1), ips({"192.168.1.20"}));
    const auto good = f.state->local_addrs();

    f.set_listing_fails(true);
    const int reads = f.reads();
    while (f.reads() < reads + 3)
        std::this_thread::yield();
    // Neither the state's list nor the advertisement is emptied by the failures.
    EXPECT_EQ(f.state->local_addrs(), good);
    EXPECT_EQ(f.calls.size(), 1u);

    f.set_addrs(ips({"192.168.1.40"}));
    f.set_listing_fails(false);
    EXPECT_EQ(f.call(2), ips({"192.168.1.40"}));
    f.state->shutdown.send(true);
    EXPECT_TRUE(task.join_blocking_for(5s));
}

// A shutdown already sent when the task starts makes it return before its first advertisement.
TEST(RefreshAddrs, AStopSentBeforeTheLoopFirstRunsEndsIt) {
    LoopFixture f;
    f.state->shutdown.send(true);
    auto task = f.start();
    EXPECT_TRUE(task.join_blocking_for(5s));
    EXPECT_TRUE(f.calls.empty());
}

// With mdns off, the first call advertises an empty list. Later address changes are still read but
// produce no call, because the filtered list stays empty.
TEST(RefreshAddrs, NoMdnsStillReadsAddresses) {
    auto cfg = StateFixture::base_config();
    cfg.mdns = false;
    LoopFixture f(cfg);
    auto task = f.start();
    EXPECT_EQ(f.call(1), std::vector<IpAddr>{});
    const int reads = f.reads();
    f.set_addrs(ips({"192.168.9.9"}));
    while (f.reads() < reads + 3)
        std::this_thread::yield();
    f.state->shutdown.send(true);
    EXPECT_TRUE(task.join_blocking_for(5s));
    EXPECT_EQ(f.calls.size(), 1u);
}

// ---- inside a network namespace, with the real responder ----

namespace {

// The helpers shared with the end-to-end tests: the namespace's LAN and the browsing phone.
const std::filesystem::path SUPPORT =
    std::filesystem::path(QUILLMAR_TEST_DATA).parent_path().parent_path().parent_path() / "tests" /
    "support";

// The phone's side: python-zeroconf browsing for the service, one JSON event per line.
class Browser {
public:
    // Runs the helper script under python3 with stdout captured. Extra arguments pass through,
    // such as --register with a name to act as a second responder.
    explicit Browser(std::vector<std::string> extra = {}) {
        process::Command cmd{"/usr/bin/python3", {(SUPPORT / "mdns_browse.py").string()}};
        for (auto& e : extra)
            cmd.args.push_back(std::move(e));
        cmd.out = process::Stdio::Capture;
        auto c = process::spawn(cmd);
        EXPECT_TRUE(c);
        if (c) child_.emplace(std::move(*c));
    }
    // SIGTERM and then wait, so the child does not outlive the test.
    ~Browser() {
        if (child_) {
            child_->signal(SIGTERM);
            (void)child_->wait();
        }
    }

    // The next event of kind `ev`, skipping others; null after `limit`.
    nlohmann::json next(std::string_view ev, std::chrono::milliseconds limit = 15s) {
        // Complete lines in the buffer are consumed first, and a partial line waits for more
        // bytes. Each line is printed; lines that aren't JSON, or are of another kind, are
        // skipped. Returns null when the deadline passes, poll times out or fails, or the pipe
        // reaches end of file.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
                auto line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                auto j = nlohmann::json::parse(line, nullptr, false);
                std::printf("zeroconf: %s\n", line.c_str());
                if (!j.is_discarded() && j["ev"] == ev) return j;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // left is recomputed each round, so the waits taken together stay within limit.
            if (!child_ || left.count() <= 0) return nullptr;
            pollfd p{child_->stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
            char chunk[4096];
            auto n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    std::optional<process::Child> child_;
    std::string buf_;
};

// Skips unless iproute2, an unprivileged user-and-network namespace and python3's zeroconf module
// are all available. Then reruns this same binary inside the namespace that lan_netns.sh prepares,
// with INSIDE set and the filter limited to MdnsNetns, and requires a zero status, a PASSED line
// and no FAILED line.
void run_inside_a_namespace() {
    if (std::system("command -v ip >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ip (iproute2) is not installed";
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this machine does not allow a user and network namespace (unshare -rn "
                        "failed), so the responder cannot be run on a LAN of its own";
    if (std::system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-zeroconf is not installed";
    TempDir dir;
    const auto out = dir / "out.txt";
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    // timeout 90 bounds the whole inner run; its merged output goes to a file that is printed in
    // full afterwards.
    const int status = std::system(
        ("timeout 90 unshare -rn sh " + (SUPPORT / "lan_netns.sh").string() + " env " + INSIDE +
         "=1 " + self.string() + " --gtest_filter='MdnsNetns.*' >" + out.string() + " 2>&1")
            .c_str());
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::printf("--- inside the namespace (status %d)\n%s\n", status, text.c_str());
    EXPECT_EQ(status, 0);
    EXPECT_NE(text.find("[  PASSED  ]"), std::string::npos);
    EXPECT_EQ(text.find("[  FAILED  ]"), std::string::npos);
}

// The single LAN address the namespace tests advertise on.
const auto LAN = ips({"192.168.77.1"});

} // namespace

// Outside the namespace this launches the inner run; inside, it does nothing, so the rerun does
// not recurse.
TEST(MdnsNetns, RunsInsideANamespace) {
    if (!std::getenv(INSIDE)) return run_inside_a_namespace();
}

// Waits for the browser's "browsing" event before advertising, so the first announcement is not
// missed. In the instance name the display name is lower-cased, with the apostrophe and each space
// turned into "-".
TEST(MdnsNetns, ResolvedThenWithdrawnWithGoodbye) {
    if (!std::getenv(INSIDE)) GTEST_SKIP() << "runs inside the namespace of RunsInsideANamespace";
    qlog::CaptureSink sink;
    Browser phone;
    ASSERT_FALSE(phone.next("browsing").is_null());
    auto ad = mdns::advertise(HOST_ID, "Jane's Mac mini", 47610, LAN);
    ASSERT_TRUE(ad && ad->has_value()) << (ad ? "" : ad.error().to_string());
    EXPECT_EQ((*ad)->fullname, "jane-s-mac-mini._quillmar._tcp.local.");

    auto added = phone.next("added");
    ASSERT_FALSE(added.is_null());
    EXPECT_EQ(added["name"], "jane-s-mac-mini._quillmar._tcp.local.");
    EXPECT_EQ(added["server"], "jane-s-mac-mini.local.");
    EXPECT_EQ(added["port"], 47610);
    EXPECT_EQ(added["addrs"], nlohmann::json::array({"192.168.77.1"}));
    EXPECT_EQ(
        added["txt"],
        nlohmann::json::parse(R"([["v","1"],["id","AbCdEfGhIjKlMnOp"],["n","Jane's Mac mini"]])"));
    EXPECT_TRUE(sink.contains("mDNS service established", "quillmar_host::mdns"));

    // Records live for minutes: a removal within a few seconds is the goodbye.
    const auto dropped = std::chrono::steady_clock::now();
    // Resetting the optional drops the advertisement. A removal inside 5 s can only come from a
    // goodbye, since the records would otherwise live for minutes.
    ad->reset();
    auto removed = phone.next("removed", 5s);
    ASSERT_FALSE(removed.is_null());
    EXPECT_EQ(removed["name"], "jane-s-mac-mini._quillmar._tcp.local.");
    std::printf("removal seen after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - dropped)
                                           .count()));
}

// Another responder registers the same instance name first. Ours must move to the name with " #2"
// and log the rename with both full names.
TEST(MdnsNetns, RenamesOnAConflict) {
    if (!std::getenv(INSIDE)) GTEST_SKIP() << "runs inside the namespace of RunsInsideANamespace";
    qlog::CaptureSink sink;
    Browser other({"--register", "jane-s-mac-mini"});
    ASSERT_FALSE(other.next("registered").is_null());
    auto ad = mdns::advertise(HOST_ID, "Jane's Mac mini", 47610, LAN);
    ASSERT_TRUE(ad && ad->has_value());

    // The other responder keeps its name; ours takes Avahi's next one.
    for (;;) {
        auto added = other.next("added");
        ASSERT_FALSE(added.is_null());
        // The browser also reports its own registration, so added events are skipped until the
        // renamed one appears.
        if (added["name"] != "jane-s-mac-mini #2._quillmar._tcp.local.") continue;
        EXPECT_EQ(added["port"], 47610);
        break;
    }
    auto renamed = sink.find("mDNS service name in use; renamed", "quillmar_host::mdns");
    ASSERT_FALSE(renamed.empty());
    EXPECT_EQ(*renamed[0].field("from"), "jane-s-mac-mini._quillmar._tcp.local.");
    EXPECT_EQ(*renamed[0].field("to"), "jane-s-mac-mini #2._quillmar._tcp.local.");
    EXPECT_EQ((*ad)->daemon->fullname(), "jane-s-mac-mini #2._quillmar._tcp.local.");
}

// Binds UDP 5353 on IPv4 without address reuse, and on an IPv6-only socket so the two binds don't
// collide. This leaves no room for the responder. agent::advertise then returns nothing and logs a
// warning whose error starts with "mdns: ".
TEST(MdnsNetns, PortHeldByAnotherStackFailsWithAWarning) {
    if (!std::getenv(INSIDE)) GTEST_SKIP() << "runs inside the namespace of RunsInsideANamespace";
    // A responder that takes port 5353 for itself (no address sharing).
    int v4 = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(5353);
    ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
    int v6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
    int only = 1;
    ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(5353);
    ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);

    qlog::CaptureSink sink;
    StateFixture f;
    auto ad = agent::advertise(*f.state, 47610, LAN);
    EXPECT_FALSE(ad.has_value());
    auto warn = sink.find("mDNS advertisement failed", "quillmar_host::agent");
    ASSERT_FALSE(warn.empty());
    EXPECT_EQ(warn[0].field("error")->rfind("mdns: ", 0), 0u) << *warn[0].field("error");
    std::printf("logged: %s\n", warn[0].field("error")->c_str());
    ::close(v4);
    ::close(v6);
}
