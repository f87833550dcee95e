#include "host/qr.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <qrencode.h>

#include "platform/half_blocks.h"
#include "proto/secret.h"

namespace quillmar_host::qr {

namespace {

constexpr std::size_t QUIET = 2;

struct FreeCode {
    void operator()(QRcode* c) const { QRcode_free(c); }
};

std::string encoder_error(int errnum) {
    switch (errnum) {
    case ERANGE:
        return "data too long";
    case EINVAL:
        return "invalid input";
    default:
        return std::strerror(errnum);
    }
}

} // namespace

HostResult<Modules> modules(std::string_view text) {
    errno = 0;
    std::unique_ptr<QRcode, FreeCode> code;
    if (text.find('\0') == std::string_view::npos) {
        // The text is usually a pairing URI, which carries the pairing secret.
        std::string owned(text);
        code.reset(QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
        quillmar_proto::wipe(owned);
    } else {
        // The string encoder stops at a zero byte; such a text goes in whole as bytes.
        code.reset(QRcode_encodeData(static_cast<int>(text.size()),
                                     reinterpret_cast<const unsigned char*>(text.data()), 0,
                                     QR_ECLEVEL_M));
    }
    if (!code) {
        const int e = errno ? errno : EINVAL;
        return quillmar_base::err(HostError::message("qr: " + encoder_error(e)));
    }
    Modules m;
    m.width = static_cast<std::size_t>(code->width);
    m.dark.resize(m.width * m.width);
    for (std::size_t i = 0; i < m.dark.size(); ++i)
        m.dark[i] = (code->data[i] & 1) != 0;
    return m;
}

HostResult<std::string> render_unicode(std::string_view text) {
    const auto m = QM_TRY(modules(text));
    const std::size_t side = m.width + 2 * QUIET;
    // Outside the code (the quiet zone, and the row past the bottom that completes the last
    // line) every module is light.
    auto light = [&](std::size_t x, std::size_t y) {
        if (x < QUIET || y < QUIET || x >= QUIET + m.width || y >= QUIET + m.width) return true;
        return !m.at(x - QUIET, y - QUIET);
    };
    return quillmar_platform::half_blocks(side, side, light);
}

} // namespace quillmar_host::qr
