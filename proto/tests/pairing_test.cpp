/*
 * Tests the pairing and authentication primitives against golden vectors from vectors(), along
 * with their failure paths. A PairSecret checks a pairing MAC over the host fingerprint, cert
 * hash, device public key and nonce, and derives a six-digit code. The host identity signs a
 * paired text, and device keys sign the auth and unlock texts. Each test rebuilds the text,
 * compares it to the vector, verifies the golden MAC or signature, then alters one input and
 * expects a specific CryptoError. Auth also enforces a clock-skew window, checked before the
 * signature and computed without overflow at the ends of the 64-bit range.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>

#include "proto/pairing.h"
#include "proto/tests/vectors.h"

using namespace quillmar_proto;
using namespace quillmar_proto::pairing;
using crypto::DeviceKey;
using crypto::parse_public_key;
using testdata::unhex;
using testdata::vectors;
using Kind = CryptoError::Kind;

namespace {

constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();

PairSecret golden_secret() {
    auto v = unhex(vectors()["pairing"]["secret"]);
    // The span has a fixed extent of 32, so the decoded hex must hold at least 32 bytes.
    return PairSecret::from_bytes(std::span<const std::uint8_t, 32>(v.data(), 32));
}

std::string str(const nlohmann::json& j) {
    return j.get<std::string>();
}

// Entropy callback that always fails with EIO, used to drive PairSecret::generate into
// NoRandomness.
int failing_entropy(void*, std::size_t) {
    errno = EIO;
    return -1;
}

} // namespace

TEST(Pairing, PairMacGolden) {
    const auto& v = vectors()["pairing"];
    const PairSecret secret = golden_secret();
    const std::string H = str(v["host_fp"]), C = str(v["cert_hash"]), P = str(v["dev_pub"]),
                      N = str(v["nonce"]), mac = str(v["pair_mac"]);
    EXPECT_EQ(pair_text(H, C, P, N), str(v["pair_text"]));
    EXPECT_TRUE(secret.verify_pair_mac(H, C, P, N, mac));

    // The last byte changed: a bad MAC.
    auto raw = b64::decode(mac).value();
    // Flipping one bit of the last byte keeps the length valid, so the check fails as BadMac and
    // not as an encoding error.
    raw[31] ^= 1;
    EXPECT_EQ(secret.verify_pair_mac(H, C, P, N, b64::encode(raw)).error(),
              CryptoError::of(Kind::BadMac));
    // Each field is bound: swapping any one of them fails.
    EXPECT_FALSE(secret.verify_pair_mac(C, H, P, N, mac));
    EXPECT_FALSE(
        secret.verify_pair_mac(H, C, P, str(vectors()["pairing"]["sas_small"]["nonce"]), mac));
    EXPECT_FALSE(secret.verify_pair_mac(H, C, P + "A", N, mac));
    std::array<std::uint8_t, 32> other{};
    EXPECT_FALSE(PairSecret::from_bytes(other).verify_pair_mac(H, C, P, N, mac));

    // Length errors give the expected 32 and the byte count the text would decode to. 44 or 45
    // characters give 33 bytes (264 or 270 bits), 42 give 31 (252 bits), and an empty string gives
    // 0. A trailing '=' is reported as invalid, not as a length error.
    struct Case {
        std::string mac;
        CryptoError error;
    } cases[] = {
        {std::string(45, 'A'), CryptoError::wrong_encoding(b64::B64Error::wrong_length(32, 33))},
        {std::string(44, 'A'), CryptoError::wrong_encoding(b64::B64Error::wrong_length(32, 33))},
        {std::string(42, 'A'), CryptoError::wrong_encoding(b64::B64Error::wrong_length(32, 31))},
        {mac + "=", CryptoError::wrong_encoding(b64::B64Error::invalid())},
        {"", CryptoError::wrong_encoding(b64::B64Error::wrong_length(32, 0))},
    };
    for (const auto& c : cases) {
        auto r = secret.verify_pair_mac(H, C, P, N, c.mac);
        // ASSERT keeps the error() call below from running on a successful result.
        ASSERT_FALSE(r) << c.mac;
        EXPECT_EQ(r.error(), c.error) << c.mac;
    }
}

TEST(Pairing, SixDigitCode) {
    const auto& v = vectors()["pairing"];
    const PairSecret secret = golden_secret();
    EXPECT_EQ(sas_text(str(v["dev_pub"]), str(v["nonce"])), str(v["sas_text"]));
    // The code comes from the secret plus the device key and nonce; sas_text shows the text built
    // from the last two.
    EXPECT_EQ(secret.sas(str(v["dev_pub"]), str(v["nonce"])), str(v["sas"]));
    // A number below 100000 keeps its leading zero.
    const std::string small = secret.sas(str(v["dev_pub"]), str(v["sas_small"]["nonce"]));
    EXPECT_EQ(small, str(v["sas_small"]["sas"]));
    EXPECT_EQ(small.size(), 6u);
    EXPECT_EQ(small[0], '0');
}

TEST(Pairing, PairedSignatureGolden) {
    const auto& v = vectors();
    const auto seed = unhex(v["identity"]["seed"]);
    const auto host =
        crypto::Identity::from_secret_bytes(std::span<const std::uint8_t, 32>(seed.data(), 32));
    const std::string P = str(v["paired"]["dev_pub"]), N = str(v["paired"]["nonce"]);
    EXPECT_EQ(paired_text(P, N), str(v["paired"]["text"]));
    const std::string sig = sign_paired(host, P, N);
    // 86 characters is the unpadded base64 length of a 64-byte signature: 64 × 4 / 3 rounds up to
    // 86.
    EXPECT_EQ(sig.size(), 86u);
    EXPECT_EQ(sig, str(v["paired"]["signature"]));
    // The generic verifier also accepts it under the host's verifying key, over the same paired
    // text.
    EXPECT_TRUE(crypto::verify_signature(host.verifying_key(), paired_text(P, N), sig));
}

TEST(Pairing, AuthGolden) {
    // Each auth vector is verified with now equal to ts, so the skew is zero and only the
    // signature decides.
    for (const auto& a : vectors()["auth"]) {
        const DeviceKey key = parse_public_key(str(a["dev_pub"])).value();
        const std::int64_t ts = std::stoll(str(a["ts"]));
        const std::string N = str(a["nonce"]), H = str(a["host_fp"]), C = str(a["cert_hash"]),
                          sig = str(a["signature"]);
        EXPECT_EQ(auth_text(N, H, C, ts), str(a["text"]));
        EXPECT_TRUE(verify_auth(key, N, H, C, ts, ts, sig)) << ts;
        // The ts is bound, and so is every other field.
        if (ts != MAX) {
            EXPECT_EQ(verify_auth(key, N, H, C, ts + 1, ts, sig).error().kind, Kind::BadSignature);
        }
        // H and C swapped, which must break the signature.
        EXPECT_FALSE(verify_auth(key, N, C, H, ts, ts, sig));
    }
}

TEST(Pairing, AuthSkewComesFirstAndNeverOverflows) {
    const auto& a = vectors()["auth"][0];
    const DeviceKey key = parse_public_key(str(a["dev_pub"])).value();
    const std::string N = str(a["nonce"]), H = str(a["host_fp"]), C = str(a["cert_hash"]),
                      sig = str(a["signature"]);
    const std::int64_t ts = 1700000000;
    // The window is inclusive: a 60-second difference passes and 61 fails, in either direction.
    // MIN, MAX and 0 lie far outside it.
    struct Case {
        std::int64_t now;
        bool skewed;
    } cases[] = {
        {ts, false},     {ts - 60, false}, {ts + 60, false}, {ts - 61, true},
        {ts + 61, true}, {MIN, true},      {MAX, true},      {0, true},
    };
    for (const auto& c : cases) {
        auto r = verify_auth(key, N, H, C, ts, c.now, sig);
        if (c.skewed) {
            ASSERT_FALSE(r) << c.now;
            EXPECT_EQ(r.error(), CryptoError::of(Kind::ClockSkew)) << c.now;
            EXPECT_EQ(to_string(r.error()), "timestamp outside allowed skew");
        } else {
            EXPECT_TRUE(r) << c.now;
        }
    }
    // The skew is judged before the signature text is even looked at.
    EXPECT_EQ(verify_auth(key, N, H, C, ts, ts + 61, std::string(500, '=')).error().kind,
              Kind::ClockSkew);
    // Inside the window the same junk text gets as far as decoding and fails as Encoding, which
    // confirms the skew check comes first.
    EXPECT_EQ(verify_auth(key, N, H, C, ts, ts + 60, std::string(500, '=')).error().kind,
              Kind::Encoding);

    // The extremes of the 64-bit range, against the golden signatures made at them.
    const auto& lo = vectors()["auth"][2];
    const auto& hi = vectors()["auth"][3];
    // At MIN, MIN + 60 is inside and MIN + 61 outside, so the low end of the range does not wrap.
    EXPECT_TRUE(verify_auth(key, N, H, C, MIN, MIN + 60, str(lo["signature"])));
    EXPECT_EQ(verify_auth(key, N, H, C, MIN, MIN + 61, str(lo["signature"])).error().kind,
              Kind::ClockSkew);
    // MIN against 1 is a gap larger than INT64_MAX; it must still count as skew rather than
    // wrapping to a small number.
    EXPECT_EQ(verify_auth(key, N, H, C, MIN, 1, str(lo["signature"])).error().kind,
              Kind::ClockSkew);
    EXPECT_TRUE(verify_auth(key, N, H, C, MAX, MAX - 60, str(hi["signature"])));
    // MAX against MIN is the widest possible gap, 2^64 − 1.
    EXPECT_EQ(verify_auth(key, N, H, C, MAX, MIN, str(hi["signature"])).error().kind,
              Kind::ClockSkew);

    // abs_diff returns uint64, which holds the full MIN-to-MAX distance that an int64 subtraction
    // would overflow.
    EXPECT_EQ(abs_diff(MIN, MAX), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(abs_diff(MAX, MIN), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(abs_diff(-5, 5), 10u);
}

TEST(Pairing, UnlockGolden) {
    // For each unlock vector, the text built from session and ts must verify, and the same
    // signature must fail for ts + 1.
    for (const auto& u : vectors()["unlock"]) {
        const DeviceKey key = parse_public_key(str(u["dev_pub"])).value();
        const std::int64_t ts = std::stoll(str(u["ts"]));
        const std::string text = unlock_text(str(u["session"]), ts);
        EXPECT_EQ(text, str(u["text"]));
        EXPECT_TRUE(crypto::verify_signature(key, text, str(u["signature"])));
        EXPECT_FALSE(crypto::verify_signature(key, unlock_text(str(u["session"]), ts + 1),
                                              str(u["signature"])));
    }
}

TEST(Pairing, SecretFromRandomness) {
    auto a = PairSecret::generate();
    auto b = PairSecret::generate();
    ASSERT_TRUE(a && b);
    // Two secrets from the normal source are expected to differ, compared with
    // constant_time_equal.
    EXPECT_FALSE(constant_time_equal(a->bytes(), b->bytes()));
    // copy() yields all 32 secret bytes.
    EXPECT_EQ(a->copy().size(), 32u);
    // With broken installed, generate draws from failing_entropy and must report NoRandomness
    // instead of producing a secret.
    crypto::ScopedEntropySource broken(&failing_entropy);
    EXPECT_EQ(PairSecret::generate().error(), CryptoError::of(Kind::NoRandomness));
}
