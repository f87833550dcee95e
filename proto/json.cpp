/*
 * Parses JSON text into a flat, preorder array of nodes and writes JSON text back out. `parse`
 * feeds the text to nlohmann's SAX parser through `TrackingIterator`, which keeps a shared
 * `Cursor` current so each event can be given a line and column. `Builder` turns the events into
 * `Node`s in the `Document`, and copies string and key text into its pool. Each container's `next`
 * holds the index just past its contents, so `Value`, `Array` and `Object` walk the tree by index
 * alone. `Writer` chooses commas and line breaks from the last character it wrote, and uses
 * `append_escaped` and `append_double`, which error messages share through `describe` and
 * `excerpt`.
 */
#include "proto/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace quillmar_proto::json {

using quillmar_base::err;
using quillmar_base::Result;
namespace utf8 = quillmar_base::utf8;

using detail::Node;
using detail::Tag;

std::string to_string(const Error& e) {
    return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

namespace {

// Marks "no open container". `parse` refuses text of this many bytes or more, so the columns and
// string lengths taken from the text fit the 32-bit node fields.
constexpr std::uint32_t NONE = 0xFFFFFFFF;

// Where the reader stands in the text, kept up to date by the iterator nlohmann reads through,
// so that every value can be given a line and column.
struct Cursor {
    // Points just past the last byte nlohmann has read, so `p - line_start` is the 1-based column
    // of that byte: after reading "ab" on a line it is 2.
    const char* p;
    const char* line_start;
    std::size_t line = 1;
};

// A forward iterator over the raw bytes that moves the shared cursor on every increment. Equality
// compares positions only, so the begin and end iterators meet when the text runs out.
class TrackingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* p, Cursor* c) : p_(p), c_(c) {}
    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        if (*p_ == '\n') {
            ++c_->line;
            c_->line_start = p_ + 1;
        }
        c_->p = ++p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto r = *this;
        ++*this;
        return r;
    }
    bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

private:
    const char* p_ = nullptr;
    Cursor* c_ = nullptr;
};

// Escapes `s` into `out` without the surrounding quotation marks.
void append_escaped(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    // Bytes that need no change build up in [run, i) and are copied with one append when an escape
    // or a replacement interrupts them, and once more at the end.
    std::size_t i = 0, run = 0; // [run, i) is a stretch that needs no escaping
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // Printable ASCII other than the quotation mark and backslash, DEL included, extends the
        // run.
        if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
            ++i;
            continue;
        }
        if (b >= 0x80) {
            // `at` keeps the start of the sequence because decode_next moves `i`. An invalid
            // sequence flushes the run up to `at`, writes U+FFFD, and restarts the run wherever
            // decode_next left `i`.
            std::size_t at = i;
            if (utf8::decode_next(s, i)) continue; // valid: stays in the run
            out.append(s.substr(run, at - run));
            out.append("\xEF\xBF\xBD"); // U+FFFD
            run = i;
            continue;
        }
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
        // Steps over the escaped byte, and the next run begins after it.
        run = ++i;
    }
    // Flushes the last run, which may be empty.
    out.append(s.substr(run));
}

// Names a value for type and range errors. A BigInt quotes its literal from the pool because the
// node holds no exact 64-bit value. A Float goes through `append_double`, e.g. "floating point
// `1.5`".
std::string describe(const Node& n, std::string_view pool) {
    switch (n.tag) {
    case Tag::Null:
        return "null";
    case Tag::False:
        return "boolean `false`";
    case Tag::True:
        return "boolean `true`";
    case Tag::UInt:
        return fmt::format("integer `{}`", n.u);
    case Tag::NegInt:
        return fmt::format("integer `{}`", n.i);
    case Tag::BigInt:
        return fmt::format("integer `{}`", excerpt(pool.substr(n.str_off, n.str_len)));
    case Tag::Float: {
        std::string s = "floating point `";
        append_double(s, n.f);
        s.push_back('`');
        return s;
    }
    case Tag::String:
        return "string";
    case Tag::Array:
        return "array";
    case Tag::Object:
        return "object";
    }
    // Reached only with a tag outside the enumeration.
    return "value";
}

