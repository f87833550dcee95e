// Typing text: a text becomes key presses (tab, return) and chunks of characters that the system
// types as Unicode keyboard events.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmar_input::text {

inline constexpr std::size_t MAX_CHUNK_UNITS = 20;

// Up to MAX_CHUNK_UNITS UTF-16 units of typed text. Typed text may be a password, so the whole
// buffer is overwritten with zeros when the chunk is wiped, moved from or destroyed, and a chunk
// is never copied.
class Chunk {
public:
    Chunk() = default;
    Chunk(std::u16string_view units); // at most MAX_CHUNK_UNITS are kept
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    Chunk(Chunk&& other) noexcept;
    Chunk& operator=(Chunk&& other) noexcept;
    ~Chunk();

    std::span<const char16_t> units() const { return {units_.data(), len_}; }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    // Appends the units when they fit; false (and nothing appended) otherwise.
    bool append(std::span<const char16_t> units);
    void wipe();

    friend bool operator==(const Chunk& a, const Chunk& b);

private:
    std::array<char16_t, MAX_CHUNK_UNITS> units_{};
    std::size_t len_ = 0;
};

// One step of typing: a key pressed and released, or a chunk typed as one Unicode event.
struct TypeStep {
    struct Key {
        std::uint16_t code = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    using Text = Chunk;

    std::variant<Key, Text> step;

    friend bool operator==(const TypeStep&, const TypeStep&) = default;
};

// The steps that type this UTF-8 text: tab and carriage return become their keys (CR LF and a
// lone LF one Return), other C0 and C1 controls are dropped, everything else is gathered into
// chunks that never split a surrogate pair. A bad UTF-8 sequence types as U+FFFD.
std::vector<TypeStep> plan(std::string_view text);

} // namespace quillmar_input::text
