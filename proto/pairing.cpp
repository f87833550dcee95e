/*
 * Builds the fixed "|"-separated texts that are MACed or signed, and derives values from them.
 * PairSecret holds the HMAC key. verify_pair_mac decodes the client's MAC and compares it with one
 * computed over the pair text. sas reduces an HMAC of the SAS text to six digits. verify_auth
 * refuses a skewed timestamp before it checks the client's signature over the auth text.
 */
#include "proto/pairing.h"

#include <fmt/format.h>

namespace quillmar_proto::pairing {

std::string pair_text(std::string_view host_fp, std::string_view cert_hash,
                      std::string_view dev_pub, std::string_view nonce) {
    return fmt::format("quillmar-pair|{}|{}|{}|{}", host_fp, cert_hash, dev_pub, nonce);
}

std::string sas_text(std::string_view dev_pub, std::string_view nonce) {
    return fmt::format("quillmar-sas|{}|{}", dev_pub, nonce);
}

std::string paired_text(std::string_view dev_pub, std::string_view nonce) {
    return fmt::format("quillmar-paired|{}|{}", dev_pub, nonce);
}

std::string auth_text(std::string_view nonce, std::string_view host_fp, std::string_view cert_hash,
                      std::int64_t ts) {
    return fmt::format("quillmar-auth|{}|{}|{}|{}", nonce, host_fp, cert_hash, ts);
}

std::string unlock_text(std::string_view session, std::int64_t ts) {
    return fmt::format("quillmar-unlock|{}|{}", session, ts);
}

Result<PairSecret, CryptoError> PairSecret::generate() {
    return PairSecret(QM_TRY(crypto::random_bytes()));
}

PairSecret PairSecret::from_bytes(std::span<const std::uint8_t, LEN> bytes) {
    // The bytes are copied into a new SecretBuffer, so the caller's own span is left as it was.
    return PairSecret(SecretBuffer::copy_of(bytes));
}

Result<void, CryptoError> PairSecret::verify_pair_mac(std::string_view host_fp,
                                                      std::string_view cert_hash,
                                                      std::string_view dev_pub,
                                                      std::string_view nonce,
                                                      std::string_view mac_b64) const {
    using b64::B64Error;
    // 32 bytes take 43 base64 characters, or 44 with padding, so anything longer is refused
    // without decoding; the length it reports is an estimate, for example 60 characters are
    // reported as 45 bytes.
    if (mac_b64.size() > 44) {
        return err(CryptoError::wrong_encoding(B64Error::wrong_length(32, mac_b64.size() * 3 / 4)));
    }
    // Any input that passes the length check fits here, and a 33-byte result is then refused as
    // the wrong length.
    std::array<std::uint8_t, 33> got; // 44 characters decode to 33 bytes at most
    auto n = b64::decode_into(mac_b64, got);
    if (!n) return err(CryptoError::wrong_encoding(n.error()));
    if (*n != 32) return err(CryptoError::wrong_encoding(B64Error::wrong_length(32, *n)));
    crypto::Digest want =
        crypto::hmac_sha256(bytes_.span(), pair_text(host_fp, cert_hash, dev_pub, nonce));
    // Only the 32 decoded bytes are compared, since *n has already been checked to be 32.
    const bool equal = constant_time_equal(std::span(got.data(), 32), want);
    // The expected MAC is wiped so that it does not stay in memory after the check.
    wipe(want.data(), want.size());
    if (!equal) return err(CryptoError::of(CryptoError::Kind::BadMac));
    return {};
}

std::string PairSecret::sas(std::string_view dev_pub, std::string_view nonce) const {
    crypto::Digest mac = crypto::hmac_sha256(bytes_.span(), sas_text(dev_pub, nonce));
    // The first four MAC bytes are read as a big-endian number; for example bytes 00 01 E2 40 give
    // 123456.
    const std::uint32_t n = std::uint32_t{mac[0]} << 24 | std::uint32_t{mac[1]} << 16 |
                            std::uint32_t{mac[2]} << 8 | mac[3];
    wipe(mac.data(), mac.size());
    // Zero-padded so the code is always six digits; a value of 1000000 gives 0 and is shown as
    // "000000".
    return fmt::format("{:06}", n % 1000000);
}

std::string sign_paired(const crypto::Identity& identity, std::string_view dev_pub,
                        std::string_view nonce) {
    // The host identity signs the paired text, and the signature is returned as base64url.
    return b64::encode(identity.sign(paired_text(dev_pub, nonce)));
}

Result<void, CryptoError> verify_auth(const crypto::DeviceKey& key, std::string_view nonce,
                                      std::string_view host_fp, std::string_view cert_hash,
                                      std::int64_t ts, std::int64_t now,
                                      std::string_view signature_b64) {
    // abs_diff cannot overflow even for extreme ts values; for example ts = now + 60 passes and
    // now + 61 fails, before any signature work is done.
    if (abs_diff(ts, now) > static_cast<std::uint64_t>(AUTH_SKEW_SECS)) {
        return err(CryptoError::of(CryptoError::Kind::ClockSkew));
    }
    return crypto::verify_signature(key, auth_text(nonce, host_fp, cert_hash, ts), signature_b64);
}

} // namespace quillmar_proto::pairing
