// Writing: compact and pretty JSON with this system's escaping and shortest round-trip numbers.
#include "proto/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace quillmar_proto::json {

namespace utf8 = quillmar_base::utf8;

namespace {

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::size_t i = 0, run = 0; // [run, i) is a stretch that needs no escaping
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // Printable ASCII other than quote and backslash only extends the run.
        if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
            ++i;
            continue;
        }
        if (b >= 0x80) {
            std::size_t at = i;
            // On a failed decode, the run up to the bad sequence is flushed, U+FFFD is written,
            // and the next run starts at i.
            if (utf8::decode_next(s, i)) continue; // valid: stays in the run
            out.append(s.substr(run, at - run));
            out.append("\xEF\xBF\xBD"); // U+FFFD
            run = i;
            continue;
        }
        // The pending run is flushed before the escape is written.
        out.append(s.substr(run, i - run));
        switch (b) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\r':
            out.append("\\r");
            break;
        default:
            out.append("\\u00");
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0xF]);
        }
        // The escaped byte is consumed, and a new run starts after it.
        run = ++i;
    }
    out.append(s.substr(run));
}

} // namespace

// Escapes text for quoting inside messages, cut to 64 bytes plus an ellipsis. The cut backs up
// over UTF-8 continuation bytes (10xxxxxx), so it falls at the start of a character. For example,
// if byte 64 sits inside a 3-byte character, n moves back to where that character begins.
std::string excerpt(std::string_view text) {
    constexpr std::size_t MAX = 64;
    bool cut = text.size() > MAX;
    if (cut) {
        std::size_t n = MAX;
        // Do not split a character.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
        text = text.substr(0, n);
    }
    std::string out;
    append_escaped(out, text);
    if (cut) out.append("…");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    append_escaped(out, s);
    out.push_back('"');
}

// Infinity and NaN have no JSON form and are written as null.
void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    // The shortest round-trip digits, laid out as Ryu's pretty printer does (the layout that
    // serde_json and most JSON writers share): fixed notation with ".0" up to 16 integer digits
    // and down to 0.00001, exponent notation beyond.
    char buf[40];
    // to_chars in scientific form with no precision gives the shortest round-trip digits; for
    // example, 1234.5 gives "1.2345e+03".
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf)); // [-]d[.ddd]e[+-]xx
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    char digits[24];
    int length = 0;
    // digits holds the significand without its point, and length is its digit count.
    for (char c : sci.substr(0, e))
        if (c != '.') digits[length++] = c;
    int exp10 = 0;
    // A leading '+' in the exponent is skipped, because from_chars does not accept it.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
    // Trace for 1234.5: digits "12345", length 5, exp10 3, so k = -1 and kk = 4, and the second
    // branch gives "1234.5". For 0.001: digits "1", k = -3, kk = -2, and the third branch gives
    // "0.001".
    int k = exp10 - (length - 1); // value = digits * 10^k
    int kk = length + k;          // 10^(kk-1) <= value < 10^kk
    std::string_view dv(digits, static_cast<std::size_t>(length));
    auto exponent = [&](int x) { out.append(fmt::format_int(x).str()); };
    // A whole number of up to 16 digits gets its digits, k zeros and ".0"; for example, 100 gives
    // "100.0".
    if (k >= 0 && kk <= 16) {
        out.append(dv);
        out.append(static_cast<std::size_t>(k), '0');
        out.append(".0");
    } else if (kk > 0 && kk <= 16) {
        out.append(dv.substr(0, kk));
        out.push_back('.');
        out.append(dv.substr(kk));
    } else if (kk > -5 && kk <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(dv);
    } else if (length == 1) {
        out.append(dv);
        out.push_back('e');
        exponent(kk - 1);
    } else {
        out.push_back(dv[0]);
        out.push_back('.');
        out.append(dv.substr(1));
        out.push_back('e');
        exponent(kk - 1);
    }
}

// Pretty style indents two spaces for each open level.
void Writer::newline() {
    out_.push_back('\n');
    out_.append(2 * static_cast<std::size_t>(depth_), ' ');
}

