// The binary form ("bplist00").
//
// Read by our own code: libplist's binary reader aborts on some malformed input (a string holding
// a NUL trips an assertion), and a bundle's Info.plist is outside input.
#include "platform/plist.h"
#include "platform/plist_forms.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "base/utf8.h"

namespace quillmar_platform::plist {

namespace utf8 = quillmar_base::utf8;
using detail::dict_put;

namespace {

// Reads a whole binary property list from one buffer. Objects are reached by index through the
// offset table that the 32-byte trailer locates. Containers hold indexes, not nested bytes, so
// object() recurses into them through that table.
class BinaryParser {
public:
    explicit BinaryParser(std::string_view b) : b_(b) {}

    std::optional<Value> document() {
        // 8 header bytes plus the trailer make 40 bytes, the smallest buffer accepted.
        if (b_.size() < 8 + TRAILER) return std::nullopt;
        end_ = b_.size() - TRAILER;
        const std::size_t t = end_;
        // Trailer layout: byte 6 is the width of an offset-table entry and byte 7 the width of an
        // object reference. Three big-endian 8-byte fields follow: object count, top object index
        // and offset-table start. Bytes 0 to 5 are not read.
        offset_size_ = std::uint8_t(b_[t + 6]);
        ref_size_ = std::uint8_t(b_[t + 7]);
        count_ = be(t + 8, 8);
        const std::uint64_t top = be(t + 16, 8);
        table_ = be(t + 24, 8);
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8)
            return std::nullopt;
        // Dividing instead of multiplying keeps count_ * offset_size_ from overflowing. With end_
        // 100, table_ 60 and offset_size_ 2, at most 20 objects fit. These checks let object()
        // read any table entry without a further bounds check.
        if (count_ == 0 || top >= count_ || table_ < 8 || table_ > end_ ||
            count_ > (end_ - table_) / offset_size_)
            return std::nullopt;
        // One flag per object index, set only while that object is being parsed, so a reference
        // back to an enclosing container is caught.
        on_path_.assign(std::size_t(count_), false);
        return object(top, 0);
    }

private:
    static constexpr std::size_t TRAILER = 32;
    // Objects may be shared; this many visits is far above any real property list and keeps a
    // file of shared references from expanding without bound.
    static constexpr std::size_t MAX_VISITS = 1u << 20;

    // Reads n bytes big-endian with no bounds check, so callers must check first. Bytes 01 02 give
    // 258.
    std::uint64_t be(std::size_t pos, std::size_t n) const {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v = (v << 8) | std::uint8_t(b_[pos + i]);
        return v;
    }

    // The byte count of `n` items of `unit` bytes at `pos`, when they lie before the offset table.
    bool fits(std::size_t pos, std::uint64_t n, std::uint64_t unit) const {
        // The division avoids overflow of n * unit. With table_ 20, pos 10 and unit 2, up to 5
        // items fit.
        return pos <= table_ && n <= (table_ - pos) / unit;
    }

    // The item count of a marker: its low nibble, or an integer object after it.
    std::optional<std::uint64_t> length(std::uint8_t info, std::size_t& pos) const {
        // A nibble of 0xF means the count follows as an integer object of 1, 2, 4 or 8 bytes. In
        // that case pos moves past it, so the caller's items start right after. Marker 0x5F
        // followed by 0x10 0x14 gives 20.
        if (info != 0xF) return info;
        if (pos >= table_) return std::nullopt;
        std::uint8_t m = std::uint8_t(b_[pos]);
        if ((m >> 4) != 0x1 || (m & 0xF) > 3) return std::nullopt;
        std::size_t n = std::size_t(1) << (m & 0xF);
        if (!fits(pos + 1, n, 1)) return std::nullopt;
        std::uint64_t v = be(pos + 1, n);
        pos += 1 + n;
        return v;
    }

    std::optional<Value> object(std::uint64_t index, int depth) {
        // visits_ is never reset, so the limit covers the whole document, not one branch.
        if (index >= count_ || depth > MAX_DEPTH || ++visits_ > MAX_VISITS) return std::nullopt;
        if (on_path_[std::size_t(index)]) return std::nullopt; // a container holding itself
        const std::uint64_t offset = be(std::size_t(table_ + index * offset_size_), offset_size_);
        // Offsets into the header or past the table are refused, so parse_at reads its marker byte
        // inside the object area.
        if (offset < 8 || offset >= table_) return std::nullopt;
        on_path_[std::size_t(index)] = true;
        auto v = parse_at(std::size_t(offset), depth);
        // Cleared on return, so the same object may still appear again in a sibling branch.
        on_path_[std::size_t(index)] = false;
        return v;
    }

