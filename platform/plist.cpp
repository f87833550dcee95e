#include "platform/plist.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <unistd.h>

#include <plist/plist.h>

#include "base/utf8.h"

namespace quillmar_platform::plist {

namespace utf8 = quillmar_base::utf8;

const Value* Value::find(std::string_view key) const {
    const Dict* d = as_dict();
    if (!d) return nullptr;
    for (const auto& [k, val] : *d)
        if (k == key) return &val;
    return nullptr;
}

namespace {

void dict_put(Dict& d, std::string key, Value value) {
    for (auto& [k, v] : d)
        if (k == key) {
            v = std::move(value);
            return;
        }
    d.push_back(Entry{std::move(key), std::move(value)});
}

// ---- XML and binary, through libplist ----

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
struct CFree {
    void operator()(void* p) const { std::free(p); }
};

std::optional<std::string> take_text(char* raw) {
    std::unique_ptr<char, CFree> owned(raw);
    if (!raw) return std::nullopt;
    std::string s(raw);
    if (!utf8::is_valid(s)) return std::nullopt;
    return s;
}

std::optional<Value> convert(plist_t node, int depth) {
    if (!node || depth > MAX_DEPTH) return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value{bool(b)};
    }
    case PLIST_UINT: {
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // libplist keeps every integer as its 64-bit pattern; property-list integers are signed.
        return Value{std::int64_t(u)};
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value{d};
    }
    case PLIST_STRING: {
        // The copying getter asserts when a string holds a NUL; this one takes the length.
        std::uint64_t len = 0;
        const char* p = plist_get_string_ptr(node, &len);
        if (!p) return std::nullopt;
        std::string s(p, len);
        if (!utf8::is_valid(s)) return std::nullopt;
        return Value{std::move(s)};
    }
    case PLIST_DATE: {
        std::int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        return Value{Date{double(sec) + double(usec) / 1e6}};
    }
    case PLIST_DATA: {
        std::uint64_t len = 0;
        const auto* p = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &len));
        return Value{Data(p, p + (p ? len : 0))};
    }
    case PLIST_ARRAY: {
        Array a;
        std::uint32_t n = plist_array_get_size(node);
        a.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            auto item = convert(plist_array_get_item(node, i), depth + 1);
            if (!item) return std::nullopt;
            a.push_back(std::move(*item));
        }
        return Value{std::move(a)};
    }
    case PLIST_DICT: {
        Dict d;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        std::unique_ptr<void, CFree> owned_iter(it);
        for (;;) {
            char* key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(node, it, &key, &val);
            if (!val) {
                std::free(key);
                break;
            }
            auto k = take_text(key);
            if (!k) return std::nullopt;
            auto v = convert(val, depth + 1);
            if (!v) return std::nullopt;
            dict_put(d, std::move(*k), std::move(*v));
        }
        return Value{std::move(d)};
    }
    default:
        // UIDs (keyed archives) and anything else are not property-list values.
        return std::nullopt;
    }
}

bool starts_with_xml(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
        ++i;
    s.remove_prefix(i);
    return s.starts_with("<?xml") || s.starts_with("<!DOCTYPE") || s.starts_with("<plist");
}

// ---- binary ("bplist00") ----
//
// Read by our own code: libplist's binary reader aborts on some malformed input (a string holding
// a NUL trips an assertion), and a bundle's Info.plist is outside input.
class BinaryParser {
public:
    explicit BinaryParser(std::string_view b) : b_(b) {}

    std::optional<Value> document() {
        if (b_.size() < 8 + TRAILER) return std::nullopt;
        end_ = b_.size() - TRAILER;
        const std::size_t t = end_;
        offset_size_ = std::uint8_t(b_[t + 6]);
        ref_size_ = std::uint8_t(b_[t + 7]);
        count_ = be(t + 8, 8);
        const std::uint64_t top = be(t + 16, 8);
        table_ = be(t + 24, 8);
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8)
            return std::nullopt;
        if (count_ == 0 || top >= count_ || table_ < 8 || table_ > end_ ||
            count_ > (end_ - table_) / offset_size_)
            return std::nullopt;
        on_path_.assign(std::size_t(count_), false);
        return object(top, 0);
    }

