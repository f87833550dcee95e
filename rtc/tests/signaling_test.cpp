/*
 * Tests signaling::parse_candidate and signaling::filter_sdp_candidates. A candidate line is
 * accepted with a leading "a=" and surrounding white space, including Unicode white space; it must
 * be udp. Unspecified and multicast addresses are refused even with no filter, and an optional
 * AddressFilter refuses further addresses. An mDNS name passes any filter. SDP filtering drops
 * refused or unparsable candidate lines and keeps the rest byte for byte. It caps candidates at
 * 16, counting through the caller's count across calls, and refuses SDP over 65536 bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "rtc/signaling.h"

using namespace quillmar_rtc;
using quillmar_base::IpAddr;
using quillmar_proto::netfilter::AddressFilter;

namespace {
const std::string HOST = "candidate:1 1 udp 2122260223 192.168.1.10 50000 typ host generation 0";
std::string cand(const std::string& addr, const std::string& transport = "udp", int port = 50000) {
    return "candidate:1 1 " + transport + " 2122260223 " + addr + " " + std::to_string(port) +
           " typ host";
}
AddressFilter no_192_168() {
    return [](const IpAddr& a) {
        return !(a.is_v4() && a.v4_bytes()[0] == 192 && a.v4_bytes()[1] == 168);
    };
}
// Reduces a result to "ok" or its error text, so one EXPECT checks both the outcome and the
// message.
std::string bad(const std::string& line, const std::optional<AddressFilter>& f = std::nullopt) {
    auto r = signaling::parse_candidate(line, f);
    return r ? std::string("ok") : to_string(r.error());
}
} // namespace

TEST(ParseCandidate, Cases) {
    const std::optional<AddressFilter> none;
    const std::optional<AddressFilter> allow_all =
        AddressFilter([](const IpAddr&) { return true; });
    EXPECT_EQ(bad(HOST, allow_all), "ok");
    EXPECT_EQ(bad("a=" + HOST, allow_all), "ok");
    EXPECT_EQ(bad(" \u00a0a=" + HOST + "\r\n", allow_all), "ok"); // Unicode white space
    EXPECT_EQ(bad(cand("192.168.1.10", "tcp") + " tcptype passive"),
              "bad ice candidate: only udp candidates");
    EXPECT_EQ(bad(cand("0.0.0.0")), "bad ice candidate: address not allowed");
    EXPECT_EQ(bad(cand("::")), "bad ice candidate: address not allowed");
    EXPECT_EQ(bad(cand("239.1.1.1")), "bad ice candidate: address not allowed");
    EXPECT_EQ(bad(cand("ff02::1")), "bad ice candidate: address not allowed");
    EXPECT_EQ(bad(HOST, no_192_168()), "bad ice candidate: address not allowed");
    // Judged as written: the mapped form is IPv6 to the filter.
    EXPECT_EQ(bad(cand("::ffff:192.168.1.10"), no_192_168()), "ok");
    // Malformed text fails with the common "bad ice candidate: " prefix; rfind at position 0 tests
    // for that prefix.
    EXPECT_NE(bad("candidate:garbage"), "ok");
    EXPECT_EQ(bad("candidate:garbage").rfind("bad ice candidate: ", 0), 0u);
}

TEST(ParseCandidate, MdnsNameHasNoAddressToJudgeAndPasses) {
    const std::optional<AddressFilter> refuse_all =
        AddressFilter([](const IpAddr&) { return false; });
    // A ".local" name carries no IP, so even a filter that refuses everything has nothing to
    // judge, and ip stays empty.
    auto r =
        signaling::parse_candidate(cand("3f1e7c2a-1b2c-4d5e-8f90-123456789abc.local"), refuse_all);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_mdns());
    EXPECT_FALSE(r->ip);
}

TEST(FilterSdp, DropsRefusedLinesKeepsTheRestByteForByte) {
    quillmar_base::log::CaptureSink logs;
    // The HOST line is refused and the final "a=candidate:x", which has no line end, cannot be
    // parsed. That gives the two drop logs. The line with a leading space is kept as written.
    const std::string sdp = "v=0\r\n"
                            "a=" +
                            HOST +
                            "\r\n"
                            " a=" +
                            cand("10.0.0.1") +
                            "\r\n"
                            "a=" +
                            cand("10.0.0.2") +
                            "\r\n"
                            "a=end-of-candidates\r\n"
                            "a=candidate:x";
    std::size_t count = 0;
    auto out = signaling::filter_sdp_candidates(sdp, no_192_168(), count);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "v=0\r\n"
                    " a=" +
                        cand("10.0.0.1") +
                        "\r\n"
                        "a=" +
                        cand("10.0.0.2") +
                        "\r\n"
                        "a=end-of-candidates\r\n");
    // Two candidate lines are kept but count is 1, so not every kept line adds to it.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(logs.find("sdp candidate dropped", "quillmar_rtc::signaling").size(), 2u);
}

TEST(FilterSdp, CapsAtSixteenCountingEarlierCandidates) {
    // Lines ending in a bare "\n" are accepted too.
    std::string sdp = "v=0\n";
    for (int i = 0; i < 20; ++i)
        sdp += "a=" + cand("10.0.0." + std::to_string(i + 1)) + "\n";
    std::size_t count = 0;
    auto out = signaling::filter_sdp_candidates(sdp, std::nullopt, count);
    ASSERT_TRUE(out);
    EXPECT_EQ(count, 16u);
    EXPECT_NE(out->find("10.0.0.16 "), std::string::npos);
    EXPECT_EQ(out->find("10.0.0.17 "), std::string::npos);

    quillmar_base::log::CaptureSink logs;
    std::size_t earlier = 14;
    out = signaling::filter_sdp_candidates(sdp, std::nullopt, earlier);
    EXPECT_EQ(earlier, 16u);
    EXPECT_EQ(out->find("10.0.0.3 "), std::string::npos);
    EXPECT_EQ(logs.find("candidate over cap dropped").size(), 18u);
}

TEST(FilterSdp, SizeLimit) {
    std::size_t count = 0;
    // Exactly 65536 bytes passes even though it is not SDP at all; one byte more fails.
    std::string sdp(65536, 'x');
    EXPECT_TRUE(signaling::filter_sdp_candidates(sdp, std::nullopt, count));
    sdp.push_back('x');
    auto r = signaling::filter_sdp_candidates(sdp, std::nullopt, count);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "bad sdp: sdp too large");
}
