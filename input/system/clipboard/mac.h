// Plain text on the Mac's general pasteboard, and the pasteboard's change count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "input/error.h"

namespace quillmar_input::system::clipboard::mac {

// The writer of the general pasteboard. Reads need no value of it; the Mac backend keeps one for
// its writes and serialises them.
class Clipboard {
public:
    // The general pasteboard's change count: it moves on every change, by any application, so a
    // caller must not take a count it reads for the count of its own write.
    static std::int64_t change_count();
    // The pasteboard's plain text; none when it holds no plain text (an image only, say).
    static std::optional<std::string> get_text();

    Clipboard() = default;

    // Replaces everything the pasteboard holds with this text. When the pasteboard refuses it,
    // the pasteboard is left empty, not with its old contents.
    InputResult<> set_text(std::string_view text);
};

} // namespace quillmar_input::system::clipboard::mac
