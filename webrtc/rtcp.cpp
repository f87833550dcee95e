/*
 * Parses compound RTCP datagrams into Packet variants and writes the same packet kinds back out.
 * parse walks the datagram header by header, hands each body, without its 4-byte header and any
 * padding, to a parser chosen by payload type, and keeps unknown types as Unknown; one malformed
 * packet rejects the whole datagram. A count of transport-feedback statuses is shared by every
 * packet of one datagram to bound the work one datagram can cause. Each writer appends to a
 * caller's vector, opening with begin() and closing with finish(), which pads and patches the
 * length word.
 */
#include "webrtc/rtcp.h"

#include <algorithm>
#include <limits>

#include "webrtc/bytes.h"

namespace quillmar_webrtc::rtcp {

using quillmar_base::err;
using namespace quillmar_webrtc::bytes;

namespace {

// Moves bit 23 into the sign bit and shifts back arithmetically, so 0xFFFFFF becomes -1 and
// 0x000005 stays 5.
std::int32_t sign_extend24(std::uint32_t v) {
    return static_cast<std::int32_t>(v << 8) >> 8;
}

// A hostile transport-wide feedback can claim 65535 statuses with a few run-length chunks; a
// real one covers the packets of a few tens of milliseconds. Past this, a datagram is refused.
constexpr std::size_t MAX_FEEDBACK_STATUSES = 16384;

using Body = std::span<const std::uint8_t>;

// Reads one 24-byte report block at p; the caller has already checked that 24 bytes are there.
// Cumulative loss is a signed 24-bit field after the one-byte fraction.
ReportBlock parse_report_block(const std::uint8_t* p) {
    ReportBlock b;
    b.ssrc = read32(p);
    b.fraction_lost = p[4];
    b.cumulative_lost = sign_extend24(read24(p + 5));
    b.highest_sequence = read32(p + 8);
    b.jitter = read32(p + 12);
    b.last_sr = read32(p + 16);
    b.delay_since_sr = read32(p + 20);
    return b;
}

// The body holds the sender SSRC, 20 bytes of sender info, then count report blocks of 24 bytes;
// count comes from the 5-bit header field, so at most 31, and two blocks need 72 bytes.
Result<Packet, ParseError> parse_sr(std::uint8_t count, Body b) {
    if (b.size() < 24 + 24u * count) return err(ParseError::BadPacket);
    SenderReport sr;
    sr.ssrc = read32(b.data());
    // NTP time is two words, whole seconds in the high 32 bits and the fraction in the low.
    sr.ntp = static_cast<std::uint64_t>(read32(b.data() + 4)) << 32 | read32(b.data() + 8);
    sr.rtp_timestamp = read32(b.data() + 12);
    sr.packet_count = read32(b.data() + 16);
    sr.octet_count = read32(b.data() + 20);
    for (unsigned i = 0; i < count; ++i)
        sr.reports.push_back(parse_report_block(b.data() + 24 + 24 * i));
    return Packet{std::move(sr)};
}

// Only the reporter's SSRC precedes the blocks, so the minimum is 4 bytes plus 24 per block.
Result<Packet, ParseError> parse_rr(std::uint8_t count, Body b) {
    if (b.size() < 4 + 24u * count) return err(ParseError::BadPacket);
    ReceiverReport rr;
    rr.ssrc = read32(b.data());
    for (unsigned i = 0; i < count; ++i)
        rr.reports.push_back(parse_report_block(b.data() + 4 + 24 * i));
    return Packet{std::move(rr)};
}

// Each of count chunks is an SSRC followed by items of type, length and text, closed by a zero
// type byte. Only the CNAME item (type 1) is kept; a later CNAME in a chunk overwrites an earlier
// one, and other items are skipped by their length. The size checks subtract from b.size() only
// while pos is within it.
Result<Packet, ParseError> parse_sdes(std::uint8_t count, Body b) {
    Sdes sdes;
    std::size_t pos = 0;
    for (unsigned c = 0; c < count; ++c) {
        if (b.size() - pos < 4) return err(ParseError::BadPacket);
        Sdes::Chunk chunk;
        chunk.ssrc = read32(b.data() + pos);
        pos += 4;
        for (;;) {
            if (pos >= b.size()) return err(ParseError::BadPacket); // no end item
            const std::uint8_t type = b[pos];
            // The end item and its padding take the chunk to the next 4-byte boundary of the body:
            // an end byte at 13 moves pos to 16, and one at 12 also moves it to 16, so the end
            // byte is always consumed.
            if (type == 0) {
                // The end item and the zeros up to the next 32-bit boundary.
                pos = (pos + 4) / 4 * 4;
                if (pos > b.size()) return err(ParseError::BadPacket);
                break;
            }
            if (b.size() - pos < 2) return err(ParseError::BadPacket);
            const std::size_t len = b[pos + 1];
            if (b.size() - pos - 2 < len) return err(ParseError::BadPacket);
            if (type == 1)
                chunk.cname.assign(reinterpret_cast<const char*>(b.data() + pos + 2), len);
            pos += 2 + len;
        }
        sdes.chunks.push_back(std::move(chunk));
    }
    return Packet{std::move(sdes)};
}

// The count SSRCs fill the first 4*count bytes. Any byte beyond them starts the reason, a length
// byte followed by that many bytes, which must fit in the body: with one SSRC, an 8-byte body and
// a length of 3 just fits.
Result<Packet, ParseError> parse_bye(std::uint8_t count, Body b) {
    if (b.size() < 4u * count) return err(ParseError::BadPacket);
    Bye bye;
    for (unsigned i = 0; i < count; ++i)
        bye.ssrcs.push_back(read32(b.data() + 4 * i));
    // An optional reason follows; it is not used.
    if (b.size() > 4u * count && b.size() - 4u * count < 1u + b[4u * count])
        return err(ParseError::BadPacket);
    return Packet{std::move(bye)};
}

// parse_rtpfb has checked that the 8 SSRC bytes are present. Each 4-byte FCI entry names a lost
// packet id and a 16-bit mask where bit i marks pid+i+1 lost: pid 100 with mask 0x0005 yields 100,
// 101 and 103, wrapping modulo 65536.
Result<Packet, ParseError> parse_nack(Body b) {
    const Body fci = b.subspan(8);
    if (fci.empty() || fci.size() % 4 != 0) return err(ParseError::BadPacket);
    Nack nack;
    nack.sender_ssrc = read32(b.data());
    nack.media_ssrc = read32(b.data() + 4);
    for (std::size_t i = 0; i < fci.size(); i += 4) {
        const std::uint16_t pid = read16(fci.data() + i);
        const std::uint16_t blp = read16(fci.data() + i + 2);
        nack.lost.push_back(pid);
        for (unsigned bit = 0; bit < 16; ++bit)
            if (blp & (1u << bit)) nack.lost.push_back(static_cast<std::uint16_t>(pid + bit + 1));
    }
    return Packet{std::move(nack)};
}

// Decodes transport-wide feedback: base sequence, status count, a 24-bit signed reference time in
// 64 ms units turned into microseconds, a feedback counter, then status chunks and receive deltas.
// statuses_seen is the running total for the datagram and is checked before any symbol is stored.
Result<Packet, ParseError> parse_transport_feedback(Body b, std::size_t& statuses_seen) {
    const Body fci = b.subspan(8);
    if (fci.size() < 8) return err(ParseError::BadPacket);
    TransportFeedback fb;
    fb.sender_ssrc = read32(b.data());
    fb.media_ssrc = read32(b.data() + 4);
    fb.base_sequence = read16(fci.data());
    const std::size_t status_count = read16(fci.data() + 2);
    fb.reference_time_us = static_cast<std::int64_t>(sign_extend24(read24(fci.data() + 4))) * 64000;
    fb.feedback_count = fci[7];
    if (status_count == 0) return err(ParseError::BadPacket);
    statuses_seen += status_count;
    if (statuses_seen > MAX_FEEDBACK_STATUSES) return err(ParseError::BadPacket);

    // Packet status chunks, until every status is known.
    std::vector<std::uint8_t> symbols;
    // status_count is at most MAX_FEEDBACK_STATUSES here, which bounds this reservation.
    symbols.reserve(status_count);
    std::size_t pos = 8;
    // Every chunk consumes two bytes, so the loop ends even when a run of zero adds nothing;
    // running out of bytes before every status is known rejects the packet.
    while (symbols.size() < status_count) {
        if (fci.size() - pos < 2) return err(ParseError::BadPacket);
        const std::uint16_t chunk = read16(fci.data() + pos);
        pos += 2;
        // A chunk may describe more statuses than remain; the surplus is dropped rather than
        // refused.
        const std::size_t left = status_count - symbols.size();
        // Bits 13 and 14 give the symbol and the low 13 bits the run length: 0x2005 is five
        // packets with symbol 1.
        if ((chunk & 0x8000) == 0) { // run length
            const std::uint8_t symbol = (chunk >> 13) & 0x3;
            const std::size_t run = std::min<std::size_t>(chunk & 0x1FFF, left);
            symbols.insert(symbols.end(), run, symbol);
        } else if ((chunk & 0x4000) == 0) { // 14 one-bit symbols
            for (int i = 13; i >= 0 && symbols.size() < status_count; --i)
                symbols.push_back((chunk >> i) & 0x1);
        } else { // 7 two-bit symbols
            // Two bits allow symbol 2 and the reserved 3, which the delta pass below refuses.
            for (int i = 6; i >= 0 && symbols.size() < status_count; --i)
                symbols.push_back((chunk >> (2 * i)) & 0x3);
        }
    }
    // Receive deltas, one per received packet, in units of 250 µs.
    std::int64_t arrival = 0;
    fb.packets.reserve(status_count);
    // Deltas follow the chunks in status order, one per received packet; arrival sums them from
    // zero, so arrival_us is not offset by reference_time_us.
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        TransportFeedback::Packet p;
        // Sequence numbers wrap: a base of 65535 makes the second packet 0.
        p.sequence = static_cast<std::uint16_t>(fb.base_sequence + i);
        switch (symbols[i]) {
        // Symbol 0 is a packet not received and has no delta.
        case 0:
            break;
        // Symbol 1 is a small delta, one unsigned byte: a value of 4 adds 1000 µs.
        case 1:
            if (fci.size() - pos < 1) return err(ParseError::BadPacket);
            arrival += 250 * static_cast<std::int64_t>(fci[pos]);
            pos += 1;
            p.received = true;
            break;
        // Symbol 2 is a large delta, a signed 16-bit value, so arrival can move backwards.
        case 2:
            if (fci.size() - pos < 2) return err(ParseError::BadPacket);
            arrival += 250 * static_cast<std::int64_t>(
                                 static_cast<std::int16_t>(read16(fci.data() + pos)));
            pos += 2;
            p.received = true;
            break;
        default:
            return err(ParseError::BadPacket); // reserved symbol
        }
        if (p.received) p.arrival_us = arrival;
        fb.packets.push_back(p);
    }
    return Packet{std::move(fb)};
}

// For feedback packets the 5-bit header count carries the format: 1 is generic NACK, 15
// transport-wide feedback, and anything else is kept as Unknown once the 8 SSRC bytes are present.
Result<Packet, ParseError> parse_rtpfb(std::uint8_t fmt, Body b, std::size_t& statuses_seen) {
    if (b.size() < 8) return err(ParseError::BadPacket);
    if (fmt == 1) return parse_nack(b);
    if (fmt == 15) return parse_transport_feedback(b, statuses_seen);
    return Packet{Unknown{type::RTPFB, fmt}};
}

// Payload-specific feedback starts with the sender and media SSRC words; format 1 is PLI and 4 is
// FIR, whose 8-byte entries hold an SSRC and a sequence byte followed by three bytes not read.
// Format 15 is read as REMB only when its FCI starts with the REMB identifier.
Result<Packet, ParseError> parse_psfb(std::uint8_t fmt, Body b) {
    if (b.size() < 8) return err(ParseError::BadPacket);
    const std::uint32_t sender = read32(b.data());
    const std::uint32_t media = read32(b.data() + 4);
    const Body fci = b.subspan(8);
    if (fmt == 1) return Packet{Pli{sender, media}};
    if (fmt == 4) {
        if (fci.empty() || fci.size() % 8 != 0) return err(ParseError::BadPacket);
        Fir fir;
        fir.sender_ssrc = sender;
        for (std::size_t i = 0; i < fci.size(); i += 8)
            fir.entries.push_back(Fir::Entry{read32(fci.data() + i), fci[i + 4]});
        return Packet{std::move(fir)};
    }
    if (fmt == 15 && fci.size() >= 4 && fci[0] == 'R' && fci[1] == 'E' && fci[2] == 'M' &&
        fci[3] == 'B') {
        if (fci.size() < 8) return err(ParseError::BadPacket);
        // After the identifier come the SSRC count, a 6-bit exponent and an 18-bit mantissa: bytes
        // 0x04 0x80 0x00 give exponent 1 and mantissa 32768, so 65536 bit/s.
        const std::size_t n = fci[4];
        const unsigned exp = fci[5] >> 2;
        const std::uint64_t mantissa = read24(fci.data() + 5) & 0x3FFFF;
        // n is one byte, so at most 255 SSRCs of 4 bytes follow the first 8 bytes of the FCI.
        if (fci.size() < 8 + 4 * n) return err(ParseError::BadPacket);
        // With an exponent up to 63 the shift could push mantissa bits past 64; such a value is
        // refused.
        if (mantissa > (std::numeric_limits<std::uint64_t>::max() >> exp))
            return err(ParseError::BadPacket);
        Remb remb;
        remb.sender_ssrc = sender;
        remb.bitrate = mantissa << exp;
        for (std::size_t i = 0; i < n; ++i)
            remb.ssrcs.push_back(read32(fci.data() + 8 + 4 * i));
        return Packet{std::move(remb)};
    }
    return Packet{Unknown{type::PSFB, fmt}};
}

} // namespace

