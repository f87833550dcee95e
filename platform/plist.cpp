// What the three forms share: the dictionary, telling the forms apart, and reading a file.
#include "platform/plist.h"
#include "platform/plist_forms.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

namespace quillmar_platform::plist {

// Scans the entries in read order; on anything but a dictionary, as_dict gives nullptr and so does
// the lookup.
const Value* Value::find(std::string_view key) const {
    const Dict* d = as_dict();
    if (!d) return nullptr;
    for (const auto& [k, val] : *d)
        if (k == key) return &val;
    return nullptr;
}

namespace detail {

// A repeated key replaces the value in place and keeps its first position: putting a, b, a gives
// [a, b] with a's second value.
void dict_put(Dict& d, std::string key, Value value) {
    for (auto& [k, v] : d)
        if (k == key) {
            v = std::move(value);
            return;
        }
    d.push_back(Entry{std::move(key), std::move(value)});
}

} // namespace detail

namespace {

bool starts_with_xml(std::string_view s) {
    std::size_t i = 0;
    // Only leading space, tab, CR and LF are skipped before looking for an XML start.
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
        ++i;
    s.remove_prefix(i);
    return s.starts_with("<?xml") || s.starts_with("<!DOCTYPE") || s.starts_with("<plist");
}

} // namespace

std::optional<Value> parse(std::string_view bytes) {
    // Input longer than UINT32_MAX bytes is refused before any form is tried.
    if (bytes.size() > UINT32_MAX) return std::nullopt;
    const bool binary = bytes.starts_with("bplist00");
    if (!binary) {
        std::string_view text = bytes;
        // A UTF-8 byte order mark is dropped only for telling the forms apart and for the
        // plain-text reader; parse_xml gets the original bytes.
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        if (!starts_with_xml(text)) return parse_openstep(text);
    }
    if (binary) return detail::parse_binary(bytes);
    return detail::parse_xml(bytes);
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
        // The check runs before the chunk is appended, so memory never passes max_bytes, and a
        // file of exactly max_bytes is accepted.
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
