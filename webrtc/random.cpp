/*
 * Fills any span from OpenSSL's RAND_bytes, failing the whole call if any piece fails.
 */
#include "webrtc/random.h"

#include <openssl/rand.h>

#include <limits>

namespace quillmar_webrtc::random {

quillmar_base::Result<void, Error> fill(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // RAND_bytes takes an int length, so pieces are capped at INT_MAX.
        auto n = std::min<std::size_t>(out.size(), std::numeric_limits<int>::max());
        if (RAND_bytes(out.data(), int(n)) != 1) return quillmar_base::err(Error{});
        out = out.subspan(n);
    }
    return {};
}

} // namespace quillmar_webrtc::random
