// Packetising and protecting one encoded frame: a 100 KB IDR access unit with its SPS and PPS,
// from Annex B bytes to SRTP datagrams of at most 1200 bytes (history and RTX included). Each
// profile runs with our EVP sending path and with libsrtp2, and against the floor of the same run:
// the cipher and MAC alone over the same packets, as `openssl speed` runs them, plus packetising
// alone. The end of the run prints the ratios.
#include <random>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "bench/ratio_reporter.h"
#include "webrtc/h264.h"
#include "webrtc/rtp.h"
#include "webrtc/srtp.h"

namespace {

using namespace quillmar_webrtc;
using Bytes = std::vector<std::uint8_t>;

Bytes access_unit() {
    std::mt19937 rng(42);
    Bytes au;
    auto nal = [&](std::uint8_t header, std::size_t size) {
        au.insert(au.end(), {0, 0, 0, 1, header});
        for (std::size_t i = 1; i < size; ++i)
            au.push_back(static_cast<std::uint8_t>(1 + rng() % 255));
    };
    nal(0x67, 12);
    nal(0x68, 4);
    nal(0x65, 100 * 1024);
    return au;
}

void packetize_and_protect(benchmark::State& state, srtp::Profile profile,
                           srtp::Outbound outbound) {
    const Bytes au = access_unit();
    Bytes material(srtp::export_length(profile), 7);
    auto ctx =
        srtp::Context::create(srtp::Keys::from_export(profile, material, false).value(), outbound)
            .value();
    rtp::SenderConfig cfg;
    cfg.ssrc = 1;
    cfg.rtx_ssrc = 2;
    cfg.extensions = {.abs_send_time = 2, .transport_sequence = 4};
    rtp::Sender sender(cfg);
    const h264::Packetizer packetizer(sender.max_payload(1200, srtp::rtp_overhead(profile)));

    std::vector<Bytes> payloads;
    std::vector<rtp::OutgoingPacket> packets;
    std::uint32_t ts = 0;
    std::chrono::nanoseconds now{1'000'000'000};
    std::size_t bytes_out = 0;
    for (auto _ : state) {
        payloads.clear();
        packets.clear();
        packetizer.packetize(au, sender.header_size(), srtp::MAX_RTP_OVERHEAD, payloads);
        sender.send_frame(std::move(payloads), ts += 3000, now, now, packets);
        for (auto& p : packets) {
            if (!ctx.protect_rtp(p.data)) state.SkipWithError("protect failed");
            bytes_out += p.data.size();
        }
        now += std::chrono::milliseconds(33);
        benchmark::DoNotOptimize(packets.data());
    }
    state.counters["packets"] = static_cast<double>(packets.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * au.size()));
    benchmark::DoNotOptimize(bytes_out);
}

void BM_Packetize100KB_AesCm(benchmark::State& s) {
    packetize_and_protect(s, srtp::Profile::Aes128CmSha1_80, srtp::Outbound::Evp);
}
void BM_Packetize100KB_AesGcm(benchmark::State& s) {
    packetize_and_protect(s, srtp::Profile::AeadAes128Gcm, srtp::Outbound::Evp);
}
void BM_Packetize100KB_AesCm_Libsrtp(benchmark::State& s) {
    packetize_and_protect(s, srtp::Profile::Aes128CmSha1_80, srtp::Outbound::Libsrtp);
}
void BM_Packetize100KB_AesGcm_Libsrtp(benchmark::State& s) {
    packetize_and_protect(s, srtp::Profile::AeadAes128Gcm, srtp::Outbound::Libsrtp);
}

// Packetising alone, to tell its share from the cipher's.
void BM_Packetize100KB_NoSrtp(benchmark::State& state) {
    const Bytes au = access_unit();
    rtp::SenderConfig cfg;
    cfg.extensions = {.abs_send_time = 2, .transport_sequence = 4};
    rtp::Sender sender(cfg);
    const h264::Packetizer packetizer(sender.max_payload(1200, 16));
    std::vector<Bytes> payloads;
    std::vector<rtp::OutgoingPacket> packets;
    for (auto _ : state) {
        payloads.clear();
        packets.clear();
        packetizer.packetize(au, sender.header_size(), srtp::MAX_RTP_OVERHEAD, payloads);
        sender.send_frame(std::move(payloads), 0, {}, {}, packets);
        benchmark::DoNotOptimize(packets.data());
    }
}

// The sizes of the SRTP payloads and whole packets the access unit becomes.
std::vector<std::pair<std::size_t, std::size_t>> packet_sizes(srtp::Profile profile) {
    rtp::SenderConfig cfg;
    cfg.extensions = {.abs_send_time = 2, .transport_sequence = 4};
    rtp::Sender sender(cfg);
    const h264::Packetizer packetizer(sender.max_payload(1200, srtp::rtp_overhead(profile)));
    std::vector<Bytes> payloads;
    std::vector<rtp::OutgoingPacket> packets;
    packetizer.packetize(access_unit(), sender.header_size(), srtp::MAX_RTP_OVERHEAD, payloads);
    sender.send_frame(std::move(payloads), 0, {}, {}, packets);
    std::vector<std::pair<std::size_t, std::size_t>> sizes;
    for (const auto& p : packets)
        sizes.emplace_back(p.data.size() - sender.header_size(), p.data.size());
    return sizes;
}

// The floor for AES-CM with HMAC-SHA1: what `openssl speed -evp aes-128-ctr` and `-hmac sha1` do
// per block (a counter-mode update on a context set up once; a MAC re-initialised with its key,
// updated and finished), over the payloads and packets of the access unit.
void BM_CryptoFloor100KB_AesCm(benchmark::State& state) {
    const auto sizes = packet_sizes(srtp::Profile::Aes128CmSha1_80);
    Bytes buf(1200, 0x5a);
    const std::uint8_t key[20] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    const std::uint8_t iv[16] = {};
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(cipher, EVP_aes_128_ctr(), nullptr, key, iv);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac, key, sizeof key, params);
    std::uint8_t tag[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        for (const auto& [payload, packet] : sizes) {
            int n = 0;
            std::size_t out = 0;
            if (EVP_EncryptUpdate(cipher, buf.data(), &n, buf.data(), int(payload)) != 1 ||
                EVP_MAC_init(mac, nullptr, 0, nullptr) != 1 ||
                EVP_MAC_update(mac, buf.data(), packet) != 1 ||
                EVP_MAC_final(mac, tag, &out, sizeof tag) != 1)
                state.SkipWithError("crypto failed");
        }
        benchmark::DoNotOptimize(tag);
    }
    EVP_MAC_CTX_free(mac);
    EVP_MAC_free(hmac);
    EVP_CIPHER_CTX_free(cipher);
}