// nlohmann's own text without its "[json.exception...] parse error at ...: " prefix and without
// the echo of the bytes read ("; last read: '...'"), which can be long and is outside text.
std::string library_message(const std::string& what, const std::string& last_token) {
    std::string_view w(what);
    // Everything up to the first "] " is cut. For parse errors, the text up to the first ": "
    // after it is cut too, which leaves only the description. Other exception texts keep
    // everything after the bracket.
    if (auto close = w.find("] "); close != std::string_view::npos) {
        w.remove_prefix(close + 2);
        if (w.starts_with("parse error")) {
            if (auto colon = w.find(": "); colon != std::string_view::npos)
                w.remove_prefix(colon + 2);
        }
    }
    std::string msg(w);
    std::string echo = "; last read: '" + last_token + "'";
    // Removes only the first exact copy of the echo; when none is found the message stays whole.
    if (auto at = msg.find(echo); at != std::string::npos) msg.erase(at, echo.size());
    return msg;
}

} // namespace

// Builds a Document from nlohmann's SAX events.
struct Builder {
    using BasicJson = nlohmann::json;

    Document& doc;
    Cursor& cur;
    std::size_t max_depth;
    // Open containers form a stack through their own `next` fields. For "[[1]]", node 0 has next
    // NONE and node 1 has next 0. Closing the inner array sets node 1's next to 3 and reopens 0;
    // closing the outer one sets node 0's next to 3.
    std::uint32_t open = NONE; // innermost open container; its `next` holds its parent meanwhile
    std::size_t depth = 0;
    // Set once the top-level value is complete; any later parse error is then reported as trailing
    // characters.
    bool root_done = false;
    // A key waits here until the next value node takes it, since nlohmann reports the key and its
    // value as separate events.
    bool have_key = false;
    std::uint32_t key_off = 0, key_len = 0;
    std::optional<Error> error;

    Builder(Document& d, Cursor& c, std::size_t max) : doc(d), cur(c), max_depth(max) {}

    // Records the cursor at the time of the event. `close_container` marks a container again, so
    // its position is where it ends.
    void mark(Node& n) const {
        n.line = static_cast<std::uint32_t>(cur.line);
        n.column = static_cast<std::uint32_t>(cur.p - cur.line_start);
    }

    // Returns an offset, not a view, because appending to the pool may move its buffer.
    std::uint32_t pool_add(std::string_view s) {
        auto off = static_cast<std::uint32_t>(doc.pool_.size());
        doc.pool_.append(s);
        return off;
    }

    // Adds the new node to the open container's count before appending it. `next` defaults to idx
    // + 1, which is already right for a scalar. The returned reference is used before any further
    // node is added.
    Node& add(Tag tag) {
        auto idx = static_cast<std::uint32_t>(doc.nodes_.size());
        if (open != NONE) ++doc.nodes_[open].count;
        auto& n = doc.nodes_.emplace_back();
        n.tag = tag;
        n.next = idx + 1;
        if (have_key) {
            n.key_off = key_off;
            n.key_len = key_len;
            have_key = false;
        }
        mark(n);
        // A scalar at the top level is a complete document.
        if (open == NONE && tag != Tag::Array && tag != Tag::Object) root_done = true;
        return n;
    }

    // Returning false makes nlohmann stop; the message is positioned at the cursor.
    bool fail(std::string message) {
        error =
            Error{std::move(message), cur.line, static_cast<std::size_t>(cur.p - cur.line_start)};
        return false;
    }

    bool open_container(Tag tag) {
        // Counts this container before checking, so with a maximum of 127 the 128th nested opening
        // bracket fails.
        if (++depth > max_depth)
            return fail(fmt::format("nesting deeper than {} levels", max_depth));
        auto idx = static_cast<std::uint32_t>(doc.nodes_.size());
        // Overwrites the default `next` with the parent index, pushing this container onto the
        // stack.
        add(tag).next = open;
        open = idx;
        return true;
    }

    bool close_container() {
        auto& n = doc.nodes_[open];
        auto parent = n.next;
        // The current node count is the index just past everything inside this container;
        // iteration jumps there.
        n.next = static_cast<std::uint32_t>(doc.nodes_.size());
        mark(n);
        open = parent;
        --depth;
        if (open == NONE) root_done = true;
        return true;
    }

