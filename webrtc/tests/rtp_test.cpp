/*
 * Tests RTP header writing and parsing, with header extensions placed by negotiated ids, and the
 * Sender's frame, retransmission and timestamp behaviour. Payload buffers given to send_frame are
 * sized header_size() larger than the payload, so the sender can write the header in front.
 * retransmit then looks up its history by sequence number, either wrapping the packet in RTX or
 * resending it unchanged. Some tests decode the sender's output with the RTCP parser, and some
 * protect it with an SRTP context. Sender state carries across calls, so each test depends on the
 * order of its sends, retransmits and clock values.
 */
#include "webrtc/rtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webrtc/h264.h"
#include "webrtc/rtcp.h"
#include "webrtc/srtp.h"

namespace {

using namespace quillmar_webrtc;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(RtpHeader, WritesAndParsesExtensionsWithNegotiatedIds) {
    struct Case {
        const char* name;
        rtp::ExtensionIds ids;
        bool abs, twcc;
        std::size_t size;
    };
    // One-byte extension sizes: the block header is 4 bytes. abs-send-time takes 1 + 3 bytes, and
    // transport sequence takes 1 + 2 bytes padded to 4. The two together make 7 bytes, padded to
    // 8. An element is written only when both its id is negotiated and the header has a value.
    const std::vector<Case> cases = {
        {"none", {}, true, true, 12},
        {"abs-send-time only", {.abs_send_time = 3}, true, true, 12 + 4 + 4},
        {"transport sequence only", {.transport_sequence = 14}, true, true, 12 + 4 + 4},
        {"both", {.abs_send_time = 1, .transport_sequence = 5}, true, true, 12 + 4 + 8},
        {"both ids, header without abs",
         {.abs_send_time = 1, .transport_sequence = 5},
         false,
         true,
         12 + 4 + 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtp::Header h{.marker = true,
                      .payload_type = 108,
                      .sequence = 0xFFFE,
                      .timestamp = 0xDEADBEEF,
                      .ssrc = 0x01020304};
        if (c.abs) h.abs_send_time = 0xABCDEF;
        if (c.twcc) h.transport_sequence = 0x1234;
        ASSERT_EQ(rtp::header_size(h, c.ids), c.size);
        Bytes pkt(c.size + 3);
        EXPECT_EQ(rtp::write_header(h, c.ids, pkt), c.size);
        // Marker bytes after the header check that the payload starts exactly at header_size.
        pkt[c.size] = 7, pkt[c.size + 1] = 8, pkt[c.size + 2] = 9;
        const auto v = rtp::parse(pkt, c.ids).value();
        EXPECT_TRUE(v.header.marker);
        EXPECT_EQ(v.header.payload_type, 108);
        EXPECT_EQ(v.header.sequence, 0xFFFE);
        EXPECT_EQ(v.header.timestamp, 0xDEADBEEF);
        EXPECT_EQ(v.header.ssrc, 0x01020304u);
        EXPECT_EQ(v.header.abs_send_time, c.abs && c.ids.abs_send_time
                                              ? std::optional<std::uint32_t>(0xABCDEF)
                                              : std::nullopt);
        // Every case sets transport_sequence, so it comes back whenever its id is negotiated.
        EXPECT_EQ(v.header.transport_sequence,
                  c.ids.transport_sequence ? std::optional<std::uint16_t>(0x1234) : std::nullopt);
        EXPECT_EQ(v.header_size, c.size);
        EXPECT_EQ(Bytes(v.payload.begin(), v.payload.end()), (Bytes{7, 8, 9}));
    }
}

TEST(RtpHeader, PlayoutDelayIsTwelveBitsEachOfLeastAndMostInTensOfMilliseconds) {
    struct Case {
        const char* name;
        rtp::PlayoutDelay delay;
        std::array<std::uint8_t, 3> wire;
    };
    const std::vector<Case> cases = {
        {"render at once", {0, 0}, {0x00, 0x00, 0x00}},
        {"100 ms to 1 s", {10, 100}, {0x00, 0xA0, 0x64}},
        {"the largest values", {0xFFF, 0xFFF}, {0xFF, 0xFF, 0xFF}},
        {"bits above twelve are cut", {0x1001, 0x2002}, {0x00, 0x10, 0x02}},
    };
    // Three one-byte elements follow the 16 bytes of fixed header and block header: abs-send-time
    // at 16 to 19, transport sequence at 20 to 22, and playout delay from 23.
    const rtp::ExtensionIds ids{.abs_send_time = 2, .transport_sequence = 3, .playout_delay = 4};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtp::Header h{.payload_type = 108, .ssrc = 1};
        h.abs_send_time = 0x123456;
        h.transport_sequence = 7;
        h.playout_delay = c.delay;
        // 4 + 3 + 4 bytes of elements, padded to 12.
        ASSERT_EQ(rtp::header_size(h, ids), 12u + 4 + 12);
        Bytes pkt(rtp::header_size(h, ids));
        rtp::write_header(h, ids, pkt);
        // Byte 23 is the playout element's header, holding id 4 and length − 1 = 2.
        EXPECT_EQ(pkt[16 + 7], 4 << 4 | 2);
        // Min 10 and max 100 pack as 0x00A and 0x064, which on the wire is 00 A0 64.
        EXPECT_EQ(Bytes(pkt.begin() + 16 + 8, pkt.begin() + 16 + 11),
                  Bytes(c.wire.begin(), c.wire.end()));
        const auto v = rtp::parse(pkt, ids).value();
        EXPECT_EQ(v.header.playout_delay, (rtp::PlayoutDelay{std::uint16_t(c.delay.min & 0xFFF),
                                                             std::uint16_t(c.delay.max & 0xFFF)}));
        EXPECT_EQ(v.header.transport_sequence, 7);
        // Without the negotiated id the element is skipped, not misread.
        EXPECT_EQ(rtp::parse(pkt, {.abs_send_time = 2}).value().header.playout_delay, std::nullopt);
    }
}

TEST(RtpHeader, ParsesTwoByteExtensionsCsrcsAndPadding) {
    // Two CSRCs, a two-byte-form extension block (id 5 carries 2 bytes), 3 bytes of padding.
    const Bytes pkt = {0xB2, 0x60, 0x00, 0x01, 0,    0,    0,    2,
                       0,    0,    0,    3,                            // V=2 P X CC=2, PT 96
                       0,    0,    0,    9,    0,    0,    0,    10,   // CSRCs
                       0x10, 0x00, 0x00, 0x02,                         // profile 0x1000, 2 words
                       0x05, 0x02, 0xAB, 0xCD, 0x00, 0x00, 0x00, 0x00, // id 5 len 2, padding
                       0x11, 0x22,                                     // payload
                       0x00, 0x00, 0x03};                              // padding, count 3
    // 0xB2 sets version 2, padding, extension and CSRC count 2. Profile 0x1000 selects the
    // two-byte form, in which id 5 carries 0xABCD. The last byte removes 3 bytes of padding, which
    // leaves 2 bytes of payload.
    const auto v = rtp::parse(pkt, {.transport_sequence = 5}).value();
    EXPECT_EQ(v.csrc_count, 2);
    EXPECT_EQ(v.header.payload_type, 96);
    EXPECT_EQ(v.header.transport_sequence, 0xABCD);
    EXPECT_EQ(v.padding, 3);
    EXPECT_EQ(Bytes(v.payload.begin(), v.payload.end()), (Bytes{0x11, 0x22}));
}

TEST(RtpHeader, RefusesHostileBytes) {
    struct Case {
        const char* name;
        Bytes bytes;
        rtp::ParseError error;
    };
    const Bytes base = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
    auto with = [&](std::initializer_list<std::uint8_t> tail, std::uint8_t first = 0x80) {
        Bytes b = base;
        b[0] = first;
        b.insert(b.end(), tail);
        return b;
    };
    // Cases that overrun the buffer are TooShort, and elements that overrun their own block are
    // BadExtension. For example, 0x13 is id 1 with 4 bytes of data, which does not fit the 3 bytes
    // left in a one-word block.
    const std::vector<Case> cases = {
        {"empty", {}, rtp::ParseError::TooShort},
        {"eleven bytes", Bytes(base.begin(), base.end() - 1), rtp::ParseError::TooShort},
        {"version 1", with({}, 0x40), rtp::ParseError::BadVersion},
        {"version 0", with({}, 0x00), rtp::ParseError::BadVersion},
        {"CSRC count past end", with({0, 0, 0, 1}, 0x82), rtp::ParseError::TooShort},
        {"extension header cut", with({0xBE, 0xDE}, 0x90), rtp::ParseError::TooShort},
        {"extension length past end", with({0xBE, 0xDE, 0, 2, 0x10, 0, 0, 0}, 0x90),
         rtp::ParseError::TooShort},
        {"one-byte element past block", with({0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3}, 0x90),
         rtp::ParseError::BadExtension},
        {"two-byte element past block", with({0x10, 0x00, 0, 1, 0x01, 0x05, 1, 2}, 0x90),
         rtp::ParseError::BadExtension},
        {"padding count zero", with({1, 0}, 0xA0), rtp::ParseError::BadPadding},
        {"padding longer than payload", with({1, 3}, 0xA0), rtp::ParseError::BadPadding},
        {"padding bit without payload", with({}, 0xA0), rtp::ParseError::BadPadding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rtp::parse(c.bytes, {.abs_send_time = 1, .transport_sequence = 2});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Padding that eats the whole payload is valid.
    EXPECT_TRUE(rtp::parse(with({0, 2}, 0xA0)));
}

TEST(RtpHeader, AbsSendTimeIsSixPointEighteenSecondsWrappingAt64) {
    EXPECT_EQ(rtp::abs_send_time(0s), 0u);
    // Units are 2^-18 s in 24 bits. 1.5 × 2^18 = 393216 = 0x060000.
    EXPECT_EQ(rtp::abs_send_time(1500ms), 0x060000u);
    EXPECT_EQ(rtp::abs_send_time(64s), 0u);
    // 64 s is exactly 2^24 units, so 65 s wraps to one second, which is 0x040000.
    EXPECT_EQ(rtp::abs_send_time(65s), 0x040000u);
    EXPECT_EQ(rtp::abs_send_time(std::chrono::nanoseconds(3815)), 1u); // 2^-18 s is 3814.7 ns
}

// A frame of `count` packets through a sender; returns what it sent.
std::vector<rtp::OutgoingPacket> send_packets(rtp::Sender& sender, std::size_t count,
                                              std::chrono::nanoseconds now) {
    std::vector<Bytes> payloads;
    for (std::size_t i = 0; i < count; ++i) {
        // Each packet's buffer is filled with its index, so copies can be matched to their
        // original.
        Bytes p(sender.header_size() + 10, static_cast<std::uint8_t>(i));
        payloads.push_back(std::move(p));
    }
    std::vector<rtp::OutgoingPacket> out;
    sender.send_frame(std::move(payloads), 1234, now, now, out);
    return out;
}

TEST(RtpSender, EveryPacketCarriesTheZeroPlayoutDelayOnlyWhenNegotiated) {
    // Id 0 means playout delay was not negotiated, and 5 means it was.
    for (std::uint8_t id : {0, 5}) {
        SCOPED_TRACE(int(id));
        rtp::SenderConfig cfg;
        cfg.extensions = {.abs_send_time = 2, .transport_sequence = 3, .playout_delay = id};
        rtp::Sender sender(cfg);
        std::vector<Bytes> payloads(3, Bytes(sender.header_size() + 10, 1));
        std::vector<rtp::OutgoingPacket> out;
        sender.send_frame(std::move(payloads), 1234, 1s, 1s, out);
        ASSERT_EQ(out.size(), 3u);
        for (const auto& p : out) {
            const auto v = rtp::parse(p.data, cfg.extensions).value();
            EXPECT_EQ(v.header.playout_delay,
                      id ? std::optional(rtp::PlayoutDelay{0, 0}) : std::nullopt);
            // header_size() is fixed per sender, so every packet's header must match it.
            EXPECT_EQ(v.header_size, sender.header_size());
        }
        // A retransmission keeps it.
        auto again = sender.retransmit(out[1].sequence, 2s);
        ASSERT_TRUE(again);
        EXPECT_EQ(rtp::parse(again->data, cfg.extensions).value().header.playout_delay,
                  id ? std::optional(rtp::PlayoutDelay{0, 0}) : std::nullopt);
    }
}

rtp::SenderConfig rtx_config() {
    rtp::SenderConfig cfg;
    // The primary and RTX streams use separate SSRCs and separate sequence counters.
    cfg.ssrc = 1111;
    cfg.rtx_ssrc = 2222;
    cfg.first_sequence = 65534; // wraps within the test
    cfg.first_rtx_sequence = 500;
    cfg.extensions = {.abs_send_time = 2, .transport_sequence = 3};
    // With only 8 history slots, later sends must overwrite earlier packets.
    cfg.history_size = 8;
    return cfg;
}

TEST(RtpSender, NackedPacketsAreRetransmittedOnRtxFromHistory) {
    rtp::Sender sender(rtx_config());
    // Starting at 65534, four packets take 65534, 65535, 0 and 1.
    const auto sent = send_packets(sender, 4, 10s); // sequences 65534, 65535, 0, 1
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].sequence, 1);

    // The peer reports 65535 and 1 lost, in a compound datagram as a browser sends it.
    Bytes rtcp_bytes;
    rtcp::write_receiver_report({.ssrc = 9}, rtcp_bytes);
    rtcp::write_nack({.sender_ssrc = 9, .media_ssrc = 1111, .lost = {65535, 1}}, rtcp_bytes);
    const auto packets = rtcp::parse(rtcp_bytes).value();
    std::vector<rtp::OutgoingPacket> rtx;
    // Only NACK packets are acted on. The receiver report in the same compound is skipped.
    for (const auto& p : packets)
        if (const auto* nack = std::get_if<rtcp::Nack>(&p))
            for (auto seq : nack->lost)
                if (auto r = sender.retransmit(seq, 10s + 20ms)) rtx.push_back(std::move(*r));
    ASSERT_EQ(rtx.size(), 2u);

    const std::uint16_t expected_osn[] = {65535, 1};
    const std::size_t original_index[] = {1, 3};
    for (std::size_t i = 0; i < rtx.size(); ++i) {
        SCOPED_TRACE(i);
        const auto v = rtp::parse(rtx[i].data, rtx_config().extensions).value();
        const auto orig = rtp::parse(sent[original_index[i]].data, rtx_config().extensions).value();
        EXPECT_TRUE(rtx[i].retransmission);
        // The RTX packets use the config's RTX payload type, which this test expects to be 109.
        EXPECT_EQ(v.header.payload_type, 109);
        EXPECT_EQ(v.header.ssrc, 2222u);
        EXPECT_EQ(v.header.sequence, 500 + i); // RTX has its own sequence
        EXPECT_EQ(v.header.timestamp, orig.header.timestamp);
        EXPECT_EQ(v.header.marker, orig.header.marker);
        // Every packet on the transport takes the next transport-wide number (4 media, then these).
        EXPECT_EQ(v.header.transport_sequence, 5 + i);
        ASSERT_EQ(v.payload.size(), orig.payload.size() + 2);
        // The RTX payload starts with the original sequence number as 2 big-endian bytes, followed
        // by the original payload.
        EXPECT_EQ(v.payload[0] << 8 | v.payload[1], expected_osn[i]);
        EXPECT_TRUE(std::equal(orig.payload.begin(), orig.payload.end(), v.payload.begin() + 2));
    }
    EXPECT_EQ(sender.stats().retransmitted, 2u);
    EXPECT_EQ(sender.stats().packets, 4u);
}

TEST(RtpSender, RetransmissionIsRateLimitedAndBoundedByHistory) {
    rtp::Sender sender(rtx_config()); // history of 8
    send_packets(sender, 4, 10s);     // 65534..1
    // A packet sent at 10 s may first be resent at 10 s + 10 ms. After that resend, the next one
    // must again wait 10 ms.
    EXPECT_FALSE(sender.retransmit(0, 10s + 5ms)) << "within the minimum interval of its sending";
    EXPECT_TRUE(sender.retransmit(0, 10s + 10ms));
    EXPECT_FALSE(sender.retransmit(0, 10s + 15ms)) << "within the interval of its retransmission";
    EXPECT_TRUE(sender.retransmit(0, 10s + 20ms));
    EXPECT_FALSE(sender.retransmit(7, 11s)) << "never sent";

    // Eight more packets take 2 to 9 and fill all eight slots, so 65534 to 1 are gone.
    send_packets(sender, 8, 11s); // 2..9 overwrite every slot
    for (std::uint16_t seq : {65534, 65535, 0, 1})
        EXPECT_FALSE(sender.retransmit(seq, 12s)) << seq;
    for (std::uint16_t seq = 2; seq <= 9; ++seq)
        EXPECT_TRUE(sender.retransmit(seq, 12s)) << seq;
}

TEST(RtpSender, WithoutRtxTheOriginalPacketIsSentAgain) {
    auto cfg = rtx_config();
    // With no RTX payload type, retransmit returns the stored original bytes unchanged.
    cfg.rtx_payload_type.reset();
    cfg.extensions = {};
    rtp::Sender sender(cfg);
    const auto sent = send_packets(sender, 2, 1s);
    const auto again = sender.retransmit(sent[1].sequence, 2s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data, sent[1].data);
    // Protection of the same sequence number twice is allowed on the sending side.
    Bytes material(srtp::export_length(srtp::Profile::Aes128CmSha1_80), 5);
    auto ctx = srtp::Context::create(
                   srtp::Keys::from_export(srtp::Profile::Aes128CmSha1_80, material, true).value())
                   .value();
    // Copies are made because protect_rtp changes its buffer in place, which must not alter the
    // originals compared above.
    Bytes first = sent[1].data, second = again->data;
    EXPECT_TRUE(ctx.protect_rtp(first));
    EXPECT_TRUE(ctx.protect_rtp(second));
}

TEST(RtpSender, PayloadBudgetKeepsEveryProtectedDatagramWithinTheLimit) {
    for (auto profile : {srtp::Profile::Aes128CmSha1_80, srtp::Profile::AeadAes128Gcm}) {
        rtp::Sender sender(rtx_config());
        const std::size_t budget = sender.max_payload(1200, srtp::rtp_overhead(profile));
        // The extra 2 bytes reserve room for the RTX original sequence number, so the largest RTX
        // packet also fits.
        EXPECT_EQ(budget, 1200 - sender.header_size() - srtp::rtp_overhead(profile) - 2);
        std::vector<Bytes> payloads{Bytes(sender.header_size() + budget, 0x41)};
        std::vector<rtp::OutgoingPacket> out;
        sender.send_frame(std::move(payloads), 0, 1s, 1s, out);
        auto rtx = sender.retransmit(out[0].sequence, 2s);
        ASSERT_TRUE(rtx);
        // A full-budget payload resent on RTX comes to exactly 1200 bytes once SRTP overhead is
        // added.
        EXPECT_EQ(rtx->data.size() + srtp::rtp_overhead(profile), 1200u);
    }
}

TEST(RtpSender, SenderReportTimestampFollowsTheLastFrame) {
    rtp::Sender sender(rtx_config());
    // Before any frame is sent, no timestamp is extrapolated and 0 is returned.
    EXPECT_EQ(sender.rtp_timestamp_at(5s), 0u);
    std::vector<rtp::OutgoingPacket> out;
    sender.send_frame({Bytes(sender.header_size() + 1)}, 0xFFFFFF00u, 10s, 10s, out);
    EXPECT_EQ(sender.rtp_timestamp_at(10s), 0xFFFFFF00u);
    // Extrapolation uses a 90 kHz clock, so 1 ms adds 90 ticks.
    EXPECT_EQ(sender.rtp_timestamp_at(10s + 1ms), 0xFFFFFF00u + 90);
    // One second adds 90000, which wraps modulo 2^32.
    EXPECT_EQ(sender.rtp_timestamp_at(11s), 0xFFFFFF00u + 90000); // wraps
    // Octets count payload bytes only: the buffer of header_size() + 1 holds 1 payload byte.
    EXPECT_EQ(sender.stats().octets, 1u);
}

} // namespace