// Converts wall time to 64-bit NTP: seconds since 1900 in the high word, the binary fraction in
// the low. Times before 1970 give 0.
std::uint64_t ntp_from_wall(std::chrono::system_clock::time_point wall) {
    constexpr std::uint64_t UNIX_TO_NTP = 2208988800u; // seconds from 1900 to 1970
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
    if (ns < 0) return 0;
    const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
    const auto rem = static_cast<std::uint64_t>(ns % 1'000'000'000);
    // rem is below 10^9, under 2^30, so rem << 32 fits in 64 bits; half a second gives 2^31.
    const std::uint64_t frac = (rem << 32) / 1'000'000'000u;
    // The shift drops seconds past 32 bits, so the value wraps with the NTP era.
    return (secs + UNIX_TO_NTP) << 32 | frac;
}

// now and last_sr are the middle 32 bits of NTP time, in 1/65536 s. A last_sr of 0 means the peer
// has had no sender report, and a delay longer than the elapsed time cannot give a round trip.
// Elapsed 6554 units minus delay 3277 leaves 3277 units, which is 50003 µs.
std::optional<std::chrono::microseconds> round_trip_time(const ReportBlock& block,
                                                         std::uint32_t now) {
    if (block.last_sr == 0) return std::nullopt;
    const std::uint32_t elapsed = now - block.last_sr; // wraps like the clock
    if (block.delay_since_sr > elapsed) return std::nullopt;
    const std::uint64_t rtt = elapsed - block.delay_since_sr; // 1/65536 s
    // rtt is below 2^32, so multiplying by 10^6 stays within 64 bits.
    return std::chrono::microseconds(static_cast<std::int64_t>(rtt * 1'000'000 / 65536));
}

std::string_view to_string(ParseError e) {
    switch (e) {
    case ParseError::TooShort:
        return "rtcp packet too short";
    case ParseError::BadVersion:
        return "rtcp version is not 2";
    case ParseError::BadLength:
        return "rtcp length runs past the datagram";
    case ParseError::BadPadding:
        return "bad rtcp padding";
    case ParseError::BadPacket:
        return "malformed rtcp packet";
    }
    // Reached only for a value outside the enumerators.
    return "bad rtcp packet";
}

// Each packet header holds version 2, a padding flag, a 5-bit count or format, the payload type
// and a length in 32-bit words minus one.
Result<std::vector<Packet>, ParseError> parse(std::span<const std::uint8_t> d) {
    if (d.size() < 4) return err(ParseError::TooShort);
    std::vector<Packet> packets;
    // Shared by every transport-feedback packet in this datagram for the MAX_FEEDBACK_STATUSES
    // limit.
    std::size_t statuses_seen = 0;
    std::size_t pos = 0;
    while (pos < d.size()) {
        if (d.size() - pos < 4) return err(ParseError::TooShort);
        const std::uint8_t* h = d.data() + pos;
        if ((h[0] >> 6) != 2) return err(ParseError::BadVersion);
        const bool padded = h[0] & 0x20;
        const std::uint8_t count = h[0] & 0x1F;
        const std::uint8_t pt = h[1];
        // A length word of 7 means 32 bytes including the header; widening before adding 1 keeps
        // 65535 from wrapping.
        const std::size_t len = (static_cast<std::size_t>(read16(h + 2)) + 1) * 4;
        if (len > d.size() - pos) return err(ParseError::BadLength);
        std::size_t body_len = len - 4;
        if (padded) {
            // Only the last packet of a compound may be padded.
            if (pos + len != d.size()) return err(ParseError::BadPadding);
            // The last byte is the pad count, which includes itself; zero, or more than the body
            // holds, is refused.
            const std::uint8_t pad = h[len - 1];
            if (pad == 0 || pad > body_len) return err(ParseError::BadPadding);
            body_len -= pad;
        }
        const Body body(h + 4, body_len);
        // Payload types without a parser are kept as Unknown with their type and count field.
        Result<Packet, ParseError> p = Packet{Unknown{pt, count}};
        switch (pt) {
        case type::SR:
            p = parse_sr(count, body);
            break;
        case type::RR:
            p = parse_rr(count, body);
            break;
        case type::SDES:
            p = parse_sdes(count, body);
            break;
        case type::BYE:
            p = parse_bye(count, body);
            break;
        case type::RTPFB:
            p = parse_rtpfb(count, body, statuses_seen);
            break;
        case type::PSFB:
            p = parse_psfb(count, body);
            break;
        default:
            break;
        }
        // One bad packet fails the whole compound; packets already parsed are discarded.
        if (!p) return err(p.error());
        packets.push_back(std::move(p).value());
        pos += len;
    }
    return packets;
}

// PLI matches on its media SSRC. FIR entries are searched for our SSRC; a sequence number equal to
// the last one seen is a repeat of the last request, so only a changed number counts, and
// last_fir_sequence is updated for the next call. Only the first matching entry is looked at.
std::optional<KeyframeRequest> keyframe_request(const Packet& packet, std::uint32_t media_ssrc,
                                                std::optional<std::uint8_t>& last_fir_sequence) {
    if (const auto* pli = std::get_if<Pli>(&packet))
        return pli->media_ssrc == media_ssrc ? std::optional(KeyframeRequest::Pli) : std::nullopt;
    if (const auto* fir = std::get_if<Fir>(&packet)) {
        for (const auto& e : fir->entries) {
            if (e.ssrc != media_ssrc) continue;
            if (last_fir_sequence == e.sequence) return std::nullopt;
            last_fir_sequence = e.sequence;
            return KeyframeRequest::Fir;
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Building

namespace {

// Big-endian, as every RTCP field is written.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// Writes a header with a zero length; finish() fills the length in.
std::size_t begin(std::vector<std::uint8_t>& out, std::uint8_t count, std::uint8_t pt) {
    // 0x80 sets version 2 with no padding; count is masked to 5 bits. The returned offset is what
    // finish() needs.
    const std::size_t at = out.size();
    out.push_back(static_cast<std::uint8_t>(0x80 | (count & 0x1F)));
    out.push_back(pt);
    put16(out, 0);
    return at;
}
// Pads with zeros to a 4-byte boundary and writes the size in words minus one: a 4-byte header and
// an 8-byte body make 12 bytes and a length of 2. It must run after every byte of the packet is
// appended.
void finish(std::vector<std::uint8_t>& out, std::size_t at) {
    while ((out.size() - at) % 4)
        out.push_back(0);
    const std::size_t words = (out.size() - at) / 4 - 1;
    out[at + 2] = static_cast<std::uint8_t>(words >> 8);
    out[at + 3] = static_cast<std::uint8_t>(words);
}

void put_report_block(std::vector<std::uint8_t>& out, const ReportBlock& b) {
    put32(out, b.ssrc);
    // Cumulative loss is written as the low 24 bits of its two's complement, the inverse of
    // sign_extend24.
    put32(out, static_cast<std::uint32_t>(b.fraction_lost) << 24 |
                   (static_cast<std::uint32_t>(b.cumulative_lost) & 0xFFFFFF));
    put32(out, b.highest_sequence);
    put32(out, b.jitter);
    put32(out, b.last_sr);
    put32(out, b.delay_since_sr);
}

} // namespace

void write_sender_report(const SenderReport& sr, std::vector<std::uint8_t>& out) {
    // The 5-bit count field allows 31 blocks; any more are not written.
    const std::size_t n = std::min<std::size_t>(sr.reports.size(), 31);
    const std::size_t at = begin(out, static_cast<std::uint8_t>(n), type::SR);
    put32(out, sr.ssrc);
    put32(out, static_cast<std::uint32_t>(sr.ntp >> 32));
    put32(out, static_cast<std::uint32_t>(sr.ntp));
    put32(out, sr.rtp_timestamp);
    put32(out, sr.packet_count);
    put32(out, sr.octet_count);
    for (std::size_t i = 0; i < n; ++i)
        put_report_block(out, sr.reports[i]);
    finish(out, at);
}

void write_receiver_report(const ReceiverReport& rr, std::vector<std::uint8_t>& out) {
    const std::size_t n = std::min<std::size_t>(rr.reports.size(), 31);
    const std::size_t at = begin(out, static_cast<std::uint8_t>(n), type::RR);
    put32(out, rr.ssrc);
    for (std::size_t i = 0; i < n; ++i)
        put_report_block(out, rr.reports[i]);
    finish(out, at);
}

void write_sdes_cname(std::uint32_t ssrc, std::string_view cname, std::vector<std::uint8_t>& out) {
    const std::size_t at = begin(out, 1, type::SDES);
    put32(out, ssrc);
    // The item length is one byte, so a longer CNAME is cut to 255 bytes.
    const std::size_t len = std::min<std::size_t>(cname.size(), 255);
    out.push_back(1); // CNAME
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(len));
    // A 10-byte name makes 21 bytes, padded to 24 by three zeros after the end byte.
    out.push_back(0); // end of items; finish() pads to the boundary
    finish(out, at);
}

void write_bye(const Bye& bye, std::vector<std::uint8_t>& out) {
    const std::size_t n = std::min<std::size_t>(bye.ssrcs.size(), 31);
    const std::size_t at = begin(out, static_cast<std::uint8_t>(n), type::BYE);
    for (std::size_t i = 0; i < n; ++i)
        put32(out, bye.ssrcs[i]);
    finish(out, at);
}

void write_nack(const Nack& nack, std::vector<std::uint8_t>& out) {
    std::vector<std::uint16_t> lost = nack.lost;
    // Sorted in sequence order relative to the first, so a wrap stays in one run.
    if (!lost.empty()) {
        // Sorting by distance from the first entry keeps a wrap together: {65535, 0, 1} keeps its
        // order and becomes one entry, pid 65535 with mask 0x0003. Duplicates are then dropped.
        const std::uint16_t base = lost.front();
        std::sort(lost.begin(), lost.end(), [base](std::uint16_t a, std::uint16_t b) {
            return static_cast<std::uint16_t>(a - base) < static_cast<std::uint16_t>(b - base);
        });
        lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
    }
    // The count field carries format 1, generic NACK.
    const std::size_t at = begin(out, 1, type::RTPFB);
    put32(out, nack.sender_ssrc);
    put32(out, nack.media_ssrc);
    std::size_t i = 0;
    // Each entry takes a pid and absorbs the following ids within 16 of it as mask bits; a larger
    // gap starts a new entry.
    while (i < lost.size()) {
        const std::uint16_t pid = lost[i++];
        std::uint16_t blp = 0;
        while (i < lost.size()) {
            const std::uint16_t d = static_cast<std::uint16_t>(lost[i] - pid);
            if (d < 1 || d > 16) break;
            blp = static_cast<std::uint16_t>(blp | (1u << (d - 1)));
            ++i;
        }
        put16(out, pid);
        put16(out, blp);
    }
    finish(out, at);
}

void write_pli(const Pli& pli, std::vector<std::uint8_t>& out) {
    const std::size_t at = begin(out, 1, type::PSFB);
    put32(out, pli.sender_ssrc);
    put32(out, pli.media_ssrc);
    finish(out, at);
}

void write_fir(const Fir& fir, std::vector<std::uint8_t>& out) {
    // Format 4; the media SSRC word is zero, and each entry carries its SSRC and the sequence
    // number in the top byte, the rest zero.
    const std::size_t at = begin(out, 4, type::PSFB);
    put32(out, fir.sender_ssrc);
    put32(out, 0);
    for (const auto& e : fir.entries) {
        put32(out, e.ssrc);
        put32(out, static_cast<std::uint32_t>(e.sequence) << 24);
    }
    finish(out, at);
}

void write_remb(const Remb& remb, std::vector<std::uint8_t>& out) {
    // Format 15, with a zero media SSRC and the REMB identifier.
    const std::size_t at = begin(out, 15, type::PSFB);
    put32(out, remb.sender_ssrc);
    put32(out, 0);
    out.insert(out.end(), {'R', 'E', 'M', 'B'});
    // The count is one byte, so at most 255 SSRCs are written.
    const std::size_t n = std::min<std::size_t>(remb.ssrcs.size(), 255);
    std::uint64_t mantissa = remb.bitrate;
    unsigned exp = 0;
    // Halves the bitrate until it fits 18 bits: 1,000,000 takes two shifts, giving mantissa 250000
    // and exponent 2 exactly; 1,000,001 encodes the same, so low bits are lost.
    while (mantissa > 0x3FFFF) {
        mantissa >>= 1;
        ++exp;
    }
    out.push_back(static_cast<std::uint8_t>(n));
    // The exponent fills the top 6 bits of this byte and the mantissa's two highest bits the rest.
    out.push_back(static_cast<std::uint8_t>(exp << 2 | mantissa >> 16));
    put16(out, static_cast<std::uint16_t>(mantissa));
    for (std::size_t i = 0; i < n; ++i)
        put32(out, remb.ssrcs[i]);
    finish(out, at);
}

} // namespace quillmar_webrtc::rtcp