    // The SAX interface.
    bool null() {
        add(Tag::Null);
        return true;
    }
    bool boolean(bool v) {
        add(v ? Tag::True : Tag::False);
        return true;
    }
    bool number_integer(BasicJson::number_integer_t v) {
        // Non-negative values share the UInt tag with `number_unsigned`, so a range check has just
        // one tag per sign to handle.
        if (v >= 0)
            add(Tag::UInt).u = static_cast<std::uint64_t>(v);
        else
            add(Tag::NegInt).i = v;
        return true;
    }
    bool number_unsigned(BasicJson::number_unsigned_t v) {
        add(Tag::UInt).u = v;
        return true;
    }
    bool number_float(BasicJson::number_float_t v, const BasicJson::string_t& raw) {
        // nlohmann reads an integer literal too big for 64 bits as a float; it stays an
        // integer literal here, so that integer members can say it is out of range.
        bool literal_int = raw.find_first_of(".eE") == std::string::npos;
        auto off = literal_int ? pool_add(raw) : 0;
        auto& n = add(literal_int ? Tag::BigInt : Tag::Float);
        n.f = v;
        if (literal_int) {
            n.str_off = off;
            n.str_len = static_cast<std::uint32_t>(raw.size());
        }
        return true;
    }
    bool string(BasicJson::string_t& v) {
        auto off = pool_add(v);
        auto& n = add(Tag::String);
        n.str_off = off;
        n.str_len = static_cast<std::uint32_t>(v.size());
        return true;
    }
    // Refused through `fail`, so the error is positioned like the others.
    bool binary(BasicJson::binary_t&) { return fail("unexpected binary value"); }
    bool start_object(std::size_t) { return open_container(Tag::Object); }
    bool key(BasicJson::string_t& k) {
        key_off = pool_add(k);
        key_len = static_cast<std::uint32_t>(k.size());
        have_key = true;
        return true;
    }
    bool end_object() { return close_container(); }
    bool start_array(std::size_t) { return open_container(Tag::Array); }
    bool end_array() { return close_container(); }
    bool parse_error(std::size_t, const std::string& last_token,
                     const nlohmann::detail::exception& ex) {
        // When a callback has already recorded an error, that message is kept.
        if (error) return false; // our own refusal came first
        std::string msg;
        // Once the root is complete, any fault is text after it, as in "{} x".
        if (root_done)
            msg = "trailing characters";
        else if (ex.id == 406)
            msg = "number out of range";
        else
            msg = library_message(ex.what(), last_token);
        // nlohmann has read one byte past the fault; the cursor points after it.
        error = Error{std::move(msg), cur.line, static_cast<std::size_t>(cur.p - cur.line_start)};
        return false;
    }
};

Result<Document, Error> parse(std::string_view text, const ReadOptions& options) {
    // Keeps every column and string length taken from the text within 32 bits.
    if (text.size() >= NONE) return err(Error{"input too large", 1, 0});
    // nlohmann skips a byte-order mark silently; a message must not start with one.
    if (text.starts_with("\xEF\xBB\xBF")) return err(Error{"unexpected byte-order mark", 1, 1});

    Document doc;
    doc.nodes_.reserve(8);
    Cursor cur{text.data(), text.data()};
    Builder b{doc, cur, options.max_depth};
    bool ok;
    try {
        // Strict mode makes text after the value an error, and the last argument leaves comments
        // disallowed.
        ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &cur),
                                       TrackingIterator(text.data() + text.size(), &cur), &b,
                                       nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        // An exception escaping the parse becomes an error at the cursor's current position.
        return err(Error{e.what(), cur.line, static_cast<std::size_t>(cur.p - cur.line_start)});
    }
    // A false result with no recorded error, or no node at all, is reported as an unexpected end
    // of input.
    if (!ok || b.error || doc.nodes_.empty()) {
        if (b.error) return err(std::move(*b.error));
        return err(Error{"unexpected end of input", cur.line,
                         static_cast<std::size_t>(cur.p - cur.line_start)});
    }
    // nlohmann takes a NUL byte for the end of the input and ignores what follows it; a NUL is
    // never valid JSON, so after a whole value it can only be a trailing character.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        // Gives a 1-based column for the NUL. For "1\n2" followed by a NUL at index 3, the newline
        // is at 1, so the line is 2 and the column is 3 - 2 + 1 = 2.
        auto line_start = text.rfind('\n', nul);
        auto line = 1 + std::count(text.begin(), text.begin() + nul, '\n');
        return err(Error{"trailing characters", static_cast<std::size_t>(line),
                         nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1});
    }
    return doc;
}

// ---------------------------------------------------------------------------------------------
// Values

const Node& Value::node() const {
    return doc_->nodes_[idx_];
}

// All three integer tags report Integer, so a BigInt reads as an integer that then fails every
// range check.
Type Value::type() const {
    switch (node().tag) {
    case Tag::Null:
        return Type::Null;
    case Tag::False:
    case Tag::True:
        return Type::Bool;
    case Tag::UInt:
    case Tag::NegInt:
    case Tag::BigInt:
        return Type::Integer;
    case Tag::Float:
        return Type::Float;
    case Tag::String:
        return Type::String;
    case Tag::Array:
        return Type::Array;
    case Tag::Object:
        return Type::Object;
    }
    return Type::Null;
}

