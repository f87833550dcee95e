/*
 * Tests the H.264 send and receive path from Annex B bytes to RTP payloads and back. Helpers build
 * NAL units with no zero bytes and join them with four-byte start codes. send_access_unit runs the
 * packetizer, the RTP sender and the SRTP size budget together, so each case can check headers,
 * fragment order, protection sizes and reassembly by the depacketizer. Separate tests pin down how
 * the packetizer picks single NAL, STAP-A or FU-A packets, Annex B splitting, filler, the 90 kHz
 * timestamp and how broken payloads are refused.
 */
#include "webrtc/h264.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webrtc/rtp.h"
#include "webrtc/srtp.h"

namespace {

using namespace quillmar_webrtc;
using Bytes = std::vector<std::uint8_t>;

// Each protected datagram must fit in this many bytes; the payload budget is derived from it after
// RTP header and SRTP overhead.
constexpr std::size_t DATAGRAM_LIMIT = 1200;

// A NAL unit of `size` bytes with the given header and no zero byte, so no start code can
// appear inside it.
Bytes make_nal(std::uint8_t header, std::size_t size, unsigned seed = 1) {
    // A fixed seed makes the bytes repeatable; different seeds keep SPS, PPS and IDR contents
    // distinct. Each byte after the header is 1..255, so no 00 00 01 can appear.
    std::mt19937 rng(seed);
    Bytes nal(size);
    nal[0] = header;
    for (std::size_t i = 1; i < size; ++i)
        nal[i] = static_cast<std::uint8_t>(1 + rng() % 255);
    return nal;
}

// Each NAL unit gets a four-byte start code, the same form the depacketizer writes back, so a
// whole access unit can be compared byte for byte.
Bytes annex_b(const std::vector<Bytes>& nals) {
    Bytes au;
    for (const auto& n : nals) {
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), n.begin(), n.end());
    }
    return au;
}

