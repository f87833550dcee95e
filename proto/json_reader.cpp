// Reading: nlohmann's SAX events build the flat Document, with a line and column for every
// value and the strict rules (duplicate keys kept, depth, integers, UTF-8) applied on the way.
#include "proto/json.h"

#include <charconv>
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

constexpr std::uint32_t NONE = 0xFFFFFFFF;

// Where the reader stands in the text, kept up to date by the iterator nlohmann reads through,
// so that every value can be given a line and column.
struct Cursor {
    const char* p;
    const char* line_start;
    std::size_t line = 1;
};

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
std::string library_message(const std::string& what, const std::string& last_token) {
    std::string_view w(what);
    if (auto close = w.find("] "); close != std::string_view::npos) {
        w.remove_prefix(close + 2);
        if (w.starts_with("parse error")) {
            if (auto colon = w.find(": "); colon != std::string_view::npos)
                w.remove_prefix(colon + 2);
        }
    }
    std::string msg(w);
    std::string echo = "; last read: '" + last_token + "'";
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
    std::uint32_t open = NONE; // innermost open container; its `next` holds its parent meanwhile
    std::size_t depth = 0;
    bool root_done = false;
    bool have_key = false;
    std::uint32_t key_off = 0, key_len = 0;
    std::optional<Error> error;

    Builder(Document& d, Cursor& c, std::size_t max) : doc(d), cur(c), max_depth(max) {}

    void mark(Node& n) const {
        n.line = static_cast<std::uint32_t>(cur.line);
        n.column = static_cast<std::uint32_t>(cur.p - cur.line_start);
    }

    std::uint32_t pool_add(std::string_view s) {
        auto off = static_cast<std::uint32_t>(doc.pool_.size());
        doc.pool_.append(s);
        return off;
    }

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
        if (open == NONE && tag != Tag::Array && tag != Tag::Object) root_done = true;
        return n;
    }

    bool fail(std::string message) {
        error =
            Error{std::move(message), cur.line, static_cast<std::size_t>(cur.p - cur.line_start)};
        return false;
    }

    bool open_container(Tag tag) {
        if (++depth > max_depth)
            return fail(fmt::format("nesting deeper than {} levels", max_depth));
        auto idx = static_cast<std::uint32_t>(doc.nodes_.size());
        add(tag).next = open;
        open = idx;
        return true;
    }

    bool close_container() {
        auto& n = doc.nodes_[open];
        auto parent = n.next;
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
        if (error) return false; // our own refusal came first
        std::string msg;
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
    if (text.size() >= NONE) return err(Error{"input too large", 1, 0});
    // nlohmann skips a byte-order mark silently; a message must not start with one.
    if (text.starts_with("\xEF\xBB\xBF")) return err(Error{"unexpected byte-order mark", 1, 1});

    Document doc;
    doc.nodes_.reserve(8);
    Cursor cur{text.data(), text.data()};
    Builder b{doc, cur, options.max_depth};
    bool ok;
    try {
        ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &cur),
                                       TrackingIterator(text.data() + text.size(), &cur), &b,
                                       nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        return err(Error{e.what(), cur.line, static_cast<std::size_t>(cur.p - cur.line_start)});
    }
    if (!ok || b.error || doc.nodes_.empty()) {
        if (b.error) return err(std::move(*b.error));
        return err(Error{"unexpected end of input", cur.line,
                         static_cast<std::size_t>(cur.p - cur.line_start)});
    }
    // nlohmann takes a NUL byte for the end of the input and ignores what follows it; a NUL is
    // never valid JSON, so after a whole value it can only be a trailing character.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        auto line_start = text.rfind('\n', nul);
        auto line = 1 + std::count(text.begin(), text.begin() + nul, '\n');
        return err(Error{"trailing characters", static_cast<std::size_t>(line),
                         nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1});
    }
    return doc;
}

} // namespace quillmar_proto::json