Error Value::error(std::string message) const {
    const auto& n = node();
    return Error{std::move(message), n.line, n.column};
}

Error Value::type_error(std::string_view expected) const {
    return error(
        fmt::format("invalid type: {}, expected {}", describe(node(), doc_->pool_), expected));
}

Result<bool, Error> Value::as_bool() const {
    switch (node().tag) {
    case Tag::True:
        return true;
    case Tag::False:
        return false;
    default:
        return err(type_error("a boolean"));
    }
}

// Integer literals are accepted as floats too. A BigInt yields the float nlohmann read for it.
Result<double, Error> Value::as_f64() const {
    const auto& n = node();
    switch (n.tag) {
    case Tag::UInt:
        return static_cast<double>(n.u);
    case Tag::NegInt:
        return static_cast<double>(n.i);
    case Tag::BigInt:
    case Tag::Float:
        return n.f;
    default:
        return err(type_error("f64"));
    }
}

// The view points into the document's pool and lasts as long as the Document does.
Result<std::string_view, Error> Value::as_str() const {
    const auto& n = node();
    if (n.tag != Tag::String) return err(type_error("a string"));
    return doc_->str(n.str_off, n.str_len);
}

Result<Array, Error> Value::as_array() const {
    if (node().tag != Tag::Array) return err(type_error("an array"));
    return Array(doc_, idx_);
}

Result<Object, Error> Value::as_object(std::string_view expected) const {
    if (node().tag != Tag::Object) return err(type_error(expected));
    return Object(doc_, idx_);
}

// Example for i8 (bounds -128 and 127): 200 gives "invalid value: integer `200`, expected i8",
// -129 fails the lower bound, and a BigInt always fails.
Result<std::int64_t, Error> Value::signed_range(std::int64_t lo, std::int64_t hi,
                                                std::string_view name) const {
    const auto& n = node();
    auto out_of_range = [&] {
        return err(
            error(fmt::format("invalid value: {}, expected {}", describe(n, doc_->pool_), name)));
    };
    switch (n.tag) {
    case Tag::UInt:
        if (n.u > static_cast<std::uint64_t>(hi)) return out_of_range();
        return static_cast<std::int64_t>(n.u);
    case Tag::NegInt:
        if (n.i < lo) return out_of_range();
        return n.i;
    case Tag::BigInt:
        return out_of_range();
    default:
        return err(type_error(name));
    }
}

// Any negative literal is out of range, e.g. -1 for u32 gives "invalid value: integer `-1`,
// expected u32".
Result<std::uint64_t, Error> Value::unsigned_range(std::uint64_t hi, std::string_view name) const {
    const auto& n = node();
    auto out_of_range = [&] {
        return err(
            error(fmt::format("invalid value: {}, expected {}", describe(n, doc_->pool_), name)));
    };
    switch (n.tag) {
    case Tag::UInt:
        if (n.u > hi) return out_of_range();
        return n.u;
    case Tag::NegInt:
    case Tag::BigInt:
        return out_of_range();
    default:
        return err(type_error(name));
    }
}

// `add` keeps this count, so it counts direct children only.
std::size_t Array::size() const {
    return doc_->nodes_[idx_].count;
}
// In preorder the first child follows its container, and each child's `next` skips its own
// contents. For [[1,2],3], iteration visits nodes 1 and 4, then stops at 5.
Array::iterator Array::begin() const {
    return iterator(doc_, idx_ + 1);
}
Array::iterator Array::end() const {
    return iterator(doc_, doc_->nodes_[idx_].next);
}
Array::iterator& Array::iterator::operator++() {
    idx_ = doc_->nodes_[idx_].next;
    return *this;
}

std::size_t Object::size() const {
    return doc_->nodes_[idx_].count;
}
Object::iterator Object::begin() const {
    return iterator(doc_, idx_ + 1);
}
Object::iterator Object::end() const {
    return iterator(doc_, doc_->nodes_[idx_].next);
}
Object::iterator& Object::iterator::operator++() {
    idx_ = doc_->nodes_[idx_].next;
    return *this;
}
// The key is stored on the value node itself, so a member is just that node.
Object::Member Object::iterator::operator*() const {
    const auto& n = doc_->nodes_[idx_];
    return Member{doc_->str(n.key_off, n.key_len), Value(doc_, idx_)};
}

