// The XML form, read by libplist and turned into our values.
#include "platform/plist.h"
#include "platform/plist_forms.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <plist/plist.h>

#include "base/utf8.h"

namespace quillmar_platform::plist {

namespace utf8 = quillmar_base::utf8;
using detail::dict_put;

namespace {

// Deleter that frees a whole libplist node tree.
struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
// Deleter for the memory libplist hands over to be released with free: keys and the dictionary
// iterator.
struct CFree {
    void operator()(void* p) const { std::free(p); }
};

// Takes ownership of a malloc'd key and frees it on every path. The text is read up to its first
// NUL.
std::optional<std::string> take_text(char* raw) {
    std::unique_ptr<char, CFree> owned(raw);
    if (!raw) return std::nullopt;
    std::string s(raw);
    if (!utf8::is_valid(s)) return std::nullopt;
    return s;
}

std::optional<Value> convert(plist_t node, int depth) {
    // A null node, as left by a failed parse, gives nullopt.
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
        // Seconds and microseconds are combined: 10 and 500000 give 10.5.
        return Value{Date{double(sec) + double(usec) / 1e6}};
    }
    case PLIST_DATA: {
        std::uint64_t len = 0;
        const auto* p = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &len));
        // A null pointer gives empty Data instead of reading from it.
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
        // The iterator is freed on every exit, including the early returns below.
        std::unique_ptr<void, CFree> owned_iter(it);
        for (;;) {
            char* key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(node, it, &key, &val);
            // A null value marks the end of the dictionary; the key may still be allocated, so it
            // is freed here.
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

} // namespace

std::optional<Value> detail::parse_xml(std::string_view bytes) {
    plist_t root = nullptr;
    // On failure root stays null, and convert turns that into nullopt.
    plist_from_xml(bytes.data(), std::uint32_t(bytes.size()), &root);
    // The tree is freed after conversion; the converted values hold their own copies.
    std::unique_ptr<void, PlistFree> owned(root);
    return convert(root, 0);
}

} // namespace quillmar_platform::plist
