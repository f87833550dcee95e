// The RTP and RTCP parsers (and the H.264 depacketiser behind RTP, the bandwidth estimator
// behind RTCP feedback) on arbitrary datagrams.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "webrtc/bwe.h"
#include "webrtc/h264.h"
#include "webrtc/rtcp.h"
#include "webrtc/rtp.h"

using namespace quillmar_webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    if (auto packets = rtcp::parse(bytes)) {
        // The estimator takes whatever feedback the peer sends and stays within its bounds.
        bwe::Estimator est(2'000'000, 300'000, 5'000'000);
        bwe::Instant t{};
        for (std::uint16_t seq = 0; seq < 64; ++seq) {
            est.on_packet_sent(seq, 1200, t + std::chrono::milliseconds(seq));
            est.on_media_sent(seq, 1200, t + std::chrono::milliseconds(seq));
        }
        std::size_t total = 0;
        for (const auto& p : *packets) {
            if (const auto* nack = std::get_if<rtcp::Nack>(&p)) total += nack->lost.size();
            t += std::chrono::milliseconds(50);
            if (const auto* fb = std::get_if<rtcp::TransportFeedback>(&p)) {
                total += fb->packets.size();
                est.on_transport_feedback(*fb, t);
            }
            if (const auto* remb = std::get_if<rtcp::Remb>(&p)) est.on_remb(remb->bitrate, t);
            if (const auto* sr = std::get_if<rtcp::SenderReport>(&p))
                for (const auto& b : sr->reports) {
                    if (auto rtt = rtcp::round_trip_time(b, 0x12345678)) est.on_rtt(*rtt, t);
                    est.on_loss_report(b.fraction_lost, t, b.highest_sequence);
                }
            // The padding it asks for after each: never more than doubles a frame.
            if (est.padding(1200, t) > 1200) __builtin_trap();
        }
        if (est.estimate() < est.min_bps() || est.estimate() > est.max_bps()) __builtin_trap();
        // Whatever parsed must be re-encodable by the builders without trouble.
        std::vector<std::uint8_t> out;
        for (const auto& p : *packets) {
            if (const auto* nack = std::get_if<rtcp::Nack>(&p)) rtcp::write_nack(*nack, out);
            if (const auto* remb = std::get_if<rtcp::Remb>(&p)) rtcp::write_remb(*remb, out);
        }
        if (!out.empty() && !rtcp::parse(out)) __builtin_trap();
        (void)total;
    }

    // Ids from the first byte, so the extension reader sees every mapping.
    const rtp::ExtensionIds ids{
        .abs_send_time = static_cast<std::uint8_t>(size ? data[0] & 0x0F : 2),
        .transport_sequence = static_cast<std::uint8_t>(size ? data[0] >> 4 : 3)};
    if (auto v = rtp::parse(bytes, ids)) {
        if (v->header_size + v->payload.size() + v->padding != size) __builtin_trap();
        h264::Depacketizer d;
        (void)d.push(v->payload, false);
        (void)d.push(v->payload, v->header.marker);
        if (d.has_access_unit()) (void)d.take_access_unit();
    }
    return 0;
}
