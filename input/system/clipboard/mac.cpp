/*
 * Each call fetches the general pasteboard again. set_text clears it and then writes the text with
 * the plain string type.
 */
#include "input/system/clipboard/mac.h"

#include "platform/pasteboard.h"

namespace quillmar_input::system::clipboard::mac {

namespace pb = quillmar_platform::pasteboard;

std::int64_t Clipboard::change_count() {
    return pb::general()->change_count();
}

std::optional<std::string> Clipboard::get_text() {
    return pb::general()->string_for_type(pb::TYPE_STRING);
}

InputResult<> Clipboard::set_text(std::string_view text) {
    auto board = pb::general();
    // Clearing first is why a refused write leaves the pasteboard empty.
    board->clear_contents();
    if (!board->set_string(text, pb::TYPE_STRING))
        return quillmar_base::err(InputError::system("NSPasteboard setString failed"));
    return {};
}

} // namespace quillmar_input::system::clipboard::mac
