/*
 * Tests the RTCP module from end to end. parse splits a compound datagram into a vector of packet
 * variants. Its results are checked against hand-written wire bytes, against a table of malformed
 * inputs with the ParseError each must produce, and against random or mutated datagrams. The
 * writers are checked by parsing their output back. keyframe_request is driven through a sequence
 * of calls that share one optional FIR sequence, so those calls depend on their order. The
 * compact-clock and NTP helpers are checked against worked values.
 */
#include "webrtc/rtcp.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

// Fixtures written by hand from the packet formats, not by our own builders.
const Bytes SENDER_REPORT_WITH_SDES = {
    0x81, 200,  0x00, 0x0C,                         // SR, RC=1, 13 words
    0x11, 0x22, 0x33, 0x44,                         // SSRC
    0xE8, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, // NTP
    0x00, 0x01, 0x5F, 0x90,                         // RTP timestamp 90000
    0x00, 0x00, 0x00, 0x0A,                         // packets
    0x00, 0x00, 0x10, 0x00,                         // octets
    0xAA, 0xBB, 0xCC, 0xDD,                         // report block: SSRC
    0x40, 0xFF, 0xFF, 0xFE,                         // fraction 64, cumulative -2
    0x00, 0x01, 0x00, 0x05,                         // highest sequence
    0x00, 0x00, 0x00, 0x20,                         // jitter
    0xB7, 0x05, 0x20, 0x00,                         // LSR
    0x00, 0x05, 0x40, 0x00,                         // DLSR
    0x81, 202,  0x00, 0x03,                         // SDES, 1 chunk, 4 words
    0x11, 0x22, 0x33, 0x44, 0x01, 0x04, 'a',  'b',  'c', 'd', 0x00, 0x00,
};

// Smallest receiver report: RC 0 and length 1 give 8 bytes, which is the header plus the sender
// SSRC and nothing else.
const Bytes RECEIVER_REPORT = {0x80, 201, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04};

// Two NACK FCIs follow sender SSRC 1 and media SSRC 2. The first expands as PID 10 plus bit
// offsets 1, 3 and 16, giving 11, 13 and 26. The second starts at 65535, so its bit 0 must come
// back as 0 and not as 65536.
const Bytes NACK = {0x81, 205,  0x00, 0x04, 0,    0,    0,    1,
                    0,    0,    0,    2,    0x00, 0x0A, 0x80, 0x05, // PID 10, BLP bits 0, 2, 15
                    0xFF, 0xFF, 0x00, 0x01}; // PID 65535, BLP bit 0 (wraps to 0)

// A PLI has no FCI, so length 2 covers only the sender SSRC 1 and the media SSRC 2.
const Bytes PLI = {0x81, 206, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2};

// After sender SSRC 1 and a zero media SSRC come two 8-byte entries: SSRC 2 with sequence 7, and
// SSRC 3 with sequence 9.
const Bytes FIR = {0x84, 206, 0x00, 0x06, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                   0,    2,   7,    0,    0, 0, 0, 0, 0, 3, 9, 0, 0, 0};

// REMB of 2^3 × 0x12345 bit/s for two SSRCs.
const Bytes REMB = {0x8F, 206, 0x00, 0x06, 0,    0,    0, 1, 0, 0, 0, 0, 'R', 'E',
                    'M',  'B', 0x02, 0x0D, 0x23, 0x45, 0, 0, 0, 5, 0, 0, 0,   6};

// Transport-wide feedback: base 100, 5 statuses, reference time -1 (×64 ms), count 3.
// Chunks: run of 2 "small delta"; two-bit vector: large, not received, small (+4 padding
// symbols beyond the count). Deltas: 4, 8 (×250 µs), -2 (large), 1.
const Bytes TRANSPORT_FEEDBACK = {
    0x8F, 205,  0x00, 0x07, 0,    0,    0,    1,    0,    0,    0, 2,
    0x00, 100,  0x00, 0x05, 0xFF, 0xFF, 0xFF, 0x03, 0x20, 0x02, // run length: symbol 1, 2 packets
    0xE1, 0x00,                                                 // vector, 2-bit: 2, 0, 1, 0...
    0x04, 0x08, 0xFF, 0xFE,                                     // deltas
    0x01, 0x00, 0x00, 0x00,                                     // last delta and padding zeros
};

