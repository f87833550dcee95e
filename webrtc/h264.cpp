/*
 * Converts between Annex B H.264 access units and RTP payloads. split_annex_b finds NAL units by
 * their start codes, and is_keyframe, append_filler and Packetizer::packetize build on the ranges
 * it returns. packetize sends each NAL unit as a single-NAL, STAP-A or FU-A payload, leaving
 * caller-chosen headroom and spare capacity in every vector. Depacketizer::push rebuilds the
 * access unit in au_ with 4-byte start codes, tracking an unfinished FU-A through fragment_start_
 * and in_fragment_. The marker sets complete_; the caller then calls take_access_unit, and
 * otherwise the next push discards the finished unit.
 */
#include "webrtc/h264.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "webrtc/bytes.h"

namespace quillmar_webrtc::h264 {

using quillmar_base::err;

namespace {

// Sentinel for "no start code"; it is the largest size_t, so it is never a valid index.
constexpr std::size_t NPOS = static_cast<std::size_t>(-1);

// Index of the 0x01 of the next start code (00 00 01) at or after `from`, or NPOS. memchr
// keeps the scan of a large access unit cheap: 0x01 bytes are rare, and inside a NAL unit
// 00 00 01 cannot occur (emulation prevention).
std::size_t find_start_code(const std::uint8_t* d, std::size_t n, std::size_t from) {
    // Starting at 2 keeps d[k - 1] and d[k - 2] in range, because every k found is at least i; a
    // 0x01 at index 0 or 1 cannot end a start code anyway.
    std::size_t i = std::max<std::size_t>(from, 2);
    while (i < n) {
        const void* q = std::memchr(d + i, 1, n - i);
        if (!q) return NPOS;
        const std::size_t k = static_cast<const std::uint8_t*>(q) - d;
        // A 0x01 without two zeros before it is ordinary data, so the search resumes just past it.
        // For example, with 00 00 01 65 the 0x01 is found at 2, d[1] and d[0] are zero, and 2 is
        // returned.
        if (d[k - 1] == 0 && d[k - 2] == 0) return k;
        i = k + 1;
    }
    return NPOS;
}

// The headroom and payload bytes are part of the size and start as zeros, while the tailroom is
// only reserved capacity, so a later append of up to tailroom bytes does not reallocate.
std::vector<std::uint8_t> new_payload(std::size_t headroom, std::size_t size,
                                      std::size_t tailroom) {
    std::vector<std::uint8_t> v;
    v.reserve(headroom + size + tailroom);
    v.resize(headroom + size);
    return v;
}

} // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream) {
    std::vector<std::span<const std::uint8_t>> nals;
    const std::uint8_t* d = stream.data();
    const std::size_t n = stream.size();
    // Bytes before the first start code are never part of any range.
    std::size_t sc = find_start_code(d, n, 0);
    while (sc != NPOS) {
        // The NAL unit starts at its header byte, just past the 0x01.
        const std::size_t begin = sc + 1;
        const std::size_t next = find_start_code(d, n, begin);
        // The next start code's two zero bytes, a 4-byte start code's extra zero and
        // trailing_zero_8bits all end up as zeros at the end of this range.
        std::size_t end = next == NPOS ? n : next - 2;
        // Example: a unit ending in 42 followed by 00 00 00 01 at e..e+3 gives next = e+3 and end
        // = e+1, and the loop drops d[e], so the range ends right after 42.
        while (end > begin && d[end - 1] == 0)
            --end;
        // Two start codes in a row, or one followed only by zeros, produce no entry.
        if (end > begin) nals.emplace_back(d + begin, end - begin);
        sc = next;
    }
    return nals;
}

bool is_keyframe(std::span<const std::uint8_t> access_unit) {
    // Stops at the first IDR NAL unit (type 5). A buffer with no start code has no units and gives
    // false.
    for (auto nal : split_annex_b(access_unit))
        if (!nal.empty() && nal_type(nal[0]) == nal::IDR) return true;
    return false;
}

void append_filler(std::vector<std::uint8_t>& access_unit, std::size_t bytes) {
    // The unit grows by either 0 or exactly `bytes`: 4 start-code bytes, 1 header, bytes - 6 of
    // 0xFF and 1 stop byte. For bytes = 10 that is 5 + 4 + 1.
    if (bytes < FILLER_MIN) return;
    // A start code, the header, 0xFF bytes (which no start code can hide in) and the stop bit.
    access_unit.insert(access_unit.end(), {0, 0, 0, 1, nal::FILLER});
    access_unit.insert(access_unit.end(), bytes - FILLER_MIN, 0xFF);
    access_unit.push_back(0x80);
}