// Commas and line breaks depend only on what was written last: an opening bracket (first
// element), a colon or ": " (a member's value) or the end of a previous value.
void Writer::before_value() {
    // The top-level value needs no separator.
    if (depth_ == 0) return;
    char last = out_.back();
    // A value right after a key follows it directly. In pretty style the key ends with ": ", so a
    // trailing space marks the same case.
    if (last == ':' || (style_ == Style::Pretty && last == ' ')) return;
    // An earlier sibling ends with something other than an opening bracket, so a comma goes before
    // the next one.
    if (last != '[' && last != '{') out_.push_back(',');
    if (style_ == Style::Pretty) newline();
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    ++depth_;
    return *this;
}

// depth_ drops first so the closing bracket lines up with the outer level. An empty object stays
// "{}" on one line.
Writer& Writer::end_object() {
    --depth_;
    if (style_ == Style::Pretty && out_.back() != '{') newline();
    out_.push_back('}');
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    ++depth_;
    return *this;
}

Writer& Writer::end_array() {
    --depth_;
    // As for objects, an empty array stays "[]".
    if (style_ == Style::Pretty && out_.back() != '[') newline();
    out_.push_back(']');
    return *this;
}

// Keys go through before_value, so members get their commas and line breaks. The value written
// next sees the colon and adds nothing.
Writer& Writer::key(std::string_view k) {
    before_value();
    append_string(out_, k);
    out_.append(style_ == Style::Pretty ? ": " : ":");
    return *this;
}

Writer& Writer::value(std::string_view s) {
    before_value();
    append_string(out_, s);
    return *this;
}

Writer& Writer::value(bool b) {
    before_value();
    out_.append(b ? "true" : "false");
    return *this;
}

Writer& Writer::value(std::nullptr_t) {
    before_value();
    out_.append("null");
    return *this;
}

Writer& Writer::value(double d) {
    before_value();
    append_double(out_, d);
    return *this;
}

Writer& Writer::integer(std::int64_t v) {
    before_value();
    out_.append(fmt::format_int(v).c_str());
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    out_.append(fmt::format_int(v).c_str());
    return *this;
}

namespace {
// Walks a nlohmann value recursively, mapping each kind onto the Writer's calls. Object members
// come in the container's own order, which is sorted by key for nlohmann::json and insertion order
// for ordered_json.
template <class J> void write_nlohmann(Writer& w, const J& j) {
    switch (j.type()) {
    case nlohmann::json::value_t::object:
        w.begin_object();
        for (auto it = j.begin(); it != j.end(); ++it) {
            w.key(it.key());
            write_nlohmann(w, it.value());
        }
        w.end_object();
        break;
    case nlohmann::json::value_t::array:
        w.begin_array();
        for (const auto& e : j)
            write_nlohmann(w, e);
        w.end_array();
        break;
    case nlohmann::json::value_t::string:
        w.value(j.template get_ref<const std::string&>());
        break;
    case nlohmann::json::value_t::boolean:
        w.value(j.template get<bool>());
        break;
    case nlohmann::json::value_t::number_integer:
        w.value(j.template get<std::int64_t>());
        break;
    case nlohmann::json::value_t::number_unsigned:
        w.value(j.template get<std::uint64_t>());
        break;
    case nlohmann::json::value_t::number_float:
        w.value(j.template get<double>());
        break;
    // Nulls, discarded values and binary data are all written as null.
    default:
        w.value(nullptr);
        break; // null, discarded, binary
    }
}
} // namespace

// Constrained to the two nlohmann types instantiated below, so only they reach write_nlohmann.
template <class J>
requires(std::same_as<J, nlohmann::json> ||
         std::same_as<J, nlohmann::ordered_json>) Writer& Writer::value(const J& j) {
    write_nlohmann(*this, j);
    return *this;
}
template Writer& Writer::value<nlohmann::json>(const nlohmann::json&);
template Writer& Writer::value<nlohmann::ordered_json>(const nlohmann::ordered_json&);

} // namespace quillmar_proto::json