// A BYE for SSRC 7, then packet type 204. parse keeps that packet only as an Unknown carrying its
// type.
const Bytes BYE_AND_APP = {0x81, 203,  0x00, 0x01, 0, 0, 0,   7,   0x80, 204,
                           0x00, 0x02, 0,    0,    0, 7, 'n', 'a', 'm',  'e'};

// Eight fixtures become ten packets, because the first fixture and BYE_AND_APP each hold two. So
// parse must step by each packet's declared length and not stop after the first packet.
TEST(RtcpParse, ReadsEveryPacketOfACompound) {
    Bytes compound = SENDER_REPORT_WITH_SDES;
    for (const Bytes* b :
         {&RECEIVER_REPORT, &NACK, &PLI, &FIR, &REMB, &TRANSPORT_FEEDBACK, &BYE_AND_APP})
        compound.insert(compound.end(), b->begin(), b->end());
    const auto packets = rtcp::parse(compound).value();
    ASSERT_EQ(packets.size(), 10u);

    const auto& sr = std::get<rtcp::SenderReport>(packets[0]);
    EXPECT_EQ(sr.ssrc, 0x11223344u);
    EXPECT_EQ(sr.ntp, 0xE800000080000000ull);
    EXPECT_EQ(sr.rtp_timestamp, 90000u);
    EXPECT_EQ(sr.packet_count, 10u);
    EXPECT_EQ(sr.octet_count, 4096u);
    ASSERT_EQ(sr.reports.size(), 1u);
    EXPECT_EQ(sr.reports[0].ssrc, 0xAABBCCDDu);
    EXPECT_EQ(sr.reports[0].fraction_lost, 64);
    // cumulative_lost is a signed 24-bit field, so 0xFFFFFE sign-extends to -2.
    EXPECT_EQ(sr.reports[0].cumulative_lost, -2);
    // The upper 16 bits count sequence cycles, so 0x10005 is sequence 5 in cycle 1.
    EXPECT_EQ(sr.reports[0].highest_sequence, 0x10005u);
    EXPECT_EQ(sr.reports[0].jitter, 32u);

    const auto& sdes = std::get<rtcp::Sdes>(packets[1]);
    ASSERT_EQ(sdes.chunks.size(), 1u);
    EXPECT_EQ(sdes.chunks[0].cname, "abcd");

    EXPECT_EQ(std::get<rtcp::ReceiverReport>(packets[2]).ssrc, 0x01020304u);

    const auto& nack = std::get<rtcp::Nack>(packets[3]);
    EXPECT_EQ(nack.media_ssrc, 2u);
    // Order follows the FCIs. 65535's bit 0 wraps to 0 and does not become 65536.
    EXPECT_THAT(nack.lost, ElementsAre(10, 11, 13, 26, 65535, 0));

    EXPECT_EQ(std::get<rtcp::Pli>(packets[4]).media_ssrc, 2u);

    const auto& fir = std::get<rtcp::Fir>(packets[5]);
    ASSERT_EQ(fir.entries.size(), 2u);
    EXPECT_EQ(fir.entries[0].ssrc, 2u);
    EXPECT_EQ(fir.entries[0].sequence, 7);
    EXPECT_EQ(fir.entries[1].ssrc, 3u);
    EXPECT_EQ(fir.entries[1].sequence, 9);

    const auto& remb = std::get<rtcp::Remb>(packets[6]);
    EXPECT_EQ(remb.bitrate, 0x12345ull << 3);
    EXPECT_THAT(remb.ssrcs, ElementsAre(5, 6));

    const auto& fb = std::get<rtcp::TransportFeedback>(packets[7]);
    EXPECT_EQ(fb.base_sequence, 100);
    // The reference time is in 64 ms units, so the 24-bit value 0xFFFFFF is -1 and gives -64000
    // µs.
    EXPECT_EQ(fb.reference_time_us, -64000);
    EXPECT_EQ(fb.feedback_count, 3);
    ASSERT_EQ(fb.packets.size(), 5u);
    // Arrival times sum the deltas from zero, not from the reference time. The trace is 4×250 =
    // 1000, then +8×250 = 3000, then -2×250 = 2500. The lost packet has no delta. The last step is
    // +1×250 = 2750.
    const std::int64_t expected_arrival[] = {1000, 3000, 2500, 0, 2750};
    const bool expected_received[] = {true, true, true, false, true};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // Statuses get consecutive sequences from base 100, and this includes the packet that was
        // not received.
        EXPECT_EQ(fb.packets[i].sequence, 100 + i);
        EXPECT_EQ(fb.packets[i].received, expected_received[i]);
        // A lost packet has no meaningful arrival time, so it is checked only for being
        // unreceived.
        if (expected_received[i]) {
            EXPECT_EQ(fb.packets[i].arrival_us, expected_arrival[i]);
        }
    }

    EXPECT_THAT(std::get<rtcp::Bye>(packets[8]).ssrcs, ElementsAre(7));
    EXPECT_EQ(std::get<rtcp::Unknown>(packets[9]).packet_type, 204);
}

