/*
 * Keeps pasteboard contents in memory as one byte string per type, guarded by one mutex, with a
 * change count that rises on every clear and every stored write. set_string checks UTF-8 before
 * handing off to store, and set_data goes straight to store. string_for_type checks UTF-8 again on
 * read, so bytes put under a text type through set_data never come back as a string. general_slot
 * holds the process-wide instance, whose factory makes a MemoryPasteboard.
 */
#include "platform/pasteboard.h"

#include "base/log.h"
#include "base/utf8.h"

namespace quillmar_platform::pasteboard {

namespace {
constexpr const char* TARGET = "quillmar_platform::pasteboard";
}

std::int64_t MemoryPasteboard::change_count() {
    std::lock_guard lock(mu_);
    return count_;
}

std::int64_t MemoryPasteboard::clear_contents() {
    std::lock_guard lock(mu_);
    items_.clear();
    // Clearing counts as a change even when nothing was held, so a count of 3 becomes 4
    // regardless.
    ++count_;
    QLOG_DEBUG(TARGET, "pasteboard cleared", {"change_count", count_});
    return count_;
}

bool MemoryPasteboard::set_string(std::string_view text, std::string_view type) {
    if (!quillmar_base::utf8::is_valid(text)) {
        QLOG_DEBUG(TARGET, "pasteboard refused a string that is not UTF-8");
        return false;
    }
    return store(text, type);
}

bool MemoryPasteboard::set_data(std::string_view bytes, std::string_view type) {
    return store(bytes, type);
}

bool MemoryPasteboard::store(std::string_view bytes, std::string_view type) {
    std::lock_guard lock(mu_);
    // A type already present has its bytes replaced, so each type holds at most one item.
    items_.insert_or_assign(std::string(type), std::string(bytes));
    ++count_;
    // The contents may be private (a typed password copied on the phone): only their size.
    QLOG_DEBUG(TARGET, "pasteboard write", {"type", type}, {"bytes", bytes.size()},
               {"change_count", count_});
    return true;
}

std::optional<std::string> MemoryPasteboard::string_for_type(std::string_view type) {
    std::lock_guard lock(mu_);
    auto it = items_.find(type);
    if (it == items_.end() || !quillmar_base::utf8::is_valid(it->second)) return std::nullopt;
    return it->second;
}

Service<Pasteboard>& general_slot() {
    static Service<Pasteboard> slot(
        []() -> std::shared_ptr<Pasteboard> { return std::make_shared<MemoryPasteboard>(); });
    return slot;
}

} // namespace quillmar_platform::pasteboard
