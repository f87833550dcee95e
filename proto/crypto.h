// The host's Ed25519 identity, system randomness, HMAC-SHA256 and SHA-256, and the strict
// Ed25519 verification of a peer's signatures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"
#include "proto/b64.h"
#include "proto/secret.h"

namespace quillmar_proto::crypto {

using quillmar_base::err;
using quillmar_base::Result;

using b64::B64Error;

struct CryptoError {
    enum class Kind : std::uint8_t {
        Encoding,
        WeakKey,
        BadSignature,
        BadMac,
        FingerprintMismatch,
        ClockSkew,
        NoRandomness,
    };

    Kind kind = Kind::Encoding;
    B64Error encoding; // Encoding only

    static CryptoError of(Kind kind) { return {kind, {}}; }
    static CryptoError wrong_encoding(B64Error e) { return {Kind::Encoding, e}; }
    friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

std::string to_string(const CryptoError& e);

using Digest = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::size_t RANDOM_LEN = 32;
inline constexpr std::size_t SEED_LEN = 32;
inline constexpr std::size_t PUBLIC_KEY_LEN = 32;

// 32 bytes from the operating system's entropy source in one call; no retry, no other source.
Result<SecretBuffer, CryptoError> random_bytes();
// 32 fresh random bytes as base64url (43 characters); the raw bytes are wiped.
Result<std::string, CryptoError> new_nonce_b64();
// A random version-4 UUID as hyphenated lower-case text (36 characters), from 16 bytes of the
// entropy source; the ids of paired devices and sessions.
Result<std::string, CryptoError> new_uuid_v4();

Digest sha256(std::span<const std::uint8_t> data);
Digest sha256(std::string_view data);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

// A peer's Ed25519 public key: a canonical encoding of a curve point that is not of small order.
// Mixed-order points are accepted, as strict verification does not need more.
class DeviceKey {
public:
    const std::array<std::uint8_t, PUBLIC_KEY_LEN>& bytes() const { return bytes_; }
    friend bool operator==(const DeviceKey&, const DeviceKey&) = default;

private:
    friend Result<DeviceKey, CryptoError> parse_public_key(std::string_view text);
    friend class Identity;
    explicit DeviceKey(const std::array<std::uint8_t, PUBLIC_KEY_LEN>& b) : bytes_(b) {}
    std::array<std::uint8_t, PUBLIC_KEY_LEN> bytes_;
};

Result<DeviceKey, CryptoError> parse_public_key(std::string_view text);
// Strict RFC 8032 verification: S below the group order, R not of small order, cofactorless
// equation compared on the encoded R.
Result<void, CryptoError> verify_signature(const DeviceKey& key,
                                           std::span<const std::uint8_t> message,
                                           std::string_view signature_b64);
Result<void, CryptoError> verify_signature(const DeviceKey& key, std::string_view message,
                                           std::string_view signature_b64);

// An Ed25519 key pair derived from a 32-byte seed. Immutable once built; the seed is wiped when
// the identity goes.
class Identity {
public:
    static Result<Identity, CryptoError> generate();
    static Identity from_secret_bytes(std::span<const std::uint8_t, SEED_LEN> seed);

    Identity(Identity&&) noexcept = default;
    Identity& operator=(Identity&&) noexcept = default;

    const std::array<std::uint8_t, PUBLIC_KEY_LEN>& public_key() const { return public_key_; }
    // base64url of the public key (43 characters)
    std::string public_key_b64() const;
    // SHA-256 of the public key, and its base64url text (43 characters)
    Digest fingerprint() const { return sha256(public_key_); }
    std::string fingerprint_b64() const;
    // base64url of the first 12 bytes of the fingerprint (16 characters)
    std::string host_id() const;
    // The public key as a peer would verify against it.
    DeviceKey verifying_key() const { return DeviceKey(public_key_); }

    // The secret seed, for the secret store only.
    std::span<const std::uint8_t, SEED_LEN> seed() const {
        return std::span<const std::uint8_t, SEED_LEN>(secret_.data(), SEED_LEN);
    }

    // Deterministic RFC 8032 signature.
    Signature sign(std::span<const std::uint8_t> message) const;
    Signature sign(std::string_view message) const;

private:
    Identity() = default;
    SecretBuffer secret_; // seed followed by the public key, as libsodium keeps it
    std::array<std::uint8_t, PUBLIC_KEY_LEN> public_key_{};
};

// The entropy source has getentropy's shape; tests swap it to make randomness fail.
using EntropySource = int (*)(void* buffer, std::size_t length);

class ScopedEntropySource {
public:
    explicit ScopedEntropySource(EntropySource source);
    ~ScopedEntropySource();
    ScopedEntropySource(const ScopedEntropySource&) = delete;
    ScopedEntropySource& operator=(const ScopedEntropySource&) = delete;

private:
    EntropySource previous_;
};

} // namespace quillmar_proto::crypto

template <>
struct fmt::formatter<quillmar_proto::crypto::CryptoError> : fmt::formatter<std::string_view> {
    template <class Ctx> auto format(const quillmar_proto::crypto::CryptoError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(to_string(e), ctx);
    }
};
