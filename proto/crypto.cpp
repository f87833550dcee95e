#include "proto/crypto.h"

#include <atomic>
#include <cstring>

#include <sodium.h>
#include <unistd.h>

namespace quillmar_proto::crypto {

namespace {

std::atomic<EntropySource> g_entropy{&::getentropy};

// libsodium picks its implementations once; every entry point that reaches it comes here first.
void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::uint8_t GROUP_ORDER[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The encoding of the identity point (x = 0, y = 1).
constexpr std::uint8_t IDENTITY_POINT[32] = {1};

bool below_group_order(const std::uint8_t* s) {
    for (int i = 31; i >= 0; --i) {
        if (s[i] != GROUP_ORDER[i]) return s[i] < GROUP_ORDER[i];
    }
    return false;
}

// RFC 8032 section 5.1.3: the 255-bit y must be below p = 2^255 - 19.
bool y_is_canonical(const std::uint8_t* e) {
    if ((e[31] & 0x7f) != 0x7f) return true;
    for (int i = 30; i > 0; --i) {
        if (e[i] != 0xff) return true;
    }
    return e[0] < 0xed;
}

enum class PointCheck { Invalid, SmallOrder, Ok };

// Decompresses an encoded point and multiplies it by the cofactor 8 (three doublings): a point
// whose multiple is the identity has small order. libsodium's own validity check also refuses
// mixed-order points, which are sound keys here, so it is not used.
PointCheck check_point(const std::uint8_t* encoded) {
    if (!y_is_canonical(encoded)) return PointCheck::Invalid;
    std::uint8_t p[32];
    if (crypto_core_ed25519_add(p, encoded, encoded) != 0) return PointCheck::Invalid;
    crypto_core_ed25519_add(p, p, p);
    crypto_core_ed25519_add(p, p, p);
    return std::memcmp(p, IDENTITY_POINT, sizeof p) == 0 ? PointCheck::SmallOrder : PointCheck::Ok;
}

} // namespace

std::string to_string(const CryptoError& e) {
    using K = CryptoError::Kind;
    switch (e.kind) {
    case K::Encoding:
        return fmt::format("malformed encoding: {}", e.encoding);
    case K::WeakKey:
        return "invalid or weak public key";
    case K::BadSignature:
        return "signature verification failed";
    case K::BadMac:
        return "MAC verification failed";
    case K::FingerprintMismatch:
        return "fingerprint mismatch";
    case K::ClockSkew:
        return "timestamp outside allowed skew";
    case K::NoRandomness:
        return "system randomness unavailable";
    }
    return "signature verification failed";
}

Result<SecretBuffer, CryptoError> random_bytes() {
    SecretBuffer out(RANDOM_LEN);
    if (g_entropy.load(std::memory_order_acquire)(out.data(), out.size()) != 0) {
        out.reset();
        return err(CryptoError::of(CryptoError::Kind::NoRandomness));
    }
    return out;
}

Result<std::string, CryptoError> new_nonce_b64() {
    const SecretBuffer raw = QM_TRY(random_bytes());
    return b64::encode(raw.span());
}

Result<std::string, CryptoError> new_uuid_v4() {
    SecretBuffer raw = QM_TRY(random_bytes());
    std::uint8_t* b = raw.data();
    b[6] = std::uint8_t((b[6] & 0x0f) | 0x40); // version 4
    b[8] = std::uint8_t((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(HEX[b[i] >> 4]);
        out.push_back(HEX[b[i] & 0x0f]);
    }
    return out;
}

Digest sha256(std::span<const std::uint8_t> data) {
    ensure_sodium();
    Digest out;
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Digest sha256(std::string_view data) {
    return sha256(as_bytes(data));
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    ensure_sodium();
    // libsodium follows RFC 2104: a key longer than the 64-byte block is hashed first, a shorter
    // one padded with zeros. The state holds both padded keys and is wiped after use.
    crypto_auth_hmacsha256_state state;
    Digest out;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, message.data(), message.size());
    crypto_auth_hmacsha256_final(&state, out.data());
    wipe(&state, sizeof state);
    return out;
}

Digest hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
    return hmac_sha256(key, as_bytes(message));
}

Result<DeviceKey, CryptoError> parse_public_key(std::string_view text) {
    if (text.size() > 44) {
        return err(CryptoError::wrong_encoding(B64Error::wrong_length(32, text.size() * 3 / 4)));
    }
    std::array<std::uint8_t, 33> buf; // 44 characters decode to 33 bytes at most
    const std::size_t n = QM_TRY([&]() -> Result<std::size_t, CryptoError> {
        auto r = b64::decode_into(text, buf);
        if (!r) return err(CryptoError::wrong_encoding(r.error()));
        return *r;
    }());
    if (n != PUBLIC_KEY_LEN) {
        return err(CryptoError::wrong_encoding(B64Error::wrong_length(PUBLIC_KEY_LEN, n)));
    }
    ensure_sodium();
    if (check_point(buf.data()) != PointCheck::Ok) {
        return err(CryptoError::of(CryptoError::Kind::WeakKey));
    }
    std::array<std::uint8_t, PUBLIC_KEY_LEN> key;
    std::memcpy(key.data(), buf.data(), key.size());
    return DeviceKey(key);
}

Result<void, CryptoError> verify_signature(const DeviceKey& key,
                                           std::span<const std::uint8_t> message,
                                           std::string_view signature_b64) {
    if (signature_b64.size() > 88) {
        return err(
            CryptoError::wrong_encoding(B64Error::wrong_length(64, signature_b64.size() * 3 / 4)));
    }
    std::array<std::uint8_t, 66> sig; // 88 characters decode to 66 bytes at most
    auto decoded = b64::decode_into(signature_b64, sig);
    if (!decoded) return err(CryptoError::wrong_encoding(decoded.error()));
    if (*decoded != 64) {
        return err(CryptoError::wrong_encoding(B64Error::wrong_length(64, *decoded)));
    }
    ensure_sodium();
    const auto bad = err(CryptoError::of(CryptoError::Kind::BadSignature));
    if (!below_group_order(sig.data() + 32)) return bad;
    // R must decode to a point that is not of small order: a small-order R lets one signature
    // hold for more than one message or key.
    if (check_point(sig.data()) != PointCheck::Ok) return bad;
    // libsodium's verification is the cofactorless equation with the recomputed R compared as
    // encoded bytes; it also refuses small-order and non-canonical keys, which parse_public_key
    // has already excluded, so it judges exactly the keys that reach it.
    if (crypto_sign_verify_detached(sig.data(), message.data(), message.size(),
                                    key.bytes().data()) != 0) {
        return bad;
    }
    return {};
}

Result<void, CryptoError> verify_signature(const DeviceKey& key, std::string_view message,
                                           std::string_view signature_b64) {
    return verify_signature(key, as_bytes(message), signature_b64);
}

Result<Identity, CryptoError> Identity::generate() {
    const SecretBuffer seed = QM_TRY(random_bytes());
    return from_secret_bytes(std::span<const std::uint8_t, SEED_LEN>(seed.data(), SEED_LEN));
}

Identity Identity::from_secret_bytes(std::span<const std::uint8_t, SEED_LEN> seed) {
    ensure_sodium();
    Identity id;
    id.secret_ = SecretBuffer(crypto_sign_SECRETKEYBYTES);
    // libsodium expands the seed (SHA-512, clamped low half) inside the secret key buffer and
    // overwrites it with the seed afterwards, so the expanded scalar is not left anywhere.
    crypto_sign_seed_keypair(id.public_key_.data(), id.secret_.data(), seed.data());
    return id;
}

std::string Identity::public_key_b64() const {
    return b64::encode(public_key_);
}

std::string Identity::fingerprint_b64() const {
    return b64::encode(fingerprint());
}

std::string Identity::host_id() const {
    const Digest fp = fingerprint();
    return b64::encode(std::span(fp.data(), 12));
}

Signature Identity::sign(std::span<const std::uint8_t> message) const {
    Signature sig;
    // libsodium wipes the expanded key and the nonce it derives for each signature.
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
    return sig;
}

Signature Identity::sign(std::string_view message) const {
    return sign(as_bytes(message));
}

ScopedEntropySource::ScopedEntropySource(EntropySource source)
    : previous_(g_entropy.exchange(source, std::memory_order_acq_rel)) {}
ScopedEntropySource::~ScopedEntropySource() {
    g_entropy.store(previous_, std::memory_order_release);
}

} // namespace quillmar_proto::crypto
