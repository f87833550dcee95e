// The plain-text form (OpenStep / NeXT).
#include "platform/plist.h"
#include "platform/plist_forms.h"

#include <cstdint>

#include "base/utf8.h"

namespace quillmar_platform::plist {

namespace utf8 = quillmar_base::utf8;
using detail::dict_put;

namespace {

// Recursive descent over the text with one cursor, pos_. Each method starts at its first character
// and leaves pos_ just past what it read. Any error returns nullopt all the way up, so no partial
// value is returned.
class OpenStepParser {
public:
    explicit OpenStepParser(std::string_view s) : s_(s) {}

    std::optional<Value> document() {
        auto v = value(0);
        if (!v) return std::nullopt;
        // Only white space and comments may follow the top value; anything else refuses the
        // document.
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
                // The line break is left in place for the next pass of the loop to skip.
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

    // Any character outside this set, such as a space, '+' or '=', ends an unquoted token.
    static bool unquoted_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
    }

    std::optional<Value> value(int depth) {
        // Empty input, or input holding only white space and comments, fails here.
        if (depth > MAX_DEPTH || !skip_space() || pos_ >= s_.size()) return std::nullopt;
        char c = s_[pos_];
        if (c == '{') return dict(depth);
        if (c == '(') return array(depth);
        if (c == '<') return data();
        // Everything else is a string. An unquoted 123 or YES stays a string, because this form
        // has no numbers or booleans.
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
        // A character outside the unquoted set at the start, such as '}', gives an empty token,
        // which fails.
        if (pos_ == start) return std::nullopt;
        return std::string(s_.substr(start, pos_ - start));
    }

    // Returns -1 for a character that is not a hex digit, which callers use as the stop or error
    // signal.
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Entered on the opening quote. Only the same quote character closes the string, so the other
    // kind may appear unescaped inside.
    std::optional<std::string> quoted(char quote) {
        ++pos_;
        std::string out;
        char16_t pending_high = 0; // a high surrogate waiting for its low half
        // True when no high surrogate is waiting. Anything except a \U low surrogate after a high
        // one refuses the string.
        auto flush_high = [&]() -> bool { return pending_high == 0; };
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == quote) {
                if (!flush_high()) return std::nullopt;
                // Plain bytes are copied unchanged, so the whole result is checked for UTF-8 only
                // at the end.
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
                // Reads 1 to 4 hex digits: \U41 gives 'A', and \U00e9x gives é followed by x.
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
                    // \Ud83d\Ude00 gives 0x1F600.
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
                // Reads up to three octal digits. \101 gives 'A', and \377 gives U+00FF, written
                // as two UTF-8 bytes. The mask keeps \777 (511) to 0xFF.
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
        // Holds the first hex digit of a pair, or -1 between pairs.
        int high = -1;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '>') {
                // An odd number of hex digits refuses the data.
                if (high >= 0) return std::nullopt;
                return Value{std::move(bytes)};
            }
            // White space may fall even between the two digits of a pair: <0 f> gives 0x0F.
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

    // Accepts () and a trailing comma, as in (a, b,), because the loop checks for ')' again after
    // each comma. (a b) fails for lack of a comma.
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

    // Every entry must end with ';', the last one included: {a = b;} is accepted, {a = b} is not.
    std::optional<Value> dict(int depth) {
        ++pos_; // '{'
        Dict d;
        for (;;) {
            if (!skip_space() || pos_ >= s_.size()) return std::nullopt;
            if (s_[pos_] == '}') {
                ++pos_;
                return Value{std::move(d)};
            }
            // Keys are strings only, quoted or unquoted, never containers or data.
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
    // Only a UTF-8 byte-order mark is removed.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return OpenStepParser(text).document();
}

} // namespace quillmar_platform::plist
