// The RTP and RTCP parsers (and the H.264 depacketiser behind RTP) on arbitrary datagrams.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "webrtc/h264.h"
#include "webrtc/rtcp.h"
#include "webrtc/rtp.h"

using namespace quillmar_webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    if (auto packets = rtcp::parse(bytes)) {
        std::size_t total = 0;
        for (const auto& p : *packets) {
            if (const auto* nack = std::get_if<rtcp::Nack>(&p)) total += nack->lost.size();
            if (const auto* fb = std::get_if<rtcp::TransportFeedback>(&p))
                total += fb->packets.size();
            if (const auto* sr = std::get_if<rtcp::SenderReport>(&p))
                for (const auto& b : sr->reports)
                    (void)rtcp::round_trip_time(b, 0x12345678);
        }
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
