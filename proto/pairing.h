// The texts that pairing and authentication MAC or sign, and the operations on them. Every text
// binds the connection's hello nonce; the pair and auth texts also bind the host fingerprint and
// the certificate hash that a client pins.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "proto/crypto.h"
#include "proto/secret.h"

namespace quillmar_proto::pairing {

using quillmar_base::err;
using quillmar_base::Result;

using crypto::CryptoError;

// "quillmar-pair|{host_fp}|{cert_hash}|{dev_pub}|{nonce}", MACed by the client.
std::string pair_text(std::string_view host_fp, std::string_view cert_hash,
                      std::string_view dev_pub, std::string_view nonce);
// "quillmar-sas|{dev_pub}|{nonce}", MACed by the host for the six-digit code.
std::string sas_text(std::string_view dev_pub, std::string_view nonce);
// "quillmar-paired|{dev_pub}|{nonce}", signed by the host.
std::string paired_text(std::string_view dev_pub, std::string_view nonce);
// "quillmar-auth|{nonce}|{host_fp}|{cert_hash}|{ts}", signed by the client at each connection.
std::string auth_text(std::string_view nonce, std::string_view host_fp, std::string_view cert_hash,
                      std::int64_t ts);
// "quillmar-unlock|{session}|{ts}", signed by the client for a remote unlock.
std::string unlock_text(std::string_view session, std::int64_t ts);

// The 32 random bytes of one pairing window, the HMAC key of the pair and SAS texts.
class PairSecret {
public:
    static constexpr std::size_t LEN = 32;

    static Result<PairSecret, CryptoError> generate();
    static PairSecret from_bytes(std::span<const std::uint8_t, LEN> bytes);

    std::span<const std::uint8_t, LEN> bytes() const {
        return std::span<const std::uint8_t, LEN>(bytes_.data(), LEN);
    }
    SecretBuffer copy() const { return bytes_.clone(); }

    // Checks the client's MAC over the pair text, in constant time.
    Result<void, CryptoError> verify_pair_mac(std::string_view host_fp, std::string_view cert_hash,
                                              std::string_view dev_pub, std::string_view nonce,
                                              std::string_view mac_b64) const;
    // The six-digit code shown on both sides.
    std::string sas(std::string_view dev_pub, std::string_view nonce) const;

private:
    explicit PairSecret(SecretBuffer bytes) : bytes_(std::move(bytes)) {}
    SecretBuffer bytes_;
};

// base64url (86 characters) of the host's signature over the paired text.
std::string sign_paired(const crypto::Identity& identity, std::string_view dev_pub,
                        std::string_view nonce);

// Accepted skew between the client's ts and the host's clock, both ways.
inline constexpr std::int64_t AUTH_SKEW_SECS = 60;

// Checks a client's auth signature; a ts more than 60 s from now is refused before anything is
// decoded.
Result<void, CryptoError> verify_auth(const crypto::DeviceKey& key, std::string_view nonce,
                                      std::string_view host_fp, std::string_view cert_hash,
                                      std::int64_t ts, std::int64_t now,
                                      std::string_view signature_b64);

// |a - b| for any two 64-bit values, without overflow.
constexpr std::uint64_t abs_diff(std::int64_t a, std::int64_t b) {
    const auto ua = static_cast<std::uint64_t>(a), ub = static_cast<std::uint64_t>(b);
    return a >= b ? ua - ub : ub - ua;
}

} // namespace quillmar_proto::pairing
