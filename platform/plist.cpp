#include "platform/plist.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <plist/plist.h>

#include "proto/utf8.h"

namespace quillmar_platform::plist {

namespace utf8 = quillmar_proto::utf8;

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
    d.emplace_back(std::move(key), std::move(value));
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
        char* raw = nullptr;
        plist_get_string_val(node, &raw);
        auto s = take_text(raw);
        if (!s) return std::nullopt;
        return Value{std::move(*s)};
    }
    case PLIST_DATE: {
        std::int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        return Value{Date{double(sec) + double(usec) / 1e6}};
    }
    case PLIST_DATA: {
        char* raw = nullptr;
        std::uint64_t len = 0;
        plist_get_data_val(node, &raw, &len);
        std::unique_ptr<char, CFree> owned(raw);
        const auto* p = reinterpret_cast<const std::uint8_t*>(raw);
        return Value{Data(p, p + (raw ? len : 0))};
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
    plist_t root = nullptr;
    if (binary)
        plist_from_bin(bytes.data(), std::uint32_t(bytes.size()), &root);
    else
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
