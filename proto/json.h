// Strict JSON reading and exact JSON writing for everything that crosses a trust boundary: client
// messages, control requests and the host's own files.
//
// The reader keeps every member of an object in order, duplicates included, so that a caller can
// refuse a key it declares when it is given twice while ignoring everything else. It tells integer
// literals from floats, limits nesting, and refuses a byte-order mark, trailing bytes and invalid
// UTF-8. The writer is compact or pretty (two spaces), escapes strings minimally and writes floats
// in their shortest round-trip form.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace quillmar_proto::json {

using quillmar_base::err;
using quillmar_base::Result;

// Arrays and objects may nest this deep, the outermost value counting as the first level.
inline constexpr std::size_t DEFAULT_MAX_DEPTH = 127;

struct ReadOptions {
    std::size_t max_depth = DEFAULT_MAX_DEPTH;
};

// A reading fault: what went wrong and where (1-based line; column in bytes on that line).
struct Error {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    friend bool operator==(const Error&, const Error&) = default;
};

// "{message} at line {line} column {column}"
std::string to_string(const Error& e);

enum class Type : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

class Document;
class Array;
class Object;

namespace detail {
enum class Tag : std::uint8_t {
    Null,
    False,
    True,
    UInt,   // a non-negative integer literal
    NegInt, // a negative integer literal
    BigInt, // an integer literal beyond 64 bits: not an integer to any integer member
    Float,
    String,
    Array,
    Object
};

struct Node {
    Tag tag = Tag::Null;
    std::uint32_t next = 0;  // index just past this value and everything inside it
    std::uint32_t count = 0; // members or elements of a container
    std::uint32_t key_off = 0, key_len = 0;
    std::uint32_t line = 0, column = 0;     // where the value ends
    std::uint32_t str_off = 0, str_len = 0; // string text, or the literal of a BigInt
    union {
        std::uint64_t u;
        std::int64_t i;
        double f;
    };
    Node() : u(0) {}
};
} // namespace detail

// One value inside a Document. Cheap to copy; valid while its Document lives and is not moved.
// Take an Array or Object into a local before iterating it: `for (auto e : *v.as_array())`
// would iterate a handle inside a Result that is already gone.
class Value {
public:
    Type type() const;
    bool is_null() const { return node().tag == detail::Tag::Null; }

    Result<bool, Error> as_bool() const;
    Result<double, Error> as_f64() const;
    Result<std::string_view, Error> as_str() const;
    Result<Array, Error> as_array() const;
    // `expected` names what the caller wanted, for the error text ("struct Device").
    Result<Object, Error> as_object(std::string_view expected = "a map") const;

    // Integers take only integer literals inside the type's range.
    template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>) Result<T, Error> as_int()
    const;

    // An error positioned where this value ends.
    Error error(std::string message) const;
    // "invalid type: {what this is}, expected {expected}"
    Error type_error(std::string_view expected) const;

private:
    friend class Document;
    friend class Array;
    friend class Object;
    Value(const Document* doc, std::uint32_t idx) : doc_(doc), idx_(idx) {}
    const detail::Node& node() const;
    // An integer literal inside [lo, hi], for I of std::int64_t and std::uint64_t; `name` is the
    // type the caller wants, for the error text.
    template <class I> Result<I, Error> int_in(I lo, I hi, std::string_view name) const;

    const Document* doc_;
    std::uint32_t idx_;
};

class Array {
public:
    class iterator {
    public:
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        Value operator*() const { return Value(doc_, idx_); }
        iterator& operator++();
        iterator operator++(int) {
            auto r = *this;
            ++*this;
            return r;
        }
        bool operator==(const iterator& o) const { return idx_ == o.idx_; }

    private:
        friend class Array;
        iterator(const Document* doc, std::uint32_t idx) : doc_(doc), idx_(idx) {}
        const Document* doc_;
        std::uint32_t idx_;
    };

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    iterator begin() const;
    iterator end() const;
    Value value() const { return Value(doc_, idx_); }

private:
    friend class Value;
    Array(const Document* doc, std::uint32_t idx) : doc_(doc), idx_(idx) {}
    const Document* doc_;
    std::uint32_t idx_;
};

template <class T> struct FromJson;

class Object {
public:
    struct Member {
        std::string_view key;
        Value value;
    };
    class iterator {
    public:
        using value_type = Member;
        using difference_type = std::ptrdiff_t;
        Member operator*() const;
        iterator& operator++();
        iterator operator++(int) {
            auto r = *this;
            ++*this;
            return r;
        }
        bool operator==(const iterator& o) const { return idx_ == o.idx_; }

    private:
        friend class Object;
        iterator(const Document* doc, std::uint32_t idx) : doc_(doc), idx_(idx) {}
        const Document* doc_;
        std::uint32_t idx_;
    };

    // Members in document order, repeated keys included.
    std::size_t size() const;
    iterator begin() const;
    iterator end() const;
    Value value() const { return Value(doc_, idx_); }

    // The member with this key; nothing when absent; an error when the key is given twice.
    Result<std::optional<Value>, Error> find(std::string_view key) const;

    // A member that must be present ("missing field `key`").
    template <class T> Result<T, Error> required(std::string_view key) const {
        auto v = QM_TRY(find(key));
        if (!v) return err(missing(key));
        return FromJson<T>::read(*v);
    }
    // A member that may be absent or null.
    template <class T> Result<std::optional<T>, Error> optional(std::string_view key) const {
        auto v = QM_TRY(find(key));
        if (!v || v->is_null()) return std::optional<T>();
        return std::optional<T>(QM_TRY(FromJson<T>::read(*v)));
    }
    // A member that takes `fallback` when absent; null is not accepted in its place.
    template <class T> Result<T, Error> defaulted(std::string_view key, T fallback) const {
        auto v = QM_TRY(find(key));
        if (!v) return fallback;
        return FromJson<T>::read(*v);
    }

