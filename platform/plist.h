// Property lists in their three forms: XML, binary ("bplist00") and the older plain-text
// (OpenStep / NeXT) form. The reader the Mac's property-list services stand for: bytes in, a tree
// of values out, or nothing when the bytes are not a property list. XML is read by libplist; the
// binary and plain-text forms by readers of our own, bounded and safe on hostile input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillmar_platform::plist {

// Seconds since 2001-01-01 00:00:00 UTC.
struct Date {
    double seconds = 0;
    friend bool operator==(const Date&, const Date&) = default;
};

struct Value;
struct Entry;
using Array = std::vector<Value>;
// Keys in the order they were read, each at most once (a repeated key keeps its last value).
using Dict = std::vector<Entry>;
using Data = std::vector<std::uint8_t>;

struct Value {
    std::variant<std::string, std::int64_t, double, bool, Date, Data, Array, Dict> v;

    const std::string* as_string() const { return std::get_if<std::string>(&v); }
    const bool* as_bool() const { return std::get_if<bool>(&v); }
    const Dict* as_dict() const { return std::get_if<Dict>(&v); }
    const Array* as_array() const { return std::get_if<Array>(&v); }
    // The value of a key of a dictionary; nullptr when absent or when this is no dictionary.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value& a, const Value& b);
};

struct Entry {
    std::string key;
    Value value;
    friend bool operator==(const Entry&, const Entry&) = default;
};

inline bool operator==(const Value& a, const Value& b) {
    return a.v == b.v;
}

// Any of the three forms, told apart by their first bytes. Every string must be valid UTF-8.
std::optional<Value> parse(std::string_view bytes);
// The plain-text form alone.
std::optional<Value> parse_openstep(std::string_view text);
// Reads and parses a file; none when it cannot be opened or read, is larger than `max_bytes`, or
// does not parse.
std::optional<Value> read_file(const std::filesystem::path& path,
                               std::size_t max_bytes = 16u << 20);

// Nesting deeper than this is refused, so that hostile input cannot exhaust the stack.
inline constexpr int MAX_DEPTH = 256;

} // namespace quillmar_platform::plist