TEST(RtcpParse, PaddingOnTheLastPacketIsRemoved) {
    // A PLI padded with 4 bytes (count 4), P bit set.
    const Bytes padded = {0xA1, 206, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4};
    // 0xA1 sets P with report count 1, and length 3 makes a 16-byte packet. The final byte, 4,
    // strips the last word, which leaves the 12-byte PLI.
    const auto packets = rtcp::parse(padded).value();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(std::get<rtcp::Pli>(packets[0]).media_ssrc, 2u);
}

TEST(RtcpParse, RefusesHostileDatagrams) {
    // cat joins byte parts into one datagram, and cut keeps the first n bytes of one. Together
    // they build truncated and trailing-garbage inputs from the valid fixtures.
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
    struct Case {
        const char* name;
        Bytes bytes;
        rtcp::ParseError error;
    };
    // Sizes behind some cases. The 40-byte cut ends inside an SR that declares 13 words, or 52
    // bytes. RC 31 would need 31 report blocks of 24 bytes. Length 6 on an SR is exactly the 28
    // bytes of header, SSRC and sender info, which leaves no room for the one block its count
    // promises.
    const std::vector<Case> cases = {
        {"empty", {}, rtcp::ParseError::TooShort},
        {"three bytes", {0x80, 201, 0}, rtcp::ParseError::TooShort},
        {"trailing partial header", cat({RECEIVER_REPORT, {0x80, 201}}),
         rtcp::ParseError::TooShort},
        {"version 1", {0x40, 201, 0, 1, 0, 0, 0, 1}, rtcp::ParseError::BadVersion},
        {"version 2 then garbage", cat({RECEIVER_REPORT, {0x00, 0, 0, 0}}),
         rtcp::ParseError::BadVersion},
        {"length past the datagram", cut(SENDER_REPORT_WITH_SDES, 40), rtcp::ParseError::BadLength},
        {"length 0xFFFF", {0x80, 201, 0xFF, 0xFF, 0, 0, 0, 1}, rtcp::ParseError::BadLength},
        {"padding on a packet that is not the last", cat({{0xA0, 201, 0, 1, 0, 0, 0, 4}, PLI}),
         rtcp::ParseError::BadPadding},
        {"padding count zero", {0xA0, 201, 0, 1, 0, 0, 0, 0}, rtcp::ParseError::BadPadding},
        {"padding longer than the packet",
         {0xA0, 201, 0, 1, 0, 0, 0, 5},
         rtcp::ParseError::BadPadding},
        {"SR shorter than its sender info",
         {0x80, 200, 0, 1, 0, 0, 0, 1},
         rtcp::ParseError::BadPacket},
        {"SR report count without blocks", cat({{0x81, 200, 0, 6}, Bytes(24, 0)}),
         rtcp::ParseError::BadPacket},
        {"RR report count 31 in 8 bytes",
         {0x9F, 201, 0, 1, 0, 0, 0, 1},
         rtcp::ParseError::BadPacket},
        {"SDES item past the end",
         {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'},
         rtcp::ParseError::BadPacket},
        {"SDES chunk without end item",
         {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'},
         rtcp::ParseError::BadPacket},
        {"SDES count beyond the chunks",
         {0x82, 202, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0},
         rtcp::ParseError::BadPacket},
        {"BYE count beyond the SSRCs", {0x82, 203, 0, 1, 0, 0, 0, 1}, rtcp::ParseError::BadPacket},
        {"BYE reason past the end",
         {0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'a', 'b', 'c'},
         rtcp::ParseError::BadPacket},
        {"feedback without media SSRC", {0x81, 205, 0, 1, 0, 0, 0, 1}, rtcp::ParseError::BadPacket},
        {"NACK without FCI",
         {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2},
         rtcp::ParseError::BadPacket},
        {"PLI without media SSRC", {0x81, 206, 0, 1, 0, 0, 0, 1}, rtcp::ParseError::BadPacket},
        {"FIR with half an entry",
         {0x84, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2},
         rtcp::ParseError::BadPacket},
        {"FIR with no entry",
         {0x84, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0},
         rtcp::ParseError::BadPacket},
        {"REMB SSRC count beyond the list",
         {0x8F, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 3, 0, 0, 1, 0, 0, 0, 5},
         rtcp::ParseError::BadPacket},
        {"REMB cut after its name",
         {0x8F, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B'},
         rtcp::ParseError::BadPacket},
        {"REMB bitrate overflowing 64 bits",
         {0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 0, 0xFF, 0xFF, 0xFF},
         rtcp::ParseError::BadPacket},
        {"transport feedback without chunks",
         {0x8F, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 3, 0, 0, 0, 0},
         rtcp::ParseError::BadPacket},
        {"transport feedback with zero statuses",
         {0x8F, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         rtcp::ParseError::BadPacket},
        {"transport feedback missing deltas",
         {0x8F, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 2, 0, 0, 0, 0, 0x40, 0x02, 0x05, 0},
         rtcp::ParseError::BadPacket},
        {"transport feedback reserved symbol",
         {0x8F, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 1, 0, 0, 0, 0, 0x60, 0x01, 0, 0},
         rtcp::ParseError::BadPacket},
    };
    // The trace names the input, so a failing row can be identified without an index.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rtcp::parse(c.bytes);
        // ASSERT stops this case before error() is read on a result that was accepted.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(RtcpParse, BoundsTheStatusesOfTransportFeedback) {
    // Each packet: 9 run-length chunks of 8191 "not received" cover 65535 statuses.
    Bytes one = {0x8F, 205, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0xFF, 0xFF, 0, 0, 0, 0};
    for (int i = 0; i < 9; ++i)
        one.insert(one.end(), {0x1F, 0xFF});
    one.insert(one.end(), {0, 0});
    // Length 9 means 40 bytes: 20 fixed bytes, 18 bytes of chunks, and 2 zero bytes to finish the
    // last word.
    ASSERT_EQ(one.size(), 40u);
    // A declared count of 65535 statuses is refused even though the nine runs cover it. The bound
    // therefore comes from the count itself and not from a shortage of chunks.
    EXPECT_EQ(rtcp::parse(one).error(), rtcp::ParseError::BadPacket);
    // A real-sized report passes.
    one[14] = 0x00, one[15] = 0x10;
    EXPECT_TRUE(rtcp::parse(one));
}

TEST(RtcpParse, SurvivesRandomAndMutatedBytes) {
    // Random bytes behind a valid first byte, and single-byte changes of a valid compound: the
    // parser never reads out of bounds (ASan) and what it accepts is a whole compound.
    Bytes compound = SENDER_REPORT_WITH_SDES;
    for (const Bytes* b : {&NACK, &FIR, &REMB, &TRANSPORT_FEEDBACK, &BYE_AND_APP})
        compound.insert(compound.end(), b->begin(), b->end());
    // The fixed seed makes every run see the same inputs, so a failure found here can be
    // reproduced.
    std::mt19937 rng(7);
    int accepted = 0, refused = 0;
    auto check = [&](const Bytes& b) {
        auto r = rtcp::parse(b);
        if (!r) {
            ++refused;
            return;
        }
        ++accepted;
        // An accepted datagram must yield at least one packet, and it must be word-aligned and at
        // least one header long.
        EXPECT_FALSE(r->empty());
        // Every RTCP packet is a whole number of 32-bit words.
        EXPECT_EQ(b.size() % 4, 0u);
        EXPECT_GE(b.size(), 4u);
    };
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 63, so empty and sub-header inputs are included.
        Bytes b(rng() % 64);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(rng());
        // Only the version is forced to 2. The padding bit and the count bits stay random, so the
        // cases get past the version check.
        if (!b.empty()) b[0] = static_cast<std::uint8_t>(0x80 | (b[0] & 0x3F));
        check(b);
    }
    for (int i = 0; i < 20000; ++i) {
        Bytes b = compound;
        b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        // One in four mutated compounds is also truncated to a random shorter length, which
        // reaches the length checks mid-packet.
        if (rng() % 4 == 0) b.resize(rng() % b.size());
        check(b);
    }
    // Both outcomes happened: the cases reached past the first checks.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(refused, 1000);
}

TEST(RtcpKeyframe, PliAndNewFirAskForAKeyframeOfOurStream) {
    // last_fir persists across every call below. keyframe_request records an FIR's sequence in it
    // when it reports Fir, and later calls compare against it.
    std::optional<std::uint8_t> last_fir;
    const rtcp::Packet pli_ours = rtcp::Pli{.sender_ssrc = 1, .media_ssrc = 42};
    const rtcp::Packet pli_other = rtcp::Pli{.sender_ssrc = 1, .media_ssrc = 43};
    EXPECT_EQ(rtcp::keyframe_request(pli_ours, 42, last_fir), rtcp::KeyframeRequest::Pli);
    EXPECT_EQ(rtcp::keyframe_request(pli_other, 42, last_fir), std::nullopt);

    auto fir = [](std::uint32_t ssrc, std::uint8_t seq) {
        // The first entry is for SSRC 9, so the function has to find the entry for our SSRC among
        // all entries.
        return rtcp::Packet{rtcp::Fir{.sender_ssrc = 1, .entries = {{9, 0}, {ssrc, seq}}}};
    };
    EXPECT_EQ(rtcp::keyframe_request(fir(42, 5), 42, last_fir), rtcp::KeyframeRequest::Fir);
    EXPECT_EQ(last_fir, 5);
    // Sequence 5 equals the stored last_fir, so this is a repeat and yields nothing. Sequence 6 on
    // the next line differs and counts as new.
    EXPECT_EQ(rtcp::keyframe_request(fir(42, 5), 42, last_fir), std::nullopt) << "a repeat";
    EXPECT_EQ(rtcp::keyframe_request(fir(42, 6), 42, last_fir), rtcp::KeyframeRequest::Fir);
    // No entry names SSRC 42, so nothing is asked even though the sequence is new.
    EXPECT_EQ(rtcp::keyframe_request(fir(43, 7), 42, last_fir), std::nullopt);
    EXPECT_EQ(rtcp::keyframe_request(rtcp::Packet{rtcp::Bye{}}, 42, last_fir), std::nullopt);
}

TEST(RtcpTime, RoundTripFromLsrAndDlsr) {
    // The example of RFC 3550 section 6.4.1: A = 46864.500 s, LSR = 46853.125 s, DLSR = 5.25 s.
    rtcp::ReportBlock block{.last_sr = 0xB7052000, .delay_since_sr = 0x00054000};
    // Units are 1/65536 s. 0xB7108000 − 0xB7052000 − 0x54000 = 0x62000, which is 401408 units, or
    // 6.125 s.
    EXPECT_EQ(rtcp::round_trip_time(block, 0xB7108000), std::chrono::microseconds(6'125'000));
    // An arrival equal to LSR makes A − LSR − DLSR negative, so no round trip is given.
    EXPECT_FALSE(rtcp::round_trip_time(block, 0xB7052000)) << "negative";
    block.last_sr = 0;
    // LSR 0 marks that no sender report has been received yet.
    EXPECT_FALSE(rtcp::round_trip_time(block, 0xB7108000)) << "no SR received yet";
    // Across the wrap of the compact clock.
    EXPECT_EQ(rtcp::round_trip_time({.last_sr = 0xFFFF8000, .delay_since_sr = 0}, 0x00008000),
              std::chrono::microseconds(1'000'000));
}

TEST(RtcpTime, NtpFromWallClock) {
    using std::chrono::system_clock;
    // 2208988800 is the number of seconds between the NTP epoch of 1900 and the Unix epoch of
    // 1970.
    EXPECT_EQ(rtcp::ntp_from_wall(system_clock::time_point{}), 2208988800ull << 32);
    // 500 ms of fraction is half of 2^32, which is 0x80000000.
    EXPECT_EQ(rtcp::ntp_from_wall(system_clock::time_point{1500ms}),
              (2208988801ull << 32) | 0x80000000u);
    // The compact form keeps the middle 32 bits: the low 16 bits of the seconds, 0x7E81, followed
    // by the high 16 bits of the fraction, 0x8000.
    EXPECT_EQ(rtcp::compact_ntp((2208988801ull << 32) | 0x80000000u), 0x7E818000u);
}

TEST(RtcpBuild, SenderReportAndCnameParseBack) {
    Bytes out;
    rtcp::write_sender_report({.ssrc = 5,
                               .ntp = 0x0102030405060708,
                               .rtp_timestamp = 9,
                               .packet_count = 10,
                               .octet_count = 11},
                              out);
    rtcp::write_sdes_cname(5, "quillmar-cname", out);
    // Each writer appends whole 32-bit words, so the concatenated output is a valid compound.
    EXPECT_EQ(out.size() % 4, 0u);
    const auto packets = rtcp::parse(out).value();
    ASSERT_EQ(packets.size(), 2u);
    const auto& sr = std::get<rtcp::SenderReport>(packets[0]);
    EXPECT_EQ(sr.ntp, 0x0102030405060708u);
    EXPECT_EQ(sr.octet_count, 11u);
    EXPECT_EQ(std::get<rtcp::Sdes>(packets[1]).chunks.at(0).cname, "quillmar-cname");
    // Every CNAME length ends on a 32-bit boundary with a zero item.
    for (std::size_t len = 0; len < 9; ++len) {
        Bytes b;
        rtcp::write_sdes_cname(1, std::string(len, 'x'), b);
        EXPECT_EQ(std::get<rtcp::Sdes>(rtcp::parse(b).value()[0]).chunks.at(0).cname.size(), len);
    }
}

TEST(RtcpBuild, NackPacksLossesIntoPidAndBitmask) {
    Bytes out;
    // The input is unsorted and holds a duplicate 3 and the wrap from 65535 to 0.
    rtcp::write_nack({.sender_ssrc = 1, .media_ssrc = 2, .lost = {65535, 3, 0, 20, 3}}, out);
    const auto nack = std::get<rtcp::Nack>(rtcp::parse(out).value()[0]);
    // The output is deduplicated and ordered across the wrap, with 65535 coming before 0.
    EXPECT_THAT(nack.lost, ElementsAre(65535, 0, 3, 20));
    // The 12 bytes are the header and the two SSRCs. 0 and 3 sit at offsets 1 and 4 from 65535,
    // which are mask bits 0 and 3. 20 lies beyond the 16-bit mask, so it needs a second FCI.
    EXPECT_EQ(out.size(), 12u + 4u * 2u); // 65535 with 0 and 3 in its mask; 20 on its own
}

TEST(RtcpBuild, RembKeepsEighteenBitsOfMantissa) {
    Bytes out;
    rtcp::write_remb({.sender_ssrc = 1, .bitrate = 2'500'000, .ssrcs = {9}}, out);
    const auto remb = std::get<rtcp::Remb>(rtcp::parse(out).value()[0]);
    // 2,500,000 needs 22 bits, so an 18-bit mantissa takes exponent 4. Truncation can lose at most
    // 15 and never round up.
    EXPECT_LE(remb.bitrate, 2'500'000u);
    EXPECT_GT(remb.bitrate, 2'500'000u - 16);
    EXPECT_THAT(remb.ssrcs, ElementsAre(9));
}

} // namespace