// Both sides get the same material; the sender context is built with client true and the receiver
// with false, and unprotect only succeeds if these roles give matching keys. value() fails the
// test if the export is refused.
srtp::Keys test_keys(srtp::Profile profile, bool client) {
    Bytes material(srtp::export_length(profile));
    for (std::size_t i = 0; i < material.size(); ++i)
        material[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return srtp::Keys::from_export(profile, material, client).value();
}

struct Sent {
    std::vector<rtp::OutgoingPacket> packets;
    std::size_t budget = 0;
};

// The whole send path: packetise, write RTP headers, protect; every datagram is checked
// against the limit and unprotected on the receiving side.
Sent send_access_unit(const Bytes& au, srtp::Profile profile) {
    rtp::SenderConfig cfg;
    cfg.ssrc = 0x11223344;
    cfg.rtx_ssrc = 0x55667788;
    cfg.extensions = {.abs_send_time = 2, .transport_sequence = 4};
    rtp::Sender sender(cfg);
    Sent sent;
    // The budget is the largest RTP payload that still leaves room for the profile's SRTP overhead
    // inside DATAGRAM_LIMIT.
    sent.budget = sender.max_payload(DATAGRAM_LIMIT, srtp::rtp_overhead(profile));
    h264::Packetizer packetizer(sent.budget);
    std::vector<Bytes> payloads;
    packetizer.packetize(au, sender.header_size(), srtp::MAX_RTP_OVERHEAD, payloads);
    // Every packet of the frame carries RTP timestamp 90000, which the cases check.
    sender.send_frame(std::move(payloads), 90000, std::chrono::seconds(1), std::chrono::seconds(1),
                      sent.packets);
    return sent;
}

// Copies each span from split_annex_b into owned bytes so results can be compared with ==.
std::vector<Bytes> nal_list(std::span<const std::uint8_t> au) {
    std::vector<Bytes> out;
    for (auto n : h264::split_annex_b(au))
        out.emplace_back(n.begin(), n.end());
    return out;
}

class PacketizeFixture : public ::testing::TestWithParam<srtp::Profile> {};

TEST_P(PacketizeFixture, AccessUnitsSurviveTheWholeSendPath) {
    const srtp::Profile profile = GetParam();
    struct Case {
        const char* name;
        std::vector<Bytes> nals;
        std::size_t packets;
    };
    // The budget for this profile, from a throw-away sender with the same settings.
    const std::size_t budget = send_access_unit(annex_b({make_nal(0x41, 4)}), profile).budget;
    // Above 1000 bytes the cases below stay meaningful: an SPS and PPS fit in one STAP-A next to
    // headers.
    ASSERT_GT(budget, 1000u);
    // IDR count: one STAP-A for SPS and PPS, then FU-A fragments. The IDR's one-byte header
    // becomes a two-byte FU header, so 102399 bytes are split into pieces of at most budget - 2,
    // and (a + b - 1) / b rounds up. With a budget of 1000: 1 + 103396 / 998 = 1 + 103.
    const std::vector<Case> cases = {
        {"one-byte NAL", {{0x09}}, 1},
        {"NAL of exactly the budget", {make_nal(0x41, budget)}, 1},
        {"NAL one byte over the budget", {make_nal(0x41, budget + 1)}, 2},
        {"100 KB IDR with SPS and PPS",
         {make_nal(0x67, 12, 2), make_nal(0x68, 4, 3), make_nal(0x65, 100 * 1024, 4)},
         1 + (100 * 1024 - 1 + budget - 3) / (budget - 2)},
        {"small IDR aggregated with its parameter sets",
         {make_nal(0x67, 12, 2), make_nal(0x68, 4, 3), make_nal(0x65, 300, 4)},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes au = annex_b(c.nals);
        Sent sent = send_access_unit(au, profile);
        ASSERT_EQ(sent.packets.size(), c.packets);

        // Fresh contexts per case, because each case's new Sender starts again at sequence 0 and
        // transport sequence 1.
        auto sender_ctx = srtp::Context::create(test_keys(profile, true)).value();
        auto receiver_ctx = srtp::Context::create(test_keys(profile, false)).value();
        h264::Depacketizer depacketizer;
        bool in_fu = false;
        for (std::size_t i = 0; i < sent.packets.size(); ++i) {
            auto& pkt = sent.packets[i];
            const auto view =
                rtp::parse(pkt.data, {.abs_send_time = 2, .transport_sequence = 4}).value();
            EXPECT_LE(view.payload.size(), sent.budget);
            EXPECT_EQ(view.header.marker, i + 1 == sent.packets.size()) << "packet " << i;
            EXPECT_EQ(view.header.timestamp, 90000u);
            EXPECT_EQ(view.header.payload_type, 108);
            EXPECT_EQ(view.header.sequence, i);
            EXPECT_TRUE(view.header.abs_send_time.has_value());
            EXPECT_EQ(view.header.transport_sequence, i + 1);
            // The low five bits of the first payload byte give the NAL or packet type; in an FU-A,
            // bit 0x80 of the second byte marks the first fragment and 0x40 the last.
            const std::uint8_t type = view.payload[0] & 0x1F;
            if (type == h264::FU_A) {
                const bool start = view.payload[1] & 0x80, end = view.payload[1] & 0x40;
                // A start bit must appear exactly when no fragment is open, and in_fu stays set
                // until the end bit comes.
                EXPECT_EQ(start, !in_fu) << "packet " << i;
                in_fu = !end;
            } else {
                EXPECT_FALSE(in_fu) << "a fragment was left open before packet " << i;
            }
            ASSERT_TRUE(depacketizer.push(view.payload, view.header.marker));

            const std::size_t plain = pkt.data.size();
            // Protection grows the packet by exactly the profile's overhead and must stay within
            // the datagram limit; unprotect must return the original length.
            ASSERT_TRUE(sender_ctx.protect_rtp(pkt.data));
            EXPECT_LE(pkt.data.size(), DATAGRAM_LIMIT);
            EXPECT_EQ(pkt.data.size(), plain + srtp::rtp_overhead(profile));
            auto n = receiver_ctx.unprotect_rtp(pkt.data);
            ASSERT_TRUE(n);
            EXPECT_EQ(*n, plain);
        }
        EXPECT_FALSE(in_fu);
        ASSERT_TRUE(depacketizer.has_access_unit());
        // Reassembly yields the input unchanged, four-byte start codes included.
        EXPECT_EQ(depacketizer.take_access_unit(), au);
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, PacketizeFixture,
                         ::testing::Values(srtp::Profile::Aes128CmSha1_80,
                                           srtp::Profile::AeadAes128Gcm));

TEST(Packetizer, ChoosesSingleStapAAndFuAByBudget) {
    const std::size_t budget = 1000;
    h264::Packetizer p(budget);
    auto kinds = [&](const std::vector<Bytes>& nals) {
        std::vector<Bytes> out;
        // Header size and overhead are 0, so the budget alone limits each payload.
        p.packetize(annex_b(nals), 0, 0, out);
        std::vector<std::pair<int, std::size_t>> k;
        for (const auto& o : out)
            k.emplace_back(o[0] & 0x1F, o.size());
        return k;
    };
    using K = std::vector<std::pair<int, std::size_t>>;
    EXPECT_EQ(kinds({{0x09}}), (K{{9, 1}}));
    // A NAL of exactly the budget is sent whole as one single NAL packet.
    EXPECT_EQ(kinds({make_nal(0x41, budget)}), (K{{1, budget}}));
    // One byte over: two FU-A fragments of even size, (1001 - 1) / 2 bytes each plus 2 header
    // bytes.
    EXPECT_EQ(kinds({make_nal(0x41, budget + 1)}), (K{{28, 502}, {28, 502}}));
    // SPS and PPS aggregate; the IDR too big to join them is fragmented.
    const auto idr = kinds({make_nal(0x67, 12), make_nal(0x68, 4), make_nal(0x65, 100 * 1024)});
    ASSERT_GE(idr.size(), 2u);
    // STAP-A size: one header byte, then a two-byte length before each unit: 1 + 2 + 12 + 2 + 4 =
    // 21.
    EXPECT_EQ(idr[0], (std::pair<int, std::size_t>{24, 1 + 2 + 12 + 2 + 4}));
    // With budget 1000: (102399 + 997) / 998 = 103 fragments.
    const std::size_t fragments = (100 * 1024 - 1 + budget - 3) / (budget - 2);
    EXPECT_EQ(idr.size(), 1 + fragments);
    // Even split: fragment sizes differ by at most one byte.
    std::size_t lo = SIZE_MAX, hi = 0;
    for (std::size_t i = 1; i < idr.size(); ++i) {
        lo = std::min(lo, idr[i].second);
        hi = std::max(hi, idr[i].second);
    }
    EXPECT_LE(hi - lo, 1u);
    EXPECT_LE(hi, budget);
    // A STAP-A that would exceed the budget by one byte is not made.
    const std::size_t fill = budget - (1 + 2 + 12 + 2);
    // fill is 983, so the STAP-A would be 1 + 2 + 12 + 2 + 983 = 1000, exactly the budget; one
    // byte more and the two units go out separately.
    EXPECT_EQ(kinds({make_nal(0x67, 12), make_nal(0x65, fill)}).size(), 1u);
    EXPECT_EQ(kinds({make_nal(0x67, 12), make_nal(0x65, fill + 1)}).size(), 2u);
    // No NAL unit, no packet.
    EXPECT_TRUE(kinds({}).empty());
}

TEST(Packetizer, StapAHeaderCarriesHighestNriAndForbiddenBit) {
    h264::Packetizer p(1000);
    std::vector<Bytes> out;
    // NAL headers 0x06 (NRI 0), 0x67 (NRI 3) and 0x88 (forbidden bit set): the STAP-A header takes
    // the forbidden bit, the highest NRI 0x60 and type 24, giving 0xF8.
    p.packetize(annex_b({{0x06, 1}, {0x67, 2}, {0x88, 3}}), 0, 0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], 0x80 | 0x60 | 24);
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodesAndDropsTrailingZeros) {
    // Trace: 0xAA before the first start code is dropped; the zeros before each start code are
    // trimmed from the previous unit; 0x65 0 3 5 keeps its zero because 0, 3 is no start code; the
    // empty unit between 0 0 0 1 and 0 0 1 is dropped, as are the final zeros.
    const Bytes stream = {0xAA, 0,    0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3,    0, 0, 0, 0,
                          1,    0x65, 0, 3, 5, 0,    0, 0, 1, 0, 0, 1,    0x41, 9, 0, 0};
    const auto nals = nal_list(stream);
    EXPECT_EQ(nals, (std::vector<Bytes>{{0x67, 1, 2}, {0x68, 3}, {0x65, 0, 3, 5}, {0x41, 9}}));
    EXPECT_TRUE(nal_list(Bytes{}).empty());
    EXPECT_TRUE(nal_list(Bytes{0, 0, 1}).empty());
    EXPECT_TRUE(nal_list(Bytes{1, 2, 3}).empty());
}

TEST(AnnexB, FillerMakesTheAccessUnitLongerByItsSizeInAUnitOfItsOwn) {
    const Bytes au = annex_b({make_nal(0x65, 40)});
    // Below FILLER_MIN nothing is appended; from it up, the filler unit with its own start code
    // and header adds exactly the requested bytes.
    for (const std::size_t bytes :
         {std::size_t(0), h264::FILLER_MIN - 1, h264::FILLER_MIN, std::size_t(1500)}) {
        SCOPED_TRACE(bytes);
        Bytes padded = au;
        h264::append_filler(padded, bytes);
        const auto nals = nal_list(padded);
        if (bytes < h264::FILLER_MIN) {
            EXPECT_EQ(padded, au);
            continue;
        }
        EXPECT_EQ(padded.size(), au.size() + bytes);
        ASSERT_EQ(nals.size(), 2u);
        EXPECT_EQ(nals[0], make_nal(0x65, 40));
        EXPECT_EQ(h264::nal_type(nals[1][0]), h264::nal::FILLER);
        EXPECT_EQ(nals[1].back(), 0x80); // the stop bit ends it
    }
}

TEST(AnnexB, RtpTimestampIs90kHzOfThePresentationTime) {
    EXPECT_EQ(h264::rtp_timestamp(0), 0u);
    EXPECT_EQ(h264::rtp_timestamp(1'000'000'000), 90000u);
    // 33333333 ns times 90000 / 1e9 is 2999.99997, truncated to 2999.
    EXPECT_EQ(h264::rtp_timestamp(33'333'333), 2999u); // rounded down
    // Wraps at 2^32 ticks (about 13.25 hours).
    EXPECT_EQ(h264::rtp_timestamp((1ull << 32) * 1'000'000'000 / 90000 + 1'000'000'000), 89999u);
}

TEST(Depacketizer, RefusesBrokenPayloads) {
    struct Case {
        const char* name;
        Bytes payload;
        h264::DepacketizeError error;
    };
    // First byte 24 is STAP-A, 28 FU-A; 0xC5 sets both start and end, 0x05 and 0x45 continue or
    // end a fragment never started; 25, 29 and 30 are refused as unsupported.
    const std::vector<Case> cases = {
        {"empty", {}, h264::DepacketizeError::Empty},
        {"STAP-A size past end", {24, 0, 5, 0x67, 1}, h264::DepacketizeError::BadStapA},
        {"STAP-A zero-size unit", {24, 0, 0}, h264::DepacketizeError::BadStapA},
        {"STAP-A half a size", {24, 0, 1, 0x67, 0}, h264::DepacketizeError::BadStapA},
        {"STAP-A with no unit", {24}, h264::DepacketizeError::BadStapA},
        {"FU-A one byte", {28}, h264::DepacketizeError::BadFuA},
        {"FU-A start and end", {28, 0xC5, 1}, h264::DepacketizeError::BadFuA},
        {"FU-A middle without start", {28, 0x05, 1}, h264::DepacketizeError::FuWithoutStart},
        {"FU-A end without start", {28, 0x45, 1}, h264::DepacketizeError::FuWithoutStart},
        {"STAP-B", {25, 0, 0, 0, 1, 0x67}, h264::DepacketizeError::Unsupported},
        {"FU-B", {29, 0x85, 1}, h264::DepacketizeError::Unsupported},
        {"reserved 30", {30}, h264::DepacketizeError::Unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h264::Depacketizer d;
        auto r = d.push(c.payload, true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // After a refused payload no partial access unit is left behind.
        EXPECT_TRUE(d.take_access_unit().empty());
    }
}

TEST(Depacketizer, DropsAFragmentCutByLoss) {
    h264::Depacketizer d;
    ASSERT_TRUE(d.push(Bytes{0x67, 1}, false));
    // 0x7C is an FU-A indicator with NRI 3; 0x85 sets the start bit for NAL type 5. Its end never
    // arrives, so this fragment is absent from the output.
    ASSERT_TRUE(d.push(Bytes{0x7C, 0x85, 1, 2}, false)); // FU-A start of an IDR
    // The end never came; a single NAL unit follows and closes the access unit.
    ASSERT_TRUE(d.push(Bytes{0x68, 2}, true));
    EXPECT_EQ(d.take_access_unit(), (Bytes{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}));
}

} // namespace
