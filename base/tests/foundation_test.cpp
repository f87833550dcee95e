/*
 * Unit tests for the base layer: the Result type and its QM_TRY early return, the log filter built
 * from directive text, a capturing log sink, IP and socket address parsing and formatting, and
 * UTF-8 checks, repair, cutting and trimming. Most tests run a table of cases through one call and
 * print the input on failure, so a failing row can be found from its message.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/ip.h"
#include "base/log.h"
#include "base/result.h"
#include "base/utf8.h"

using namespace quillmar_base;

namespace {

Result<int, std::string> half(int x) {
    if (x % 2) return err(std::string("odd"));
    return x / 2;
}

Result<int, std::string> quarter(int x) {
    // QM_TRY yields the value on success and otherwise returns the error from quarter at once: for
    // 8 the halvings give 4 then 2; for 6 the first gives 3 and the second fails; for 5 the first
    // fails.
    int h = QM_TRY(half(x));
    return QM_TRY(half(h));
}

} // namespace

TEST(Result, ValueErrorAndPropagation) {
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error(), "odd");
    EXPECT_EQ(quarter(5).error(), "odd");
    Result<std::string, std::string> same = err(std::string("e"));
    EXPECT_FALSE(same);
    EXPECT_EQ(same.error(), "e");
    // A default-built Result<void, E> counts as success.
    Result<void, int> ok;
    EXPECT_TRUE(ok);
    Result<void, int> bad = err(3);
    EXPECT_EQ(bad.error(), 3);
}

// The table shows the rules: empty or unreadable text falls back to Info for every target, and
// level names ignore case. A target directive matches by plain string prefix, and the longest
// match beats shorter ones and the bare default. So quillmar=debug,quillmar_rtc=warn drops Info
// for quillmar_rtc::net but keeps Debug for quillmar_host.
TEST(LogFilter, Directives) {
    struct Case {
        const char* directives;
        log::Level level;
        const char* target;
        bool enabled;
    } cases[] = {
        {"", log::Level::Info, "quillmar_host::state", true},
        {"", log::Level::Debug, "quillmar_host::state", false},
        {"nonsense", log::Level::Debug, "x", false},
        {"nonsense", log::Level::Info, "x", true},
        {"debug", log::Level::Debug, "x", true},
        {"warn", log::Level::Info, "x", false},
        {"warn,quillmar_host=trace", log::Level::Trace, "quillmar_host::server::conn", true},
        // Targets match as plain prefixes, not only at a "::" boundary.
        {"warn,quillmar_host=trace", log::Level::Info, "quillmar_hostile", true},
        {"warn,quillmar_host=trace", log::Level::Info, "quillmar_hos", false},
        {"quillmar=debug", log::Level::Debug, "quillmar_host::server::conn", true},
        {"quillmar=debug", log::Level::Debug, "quillmar_rtc::driver", true},
        {"quillmar=debug", log::Level::Debug, "other", false},
        {"quillmar_host::serv=debug", log::Level::Debug, "quillmar_host::server::conn", true},
        {"quillmar_host::serv=debug", log::Level::Debug, "quillmar_host::state", false},
        {"quillmar=debug,quillmar_rtc=warn", log::Level::Info, "quillmar_rtc::net", false},
        {"quillmar=debug,quillmar_rtc=warn", log::Level::Debug, "quillmar_host", true},
        {"quillmar_rtc::driver=debug", log::Level::Debug, "quillmar_rtc::driver", true},
        {"quillmar_rtc::driver=debug", log::Level::Debug, "quillmar_rtc::net", false},
        {"quillmar_rtc::driver=debug", log::Level::Info, "quillmar_rtc::net", true},
        {"trace,quillmar_rtc=error", log::Level::Warn, "quillmar_rtc::net", false},
        {"info,a=bogus", log::Level::Debug, "a", false},
        {"ERROR", log::Level::Warn, "x", false},
        // "off" is a level: nothing at all, for every target or for the one named.
        {"off", log::Level::Error, "quillmar_host", false},
        {"OFF", log::Level::Error, "x", false},
        {"info,quillmar_rtc=off", log::Level::Error, "quillmar_rtc::net", false},
        {"info,quillmar_rtc=off", log::Level::Info, "quillmar_host", true},
        {"off,quillmar_host=warn", log::Level::Warn, "quillmar_host::agent", true},
        {"off,quillmar_host=warn", log::Level::Error, "quillmar_rtc", false},
        // One bad directive discards the whole text, so the good part's level is not kept
        // either way: neither its DEBUG nor its silence.
        {"debug,a=bogus", log::Level::Debug, "x", false},
        {"debug,a=bogus", log::Level::Info, "x", true},
        {"quillmar=trace,=info", log::Level::Debug, "quillmar_host", false},
        {"off,a=bogus", log::Level::Info, "x", true},
        {"quillmar_rtc=off,loud", log::Level::Info, "quillmar_rtc", true},
    };
    for (const auto& c : cases) {
        auto f = log::Filter::parse(c.directives);
        EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
            << c.directives << " " << log::to_string(c.level) << " " << c.target;
    }
}

// The record is found by its message and a prefix of its target. Each field value is stored as
// text, with true as "true" and the address in its usual form, and an absent field gives nullptr.
TEST(Log, CaptureSinkRecordsFields) {
    log::CaptureSink sink;
    QLOG_DEBUG("quillmar_base::test", "hello", {"n", 3}, {"who", "me"}, {"ok", true},
               {"ip", *IpAddr::parse("::1")});
    auto recs = sink.find("hello", "quillmar_base");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(*recs[0].field("n"), "3");
    EXPECT_EQ(*recs[0].field("who"), "me");
    EXPECT_EQ(*recs[0].field("ok"), "true");
    EXPECT_EQ(*recs[0].field("ip"), "::1");
    EXPECT_EQ(recs[0].field("none"), nullptr);
}

// Output is lower-case and compresses the first of two equal zero runs, as 2001:DB8:0:0:1:0:0:1
// shows, while a lone zero group is left as is. Input with a leading zero in an IPv4 part, too few
// parts, a part above 255, a zone suffix, brackets or nothing at all is refused.
TEST(IpAddr, ParseAndFormat) {
    struct Case {
        const char* in;
        const char* out; // nullptr: refused
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"::", "::"},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"fe80::1", "fe80::1"},
        {"::ffff:100.64.0.1", "::ffff:100.64.0.1"},
        {"1::", "1::"},
        {"1.2.3", nullptr},
        {"01.2.3.4", nullptr},
        {"256.1.1.1", nullptr},
        {"fe80::1%eth0", nullptr},
        {"", nullptr},
        {"[::1]", nullptr},
    };
    for (const auto& c : cases) {
        auto ip = IpAddr::parse(c.in);
        if (!c.out) {
            EXPECT_FALSE(ip) << c.in;
            continue;
        }
        ASSERT_TRUE(ip) << c.in;
        EXPECT_EQ(ip->to_string(), c.out);
    }
    // Only the ::ffff: form counts as IPv4-mapped, and canonical turns it into the plain IPv4
    // address. IPv6 link-local runs from fe80 to febf, so fec0 falls outside.
    auto mapped = *IpAddr::parse("::ffff:10.1.2.3");
    EXPECT_TRUE(mapped.is_ipv4_mapped());
    EXPECT_EQ(mapped.canonical(), IpAddr::v4(10, 1, 2, 3));
    EXPECT_FALSE(IpAddr::parse("::10.1.2.3")->is_ipv4_mapped());
    EXPECT_TRUE(IpAddr::parse("169.254.3.4")->is_link_local());
    EXPECT_TRUE(IpAddr::parse("febf::1")->is_link_local());
    EXPECT_FALSE(IpAddr::parse("fec0::1")->is_link_local());
    EXPECT_TRUE(IpAddr::parse("255.255.255.255")->is_broadcast());
    EXPECT_TRUE(IpAddr::parse("ff02::fb")->is_multicast());
    EXPECT_TRUE(IpAddr::parse("127.8.9.1")->is_loopback());
}

// Port and scope id survive the trip through sockaddr_storage. The text form brackets an IPv6
// address and appends its scope after %, while an IPv4 address with scope 0 is written plainly.
TEST(SocketAddr, RoundTripsThroughSockaddr) {
    SocketAddr a{*IpAddr::parse("fe80::1"), 4242, 3};
    sockaddr_storage ss;
    a.to_sockaddr(ss);
    auto b = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, a);
    EXPECT_EQ(a.to_string(), "[fe80::1%3]:4242");
    EXPECT_EQ((SocketAddr{IpAddr::v4(1, 2, 3, 4), 80, 0}.to_string()), "1.2.3.4:80");
}

// Lossy repair writes one U+FFFD (bytes EF BF BD) for each byte of an overlong, surrogate or
// out-of-range sequence, but only one for a sequence cut short at the end. count_chars counts code
// points: three here, from 1, 2 and 4 bytes.
TEST(Utf8, StrictAndLossy) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"plain", true, "plain"},
        {"\xc3\xa9", true, "\xc3\xa9"},
        {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
        {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                 // overlong
        {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // surrogate
        {"\xf4\x90\x80\x80", false,
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}, // above U+10FFFF
        {"a\xe2\x82", false, "a\xef\xbf\xbd"},                // cut short
        {"\xff", false, "\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
        EXPECT_EQ(utf8::to_valid_lossy(c.in), c.lossy) << c.in;
    }
    EXPECT_EQ(utf8::count_chars("a\xc3\xa9\xf0\x9f\x98\x80"), 3u);
}

// The characters take 1, 1, 2, 3 and 4 bytes, so boundaries lie at 0, 1, 2, 4, 7 and 11. Each
// limit keeps the largest boundary not above it, so 6 keeps 4 and 12 keeps all 11.
TEST(Utf8, CutMovesBackToACharacterBoundary) {
    const std::string text = "ab\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"; // a b é € 😀
    struct Case {
        std::size_t max;
        std::size_t kept;
    } cases[] = {{0, 0}, {2, 2}, {3, 2}, {4, 4},  {5, 4},   {6, 4},
                 {7, 7}, {8, 7}, {9, 7}, {10, 7}, {11, 11}, {12, 11}};
    for (auto c : cases)
        EXPECT_EQ(utf8::cut_at_boundary(text, c.max).size(), c.kept) << c.max;
    // Bytes that are not UTF-8 are cut where asked rather than emptied.
    EXPECT_EQ(utf8::cut_at_boundary("\x80\x80\x80\x80\x80", 4).size(), 4u);
}

// Only Unicode white space is removed from both ends; is_white_space accepts U+1680 but not
// U+180E.
TEST(Utf8, TrimDropsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" \t\r\n x y \n", "x y"},
        {"\u3000\u00a0\u0085abc\u2029\u202f", "abc"},
        {"\u200bx\ufeff", "\u200bx\ufeff"}, // zero-width space and BOM are not white space
        {"   ", ""},
        {"", ""},
        {"\xff \xc3", "\xff \xc3"}, // bad sequences count as text
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8::trim(c.in), c.out) << c.in;
    EXPECT_TRUE(utf8::is_white_space(U'\u1680'));
    EXPECT_FALSE(utf8::is_white_space(U'\u180e'));
}
