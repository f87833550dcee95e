// The engine's one source of random bytes (OpenSSL's generator). It has no fallback: a caller
// that cannot get random bytes must fail what it was doing, never make up predictable ones.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace quillmar_webrtc::random {

struct Error {};
inline std::string_view to_string(Error) {
    return "the random source failed";
}

[[nodiscard]] quillmar_base::Result<void, Error> fill(std::span<std::uint8_t> out);

// A uniformly random value of an integer type.
template <class T>
[[nodiscard]] quillmar_base::Result<T, Error> value() requires std::is_integral_v<T> {
    std::uint8_t b[sizeof(T)];
    if (auto r = fill(b); !r) return quillmar_base::err(r.error());
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

} // namespace quillmar_webrtc::random