// Keeps scanning after a match so that a repeated key is refused. The error is positioned at the
// second occurrence.
Result<std::optional<Value>, Error> Object::find(std::string_view key) const {
    const auto& nodes = doc_->nodes_;
    std::optional<Value> found;
    for (auto i = idx_ + 1, end = nodes[idx_].next; i != end; i = nodes[i].next) {
        const auto& n = nodes[i];
        if (n.key_len != key.size() || doc_->str(n.key_off, n.key_len) != key) continue;
        if (found) return err(Value(doc_, i).error(fmt::format("duplicate field `{}`", key)));
        found = Value(doc_, i);
    }
    return found;
}

// An object's node is marked when it closes, so the error points at its closing brace.
Error Object::missing(std::string_view key) const {
    return value().error(fmt::format("missing field `{}`", key));
}

// When cutting, backs off over continuation bytes (10xxxxxx) so the cut falls on the start of a
// character. If byte 64 continues a character that began at 63, only 63 bytes are kept.
// `text[MAX]` exists because the text is longer than 64 bytes.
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

// Worked examples: 1234.5 has digits 12345, k = -1 and kk = 4, giving "1234.5". 100 gives "100.0".
// 1e16 has kk = 17 and gives "1e16". 0.00015 has kk = -3 and gives "0.00015". 1.5e-7 has kk = -6
// and gives "1.5e-7".
void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    // The shortest round-trip digits, laid out as Ryu's pretty printer does (the layout that
    // serde_json and most JSON writers share): fixed notation with ".0" up to 16 integer digits
    // and down to 0.00001, exponent notation beyond.
    char buf[40];
    // With a format but no precision, std::to_chars writes the shortest digits that read back
    // exactly, at most 17 of them, so both buffers are large enough.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf)); // [-]d[.ddd]e[+-]xx
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    char digits[24];
    int length = 0;
    for (char c : sci.substr(0, e))
        if (c != '.') digits[length++] = c;
    int exp10 = 0;
    // Skips a '+' because std::from_chars does not accept one; "-04" parses as -4.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
    int k = exp10 - (length - 1); // value = digits * 10^k
    int kk = length + k;          // 10^(kk-1) <= value < 10^kk
    std::string_view dv(digits, static_cast<std::size_t>(length));
    auto exponent = [&](int x) { out.append(fmt::format_int(x).str()); };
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

// Two spaces for each open level.
void Writer::newline() {
    out_.push_back('\n');
    out_.append(2 * static_cast<std::size_t>(depth_), ' ');
}

// Commas and line breaks depend only on what was written last: an opening bracket (first
// element), a colon or ": " (a member's value) or the end of a previous value.
void Writer::before_value() {
    // A top-level value needs no separator.
    if (depth_ == 0) return;
    char last = out_.back();
    // Right after a key the value follows directly. In pretty mode only ": " leaves a trailing
    // space, because written strings end with a quotation mark.
    if (last == ':' || (style_ == Style::Pretty && last == ' ')) return;
    // Any value after the first in a container gets a comma: compact `{"a":1` followed by key "b"
    // becomes `{"a":1,"b":`.
    if (last != '[' && last != '{') out_.push_back(',');
    if (style_ == Style::Pretty) newline();
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    ++depth_;
    return *this;
}

Writer& Writer::end_object() {
    --depth_;
    // An empty object stays "{}" with no line break inside.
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
    if (style_ == Style::Pretty && out_.back() != '[') newline();
    out_.push_back(']');
    return *this;
}

Writer& Writer::key(std::string_view k) {
    // Keys pass through `before_value`, so the comma and line break come before a member's key and
    // never between the key and its value.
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
    // `fmt::format_int` formats into its own buffer, without a format string.
    out_.append(fmt::format_int(v).c_str());
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    out_.append(fmt::format_int(v).c_str());
    return *this;
}

namespace {
// Recurses on the stored type. Objects follow their container's own key order: sorted for
// nlohmann::json, insertion order for ordered_json. Integers go through the integral `value`
// overload.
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
    default:
        w.value(nullptr);
        break; // null, discarded, binary
    }
}
} // namespace

template <class J>
requires(std::same_as<J, nlohmann::json> ||
         std::same_as<J, nlohmann::ordered_json>) Writer& Writer::value(const J& j) {
    write_nlohmann(*this, j);
    return *this;
}
// Explicit instantiations place the definitions here, since the header sees nlohmann only through
// its forward declarations.
template Writer& Writer::value<nlohmann::json>(const nlohmann::json&);
template Writer& Writer::value<nlohmann::ordered_json>(const nlohmann::ordered_json&);

} // namespace quillmar_proto::json