private:
    static constexpr std::size_t TRAILER = 32;
    // Objects may be shared; this many visits is far above any real property list and keeps a
    // file of shared references from expanding without bound.
    static constexpr std::size_t MAX_VISITS = 1u << 20;

    std::uint64_t be(std::size_t pos, std::size_t n) const {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v = (v << 8) | std::uint8_t(b_[pos + i]);
        return v;
    }

    // The byte count of `n` items of `unit` bytes at `pos`, when they lie before the offset table.
    bool fits(std::size_t pos, std::uint64_t n, std::uint64_t unit) const {
        return pos <= table_ && n <= (table_ - pos) / unit;
    }

    // The item count of a marker: its low nibble, or an integer object after it.
    std::optional<std::uint64_t> length(std::uint8_t info, std::size_t& pos) const {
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
        if (index >= count_ || depth > MAX_DEPTH || ++visits_ > MAX_VISITS) return std::nullopt;
        if (on_path_[std::size_t(index)]) return std::nullopt; // a container holding itself
        const std::uint64_t offset = be(std::size_t(table_ + index * offset_size_), offset_size_);
        if (offset < 8 || offset >= table_) return std::nullopt;
        on_path_[std::size_t(index)] = true;
        auto v = parse_at(std::size_t(offset), depth);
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
            if (info > 4) return std::nullopt;
            std::size_t n = std::size_t(1) << info;
            if (!fits(pos, n, 1)) return std::nullopt;
            // 1, 2 and 4 bytes are unsigned, 8 bytes signed; of 16 bytes the low 8 hold the value.
            std::uint64_t v = n == 16 ? be(pos + 8, 8) : be(pos, n);
            return Value{std::int64_t(v)};
        }
        case 0x2:
        case 0x3: {
            if ((type == 0x2 && info != 2 && info != 3) || (type == 0x3 && info != 3))
                return std::nullopt;
            std::size_t n = std::size_t(1) << info;
            if (!fits(pos, n, 1)) return std::nullopt;
            double d;
            if (n == 4) {
                std::uint32_t bits = std::uint32_t(be(pos, 4));
                float f;
                std::memcpy(&f, &bits, 4);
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
            if (!utf8::is_valid(s)) return std::nullopt;
            return Value{std::move(s)};
        }
        case 0x6: {
            auto n = length(info, pos);
            if (!n || !fits(pos, *n, 2)) return std::nullopt;
            std::string s;
            for (std::uint64_t i = 0; i < *n; ++i) {
                char32_t u = char32_t(be(pos + 2 * i, 2));
                if (u >= 0xD800 && u <= 0xDBFF) {
                    if (i + 1 >= *n) return std::nullopt;
                    char32_t lo = char32_t(be(pos + 2 * (i + 1), 2));
                    if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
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
            if (!n || *n > std::numeric_limits<std::uint64_t>::max() / 2 ||
                !fits(pos, *n * 2, ref_size_))
                return std::nullopt;
            Dict d;
            for (std::uint64_t i = 0; i < *n; ++i) {
                auto key = object(be(pos + i * ref_size_, ref_size_), depth + 1);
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

    std::string_view b_;
    std::size_t end_ = 0;
    std::uint8_t offset_size_ = 0, ref_size_ = 0;
    std::uint64_t count_ = 0, table_ = 0;
    std::vector<bool> on_path_;
    std::size_t visits_ = 0;
};

// ---- the plain-text form ----

class OpenStepParser {
public:
    explicit OpenStepParser(std::string_view s) : s_(s) {}

    std::optional<Value> document() {
        auto v = value(0);
        if (!v) return std::nullopt;
        if (!skip_space()) return std::nullopt;
        if (pos_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    // Skips white space and comments; false on an unterminated comment.
    bool skip_space() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
                while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r')
                    ++pos_;
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
                auto end = s_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) return false;
                pos_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    static bool unquoted_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
    }

    std::optional<Value> value(int depth) {
        if (depth > MAX_DEPTH || !skip_space() || pos_ >= s_.size()) return std::nullopt;
        char c = s_[pos_];
        if (c == '{') return dict(depth);
        if (c == '(') return array(depth);
        if (c == '<') return data();
        auto str = string();
        if (!str) return std::nullopt;
        return Value{std::move(*str)};
    }

    std::optional<std::string> string() {
        if (pos_ >= s_.size()) return std::nullopt;
        char c = s_[pos_];
        if (c == '"' || c == '\'') return quoted(c);
        std::size_t start = pos_;
        while (pos_ < s_.size() && unquoted_char(s_[pos_]))
            ++pos_;
        if (pos_ == start) return std::nullopt;
        return std::string(s_.substr(start, pos_ - start));
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::optional<std::string> quoted(char quote) {
        ++pos_;
        std::string out;
        char16_t pending_high = 0; // a high surrogate waiting for its low half
        auto flush_high = [&]() -> bool { return pending_high == 0; };
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == quote) {
                if (!flush_high()) return std::nullopt;
                if (!utf8::is_valid(out)) return std::nullopt;
                return out;
            }
            if (c != '\\') {
                if (!flush_high()) return std::nullopt;
                out.push_back(c);
                continue;
            }
            if (pos_ >= s_.size()) return std::nullopt;
            char e = s_[pos_++];
            if (e == 'U') {
                unsigned unit = 0;
                int digits = 0;
                while (digits < 4 && pos_ < s_.size() && hex(s_[pos_]) >= 0) {
                    unit = unit * 16 + unsigned(hex(s_[pos_++]));
                    ++digits;
                }
                if (digits == 0) return std::nullopt;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (pending_high) return std::nullopt;
                    pending_high = char16_t(unit);
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    if (!pending_high) return std::nullopt;
                    char32_t cp = 0x10000 + ((char32_t(pending_high) - 0xD800) << 10) +
                                  (char32_t(unit) - 0xDC00);
                    pending_high = 0;
                    utf8::append(out, cp);
                } else {
                    if (pending_high) return std::nullopt;
                    utf8::append(out, char32_t(unit));
                }
                continue;
            }
            if (pending_high) return std::nullopt;
            if (e >= '0' && e <= '7') {
                unsigned v = unsigned(e - '0');
                for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7';
                     ++i)
                    v = v * 8 + unsigned(s_[pos_++] - '0');
                // Octal escapes name single bytes; above ASCII they are taken as Latin-1.
                utf8::append(out, char32_t(v & 0xFF));
                continue;
            }
            switch (e) {
            case 'a':
                out.push_back('\a');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'v':
                out.push_back('\v');
                break;
            default:
                out.push_back(e);
                break; // \" \' \\ and any other character stand for themselves
            }
        }
        return std::nullopt; // unterminated
    }

    std::optional<Value> data() {
        ++pos_; // '<'
        Data bytes;
        int high = -1;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '>') {
                if (high >= 0) return std::nullopt;
                return Value{std::move(bytes)};
            }
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
            int h = hex(c);
            if (h < 0) return std::nullopt;
            if (high < 0) {
                high = h;
            } else {
                bytes.push_back(std::uint8_t(high * 16 + h));
                high = -1;
            }
        }
        return std::nullopt;
    }

    std::optional<Value> array(int depth) {
        ++pos_; // '('
        Array a;
        for (;;) {
            if (!skip_space() || pos_ >= s_.size()) return std::nullopt;
            if (s_[pos_] == ')') {
                ++pos_;
                return Value{std::move(a)};
            }
            auto v = value(depth + 1);
            if (!v) return std::nullopt;
            a.push_back(std::move(*v));
            if (!skip_space() || pos_ >= s_.size()) return std::nullopt;
            if (s_[pos_] == ',') {
                ++pos_;
            } else if (s_[pos_] != ')') {
                return std::nullopt;
            }
        }
    }

    std::optional<Value> dict(int depth) {
        ++pos_; // '{'
        Dict d;
        for (;;) {
            if (!skip_space() || pos_ >= s_.size()) return std::nullopt;
            if (s_[pos_] == '}') {
                ++pos_;
                return Value{std::move(d)};
            }
            auto key = string();
            if (!key) return std::nullopt;
            if (!skip_space() || pos_ >= s_.size() || s_[pos_] != '=') return std::nullopt;
            ++pos_;
            auto v = value(depth + 1);
            if (!v) return std::nullopt;
            if (!skip_space() || pos_ >= s_.size() || s_[pos_] != ';') return std::nullopt;
            ++pos_;
            dict_put(d, std::move(*key), std::move(*v));
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

} // namespace

std::optional<Value> parse_openstep(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return OpenStepParser(text).document();
}

std::optional<Value> parse(std::string_view bytes) {
    if (bytes.size() > UINT32_MAX) return std::nullopt;
    const bool binary = bytes.starts_with("bplist00");
    if (!binary) {
        std::string_view text = bytes;
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        if (!starts_with_xml(text)) return parse_openstep(text);
    }
    if (binary) return BinaryParser(bytes).document();
    plist_t root = nullptr;
    plist_from_xml(bytes.data(), std::uint32_t(bytes.size()), &root);
    std::unique_ptr<void, PlistFree> owned(root);
    return convert(root, 0);
}

std::optional<Value> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buf[16384];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (bytes.size() + std::size_t(n) > max_bytes) {
            ok = false;
            break;
        }
        bytes.append(buf, std::size_t(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return parse(bytes);
}

} // namespace quillmar_platform::plist