std::uint32_t rtp_timestamp(std::uint64_t pts_ns) {
    // The 128-bit product cannot overflow, whereas pts_ns * 90000 in 64 bits would overflow after
    // about 57 hours. For example, 1 s (1e9 ns) gives 90000 ticks.
    const auto ticks = static_cast<unsigned __int128>(pts_ns) * CLOCK_RATE / 1'000'000'000u;
    // Truncating to 32 bits is the wrap at 2^32.
    return static_cast<std::uint32_t>(ticks);
}

// The floor of 3 keeps the FU-A room (max - 2) at 1 or more, so the fragment count never divides
// by zero.
Packetizer::Packetizer(std::size_t max_payload)
    : max_payload_(std::max<std::size_t>(max_payload, 3)) {}

std::size_t Packetizer::packetize(std::span<const std::uint8_t> access_unit, std::size_t headroom,
                                  std::size_t tailroom,
                                  std::vector<std::vector<std::uint8_t>>& out) const {
    // Entries already in `out` are kept; only the ones appended after `before` are counted in the
    // return value.
    const auto nals = split_annex_b(access_unit);
    const std::size_t before = out.size();
    const std::size_t max = max_payload_;
    std::size_t i = 0;
    while (i < nals.size()) {
        const auto nal = nals[i];
        if (nal.size() > max) {
            // FU-A: the NAL header becomes the FU indicator (type 28) and FU header; the rest
            // is cut into fragments of nearly equal size so no packet is left tiny.
            const std::uint8_t header = nal[0];
            const auto body = nal.subspan(1);
            // Each fragment spends 2 bytes on the FU indicator and FU header.
            const std::size_t room = max - 2;
            // Rounds up. Because body.size() >= max > room, count is always at least 2, so no
            // fragment carries both start and end. Example: body 2999, max 1200 gives room 1198,
            // count 3, base 999 and extra 2, so the fragments are 1000, 1000 and 999 bytes.
            const std::size_t count = (body.size() + room - 1) / room;
            const std::size_t base = body.size() / count;
            const std::size_t extra = body.size() % count;
            std::size_t offset = 0;
            for (std::size_t f = 0; f < count; ++f) {
                // The first `extra` fragments take one byte more, which spreads the remainder.
                const std::size_t len = base + (f < extra ? 1 : 0);
                auto p = new_payload(headroom, 2 + len, tailroom);
                // Keeps the F and NRI bits (0xE0) of the original header.
                p[headroom] = static_cast<std::uint8_t>((header & 0xE0) | FU_A);
                // S (0x80) on the first fragment, E (0x40) on the last, and the original NAL type
                // in the low five bits, from which the depacketizer rebuilds the header.
                p[headroom + 1] = static_cast<std::uint8_t>(
                    (f == 0 ? 0x80 : 0) | (f + 1 == count ? 0x40 : 0) | nal_type(header));
                std::memcpy(p.data() + headroom + 2, body.data() + offset, len);
                offset += len;
                out.push_back(std::move(p));
            }
            ++i;
            continue;
        }
        // As many following NAL units as fit with this one in a STAP-A (parameter sets with
        // their slice, SEI, small slices).
        std::size_t size = 1 + 2 + nal.size();
        std::size_t j = i + 1;
        // Greedy: takes following units while the total stays within max. If even the first unit
        // plus 3 bytes does not fit, it goes alone.
        while (j < nals.size() && size + 2 + nals[j].size() <= max)
            size += 2 + nals[j++].size();
        // A lone unit is sent bare, without the 3 bytes of STAP-A overhead.
        if (j - i == 1) {
            auto p = new_payload(headroom, nal.size(), tailroom);
            std::memcpy(p.data() + headroom, nal.data(), nal.size());
            out.push_back(std::move(p));
        } else {
            auto p = new_payload(headroom, size, tailroom);
            std::uint8_t f = 0, nri = 0;
            std::size_t pos = headroom + 1;
            for (std::size_t k = i; k < j; ++k) {
                // The aggregate's F bit is set if any unit has it, and its NRI is the highest
                // among the units.
                f |= nals[k][0] & 0x80;
                nri = std::max<std::uint8_t>(nri, nals[k][0] & 0x60);
                bytes::write16(&p[pos], static_cast<std::uint16_t>(nals[k].size()));
                std::memcpy(p.data() + pos + 2, nals[k].data(), nals[k].size());
                pos += 2 + nals[k].size();
            }
            // The STAP-A header is written last because F and NRI are known only after the loop.
            p[headroom] = static_cast<std::uint8_t>(f | nri | STAP_A);
            out.push_back(std::move(p));
        }
        // Continues after the last unit that was aggregated.
        i = j;
    }
    return out.size() - before;
}

