#include "host/util.h"

#include <cstdlib>

#include <openssl/err.h>

#include "base/log.h"
#include "proto/crypto.h"

namespace quillmar_host::util {

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    // The clock's count is a signed 64-bit number of sub-second ticks, so whole seconds always
    // fit; only a clock before 1970 needs care.
    auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : std::int64_t(secs);
}

std::int64_t now_unix() {
    return unix_seconds(std::chrono::system_clock::now());
}

std::string new_uuid() {
    auto id = quillmar_proto::crypto::new_uuid_v4();
    if (!id) {
        QLOG_ERROR("quillmar_host::util",
                   fmt::format("could not retrieve random bytes for uuid: {}", id.error()));
        std::abort();
    }
    return std::move(*id);
}

std::string openssl_error() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return {};
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

} // namespace quillmar_host::util
