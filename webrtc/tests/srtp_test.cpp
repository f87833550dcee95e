#include "webrtc/srtp.h"

#include <thread>

#include <gtest/gtest.h>

#include "webrtc/rtcp.h"
#include "webrtc/rtp.h"

namespace {

using namespace quillmar_webrtc;
using Bytes = std::vector<std::uint8_t>;

Bytes material_for(srtp::Profile p) {
    Bytes m(srtp::export_length(p));
    for (std::size_t i = 0; i < m.size(); ++i)
        m[i] = static_cast<std::uint8_t>(i);
    return m;
}

Bytes rtp_packet(std::uint16_t seq, std::size_t payload = 100) {
    Bytes b(12 + payload, 0x5A);
    rtp::write_header({.payload_type = 108, .sequence = seq, .timestamp = 1, .ssrc = 42}, {}, b);
    return b;
}

TEST(SrtpKeys, ExportSplitsIntoClientAndServerKeys) {
    for (auto profile : {srtp::Profile::Aes128CmSha1_80, srtp::Profile::AeadAes128Gcm}) {
        SCOPED_TRACE(srtp::to_string(profile));
        const Bytes m = material_for(profile);
        const std::size_t k = 16, s = srtp::salt_length(profile);
        // client key | server key | client salt | server salt
        Bytes client(m.begin(), m.begin() + k), server(m.begin() + k, m.begin() + 2 * k);
        client.insert(client.end(), m.begin() + 2 * k, m.begin() + 2 * k + s);
        server.insert(server.end(), m.begin() + 2 * k + s, m.end());

        const auto as_client = srtp::Keys::from_export(profile, m, true).value();
        const auto as_server = srtp::Keys::from_export(profile, m, false).value();
        auto bytes = [](const srtp::MasterKey& key) {
            return Bytes(key.bytes().begin(), key.bytes().end());
        };
        EXPECT_EQ(bytes(as_client.local), client);
        EXPECT_EQ(bytes(as_client.remote), server);
        EXPECT_EQ(bytes(as_server.local), server);
        EXPECT_EQ(bytes(as_server.remote), client);
        EXPECT_FALSE(srtp::Keys::from_export(profile, Bytes(m.begin(), m.end() - 1), true));
    }
}

class SrtpPair : public ::testing::TestWithParam<srtp::Profile> {
protected:
    srtp::Context client() { return srtp::Context::create(keys(true)).value(); }
    srtp::Context server() { return srtp::Context::create(keys(false)).value(); }
    srtp::Keys keys(bool c) {
        return srtp::Keys::from_export(GetParam(), material_for(GetParam()), c).value();
    }
};

TEST_P(SrtpPair, ProtectOnOneSideUnprotectOnTheOther) {
    auto a = client();
    auto b = server();
    for (std::uint16_t seq : {0, 1, 2, 65535}) {
        const Bytes plain = rtp_packet(seq);
        Bytes pkt = plain;
        ASSERT_TRUE(a.protect_rtp(pkt));
        EXPECT_EQ(pkt.size(), plain.size() + srtp::rtp_overhead(GetParam()));
        EXPECT_NE(Bytes(pkt.begin() + 12, pkt.begin() + 112),
                  Bytes(plain.begin() + 12, plain.end()));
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
    tampered[20] ^= 1;
    EXPECT_EQ(b.unprotect_rtp(tampered).error(), srtp::Error::Auth);
    Bytes good = pkt;
    ASSERT_TRUE(b.unprotect_rtp(good));
    Bytes replay = pkt;
    EXPECT_EQ(b.unprotect_rtp(replay).error(), srtp::Error::Replay);

    // Our own packets do not pass as the peer's: the directions have different keys.
    Bytes own = rtp_packet(11);
    ASSERT_TRUE(a.protect_rtp(own));
    EXPECT_FALSE(a.unprotect_rtp(own));

    Bytes short_packet(5, 0x80);
    EXPECT_EQ(b.unprotect_rtp(short_packet).error(), srtp::Error::BadPacket);
    Bytes short_rtcp(4, 0x80);
    EXPECT_EQ(b.unprotect_rtcp(short_rtcp).error(), srtp::Error::BadPacket);
}

TEST_P(SrtpPair, InPlaceProtectNeedsRoomForTheTag) {
    auto a = client();
    Bytes buf = rtp_packet(1);
    const std::size_t len = buf.size();
    EXPECT_EQ(a.protect_rtp(std::span(buf), len).error(), srtp::Error::NoRoom);
    buf.resize(len + srtp::kMaxRtpOverhead);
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

} // namespace
