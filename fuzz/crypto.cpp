// Base64url decoding, public-key parsing and strict signature verification over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/b64.h"
#include "proto/crypto.h"

using namespace quillmar_proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Whatever decodes is canonical: it encodes back to the same text.
    if (auto bytes = b64::decode(text)) {
        if (b64::encode(*bytes) != text) std::abort();
    }

    // The first 44 characters as a key, the rest as message and signature.
    const std::size_t split = size < 44 ? size : 44;
    auto key = crypto::parse_public_key(text.substr(0, split));
    if (key) {
        const std::string_view rest = text.substr(split);
        const std::size_t sig_len = rest.size() < 88 ? rest.size() : 88;
        (void)crypto::verify_signature(*key, rest.substr(sig_len), rest.substr(0, sig_len));
    }
    // Any text as both message and signature, against a sound key.
    static const crypto::DeviceKey fixed =
        crypto::Identity::from_secret_bytes(
            std::span<const std::uint8_t, 32>(
                reinterpret_cast<const std::uint8_t*>("quillmar fuzz identity seed 32b!"), 32))
            .verifying_key();
    (void)crypto::verify_signature(fixed, text, text);
    return 0;
}