    // "missing field `key`", positioned at the end of this object.
    Error missing(std::string_view key) const;

private:
    friend class Value;
    Object(const Document* doc, std::uint32_t idx) : doc_(doc), idx_(idx) {}
    const Document* doc_;
    std::uint32_t idx_;
};

// A parsed text. Values, arrays, objects and string views taken from it point into it.
class Document {
public:
    Value root() const { return Value(this, 0); }

private:
    friend class Value;
    friend class Array;
    friend class Object;
    friend struct Builder;
    friend Result<Document, Error> parse(std::string_view text, const ReadOptions& options);
    std::string_view str(std::uint32_t off, std::uint32_t len) const {
        return std::string_view(pool_).substr(off, len);
    }
    std::vector<detail::Node> nodes_;
    std::string pool_;
};

Result<Document, Error> parse(std::string_view text, const ReadOptions& options = {});

// How a C++ type is read from one value. Specialise it for further types (enumerations).
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct FromJson<T> {
    static Result<T, Error> read(Value v) { return v.as_int<T>(); }
};
template <> struct FromJson<bool> {
    static Result<bool, Error> read(Value v) { return v.as_bool(); }
};
template <> struct FromJson<double> {
    static Result<double, Error> read(Value v) { return v.as_f64(); }
};
template <> struct FromJson<std::string> {
    static Result<std::string, Error> read(Value v) { return std::string(QM_TRY(v.as_str())); }
};
template <> struct FromJson<std::string_view> {
    static Result<std::string_view, Error> read(Value v) { return v.as_str(); }
};

// A short quotation of outside text for an error message: JSON-escaped, cut after 64 bytes.
std::string excerpt(std::string_view text);

namespace detail {
template <class T> constexpr std::string_view int_name() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1)
            return "i8";
        else if constexpr (sizeof(T) == 2)
            return "i16";
        else if constexpr (sizeof(T) == 4)
            return "i32";
        else
            return "i64";
    } else {
        if constexpr (sizeof(T) == 1)
            return "u8";
        else if constexpr (sizeof(T) == 2)
            return "u16";
        else if constexpr (sizeof(T) == 4)
            return "u32";
        else
            return "u64";
    }
}
} // namespace detail

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) Result<T, Error> Value::as_int()
const {
    static_assert(sizeof(T) <= 8);
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    auto r = QM_TRY(int_in<Wide>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 detail::int_name<T>()));
    return static_cast<T>(r);
}

// ---------------------------------------------------------------------------------------------
// Writing

enum class Style : std::uint8_t {
    Compact, // no white space at all
    Pretty,  // one member or element per line, two spaces per level, ": " after keys
};

// Appends JSON to a string. The caller nests begin/end calls correctly; the writer places the
// commas, colons and (when pretty) line breaks.
class Writer {
public:
    explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& value(std::string_view s);
    Writer& value(const char* s) { return value(std::string_view(s)); }
    Writer& value(const std::string& s) { return value(std::string_view(s)); }
    Writer& value(bool b);
    Writer& value(std::nullptr_t);
    // A non-finite float is written as null.
    Writer& value(double d);
    template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>) Writer& value(T v) {
        if constexpr (std::is_signed_v<T>)
            return integer(static_cast<std::int64_t>(v));
        else
            return unsigned_integer(static_cast<std::uint64_t>(v));
    }
    template <class T> Writer& value(const std::optional<T>& v) {
        if (v) return value(*v);
        return value(nullptr);
    }

    // A type of ours with a write_json(Writer&, const T&) found by argument-dependent lookup.
    template <class T>
    requires requires(Writer& w, const T& v) { write_json(w, v); }
    Writer& value(const T& v) {
        write_json(*this, v);
        return *this;
    }
    // A range as an array of its elements.
    template <class R> Writer& array(const R& range) {
        begin_array();
        for (const auto& e : range)
            value(e);
        return end_array();
    }

    template <class T> Writer& member(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }
    // Left out entirely when absent.
    template <class T> Writer& optional_member(std::string_view k, const std::optional<T>& v) {
        if (v) member(k, *v);
        return *this;
    }

    // Writes a value of nlohmann's types by the same rules (objects keep their own key order).
    // Only those two types: nothing converts into them on the way (nlohmann would turn an
    // enumeration into its number).
    template <class J>
    requires(std::same_as<J, nlohmann::json> ||
             std::same_as<J, nlohmann::ordered_json>) Writer& value(const J& j);

private:
    Writer& integer(std::int64_t v);
    Writer& unsigned_integer(std::uint64_t v);
    void before_value();
    void newline();

    std::string& out_;
    Style style_;
    std::uint32_t depth_ = 0;
};

// String escaping of the writer: quotation mark, backslash, \b \t \n \f \r, other controls as
// \u00xx in lower-case hexadecimal, everything else as it is. A byte sequence that is not UTF-8
// is written as U+FFFD, so the output is always valid JSON.
void append_string(std::string& out, std::string_view s);
// The shortest decimal form that reads back to the same double, keeping ".0" on whole values
// written without exponent (2.0, 0.5, 1e16, 1.5e-7: the layout of Ryu and serde_json); "null"
// when not finite.
void append_double(std::string& out, double d);

} // namespace quillmar_proto::json

template <> struct fmt::formatter<quillmar_proto::json::Error> : fmt::formatter<std::string_view> {
    auto format(const quillmar_proto::json::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(quillmar_proto::json::to_string(e), ctx);
    }
};
