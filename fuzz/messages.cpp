// Every parser of client messages, the sanitisers behind them and the JSON layer underneath:
// nothing may crash, whatever parses must be valid UTF-8, must write back to text that reads
// back to the same message, and must agree with nlohmann's own validator.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "proto/json.h"
#include "proto/messages.h"
#include "proto/validate.h"

using namespace quillmar_proto;
namespace utf8 = quillmar_base::utf8;

namespace {

// Prints the failed property before aborting, so the crash the fuzzer records names it.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// Parse, write back, read again; sanitise, and the same for the clean message.
template <class Parse, class Sanitize, class Write>
void message_round_trip(std::string_view text, Parse parse, Sanitize sanitize, Write write) {
    auto parsed = parse(text);
    if (!parsed) {
        // A refusal must still carry readable error text.
        check(!messages::to_string(parsed.error()).empty(), "error text");
        return;
    }
    // Only text that parsed is required to be valid UTF-8.
    check(utf8::is_valid(text), "parsed text is UTF-8");
    auto again = parse(write(*parsed));
    check(again && *again == *parsed, "parsed message writes back to itself");

    // The sanitiser may refuse a parsed message under its limits; that is not a failure, provided
    // it gives error text.
    auto clean = sanitize(*parsed);
    if (!clean) {
        check(!limits::to_string(clean.error()).empty(), "limit text");
        return;
    }
    auto clean_again = parse(write(*clean));
    check(clean_again && *clean_again == *clean, "sanitised message writes back to itself");
    // Sanitising a clean message must give it back unchanged.
    auto twice = sanitize(*clean);
    check(twice && *twice == *clean, "sanitising is idempotent");
}

// Writes a parsed value back with the writer.
void write_value(json::Writer& w, json::Value v) {
    // Walks the value recursively through the writer. For integers, it tries uint64 first, then
    // int64, then double: 5 is written as unsigned, -5 as signed, and 2^64 as a double.
    switch (v.type()) {
    case json::Type::Null:
        w.value(nullptr);
        break;
    case json::Type::Bool:
        w.value(*v.as_bool());
        break;
    case json::Type::Integer:
        if (auto u = v.as_int<std::uint64_t>())
            w.value(*u);
        else if (auto i = v.as_int<std::int64_t>())
            w.value(*i);
        else
            w.value(*v.as_f64()); // beyond 64 bits
        break;
    case json::Type::Float:
        w.value(*v.as_f64());
        break;
    case json::Type::String:
        w.value(*v.as_str());
        break;
    case json::Type::Array: {
        auto arr = *v.as_array();
        w.begin_array();
        for (auto e : arr)
            write_value(w, e);
        w.end_array();
        break;
    }
    case json::Type::Object: {
        auto obj = *v.as_object();
        w.begin_object();
        for (auto m : obj) {
            w.key(m.key);
            write_value(w, m.value);
        }
        w.end_object();
        break;
    }
    }
}

bool same_double(double a, double b) {
    // Compares the bit patterns, so 0.0 and -0.0 differ and a NaN matches only the same NaN bits.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_value(json::Value a, json::Value b) {
    // The only mismatch allowed is an Integer that was read back as a Float, which is how
    // write_value writes integers too large for 64 bits.
    if (a.type() != b.type()) {
        // An integer beyond 64 bits is written as a float.
        return a.type() == json::Type::Integer && b.type() == json::Type::Float &&
               same_double(*a.as_f64(), *b.as_f64());
    }
    switch (a.type()) {
    case json::Type::Null:
        return true;
    case json::Type::Bool:
        return *a.as_bool() == *b.as_bool();
    case json::Type::Integer:
        // This tries the same order as write_value, so a value written as unsigned is compared as
        // unsigned.
        if (auto u = a.as_int<std::uint64_t>()) return b.as_int<std::uint64_t>().value_or(0) == *u;
        if (auto i = a.as_int<std::int64_t>()) return b.as_int<std::int64_t>().value_or(0) == *i;
        return same_double(*a.as_f64(), *b.as_f64());
    case json::Type::Float:
        return same_double(*a.as_f64(), *b.as_f64());
    case json::Type::String:
        return *a.as_str() == *b.as_str();
    case json::Type::Array: {
        auto x = *a.as_array(), y = *b.as_array();
        if (x.size() != y.size()) return false;
        // The sizes are equal, so walking both in lockstep keeps j in range.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (!same_value(*i, *j)) return false;
        return true;
    }
    case json::Type::Object: {
        auto x = *a.as_object(), y = *b.as_object();
        if (x.size() != y.size()) return false;
        // Members are compared in order, key and value together, so a writer that reordered keys
        // would fail here.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if ((*i).key != (*j).key || !same_value((*i).value, (*j).value)) return false;
        return true;
    }
    }
    return false;
}

void json_round_trip(std::string_view text) {
    // The read-back below uses the same options, so both parses are held to the same limits.
    auto doc = json::parse(text, json::ReadOptions{1u << 20});
    bool bom = text.starts_with("\xEF\xBB\xBF");
    bool nul = text.find('\0') != std::string_view::npos;
    bool accepted = nlohmann::json::accept(text);
    // nlohmann skips a byte-order mark and stops at a NUL; apart from that the two agree.
    if (!bom && !nul) check(bool(doc) == accepted, "agrees with nlohmann::json::accept");
    if (!doc) {
        check(!json::to_string(doc.error()).empty(), "json error text");
        return;
    }
    check(utf8::is_valid(text), "parsed JSON is UTF-8");
    // Both writer styles must produce text that parses back to the same tree.
    for (auto style : {json::Style::Compact, json::Style::Pretty}) {
        std::string out;
        json::Writer w(out, style);
        write_value(w, doc->root());
        auto back = json::parse(out, json::ReadOptions{1u << 20});
        check(bool(back), "written JSON reads back");
        check(same_value(doc->root(), back->root()), "written JSON reads back the same");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Every parser sees the same bytes, whatever message type they might look like.
    message_round_trip(text, messages::parse_ws_client, validate::sanitize_ws_client,
                       messages::write_ws_client);
    message_round_trip(text, messages::parse_ptr, validate::sanitize_ptr, messages::write_ptr);
    message_round_trip(text, messages::parse_input, validate::sanitize_input,
                       messages::write_input);
    message_round_trip(text, messages::parse_ctl_client, validate::sanitize_ctl,
                       messages::write_ctl_client);
    json_round_trip(text);
    // The name cleaner sees outside text too (device names, host names).
    auto name = validate::display_safe_name(text);
    // The cleaned name must be non-empty, valid UTF-8, and unchanged by a second cleaning.
    check(!name.empty() && utf8::is_valid(name) && validate::display_safe_name(name) == name,
          "display_safe_name is clean and stable");
    // The result is not checked; this call must only not crash.
    validate::is_valid_bundle_id(text);
    return 0;
}
