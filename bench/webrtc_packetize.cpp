// Packetising and protecting one encoded frame: a 100 KB IDR access unit with its SPS and PPS,
// from Annex B bytes to SRTP datagrams of at most 1200 bytes (history and RTX included). Each
// profile runs with our EVP sending path and with libsrtp2; the end of the run prints the ratio.
#include <map>
#include <random>

#include <benchmark/benchmark.h>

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

BENCHMARK(BM_Packetize100KB_AesCm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Packetize100KB_AesGcm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Packetize100KB_AesCm_Libsrtp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Packetize100KB_AesGcm_Libsrtp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Packetize100KB_NoSrtp)->Unit(benchmark::kMicrosecond);

// The console output, then each EVP figure as a share of libsrtp2's from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                real_us_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* name : {"BM_Packetize100KB_AesCm", "BM_Packetize100KB_AesGcm"}) {
            auto evp = real_us_.find(name);
            auto lib = real_us_.find(std::string(name) + "_Libsrtp");
            if (evp == real_us_.end() || lib == real_us_.end() || evp->second <= 0) continue;
            std::printf("%s: EVP %.1f us, libsrtp2 %.1f us, EVP/libsrtp2 = %.2f (%.1fx faster)\n",
                        name, evp->second, lib->second, evp->second / lib->second,
                        lib->second / evp->second);
        }
    }

private:
    std::map<std::string, double> real_us_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
