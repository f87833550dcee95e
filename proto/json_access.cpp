// Typed access to the values of a Document, with errors that say where and what was expected.
#include "proto/json.h"

#include <cmath>

namespace quillmar_proto::json {

using quillmar_base::err;
using quillmar_base::Result;

using detail::Node;
using detail::Tag;

namespace {

// Renders a node for error messages. Numbers carry their value. A big integer literal is taken
// from its raw text in the pool and shortened by excerpt. Strings and containers are named only by
// kind. For example, a UInt holding 7 gives "integer `7`".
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
    // Reached only for a tag outside the listed cases.
    return "value";
}

// nlohmann's own text without its "[json.exception...] parse error at ...: " prefix and without
// the echo of the bytes read ("; last read: '...'"), which can be long and is outside text.
} // namespace

// ---------------------------------------------------------------------------------------------
// Values

const Node& Value::node() const {
    // A Value holds only its document and an index into the document's flat node vector, so each
    // accessor reads the node afresh from there.
    return doc_->nodes_[idx_];
}

// UInt, NegInt and BigInt all report Integer, so type() does not tell whether the literal fitted
// in 64 bits; the integer accessors make that distinction.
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

// Every error carries the node's line and column, so a message points at the value at fault.
Error Value::error(std::string message) const {
    const auto& n = node();
    return Error{std::move(message), n.line, n.column};
}

// For example, a string node asked for a boolean gives "invalid type: string, expected a boolean".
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

// Integers are converted to double, which can lose precision above 2^53. A BigInt keeps in f the
// float nlohmann read for it, so BigInt and Float both return f.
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

Result<std::string_view, Error> Value::as_str() const {
    const auto& n = node();
    if (n.tag != Tag::String) return err(type_error("a string"));
    return doc_->str(n.str_off, n.str_len);
}

Result<Array, Error> Value::as_array() const {
    if (node().tag != Tag::Array) return err(type_error("an array"));
    return Array(doc_, idx_);
}

// expected is the caller's own wording for the type error, so each caller can name what it wanted.
Result<Object, Error> Value::as_object(std::string_view expected) const {
    if (node().tag != Tag::Object) return err(type_error(expected));
    return Object(doc_, idx_);
}

template <class I>
Result<I, Error> Value::int_in([[maybe_unused]] I lo, I hi, std::string_view name) const {
    const auto& n = node();
    auto out_of_range = [&] {
        return err(
            error(fmt::format("invalid value: {}, expected {}", describe(n, doc_->pool_), name)));
    };
    switch (n.tag) {
    case Tag::UInt:
        if (n.u > static_cast<std::uint64_t>(hi)) return out_of_range();
        return static_cast<I>(n.u);
    case Tag::NegInt:
        if constexpr (std::is_signed_v<I>) {
            if (n.i >= lo) return n.i;
        }
        return out_of_range();
    case Tag::BigInt:
        return out_of_range();
    default:
        return err(type_error(name));
    }
}

// Explicit instantiations for the signed and unsigned 64-bit forms.
template Result<std::int64_t, Error> Value::int_in(std::int64_t, std::int64_t,
                                                   std::string_view) const;
template Result<std::uint64_t, Error> Value::int_in(std::uint64_t, std::uint64_t,
                                                    std::string_view) const;

// count is the number of direct children, incremented by the reader as each child is added.
std::size_t Array::size() const {
    return doc_->nodes_[idx_].count;
}
// Children are stored right after their container, so the first child is at idx_ + 1. The
// container's next points past its whole subtree, which is where iteration ends.
Array::iterator Array::begin() const {
    return iterator(doc_, idx_ + 1);
}
Array::iterator Array::end() const {
    return iterator(doc_, doc_->nodes_[idx_].next);
}
// A child's next skips its own subtree, landing on the following sibling or on the container's
// end.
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
// A member pairs its node's key text from the pool with the node itself as the value.
Object::Member Object::iterator::operator*() const {
    const auto& n = doc_->nodes_[idx_];
    return Member{doc_->str(n.key_off, n.key_len), Value(doc_, idx_)};
}

// Scans every member instead of stopping at the first match, so a key given twice is reported at
// its second occurrence. An absent key gives an empty optional. The length test comes first, so
// keys that cannot match are not compared.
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

// The error is placed at the object itself, since a missing field has no position of its own.
Error Object::missing(std::string_view key) const {
    return value().error(fmt::format("missing field `{}`", key));
}

} // namespace quillmar_proto::json
