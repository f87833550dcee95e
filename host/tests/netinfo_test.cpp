/*
 * Exercises the host's network helpers: turning computer names into DNS labels, picking LAN
 * addresses, parsing and formatting MAC text, reading hardware port listings from fixture files,
 * choosing Wake-on-LAN addresses, caching them, reading the host name and detecting entries on
 * disk. The tests that touch system programs install a scoped fake that answers a named tool with
 * fixture text, reports it missing, or gives a nonzero exit status. The fake also records every
 * run, so a test can count invocations and check the arguments each run was given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "base/log.h"
#include "host/netinfo.h"
#include "platform/testing/systools.h"
#include "platform/testing/temp_dir.h"

using namespace quillmar_host::netinfo;
using namespace std::chrono_literals;
using quillmar_base::IpAddr;
using quillmar_platform::testing::ScopedFakeSystemTools;
using quillmar_platform::testing::slurp;
using quillmar_platform::testing::TempDir;
namespace qlog = quillmar_base::log;
namespace systools = quillmar_platform::systools;

namespace {

// Every literal passed here is well formed, so the parsed optional is dereferenced without a
// check.
IpAddr ip(const char* text) {
    return *IpAddr::parse(text);
}

Mac mac(const char* text) {
    return *parse_mac(text);
}

// Fixture files live under the build-provided test data directory, in its netinfo subdirectory.
std::string fixture(const char* name) {
    return slurp(std::string(QUILLMAR_TEST_DATA) + "/netinfo/" + name);
}

} // namespace

// Runs of characters outside ASCII letters and digits collapse to one hyphen, and the ends are
// trimmed. A name with nothing left falls back to "quillmar-host", and the label is cut to 63
// characters. For example, 62 'b' plus " x" gives 62 'b' plus "-x", which is 64 characters; the
// cut keeps 63 and leaves a trailing hyphen.
TEST(DnsLabel, Cases) {
    const std::string letters70(70, 'a');
    const std::string letters62(62, 'b');
    struct Case {
        std::string name;
        std::string label;
    } cases[] = {
        {"Jane's MacBook Pro", "jane-s-macbook-pro"},
        {"Café", "caf"}, // the final letter becomes a hyphen, which is trimmed
        {"---", "quillmar-host"},
        {"", "quillmar-host"},
        {"日本", "quillmar-host"},
        {"  Büro  PC 2 ", "b-ro-pc-2"},
        {"MAC_MINI.local", "mac-mini-local"},
        {"a--b", "a-b"},
        {letters70, std::string(63, 'a')},
        // Cut after trimming: the label may end with a hyphen.
        {letters62 + " x", letters62 + "-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dns_label(c.name), c.label) << c.name;
}

// Loopback, 100.x, 169.254.x and 2001:db8:: addresses are dropped. Kept addresses stay in input
// order, and a repeated address is kept each time it appears.
TEST(LanAddrs, KeepsLanClassInOrder) {
    std::vector<IpAddr> in = {ip("127.0.0.1"),   ip("192.168.1.20"),    ip("100.101.102.103"),
                              ip("fe80::1"),     ip("::ffff:10.0.0.5"), ip("2001:db8::1"),
                              ip("169.254.3.4"), ip("192.168.1.20")};
    std::vector<IpAddr> want = {ip("192.168.1.20"), ip("fe80::1"), ip("::ffff:10.0.0.5"),
                                ip("192.168.1.20")};
    EXPECT_EQ(lan_addrs(in), want);
}

// This depends on the test machine having a loopback interface configured.
TEST(LocalAddrs, ListsLoopback) {
    auto addrs = local_addrs();
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), ip("127.0.0.1")), addrs.end());
}

// Surrounding whitespace is trimmed and hex digits of either case are accepted. Rejected inputs
// have the wrong octet count, a one-digit or non-hex octet, hyphen separators, a trailing or
// doubled colon, a sign, or are empty.
TEST(ParseMac, Forms) {
    EXPECT_EQ(parse_mac(" 3C:22:fb:8E:41:07\t"), (Mac{0x3c, 0x22, 0xfb, 0x8e, 0x41, 0x07}));
    for (const char* bad :
         {"N/A", "3c:22:fb:8e:41", "3c:22:fb:8e:41:07:01", "3c:22:fb:8e:41:7", "3c:22:fb:8e:41:0g",
          "3c-22-fb-8e-41-07", "", "3c:22:fb:8e:41:07:", "3c:22:fb:8e::41:07", "+3:22:fb:8e:41:07"})
        EXPECT_FALSE(parse_mac(bad).has_value()) << bad;
    // Output is lowercase with two zero-padded digits per octet.
    EXPECT_EQ(format_mac({0x0a, 0x00, 0xff, 0x10, 0x01, 0xab}), "0a:00:ff:10:01:ab");
}

// Ports keep the order of the listing, while the wake list comes out sorted with duplicates
// removed.
TEST(HardwarePorts, ParsesListingFixtures) {
    struct Case {
        const char* file;
        std::vector<HwPort> ports;
        std::vector<std::string> wake;
    } cases[] = {
        {"macbook.txt",
         {
             {"Wi-Fi", "en0", mac("3c:22:fb:8e:41:07")},
             {"Thunderbolt 1", "en1", mac("3c:22:fb:8e:41:10")},
             {"Thunderbolt 2", "en2", mac("36:5b:2e:91:6a:41")},
             {"Thunderbolt Bridge", "bridge0", mac("36:5b:2e:91:6a:40")},
         },
         // Only Wi-Fi: numbered Thunderbolt ports and the bridge never wake the Mac.
         {"3c:22:fb:8e:41:07"}},
        {"mac-mini-crlf.txt",
         {
             {"Ethernet", "en0", mac("a8:20:66:4b:2b:5f")},
             {"Wi-Fi", "en1", mac("8c:85:90:ab:cd:ef")},
             {"USB 10/100/1000 LAN", "en7", mac("a8:20:66:4b:2b:5f")},
             {"iPhone USB", "en8", mac("02:15:23:41:62:17")},
             {"Bluetooth PAN", "en6", std::nullopt},
         },
         // Sorted, the shared address once, the locally administered one left out.
         {"8c:85:90:ab:cd:ef", "a8:20:66:4b:2b:5f"}},
        {"odd-lines.txt",
         {
             // Lines before the first port are ignored; an indented key does not match; the
             // later address line replaces the earlier one (all zeros: not a wake address).
             {"Ethernet Adapter (en4)", "en4", mac("00:00:00:00:00:00")},
             {"Thunderbolt", "en5", mac("00:11:22:33:44:66")},
             {"Thunderbolt Ethernet Slot 1", "en10", mac("00:11:22:33:44:77")},
             {"Ethernet", "en3x", mac("00:11:22:33:44:88")},
             {"Ethernet", "en", mac("00:11:22:33:44:99")},
             {"Last Port", "en11", mac("00:11:22:33:44:aa")}, // no final line feed
         },
         {"00:11:22:33:44:66", "00:11:22:33:44:77", "00:11:22:33:44:aa"}},
    };
    for (const auto& c : cases) {
        auto ports = parse_hardware_ports(fixture(c.file));
        EXPECT_EQ(ports, c.ports) << c.file;
        EXPECT_EQ(wake_macs(ports), c.wake) << c.file;
    }
    // Empty input yields no ports.
    EXPECT_TRUE(parse_hardware_ports("").empty());
}

// Address rules reject a locally administered address, a group address, all zeros and a missing
// address. Port rules reject a device named bridge0, a numbered Thunderbolt port name, and a name
// containing "Bridge" spelled with that exact case.
TEST(WakeMacs, AddressAndPortRules) {
    struct Case {
        HwPort port;
        bool wakes;
    } cases[] = {
        {{"Ethernet", "en0", mac("00:11:22:33:44:55")}, true},
        {{"Ethernet", "en0", mac("02:11:22:33:44:55")}, false}, // locally administered
        {{"Ethernet", "en0", mac("01:11:22:33:44:55")}, false}, // group
        {{"Ethernet", "en0", mac("00:00:00:00:00:00")}, false},
        {{"Ethernet", "en0", std::nullopt}, false},
        {{"Ethernet", "bridge0", mac("00:11:22:33:44:55")}, false},
        {{"Thunderbolt 3", "en3", mac("00:11:22:33:44:55")}, false},
        {{"My Bridge Port", "en3", mac("00:11:22:33:44:55")}, false},
        {{"my bridge port", "en3", mac("00:11:22:33:44:55")}, true}, // "Bridge" is matched by case
    };
    for (const auto& c : cases) {
        HwPort one[] = {c.port};
        // Each port is checked on its own, so the result has either zero or one entry.
        EXPECT_EQ(wake_macs(one).size(), c.wakes ? 1u : 0u) << c.port.port << " " << c.port.device;
    }
}

// The listing is swapped after the first call. At 599 s the cache still returns the first answer
// without rerunning the tool, and at 600 s it refreshes to the two mac-mini addresses.
TEST(HardwareMacs, CachedFor600Seconds) {
    ScopedFakeSystemTools tools;
    tools.fake->answer(systools::NETWORKSETUP, fixture("macbook.txt"));
    WakeMacCache cache;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cache.get(t0), std::vector<std::string>{"3c:22:fb:8e:41:07"});
    tools.fake->answer(systools::NETWORKSETUP, fixture("mac-mini-crlf.txt"));
    EXPECT_EQ(cache.get(t0 + 599s), std::vector<std::string>{"3c:22:fb:8e:41:07"});
    EXPECT_EQ(tools.fake->runs_of(systools::NETWORKSETUP), 1u);
    EXPECT_EQ(cache.get(t0 + 600s).size(), 2u);
    EXPECT_EQ(tools.fake->runs_of(systools::NETWORKSETUP), 2u);
    // The refresh run must pass only -listallhardwareports.
    auto run = tools.fake->runs().back();
    EXPECT_EQ(run.args, std::vector<std::string>{"-listallhardwareports"});
}

// A tool that cannot start logs a warning carrying an error field. A run that exits with status 1
// logs a status field, even though its output is a valid listing. In both cases the result is an
// empty list.
TEST(HardwareMacs, FailuresWarnAndAreCachedToo) {
    qlog::CaptureSink logs;
    ScopedFakeSystemTools tools;
    const auto t0 = std::chrono::steady_clock::now();
    {
        WakeMacCache cache;
        tools.fake->missing(systools::NETWORKSETUP);
        EXPECT_TRUE(cache.get(t0).empty());
        auto warn =
            logs.find("networksetup failed; no Wake-on-LAN addresses", "quillmar_host::netinfo");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_NE(warn[0].field("error"), nullptr);
        tools.fake->answer(systools::NETWORKSETUP, fixture("macbook.txt"));
        EXPECT_TRUE(cache.get(t0 + 10s).empty()); // the empty answer is kept for 600 s
        EXPECT_EQ(tools.fake->runs_of(systools::NETWORKSETUP), 1u);
    }
    // The logs are cleared so the next lookup sees only the warning from the second case.
    logs.clear();
    {
        WakeMacCache cache;
        tools.fake->answer(systools::NETWORKSETUP, fixture("macbook.txt"), 1);
        EXPECT_TRUE(cache.get(t0).empty());
        auto warn = logs.find("networksetup failed; no Wake-on-LAN addresses");
        ASSERT_EQ(warn.size(), 1u);
        ASSERT_NE(warn[0].field("status"), nullptr);
        EXPECT_EQ(*warn[0].field("status"), "exit status: 1");
    }
}

// host_name runs scutil --get ComputerName and uses the trimmed output. Blank output, a missing
// tool or a nonzero status falls back to "Mac". An invalid byte is replaced by a replacement
// character.
TEST(HostName, FromTheComputerNameOrMac) {
    struct Case {
        std::optional<std::string> out; // nullopt: scutil cannot be started
        int status;
        std::string name;
    } cases[] = {
        {"Jane's MacBook Pro\n", 0, "Jane's MacBook Pro"},
        {"  \t\n", 0, "Mac"},
        {"", 0, "Mac"},
        {std::nullopt, 0, "Mac"},
        {"Studio\n", 1, "Mac"},
        {"Jo\xffs Mac\n", 0, "Jo\xef\xbf\xbds Mac"},
        {"Evil\xe2\x80\xaeMac\n", 0, "EvilMac"}, // a bidirectional override is removed
    };
    for (const auto& c : cases) {
        // A fresh fake for each case ensures the run count reflects only this call.
        ScopedFakeSystemTools tools;
        if (c.out)
            tools.fake->answer(systools::SCUTIL, *c.out, c.status);
        else
            tools.fake->missing(systools::SCUTIL);
        EXPECT_EQ(host_name(), c.name) << c.out.value_or("(missing)");
        auto runs = tools.fake->runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--get", "ComputerName"}));
    }
}

TEST(HostName, LinuxAnswersWithTheHostName) {
    char name[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if it is
    // truncated.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(host_name(), std::string(name).empty() ? "Mac" : std::string(name));
}

// A dangling symlink counts as present, so the check looks at the entry itself rather than
// following the link to its target.
TEST(Tailscale, AnyKindOfEntryCounts) {
    TempDir dir;
    auto dangling = dir.path() / "tailscale";
    std::filesystem::create_symlink(dir.path() / "nowhere", dangling);
    std::filesystem::path missing[] = {dir.path() / "a", dir.path() / "b"};
    std::filesystem::path found[] = {dir.path() / "a", dangling};
    EXPECT_FALSE(any_entry_exists(missing));
    EXPECT_TRUE(any_entry_exists(found));
}