    std::optional<Value> parse_at(std::size_t pos, int depth) {
        const std::uint8_t marker = std::uint8_t(b_[pos++]);
        const std::uint8_t type = marker >> 4, info = marker & 0xF;
        switch (type) {
        case 0x0:
            if (info == 0x8) return Value{false};
            if (info == 0x9) return Value{true};
            return std::nullopt; // null and fill are no property-list values
        case 0x1: {
            // info 0 to 4 gives widths of 1, 2, 4, 8 and 16 bytes.
            if (info > 4) return std::nullopt;
            std::size_t n = std::size_t(1) << info;
            if (!fits(pos, n, 1)) return std::nullopt;
            // 1, 2 and 4 bytes are unsigned, 8 bytes signed; of 16 bytes the low 8 hold the value.
            std::uint64_t v = n == 16 ? be(pos + 8, 8) : be(pos, n);
            // A 1-, 2- or 4-byte value is zero-extended and so is never negative. An 8-byte value
            // becomes negative when its top bit is set.
            return Value{std::int64_t(v)};
        }
        case 0x2:
        case 0x3: {
            // Reals may be 4 or 8 bytes; dates only 8.
            if ((type == 0x2 && info != 2 && info != 3) || (type == 0x3 && info != 3))
                return std::nullopt;
            std::size_t n = std::size_t(1) << info;
            if (!fits(pos, n, 1)) return std::nullopt;
            double d;
            if (n == 4) {
                std::uint32_t bits = std::uint32_t(be(pos, 4));
                float f;
                std::memcpy(&f, &bits, 4);
                // Widening a float to double is exact.
                d = f;
            } else {
                std::uint64_t bits = be(pos, 8);
                std::memcpy(&d, &bits, 8);
            }
            if (type == 0x3) return Value{Date{d}};
            return Value{d};
        }
        case 0x4: {
            auto n = length(info, pos);
            if (!n || !fits(pos, *n, 1)) return std::nullopt;
            const auto* p = reinterpret_cast<const std::uint8_t*>(b_.data() + pos);
            return Value{Data(p, p + *n)};
        }
        case 0x5: {
            auto n = length(info, pos);
            if (!n || !fits(pos, *n, 1)) return std::nullopt;
            std::string s(b_.substr(pos, std::size_t(*n)));
            // Despite the 0x5 marker, bytes above 0x7F are accepted when they form valid UTF-8.
            if (!utf8::is_valid(s)) return std::nullopt;
            return Value{std::move(s)};
        }
        case 0x6: {
            auto n = length(info, pos);
            // The count is in UTF-16 code units of 2 bytes each, big-endian.
            if (!n || !fits(pos, *n, 2)) return std::nullopt;
            std::string s;
            for (std::uint64_t i = 0; i < *n; ++i) {
                char32_t u = char32_t(be(pos + 2 * i, 2));
                if (u >= 0xD800 && u <= 0xDBFF) {
                    if (i + 1 >= *n) return std::nullopt;
                    char32_t lo = char32_t(be(pos + 2 * (i + 1), 2));
                    if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
                    // The pair D83D DE00 gives 0x1F600.
                    u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    return std::nullopt;
                }
                utf8::append(s, u);
            }
            return Value{std::move(s)};
        }
        case 0xA: {
            auto n = length(info, pos);
            // Each element is an object index ref_size_ bytes wide.
            if (!n || !fits(pos, *n, ref_size_)) return std::nullopt;
            Array a;
            for (std::uint64_t i = 0; i < *n; ++i) {
                auto item = object(be(pos + i * ref_size_, ref_size_), depth + 1);
                if (!item) return std::nullopt;
                a.push_back(std::move(*item));
            }
            return Value{std::move(a)};
        }
        case 0xD: {
            auto n = length(info, pos);
            // A dictionary holds n key references followed by n value references. The first test
            // keeps *n * 2 from overflowing.
            if (!n || *n > std::numeric_limits<std::uint64_t>::max() / 2 ||
                !fits(pos, *n * 2, ref_size_))
                return std::nullopt;
            Dict d;
            for (std::uint64_t i = 0; i < *n; ++i) {
                auto key = object(be(pos + i * ref_size_, ref_size_), depth + 1);
                // A key that is not a string refuses the whole dictionary.
                if (!key || !key->as_string()) return std::nullopt;
                auto val = object(be(pos + (*n + i) * ref_size_, ref_size_), depth + 1);
                if (!val) return std::nullopt;
                dict_put(d, std::move(*std::get_if<std::string>(&key->v)), std::move(*val));
            }
            return Value{std::move(d)};
        }
        default:
            return std::nullopt; // UIDs (keyed archives), sets and unknown markers
        }
    }

    // The buffer is only viewed; it must outlive the parser.
    std::string_view b_;
    // Start of the trailer.
    std::size_t end_ = 0;
    std::uint8_t offset_size_ = 0, ref_size_ = 0;
    // table_ is also the upper bound that every object's bytes are checked against.
    std::uint64_t count_ = 0, table_ = 0;
    std::vector<bool> on_path_;
    std::size_t visits_ = 0;
};

} // namespace

// A fresh parser per call, because visits_ and on_path_ belong to one document.
std::optional<Value> detail::parse_binary(std::string_view bytes) {
    return BinaryParser(bytes).document();
}

} // namespace quillmar_platform::plist
