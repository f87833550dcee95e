/*
 * Checks SRTP in both supported profiles: how exported keying material splits into per-direction
 * keys, round trips between a client and a server context, refusal of bad input, and creating
 * contexts from several threads. The second half checks that the EVP sending path and libsrtp2
 * turn the same keys and packets into identical bytes across sequence wraps, and that the peer can
 * unprotect them. Every context is built from `material_for`, so both roles derive matching key
 * pairs. The parameterised fixtures run each test once per profile.
 */
#include "webrtc/srtp.h"
#include "webrtc/srtp_evp.h"

#include <thread>

#include <gtest/gtest.h>

#include "webrtc/bytes.h"
#include "webrtc/rtcp.h"
#include "webrtc/rtp.h"

namespace {

using namespace quillmar_webrtc;
using Bytes = std::vector<std::uint8_t>;

// Each byte holds its own index modulo 256, so every key and salt slice is distinct and the
// expected splits in the key test can be cut directly from it.
Bytes material_for(srtp::Profile p) {
    Bytes m(srtp::export_length(p));
    for (std::size_t i = 0; i < m.size(); ++i)
        m[i] = static_cast<std::uint8_t>(i);
    return m;
}

// The buffer is 12 header bytes plus `payload` bytes of 0x5A, and `write_header` fills the first
// 12. With the default payload of 100 this gives 112 bytes, which the payload comparison in the
// round trip test assumes.
Bytes rtp_packet(std::uint16_t seq, std::size_t payload = 100) {
    Bytes b(12 + payload, 0x5A);
    rtp::write_header({.payload_type = 108, .sequence = seq, .timestamp = 1, .ssrc = 42}, {}, b);
    return b;
}

TEST(SrtpKeys, ExportSplitsIntoClientAndServerKeys) {
    for (auto profile : {srtp::Profile::Aes128CmSha1_80, srtp::Profile::AeadAes128Gcm}) {
        SCOPED_TRACE(srtp::to_string(profile));
        const Bytes m = material_for(profile);
        // Both profiles use 16-byte AES-128 keys. Only the salt length differs: 30 - 16 = 14 for
        // AES-CM and 28 - 16 = 12 for GCM.
        const std::size_t k = 16, s = srtp::salt_length(profile);
        // client key | server key | client salt | server salt
        Bytes client(m.begin(), m.begin() + k), server(m.begin() + k, m.begin() + 2 * k);
        client.insert(client.end(), m.begin() + 2 * k, m.begin() + 2 * k + s);
        server.insert(server.end(), m.begin() + 2 * k + s, m.end());

        // With `true` (client role), `local` is the client key and `remote` the server's. The
        // server role gives the mirror image, so one side's local key is the other's remote.
        const auto as_client = srtp::Keys::from_export(profile, m, true).value();
        const auto as_server = srtp::Keys::from_export(profile, m, false).value();
        auto bytes = [](const srtp::MasterKey& key) {
            return Bytes(key.bytes().begin(), key.bytes().end());
        };
        EXPECT_EQ(bytes(as_client.local), client);
        EXPECT_EQ(bytes(as_client.remote), server);
        EXPECT_EQ(bytes(as_server.local), server);
        EXPECT_EQ(bytes(as_server.remote), client);
        // Material that is one byte short of `export_length` is refused rather than split.
        EXPECT_FALSE(srtp::Keys::from_export(profile, Bytes(m.begin(), m.end() - 1), true));
    }
}

class SrtpPair : public ::testing::TestWithParam<srtp::Profile> {
protected:
    srtp::Context client() { return srtp::Context::create(keys(true)).value(); }
    srtp::Context server() { return srtp::Context::create(keys(false)).value(); }
    // `c` selects the client role. Both roles share the same material, so `client()` and
    // `server()` can read each other's packets.
    srtp::Keys keys(bool c) {
        return srtp::Keys::from_export(GetParam(), material_for(GetParam()), c).value();
    }
};

TEST_P(SrtpPair, ProtectOnOneSideUnprotectOnTheOther) {
    auto a = client();
    auto b = server();
    // 65535 is the highest 16-bit sequence number, and 0 follows it.
    for (std::uint16_t seq : {0, 1, 2, 65535}) {
        const Bytes plain = rtp_packet(seq);
        Bytes pkt = plain;
        ASSERT_TRUE(a.protect_rtp(pkt));
        EXPECT_EQ(pkt.size(), plain.size() + srtp::rtp_overhead(GetParam()));
        // Bytes 12 to 112 are the payload of the default packet, and they must differ after
        // protection.
        EXPECT_NE(Bytes(pkt.begin() + 12, pkt.begin() + 112),
                  Bytes(plain.begin() + 12, plain.end()));
        // On success this is the plaintext length, and resizing to it strips the tag.
        auto n = b.unprotect_rtp(pkt);
        ASSERT_TRUE(n) << srtp::to_string(n.error());
        pkt.resize(*n);
        EXPECT_EQ(pkt, plain);
    }
    // And the other way, RTCP.
    Bytes rtcp_plain;
    rtcp::write_receiver_report({.ssrc = 7}, rtcp_plain);
    rtcp::write_pli({.sender_ssrc = 7, .media_ssrc = 42}, rtcp_plain);
    Bytes rtcp_pkt = rtcp_plain;
    // Here the direction is reversed: the server protects and the client unprotects.
    ASSERT_TRUE(b.protect_rtcp(rtcp_pkt));
    EXPECT_EQ(rtcp_pkt.size(), rtcp_plain.size() + srtp::rtcp_overhead(GetParam()));
    auto n = a.unprotect_rtcp(rtcp_pkt);
    ASSERT_TRUE(n);
    rtcp_pkt.resize(*n);
    EXPECT_EQ(rtcp_pkt, rtcp_plain);
}

TEST_P(SrtpPair, RefusesTamperedReplayedAndForeignPackets) {
    auto a = client();
    auto b = server();
    Bytes pkt = rtp_packet(10);
    ASSERT_TRUE(a.protect_rtp(pkt));
    Bytes tampered = pkt;
    // Offset 20 falls in the payload, past the 12-byte header, so the tag check fails.
    tampered[20] ^= 1;
    EXPECT_EQ(b.unprotect_rtp(tampered).error(), srtp::Error::Auth);
    Bytes good = pkt;
    ASSERT_TRUE(b.unprotect_rtp(good));
    Bytes replay = pkt;
    // The same packet accepted once is now refused as a replay.
    EXPECT_EQ(b.unprotect_rtp(replay).error(), srtp::Error::Replay);

    // Our own packets do not pass as the peer's: the directions have different keys.
    Bytes own = rtp_packet(11);
    ASSERT_TRUE(a.protect_rtp(own));
    // `a` unprotects with the server's key, so its own client-keyed packet fails authentication.
    EXPECT_FALSE(a.unprotect_rtp(own));

    // Five bytes cannot hold the 12-byte RTP header, so the error is BadPacket rather than Auth.
    Bytes short_packet(5, 0x80);
    EXPECT_EQ(b.unprotect_rtp(short_packet).error(), srtp::Error::BadPacket);
    Bytes short_rtcp(4, 0x80);
    EXPECT_EQ(b.unprotect_rtcp(short_rtcp).error(), srtp::Error::BadPacket);
}

TEST_P(SrtpPair, InPlaceProtectNeedsRoomForTheTag) {
    auto a = client();
    Bytes buf = rtp_packet(1);
    const std::size_t len = buf.size();
    // The span is exactly the packet length, leaving no space for the tag. After growing by
    // MAX_RTP_OVERHEAD, the call returns the protected length.
    EXPECT_EQ(a.protect_rtp(std::span(buf), len).error(), srtp::Error::NoRoom);
    buf.resize(len + srtp::MAX_RTP_OVERHEAD);
    auto n = a.protect_rtp(std::span(buf), len);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, len + srtp::rtp_overhead(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpPair,
                         ::testing::Values(srtp::Profile::Aes128CmSha1_80,
                                           srtp::Profile::AeadAes128Gcm));

TEST(Srtp, WrongKeyLengthIsRefused) {
    srtp::Keys keys;
    keys.profile = srtp::Profile::AeadAes128Gcm;
    keys.local = srtp::MasterKey(Bytes(30, 1)); // AES-CM length, not GCM's 28
    keys.remote = keys.local;
    EXPECT_EQ(srtp::Context::create(keys).error(), srtp::Error::BadKey);
}

TEST(Srtp, ContextsAreMadeSafelyFromManyThreads) {
    std::vector<std::thread> threads;
    // The counter is atomic because all eight threads increment it.
    std::atomic<int> made{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            auto keys = srtp::Keys::from_export(srtp::Profile::Aes128CmSha1_80,
                                                material_for(srtp::Profile::Aes128CmSha1_80), true);
            if (srtp::Context::create(keys.value())) ++made;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(made.load(), 8);
}

// The EVP sending path against libsrtp2: the same keys and packets give the same bytes, and
// libsrtp2 unprotects what the EVP path protects.

struct RtpCase {
    std::uint32_t ssrc;
    std::uint16_t seq;
    std::size_t payload;
    // The count goes into the low four bits of the first header byte.
    std::uint8_t csrcs = 0;
    bool extension = false;
    std::uint8_t padding = 0;
    bool repeat = false; // the same packet again (allowed to the sender, a replay to the peer)
};

// Builds a packet from an `RtpCase`: header and optional extensions, then CSRCs, then payload
// bytes that vary with `seq`, then RTP padding. For example, `padding = 3` sets the P bit and
// appends two zeros and a final 3.
Bytes case_packet(const RtpCase& c) {
    rtp::ExtensionIds ids;
    rtp::Header h{
        .payload_type = 108, .sequence = c.seq, .timestamp = 90000u * c.seq, .ssrc = c.ssrc};
    if (c.extension) {
        ids = {.abs_send_time = 2, .transport_sequence = 4};
        h.abs_send_time = 0x123456;
        h.transport_sequence = c.seq;
    }
    // When extension ids are set, `header_size` includes the extension block.
    Bytes b(rtp::header_size(h, ids));
    rtp::write_header(h, ids, b);
    // CSRCs go between the fixed header and the extension block.
    Bytes csrcs(4u * c.csrcs, 0xC5);
    b.insert(b.begin() + 12, csrcs.begin(), csrcs.end());
    b[0] = static_cast<std::uint8_t>(b[0] | c.csrcs);
    for (std::size_t i = 0; i < c.payload; ++i)
        b.push_back(static_cast<std::uint8_t>(i * 7 + c.seq));
    if (c.padding) {
        b[0] |= 0x20;
        b.insert(b.end(), c.padding - 1, 0);
        b.push_back(c.padding);
    }
    return b;
}

class SrtpEvp : public ::testing::TestWithParam<srtp::Profile> {
protected:
    srtp::Keys keys(bool client) {
        return srtp::Keys::from_export(GetParam(), material_for(GetParam()), client).value();
    }
    // `evp` and `lib` hold the same client keys and differ only in the outbound path, so equal
    // inputs must give equal bytes. `peer` has the server role and reads them.
    srtp::Context evp = srtp::Context::create(keys(true), srtp::Outbound::Evp).value();
    srtp::Context lib = srtp::Context::create(keys(true), srtp::Outbound::Libsrtp).value();
    srtp::Context peer = srtp::Context::create(keys(false)).value();

    // Protects `plain` both ways, checks the bytes are equal and the peer reads the EVP ones.
    void check_rtp(const RtpCase& c) {
        SCOPED_TRACE(::testing::Message() << "ssrc " << c.ssrc << " seq " << c.seq);
        const Bytes plain = case_packet(c);
        Bytes a = plain, b = plain;
        ASSERT_TRUE(evp.protect_rtp(a));
        ASSERT_TRUE(lib.protect_rtp(b));
        EXPECT_EQ(a, b);
        auto n = peer.unprotect_rtp(a);
        // Both senders still protect a repeated packet. Only the peer rejects it, which is why the
        // comparison runs first.
        if (c.repeat) {
            EXPECT_EQ(n.error(), srtp::Error::Replay);
            return;
        }
        ASSERT_TRUE(n) << srtp::to_string(n.error());
        EXPECT_EQ(Bytes(a.begin(), a.begin() + *n), plain);
    }
    void check_rtcp(const Bytes& plain) {
        Bytes a = plain, b = plain;
        ASSERT_TRUE(evp.protect_rtcp(a));
        ASSERT_TRUE(lib.protect_rtcp(b));
        EXPECT_EQ(a, b);
        auto n = peer.unprotect_rtcp(a);
        ASSERT_TRUE(n) << srtp::to_string(n.error());
        EXPECT_EQ(Bytes(a.begin(), a.begin() + *n), plain);
    }
};

TEST_P(SrtpEvp, RtpMatchesLibsrtpAcrossTheSequenceWrap) {
    // The cases run through the wrap of stream 42. They include a late 65535 that must still use
    // counter 0, an out-of-order packet, and stream 7 wrapping separately.
    const std::vector<RtpCase> cases = {
        {.ssrc = 42, .seq = 65530, .payload = 1100},
        {.ssrc = 42, .seq = 65531, .payload = 0}, // header only
        {.ssrc = 42, .seq = 65532, .payload = 17, .csrcs = 2},
        {.ssrc = 42, .seq = 65533, .payload = 300, .extension = true},
        {.ssrc = 42, .seq = 65534, .payload = 301, .csrcs = 1, .extension = true, .padding = 3},
        {.ssrc = 42, .seq = 65535, .payload = 1},
        {.ssrc = 42, .seq = 0, .payload = 1000}, // rollover counter 1 from here
        {.ssrc = 42, .seq = 1, .payload = 999},
        {.ssrc = 42, .seq = 65535, .payload = 2, .repeat = true}, // still counter 0
        {.ssrc = 42, .seq = 3, .payload = 5},
        {.ssrc = 42, .seq = 2, .payload = 4}, // sent out of order
        {.ssrc = 42, .seq = 3, .payload = 5, .repeat = true},
        {.ssrc = 7, .seq = 65535, .payload = 64}, // a second stream (RTX) keeps its own counter
        {.ssrc = 7, .seq = 0, .payload = 64},
        {.ssrc = 42, .seq = 4, .payload = 1188},
        {.ssrc = 7, .seq = 1, .payload = 64},
    };
    for (const auto& c : cases)
        check_rtp(c);
}

TEST_P(SrtpEvp, RtpMatchesLibsrtpOverSeveralRollovers) {
    // Jumps of 4096 cross a wrap every 16 packets; the counter climbs to 3 and both agree.
    std::uint16_t seq = 100;
    // 16 steps of 4096 make 65536. Over 56 packets the total advance is 55 * 4096 = 225280, which
    // is about 3.4 wraps.
    for (int i = 0; i < 56; ++i, seq = static_cast<std::uint16_t>(seq + 4096))
        check_rtp({.ssrc = 99, .seq = seq, .payload = 200});
    // A stream that starts below 2^15 and wraps.
    for (std::uint32_t s = 30000; s < 30000 + 3 * 65536; s += 20000)
        check_rtp({.ssrc = 5, .seq = static_cast<std::uint16_t>(s), .payload = 10});
}

TEST_P(SrtpEvp, RtcpMatchesLibsrtpWithItsIndex) {
    Bytes sr;
    rtcp::write_sender_report({.ssrc = 42,
                               .ntp = 0x0102030405060708,
                               .rtp_timestamp = 9,
                               .packet_count = 3,
                               .octet_count = 4000},
                              sr);
    rtcp::write_sdes_cname(42, "abcdefgh", sr);
    Bytes rr;
    rtcp::write_receiver_report({.ssrc = 8, .reports = {{.ssrc = 42, .jitter = 77}}}, rr);
    Bytes pli;
    rtcp::write_pli({.sender_ssrc = 42, .media_ssrc = 1}, pli);
    // Each round protects once on each context, so the SRTCP indices of `evp` and `lib` advance
    // together and must keep matching.
    for (int i = 0; i < 5; ++i) {
        check_rtcp(sr);
        check_rtcp(rr);
        check_rtcp(pli);
    }
}

TEST_P(SrtpEvp, RefusesWhatIsNotRtpAndNeedsRoom) {
    // This builds the EVP sender alone, bypassing the context, from the client's local key.
    auto sender = srtp::EvpSender::create(GetParam(), keys(true).local).value();
    Bytes b = case_packet({.ssrc = 1, .seq = 1, .payload = 10});
    const std::size_t len = b.size();
    b.resize(len + 32);
    // Only 4 spare bytes are offered, which is too few for the tag.
    EXPECT_EQ(sender.protect_rtp(std::span(b).first(len + 4), len).error(), srtp::Error::NoRoom);
    Bytes bad = b;
    bad[0] = 0x40; // version 1
    EXPECT_EQ(sender.protect_rtp(bad, len).error(), srtp::Error::BadPacket);
    bad = b;
    // `len` is 22 bytes, and 15 CSRCs need 60 bytes after the 12-byte header.
    bad[0] |= 0x0F; // 15 CSRCs do not fit in 22 bytes
    EXPECT_EQ(sender.protect_rtp(bad, len).error(), srtp::Error::BadPacket);
    bad = b;
    bad[0] |= 0x10; // an extension block longer than the packet
    // The extension length field sits at offset 14, right after the 2-byte profile. It claims 100
    // words.
    bytes::write16(bad.data() + 14, 100);
    EXPECT_EQ(sender.protect_rtp(bad, len).error(), srtp::Error::BadPacket);
    // Four bytes are refused as RTCP.
    EXPECT_EQ(sender.protect_rtcp(b, 4).error(), srtp::Error::BadPacket);
    // The unaltered buffer still protects, so each refusal above comes from its one altered field.
    EXPECT_TRUE(sender.protect_rtp(b, len));
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpEvp,
                         ::testing::Values(srtp::Profile::Aes128CmSha1_80,
                                           srtp::Profile::AeadAes128Gcm),
                         [](const auto& info) {
                             // These names label the two instances in test output.
                             return info.param == srtp::Profile::AeadAes128Gcm ? "Gcm" : "AesCm";
                         });

TEST(SrtpEvpKeys, WrongLengthIsRefused) {
    // The EVP sender refuses the 30-byte AES-CM key length for GCM, just as `Context::create`
    // does.
    EXPECT_EQ(srtp::EvpSender::create(srtp::Profile::AeadAes128Gcm, srtp::MasterKey(Bytes(30, 1)))
                  .error(),
              srtp::Error::BadKey);
}

} // namespace
