/*
 * Turns UTF-8 text into typing steps and holds the typed UTF-16 units in Chunk, a fixed buffer
 * that sodium_memzero clears on wipe, move and destruction. plan walks the code points and turns
 * tab, CR and LF into key steps. It drops other controls and packs the rest into chunks, moving
 * each chunk into a step when a key step comes, when the chunk is full, or when the text ends.
 */
#include "input/text.h"

#include <algorithm>

#include <sodium.h>

#include "base/utf8.h"
#include "platform/coregraphics.h"

namespace quillmar_input::text {

namespace key_code = quillmar_platform::coregraphics::key_code;

Chunk::Chunk(std::u16string_view units) {
    len_ = std::min(units.size(), MAX_CHUNK_UNITS);
    std::copy_n(units.begin(), len_, units_.begin());
}

// The source is zeroed and left empty, so the units never stay in two buffers.
Chunk::Chunk(Chunk&& other) noexcept : units_(other.units_), len_(other.len_) {
    other.wipe();
}

Chunk& Chunk::operator=(Chunk&& other) noexcept {
    // Without this check a self-move would wipe the chunk's own units.
    if (this != &other) {
        units_ = other.units_;
        len_ = other.len_;
        other.wipe();
    }
    return *this;
}

Chunk::~Chunk() {
    wipe();
}

bool Chunk::append(std::span<const char16_t> units) {
    // Written as a subtraction so that nothing can overflow, since len_ never exceeds
    // MAX_CHUNK_UNITS. With 19 units held, a surrogate pair (2 units) is refused.
    if (units.size() > MAX_CHUNK_UNITS - len_) return false;
    std::copy(units.begin(), units.end(), units_.begin() + std::ptrdiff_t(len_));
    len_ += units.size();
    return true;
}

void Chunk::wipe() {
    sodium_memzero(units_.data(), sizeof units_);
    len_ = 0;
}

bool operator==(const Chunk& a, const Chunk& b) {
    auto x = a.units(), y = b.units();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

std::vector<TypeStep> plan(std::string_view text) {
    std::vector<TypeStep> steps;
    Chunk pending;
    bool after_cr = false;
    auto flush = [&] {
        if (!pending.empty()) steps.push_back({std::move(pending)});
    };
    quillmar_base::utf8::for_each(text, [&](char32_t c) {
        if (c == U'\t') {
            flush();
            steps.push_back({TypeStep::Key{key_code::TAB}});
            after_cr = false;
        } else if (c == U'\r') {
            flush();
            steps.push_back({TypeStep::Key{key_code::RETURN}});
            after_cr = true;
        } else if (c == U'\n') {
            flush();
            if (!after_cr) steps.push_back({TypeStep::Key{key_code::RETURN}});
            after_cr = false;
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            after_cr = false; // dropped; the pending chunk goes on
        } else {
            char16_t units[2];
            std::size_t n = 1;
            // For example, U+1F600 gives v = 0xF600 and the units D83D then DE00.
            if (c > 0xFFFF) {
                char32_t v = c - 0x10000;
                units[0] = char16_t(0xD800 + (v >> 10));
                units[1] = char16_t(0xDC00 + (v & 0x3FF));
                n = 2;
            } else {
                units[0] = char16_t(c);
            }
            if (!pending.append({units, n})) {
                flush();
                // The chunk is empty after the flush and n is at most 2, so this append succeeds.
                pending.append({units, n});
            }
            sodium_memzero(units, sizeof units);
            after_cr = false;
        }
        return true;
    });
    flush();
    return steps;
}

} // namespace quillmar_input::text