std::string_view to_string(DepacketizeError e) {
    switch (e) {
    case DepacketizeError::Empty:
        return "empty h264 payload";
    case DepacketizeError::BadStapA:
        return "bad STAP-A";
    case DepacketizeError::BadFuA:
        return "bad FU-A";
    case DepacketizeError::FuWithoutStart:
        return "FU-A fragment without its start";
    case DepacketizeError::Unsupported:
        return "unsupported h264 payload type";
    }
    // Reached only for a value outside the listed enumerators.
    return "bad h264 payload";
}

void Depacketizer::append_nal(std::span<const std::uint8_t> nal) {
    static constexpr std::uint8_t START_CODE[] = {0, 0, 0, 1};
    // Every unit gets a 4-byte start code, whatever the sender used.
    au_.insert(au_.end(), std::begin(START_CODE), std::end(START_CODE));
    au_.insert(au_.end(), nal.begin(), nal.end());
}

Result<void, DepacketizeError> Depacketizer::push(std::span<const std::uint8_t> payload,
                                                  bool marker) {
    // A push after the marker starts a new access unit, discarding the finished one if it was not
    // taken.
    if (complete_) {
        au_.clear();
        complete_ = false;
    }
    // Truncates au_ to where an unfinished FU-A began, removing its start code too, so a partial
    // NAL unit never stays in the output.
    auto drop_fragment = [&] {
        if (in_fragment_) au_.resize(fragment_start_);
        in_fragment_ = false;
    };
    // With the marker, the unit is complete even when this payload failed, and an unfinished
    // fragment is dropped first.
    auto finish = [&](Result<void, DepacketizeError> r) -> Result<void, DepacketizeError> {
        if (marker) {
            drop_fragment();
            complete_ = true;
        }
        return r;
    };
    if (payload.empty()) return finish(err(DepacketizeError::Empty));
    const std::uint8_t type = nal_type(payload[0]);
    // Types 1–23 are single NAL units; an open fragment is abandoned because a new unit arrived
    // before its end.
    if (type >= 1 && type <= 23) {
        drop_fragment();
        append_nal(payload);
        return finish({});
    }
    if (type == STAP_A) {
        drop_fragment();
        // Validate every size before adding any unit, so a bad aggregate adds nothing.
        std::size_t pos = 1, units = 0;
        while (pos < payload.size()) {
            if (payload.size() - pos < 2) return finish(err(DepacketizeError::BadStapA));
            const std::size_t len = bytes::read16(&payload[pos]);
            pos += 2;
            // Zero-length units are rejected, as are sizes that run past the end.
            if (len == 0 || payload.size() - pos < len)
                return finish(err(DepacketizeError::BadStapA));
            pos += len;
            ++units;
        }
        if (units == 0) return finish(err(DepacketizeError::BadStapA));
        // The second pass reuses the sizes the first pass checked.
        pos = 1;
        while (pos < payload.size()) {
            const std::size_t len = bytes::read16(&payload[pos]);
            append_nal(payload.subspan(pos + 2, len));
            pos += 2 + len;
        }
        return finish({});
    }
    if (type == FU_A) {
        if (payload.size() < 2) return finish(err(DepacketizeError::BadFuA));
        const bool start = payload[1] & 0x80;
        const bool end = payload[1] & 0x40;
        if (start && end) return finish(err(DepacketizeError::BadFuA));
        // fragment_start_ is recorded before the start code is appended, so drop_fragment removes
        // the whole rebuilt unit.
        if (start) {
            drop_fragment();
            fragment_start_ = au_.size();
            // Rebuilds the original header: F and NRI from the FU indicator, and the type from the
            // FU header.
            const std::uint8_t header =
                static_cast<std::uint8_t>((payload[0] & 0xE0) | nal_type(payload[1]));
            append_nal(std::span(&header, 1));
            in_fragment_ = true;
        } else if (!in_fragment_) {
            return finish(err(DepacketizeError::FuWithoutStart));
        }
        au_.insert(au_.end(), payload.begin() + 2, payload.end());
        // Clearing the flag on the end fragment keeps the finished unit safe from later
        // drop_fragment calls.
        if (end) in_fragment_ = false;
        return finish({});
    }
    // Types 0, 25–27 and 29–31 land here.
    drop_fragment();
    return finish(err(DepacketizeError::Unsupported));
}

// Resets all state and hands over whatever au_ holds, leaving au_ empty; without a completed unit
// that may be partial content.
std::vector<std::uint8_t> Depacketizer::take_access_unit() {
    complete_ = false;
    in_fragment_ = false;
    return std::exchange(au_, {});
}

} // namespace quillmar_webrtc::h264