// The floor for AES-GCM: per packet what an AEAD cannot do without (a new IV, the header as
// associated data, the payload, the tag).
void BM_CryptoFloor100KB_AesGcm(benchmark::State& state) {
    const auto sizes = packet_sizes(srtp::Profile::AeadAes128Gcm);
    Bytes buf(1200, 0x5a);
    const std::uint8_t key[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    std::uint8_t iv[12] = {};
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(cipher, EVP_aes_128_gcm(), nullptr, key, nullptr);
    std::uint8_t tag[16];
    std::uint32_t seq = 0;
    for (auto _ : state) {
        for (const auto& [payload, packet] : sizes) {
            int n = 0;
            iv[11] = std::uint8_t(++seq);
            const std::size_t header = packet - payload;
            if (EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, iv) != 1 ||
                EVP_EncryptUpdate(cipher, nullptr, &n, buf.data(), int(header)) != 1 ||
                EVP_EncryptUpdate(cipher, buf.data() + header, &n, buf.data() + header,
                                  int(payload)) != 1 ||
                EVP_EncryptFinal_ex(cipher, buf.data() + packet, &n) != 1 ||
                EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1)
                state.SkipWithError("crypto failed");
        }
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(cipher);
}

BENCHMARK(BM_Packetize100KB_AesCm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Packetize100KB_AesGcm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Packetize100KB_AesCm_Libsrtp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Packetize100KB_AesGcm_Libsrtp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Packetize100KB_NoSrtp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CryptoFloor100KB_AesCm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CryptoFloor100KB_AesGcm)->Unit(benchmark::kMicrosecond);

} // namespace

// The end of the run: each EVP figure as a share of libsrtp2's, and against the floor (the crypto
// reference plus packetising alone).
int main(int argc, char** argv) {
    return quillmar_bench::run_with_ratios(argc, argv, [](const auto& cpu, std::FILE* out) {
        auto alone = cpu.find("BM_Packetize100KB_NoSrtp");
        for (const char* profile : {"AesCm", "AesGcm"}) {
            auto evp = cpu.find(std::string("BM_Packetize100KB_") + profile);
            if (evp == cpu.end() || evp->second <= 0) continue;
            auto lib = cpu.find(std::string("BM_Packetize100KB_") + profile + "_Libsrtp");
            if (lib != cpu.end())
                std::fprintf(
                    out, "%s: EVP %.1f us, libsrtp2 %.1f us, EVP/libsrtp2 = %.2f (%.1fx faster)\n",
                    profile, evp->second, lib->second, evp->second / lib->second,
                    lib->second / evp->second);
            auto floor = cpu.find(std::string("BM_CryptoFloor100KB_") + profile);
            if (floor == cpu.end() || alone == cpu.end()) continue;
            const double reference = floor->second + alone->second;
            std::fprintf(out,
                         "%s: packetised + SRTP %.1f us, crypto floor %.1f us + packetising alone "
                         "%.1f us = %.1f us, ratio %.2f\n",
                         profile, evp->second, floor->second, alone->second, reference,
                         evp->second / reference);
        }
    });
}
