/*
 * Parses and writes RTP headers with one-byte or two-byte header extensions (absolute send time,
 * transport-wide sequence, playout delay), keeps a ring of sent packets, and sends and retransmits
 * through Sender. send_frame receives payloads that already reserve room for the header at the
 * front. It writes each header in place, stores a copy in the history and hands the packet out.
 * retransmit reads that copy back, parses it again and builds a new packet, in RTX form when
 * configured. The sequence counters, the transport-wide counter shared by originals and
 * retransmissions, and stats_ are the state the Sender's methods share.
 */
#include "webrtc/rtp.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "webrtc/bytes.h"
#include "webrtc/srtp.h"

namespace quillmar_webrtc::rtp {

using quillmar_base::err;
using namespace quillmar_webrtc::bytes;

namespace {

constexpr std::uint16_t ONE_BYTE_PROFILE = 0xBEDE;
// The mask drops the low four bits of the two-byte profile value, so any value in 0x1000 to 0x100F
// is read as two-byte form.
constexpr std::uint16_t TWO_BYTE_PROFILE_MASK = 0xFFF0;
constexpr std::uint16_t TWO_BYTE_PROFILE = 0x1000;

// IDs 0 and 15 cannot carry data in the one-byte form: 0 is padding and 15 is reserved. parse
// applies the same 1 to 14 range to two-byte IDs, so other IDs are skipped there too.
bool valid_id(std::uint8_t id) {
    return id >= 1 && id <= 14;
}

// Bytes of extension elements (one-byte form) a header carries, before padding to 4.
std::size_t extension_bytes(const Header& h, const ExtensionIds& ids) {
    // Each element takes one ID/length byte plus its data. With all three set that is 4 + 3 + 4 =
    // 11 bytes, which header_size pads to 12.
    std::size_t n = 0;
    if (h.abs_send_time && valid_id(ids.abs_send_time)) n += 1 + 3;
    if (h.transport_sequence && valid_id(ids.transport_sequence)) n += 1 + 2;
    if (h.playout_delay && valid_id(ids.playout_delay)) n += 1 + 3;
    return n;
}

} // namespace

std::uint32_t abs_send_time(std::chrono::nanoseconds since_epoch) {
    // 6.18 fixed point: seconds << 18, keeping the low 24 bits.
    const auto ns = static_cast<unsigned __int128>(static_cast<std::uint64_t>(since_epoch.count()));
    // The 128-bit intermediate keeps the shift by 18 from overflowing. With 1.5 s, (1.5e9 << 18) /
    // 1e9 = 393216 = 0x060000. Masking to 24 bits leaves 6 bits of seconds, so the value wraps
    // every 64 s.
    return static_cast<std::uint32_t>((ns << 18) / 1'000'000'000u) & 0xFFFFFF;
}

std::string_view to_string(ParseError e) {
    switch (e) {
    case ParseError::TooShort:
        return "rtp packet too short";
    case ParseError::BadVersion:
        return "rtp version is not 2";
    case ParseError::BadPadding:
        return "bad rtp padding";
    case ParseError::BadExtension:
        return "bad rtp header extension";
    }
    // Reached only for a value outside the enumerators.
    return "bad rtp packet";
}

Result<PacketView, ParseError> parse(std::span<const std::uint8_t> packet,
                                     const ExtensionIds& ids) {
    if (packet.size() < FIXED_HEADER_SIZE) return err(ParseError::TooShort);
    const std::uint8_t* p = packet.data();
    if ((p[0] >> 6) != 2) return err(ParseError::BadVersion);
    const bool has_padding = p[0] & 0x20;
    const bool has_extension = p[0] & 0x10;
    PacketView v;
    v.csrc_count = p[0] & 0x0F;
    v.header.marker = p[1] & 0x80;
    v.header.payload_type = p[1] & 0x7F;
    v.header.sequence = read16(p + 2);
    v.header.timestamp = read32(p + 4);
    v.header.ssrc = read32(p + 8);

    // Skips the CSRC list, which is 4 bytes per entry and up to 15 entries.
    std::size_t pos = FIXED_HEADER_SIZE + 4u * v.csrc_count;
    if (packet.size() < pos) return err(ParseError::TooShort);
    if (has_extension) {
        if (packet.size() < pos + 4) return err(ParseError::TooShort);
        const std::uint16_t profile = read16(p + pos);
        // The extension length field counts 32-bit words and excludes the 4-byte extension header.
        const std::size_t len = 4u * read16(p + pos + 2);
        const std::size_t start = pos + 4;
        // Comparing against the remaining bytes avoids overflow in start + len, and the previous
        // check guarantees start <= size.
        if (packet.size() - start < len) return err(ParseError::TooShort);
        const std::size_t end = start + len;
        const bool one_byte = profile == ONE_BYTE_PROFILE;
        const bool two_byte = (profile & TWO_BYTE_PROFILE_MASK) == TWO_BYTE_PROFILE;
        std::size_t i = start;
        // A block with any other profile is not read, but pos still moves past it.
        while ((one_byte || two_byte) && i < end) {
            if (p[i] == 0) { // padding between elements
                ++i;
                continue;
            }
            std::uint8_t id;
            std::size_t elen;
            if (one_byte) {
                id = p[i] >> 4;
                // The one-byte form stores length minus one, so byte 0x12 means ID 1 with 3 data
                // bytes.
                elen = (p[i] & 0x0F) + 1u;
                // The bytes left after ID 15 are ignored, and parsing resumes at the end of the
                // block.
                if (id == 15) break; // reserved: stop reading this block
                ++i;
            } else {
                // The two-byte form needs an ID byte and a length byte, and its length may be 0.
                if (i + 2 > end) return err(ParseError::BadExtension);
                id = p[i];
                elen = p[i + 1];
                i += 2;
            }
            // An element that runs past the block fails the whole packet.
            if (end - i < elen) return err(ParseError::BadExtension);
            // An element with a configured ID but an unexpected length is skipped rather than
            // rejected. A repeated ID overwrites the earlier value.
            if (id == ids.abs_send_time && valid_id(id) && elen == 3)
                v.header.abs_send_time = read24(p + i);
            else if (id == ids.transport_sequence && valid_id(id) && elen == 2)
                v.header.transport_sequence = read16(p + i);
            else if (id == ids.playout_delay && valid_id(id) && elen == 3)
                v.header.playout_delay = PlayoutDelay{std::uint16_t(read24(p + i) >> 12),
                                                      std::uint16_t(read24(p + i) & 0xFFF)};
            i += elen;
        }
        pos = end;
    }
    v.header_size = pos;
    std::size_t payload_end = packet.size();
    if (has_padding) {
        const std::uint8_t pad = p[packet.size() - 1];
        // The padding count includes its own last byte and may cover the whole payload. With a
        // 100-byte packet and a 20-byte header, any count from 1 to 80 is accepted, and 80 leaves
        // an empty payload.
        if (pad == 0 || pad > packet.size() - pos) return err(ParseError::BadPadding);
        v.padding = pad;
        payload_end -= pad;
    }
    v.payload = packet.subspan(pos, payload_end - pos);
    return v;
}

std::size_t header_size(const Header& header, const ExtensionIds& ids) {
    const std::size_t ext = extension_bytes(header, ids);
    if (ext == 0) return FIXED_HEADER_SIZE;
    // For example, 11 extension bytes round up to 12, so the header is the fixed header plus 4
    // plus 12.
    return FIXED_HEADER_SIZE + 4 + (ext + 3) / 4 * 4;
}

// out must hold at least header_size(h, ids) bytes, and the payload is expected to follow them.
std::size_t write_header(const Header& h, const ExtensionIds& ids, std::span<std::uint8_t> out) {
    const std::size_t ext = extension_bytes(h, ids);
    const std::size_t size = header_size(h, ids);
    std::uint8_t* p = out.data();
    // Version 2, with the padding bit clear and a CSRC count of 0.
    p[0] = static_cast<std::uint8_t>(0x80 | (ext ? 0x10 : 0));
    p[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F));
    write16(p + 2, h.sequence);
    write32(p + 4, h.timestamp);
    write32(p + 8, h.ssrc);
    if (ext) {
        std::uint8_t* e = p + FIXED_HEADER_SIZE;
        write16(e, ONE_BYTE_PROFILE);
        // The extension length in words, excluding the 4-byte extension header itself.
        write16(e + 2, static_cast<std::uint16_t>((size - FIXED_HEADER_SIZE - 4) / 4));
        std::size_t i = 4;
        if (h.abs_send_time && valid_id(ids.abs_send_time)) {
            // The ID goes in the high nibble and length minus one in the low nibble, matching how
            // parse decodes it.
            e[i++] = static_cast<std::uint8_t>(ids.abs_send_time << 4 | (3 - 1));
            write24(e + i, *h.abs_send_time & 0xFFFFFF);
            i += 3;
        }
        if (h.transport_sequence && valid_id(ids.transport_sequence)) {
            e[i++] = static_cast<std::uint8_t>(ids.transport_sequence << 4 | (2 - 1));
            write16(e + i, *h.transport_sequence);
            i += 2;
        }
        if (h.playout_delay && valid_id(ids.playout_delay)) {
            e[i++] = static_cast<std::uint8_t>(ids.playout_delay << 4 | (3 - 1));
            write24(e + i, std::uint32_t(h.playout_delay->min & 0xFFF) << 12 |
                               (h.playout_delay->max & 0xFFF));
            i += 3;
        }
        // The trailing zero bytes reach the 4-byte boundary, and parse skips them as padding.
        while (FIXED_HEADER_SIZE + i < size)
            e[i++] = 0;
    }
    return size;
}

// ---------------------------------------------------------------------------------------------

PacketHistory::PacketHistory(std::size_t capacity)
    : slots_(std::bit_ceil(std::clamp<std::size_t>(capacity, 1, 1u << 15))) {}

// The constructor clamps capacity to 1..32768 and rounds it up to a power of two, for example 600
// becomes 1024. That makes sequence & (size - 1) a valid slot index.
void PacketHistory::store(std::uint16_t sequence, std::span<const std::uint8_t> packet,
                          std::chrono::nanoseconds sent_at) {
    // A newer sequence with the same low bits overwrites the older packet in that slot.
    Slot& s = slots_[sequence & (slots_.size() - 1)];
    s.used = true;
    s.sequence = sequence;
    s.last_sent = sent_at;
    s.bytes.assign(packet.begin(), packet.end()); // reuses the slot's buffer
}

std::optional<PacketHistory::Entry> PacketHistory::get(std::uint16_t sequence) const {
    const Slot& s = slots_[sequence & (slots_.size() - 1)];
    // The stored sequence rejects a slot that now holds a different packet with the same low bits.
    if (!s.used || s.sequence != sequence) return std::nullopt;
    return Entry{s.bytes, s.last_sent};
}

// Moving last_sent forward is what lets retransmit throttle repeated requests.
void PacketHistory::mark_sent(std::uint16_t sequence, std::chrono::nanoseconds at) {
    Slot& s = slots_[sequence & (slots_.size() - 1)];
    if (s.used && s.sequence == sequence) s.last_sent = at;
}

// ---------------------------------------------------------------------------------------------

namespace {
// The optional fields are set to placeholders so the header's size is known before any packet is
// sent. send_frame overwrites the placeholders per packet.
Header template_header(const SenderConfig& c) {
    Header h;
    h.payload_type = c.payload_type;
    h.ssrc = c.ssrc;
    if (valid_id(c.extensions.abs_send_time)) h.abs_send_time = 0;
    if (valid_id(c.extensions.transport_sequence)) h.transport_sequence = 0;
    if (valid_id(c.extensions.playout_delay)) h.playout_delay = c.playout_delay;
    return h;
}
} // namespace

// header_size_ is computed once from the template, and send_frame assumes every header it writes
// has this size.
Sender::Sender(const SenderConfig& config)
    : config_(config), header_size_(rtp::header_size(template_header(config), config.extensions)),
      sequence_(config.first_sequence), rtx_sequence_(config.first_rtx_sequence),
      transport_sequence_(config.first_transport_sequence), history_(config.history_size) {}

std::size_t Sender::max_payload(std::size_t datagram_limit, std::size_t srtp_overhead) const {
    // Two bytes are kept for the RTX original sequence number so that a retransmission of a
    // full-size packet still fits. For example, a 1200-byte limit with a 28-byte header, 10 bytes
    // of SRTP overhead and RTX leaves 1160.
    const std::size_t used = header_size_ + srtp_overhead + (config_.rtx_payload_type ? 2 : 0);
    return datagram_limit > used ? datagram_limit - used : 0;
}

std::uint16_t Sender::next_transport_sequence() {
    // The counter wraps from 65535 to 0. Originals and retransmissions share it, so each datagram
    // sent gets its own number.
    return transport_sequence_++;
}

void Sender::send_frame(std::vector<std::vector<std::uint8_t>>&& payloads, std::uint32_t timestamp,
                        std::chrono::nanoseconds capture_time, std::chrono::nanoseconds now,
                        std::vector<OutgoingPacket>& out) {
    Header h = template_header(config_);
    h.timestamp = timestamp;
    if (h.abs_send_time) h.abs_send_time = abs_send_time(now);
    out.reserve(out.size() + payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        auto& data = payloads[i];
        // A skipped payload consumes no sequence number.
        if (data.size() < header_size_) continue; // not laid out by a packetiser; nothing to send
        // Only the last packet of the frame carries the marker. All packets share the frame's
        // timestamp and send time.
        h.marker = i + 1 == payloads.size();
        h.sequence = sequence_++;
        if (h.transport_sequence) h.transport_sequence = next_transport_sequence();
        write_header(h, config_.extensions, data);
        stats_.packets += 1;
        // Counts payload bytes only, excluding the header.
        stats_.octets += static_cast<std::uint32_t>(data.size() - header_size_);
        // The history keeps its own copy, stored before data is moved into out.
        history_.store(h.sequence, data, now);
        // Spare capacity lets SRTP append its overhead in place without reallocating.
        if (data.capacity() < data.size() + srtp::MAX_RTP_OVERHEAD)
            data.reserve(data.size() + srtp::MAX_RTP_OVERHEAD);
        out.push_back(
            OutgoingPacket{std::move(data), h.ssrc, h.sequence, h.transport_sequence, false});
    }
    payloads.clear();
    stats_.last_timestamp = timestamp;
    stats_.last_capture = capture_time;
}

std::optional<OutgoingPacket> Sender::retransmit(std::uint16_t sequence,
                                                 std::chrono::nanoseconds now) {
    const auto entry = history_.get(sequence);
    if (!entry) return std::nullopt;
    // A request that arrives within min_retransmit_interval of the last send is dropped.
    if (now - entry->last_sent < config_.min_retransmit_interval) return std::nullopt;
    // Parsing the stored bytes again recovers the header fields and the payload, using the same
    // extension IDs.
    auto original = parse(entry->packet, config_.extensions);
    if (!original) return std::nullopt;

    OutgoingPacket pkt;
    pkt.retransmission = true;
    Header h = original->header;
    if (h.abs_send_time) h.abs_send_time = abs_send_time(now);
    if (h.transport_sequence) h.transport_sequence = next_transport_sequence();
    pkt.transport_sequence = h.transport_sequence;
    const auto payload = original->payload;
    std::size_t osn = 0;
    if (config_.rtx_payload_type) {
        // RFC 4588: RTX payload type, RTX SSRC and sequence, the original sequence number
        // (OSN) in front of the original payload; timestamp and marker unchanged.
        h.payload_type = *config_.rtx_payload_type;
        h.ssrc = config_.rtx_ssrc;
        // RTX packets take their own sequence counter, separate from the media stream's.
        h.sequence = rtx_sequence_++;
        osn = 2;
    }
    const std::size_t hs = rtp::header_size(h, config_.extensions);
    pkt.data.reserve(hs + osn + payload.size() + srtp::MAX_RTP_OVERHEAD);
    pkt.data.resize(hs + osn + payload.size());
    write_header(h, config_.extensions, pkt.data);
    if (osn) write16(pkt.data.data() + hs, sequence);
    std::memcpy(pkt.data.data() + hs + osn, payload.data(), payload.size());
    pkt.ssrc = h.ssrc;
    pkt.sequence = h.sequence;
    // last_sent is updated under the original sequence, so the throttle applies to repeats sent
    // through RTX as well.
    history_.mark_sent(sequence, now);
    stats_.retransmitted += 1;
    return pkt;
}

std::uint32_t Sender::rtp_timestamp_at(std::chrono::nanoseconds now) const {
    // Returns 0 before any frame has been sent.
    if (!stats_.last_timestamp) return 0;
    const std::int64_t elapsed_ns = (now - stats_.last_capture).count();
    // Converts to microseconds first, then to 90 kHz ticks. For example, 20 ms gives 20000 × 90 /
    // 1000 = 1800 ticks.
    const std::int64_t ticks = elapsed_ns / 1000 * 90 / 1000; // 90 kHz
    return *stats_.last_timestamp + static_cast<std::uint32_t>(ticks);
}

} // namespace quillmar_webrtc::rtp
