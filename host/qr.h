// QR codes of short texts (the pairing URI): the modules, and their drawing as block characters
// for a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/error.h"

namespace quillmar_host::qr {

// A QR code's modules: `width` per side, row by row from the top, true for a dark module.
struct Modules {
    std::size_t width = 0;
    std::vector<bool> dark;

    bool at(std::size_t x, std::size_t y) const { return dark[y * width + x]; }
};

// The code of `text` (model 2, error correction M, the smallest version that holds it, encoding
// modes chosen automatically). Message "qr: {encoder's error}" when it cannot be encoded.
HostResult<Modules> modules(std::string_view text);

// The code as text for a dark terminal, two module rows per line: light modules are drawn and
// dark ones left blank, inside a quiet zone of 2 modules, each line ending with a line feed.
HostResult<std::string> render_unicode(std::string_view text);

} // namespace quillmar_host::qr
