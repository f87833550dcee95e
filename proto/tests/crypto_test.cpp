/*
 * Tests the crypto layer against fixed vectors: keys and signatures derived from seeds,
 * HMAC-SHA-256 and SHA-256 digests, identity texts, randomness and its failure under a replaced
 * entropy source, UUID v4 shape, the refusals of public-key and signature parsing, and the
 * secret-memory helpers. Many inputs come from the shared vectors data.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "proto/crypto.h"
#include "proto/tests/vectors.h"

using namespace quillmar_proto;
using namespace quillmar_proto::crypto;
using testdata::unhex;
using testdata::vectors;
using Kind = CryptoError::Kind;

namespace {

// Lowercase hex, two digits per byte, the form the expected strings use.
std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    for (auto c : b)
        out += fmt::format("{:02x}", c);
    return out;
}

// Copies the decoded hex into a zeroed 32-byte array; shorter input leaves the tail zero.
std::array<std::uint8_t, 32> arr32(const std::string& h) {
    auto v = unhex(h);
    std::array<std::uint8_t, 32> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

// An entropy callback that always fails, setting errno to ENOSYS and returning -1; under it every
// randomness call is expected to report NoRandomness.
int failing_entropy(void*, std::size_t) {
    errno = ENOSYS;
    return -1;
}

// Reads the error kind, so it must only be given results that failed.
Kind kind_of(const Result<void, CryptoError>& r) {
    return r.error().kind;
}

} // namespace

TEST(Crypto, Rfc8032Vectors) {
    // RFC 8032 section 7.1, tests 1 to 3 and the one with the SHA(abc) message.
    struct Case {
        const char *seed, *pub, *msg, *sig;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
         "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
         "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
         "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
        {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
         "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
         "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
         "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
    };
    // Each seed must yield the listed public key, give itself back as the seed, and sign
    // deterministically to the listed signature; the key is then parsed back from its base64url
    // text.
    for (const auto& c : cases) {
        const Identity id = Identity::from_secret_bytes(arr32(c.seed));
        EXPECT_EQ(hex(id.public_key()), c.pub);
        EXPECT_EQ(hex(id.seed()), c.seed);
        const auto msg = unhex(c.msg);
        const Signature sig = id.sign(msg);
        EXPECT_EQ(hex(sig), c.sig);

        auto key = parse_public_key(b64::encode(unhex(c.pub)));
        ASSERT_TRUE(key);
        EXPECT_TRUE(verify_signature(*key, msg, b64::encode(sig)));
        // Another message, or one flipped signature bit, fails.
        auto other = msg;
        // Appending one zero byte changes the message, which must fail as BadSignature in
        // particular.
        other.push_back(0);
        EXPECT_EQ(kind_of(verify_signature(*key, other, b64::encode(sig))), Kind::BadSignature);
        // Bits 0 and 255 are the first and last of the signature's first 32 bytes, 256 and 511 of
        // its last 32; bit 511 flips byte 63 with mask 1 << 7 = 0x80. Here only failure is
        // required, not a particular kind.
        for (std::size_t bit : {0u, 255u, 256u, 511u}) {
            Signature flipped = sig;
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(verify_signature(*key, msg, b64::encode(flipped))) << bit;
        }
    }
}

TEST(Crypto, Rfc4231HmacVectors) {
    const std::string aa131(131, '\xaa');
    struct Case {
        std::string key, data;
        const char* mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
         "\x17\x18\x19",
         std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {aa131, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {aa131,
         "This is a test using a larger than block-size key and a larger than block-size data. The "
         "key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // Keys here are 20, 4, 20, 25, 131 and 131 bytes; the 131-byte ones exceed SHA-256's 64-byte
    // block.
    for (const auto& c : cases) {
        // The key text is viewed as unsigned bytes, since hmac_sha256 takes a byte span.
        const std::span key(reinterpret_cast<const std::uint8_t*>(c.key.data()), c.key.size());
        EXPECT_EQ(hex(hmac_sha256(key, c.data)), c.mac) << c.key.size();
    }
    // A key longer than the block acts as its SHA-256 digest.
    const std::string k65(65, 'k');
    // 65 bytes exceed the 64-byte block, so HMAC must hash the key first and match the MAC keyed
    // by that digest.
    const Digest k65_digest = sha256(k65);
    // The long key goes in as a SecretBuffer span and the short one as a Digest, so both key forms
    // are used.
    EXPECT_EQ(hmac_sha256(SecretBuffer::copy_of(k65).span(), "message"),
              hmac_sha256(k65_digest, "message"));
    EXPECT_EQ(hex(sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, IdentityTexts) {
    // The expected texts for one fixed seed come from the shared vectors.
    const auto& v = vectors()["identity"];
    const Identity id = Identity::from_secret_bytes(arr32(v["seed"]));
    EXPECT_EQ(id.public_key_b64(), v["public_key_b64"]);
    EXPECT_EQ(id.fingerprint_b64(), v["fingerprint_b64"]);
    EXPECT_EQ(id.host_id(), v["host_id"]);

    for (int i = 0; i < 4; ++i) {
        auto g = Identity::generate();
        ASSERT_TRUE(g);
        // 43 characters is the unpadded base64url of a 32-byte digest, here the SHA-256 of the
        // public key; host_id is its first 16 characters.
        const std::string fp = g->fingerprint_b64();
        EXPECT_EQ(fp.size(), 43u);
        EXPECT_EQ(g->host_id().size(), 16u);
        EXPECT_EQ(fp.substr(0, 16), g->host_id());
        EXPECT_EQ(g->fingerprint(), sha256(g->public_key()));
        // A generated identity rebuilds from its seed.
        EXPECT_EQ(Identity::from_secret_bytes(g->seed()).public_key(), g->public_key());
        // Its own key passes the strict checks.
        auto key = parse_public_key(g->public_key_b64());
        ASSERT_TRUE(key);
        EXPECT_EQ(*key, g->verifying_key());
        EXPECT_TRUE(verify_signature(*key, "x", b64::encode(g->sign("x"))));
    }
}

TEST(Crypto, RandomnessAndItsFailure) {
    auto a = random_bytes();
    auto b = random_bytes();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // Two independent 32-byte draws are expected to differ.
    EXPECT_FALSE(constant_time_equal(a->span(), b->span()));
    auto n1 = new_nonce_b64();
    auto n2 = new_nonce_b64();
    ASSERT_TRUE(n1 && n2);
    // 43 characters decode back to 32 bytes.
    EXPECT_EQ(n1->size(), 43u);
    EXPECT_NE(*n1, *n2);
    EXPECT_EQ(b64::decode(*n1)->size(), 32u);

    {
        // Inside this block every random source fails with NoRandomness; afterwards random_bytes
        // works again, so the replacement lasts only for the scope.
        ScopedEntropySource broken(&failing_entropy);
        const CryptoError none = CryptoError::of(Kind::NoRandomness);
        EXPECT_EQ(random_bytes().error(), none);
        EXPECT_EQ(new_nonce_b64().error(), none);
        EXPECT_EQ(Identity::generate().error(), none);
        EXPECT_EQ(new_uuid_v4().error(), none);
        EXPECT_EQ(to_string(none), "system randomness unavailable");
    }
    EXPECT_TRUE(random_bytes());
}

TEST(Crypto, UuidV4Shape) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto u = new_uuid_v4();
        ASSERT_TRUE(u);
        ASSERT_EQ(u->size(), 36u);
        // Dashes at 8, 13, 18 and 23 group the 32 lowercase hex digits as 8-4-4-4-12.
        for (std::size_t k = 0; k < 36; ++k) {
            const char c = (*u)[k];
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(c, '-') << *u;
            else
                EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *u;
        }
        // Index 14 opens the third group and must be 4; index 19 opens the fourth group and must
        // be one of 8, 9, a or b.
        EXPECT_EQ((*u)[14], '4') << *u;
        EXPECT_NE(std::string_view("89ab").find((*u)[19]), std::string_view::npos) << *u;
        seen.insert(*u);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Crypto, ParsePublicKeyRefusals) {
    const auto& v = vectors();
    const CryptoError weak = CryptoError::of(Kind::WeakKey);
    // The eight points of small order, whichever the sign bit.
    std::set<std::string> distinct;
    // Every listed small-order key is refused as WeakKey; the set counts distinct texts.
    for (const auto& k : v["small_order_keys"]) {
        distinct.insert(k.get<std::string>());
        auto r = parse_public_key(k.get<std::string>());
        ASSERT_FALSE(r) << k;
        EXPECT_EQ(r.error(), weak) << k;
    }
    EXPECT_EQ(distinct.size(), 8u);
    EXPECT_EQ(to_string(weak), "invalid or weak public key");
    // The zero bytes (order 4) and the identity are among them.
    EXPECT_TRUE(distinct.contains(b64::encode(std::vector<std::uint8_t>(32, 0))));
    std::vector<std::uint8_t> identity(32, 0);
    identity[0] = 1;
    EXPECT_TRUE(distinct.contains(b64::encode(identity)));

    // A y that has no x on the curve, and a y that is not reduced below p.
    std::vector<std::uint8_t> off_curve(32, 0);
    off_curve[0] = 2;
    EXPECT_EQ(parse_public_key(b64::encode(off_curve)).error(), weak);
    EXPECT_EQ(parse_public_key(v["noncanonical_key"].get<std::string>()).error(), weak);

    // A key takes 43 characters. The expected byte counts of too-long texts match floor(n × 3 /
    // 4), e.g. 45 → 33, 44 → 33, 400 → 300, even where the text would not decode; 42 characters
    // decode to 31 bytes, their 4 unused bits zero.
    struct Case {
        std::string text;
        CryptoError error;
    } cases[] = {
        {std::string(45, 'A'), CryptoError::wrong_encoding(b64::B64Error::wrong_length(32, 33))},
        {std::string(400, 'A'), CryptoError::wrong_encoding(b64::B64Error::wrong_length(32, 300))},
        {std::string(44, 'A'), CryptoError::wrong_encoding(b64::B64Error::wrong_length(32, 33))},
        {std::string(42, 'A'), CryptoError::wrong_encoding(b64::B64Error::wrong_length(32, 31))},
        {"", CryptoError::wrong_encoding(b64::B64Error::wrong_length(32, 0))},
        {std::string(42, 'A') + "=", CryptoError::wrong_encoding(b64::B64Error::invalid())},
        {std::string(42, 'A') + "B", CryptoError::wrong_encoding(b64::B64Error::invalid())},
        {std::string(41, 'A'), CryptoError::wrong_encoding(b64::B64Error::invalid())},
    };
    // After 42 'A's, '=' is padding and 'B' sets one of the 2 unused bits of the 43rd character;
    // 41 characters is a 4k+1 length. All three are invalid, not a wrong length.
    for (const auto& c : cases) {
        auto r = parse_public_key(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    EXPECT_EQ(to_string(parse_public_key(std::string(45, 'A')).error()),
              "malformed encoding: expected 32 bytes, got 33");
    EXPECT_EQ(to_string(parse_public_key("A=").error()), "malformed encoding: invalid base64url");
}

TEST(Crypto, MixedOrderKeyIsAccepted) {
    // A prime-order point plus a point of order 8: not of small order, so a sound key.
    const auto& m = vectors()["mixed_order"];
    auto key = parse_public_key(m["key_b64"].get<std::string>());
    ASSERT_TRUE(key);
    EXPECT_TRUE(
        verify_signature(*key, m["message"].get<std::string>(), m["signature"].get<std::string>()));
    EXPECT_EQ(kind_of(verify_signature(*key, "another message", m["signature"].get<std::string>())),
              Kind::BadSignature);
}

TEST(Crypto, CraftedSignaturesAreRefused) {
    const auto& v = vectors();
    // Signatures whose R is of small order although the cofactorless equation holds.
    for (const auto& c : v["small_order_r"]) {
        auto key = parse_public_key(c["key_b64"].get<std::string>());
        ASSERT_TRUE(key);
        EXPECT_EQ(kind_of(verify_signature(*key, c["message"].get<std::string>(),
                                           c["signature"].get<std::string>())),
                  Kind::BadSignature)
            << c["message"];
    }
    // S + L: the same equation with S not reduced.
    const auto& s = v["s_plus_l"];
    auto key = parse_public_key(s["key_b64"].get<std::string>());
    ASSERT_TRUE(key);
    const std::string msg = s["message"];
    // signature_ok verifies, so the refusal of signature_bad rests only on its unreduced S.
    EXPECT_TRUE(verify_signature(*key, msg, s["signature_ok"].get<std::string>()));
    EXPECT_EQ(kind_of(verify_signature(*key, msg, s["signature_bad"].get<std::string>())),
              Kind::BadSignature);
    // An R that is not a point, and an all-zero signature.
    auto ok = b64::decode(s["signature_ok"].get<std::string>()).value();
    std::vector<std::uint8_t> bad_r = ok;
    // The first 32 bytes become 2 followed by zeros, the same pattern refused above as an
    // off-curve key.
    std::fill(bad_r.begin(), bad_r.begin() + 32, 0);
    bad_r[0] = 2;
    EXPECT_EQ(kind_of(verify_signature(*key, msg, b64::encode(bad_r))), Kind::BadSignature);
    EXPECT_EQ(kind_of(verify_signature(*key, msg, b64::encode(std::vector<std::uint8_t>(64, 0)))),
              Kind::BadSignature);
    EXPECT_EQ(to_string(CryptoError::of(Kind::BadSignature)), "signature verification failed");
}

TEST(Crypto, SignatureEncodingRefusals) {
    // A sound key from the fixed seed leaves the signature text as the only failing input.
    const Identity id = Identity::from_secret_bytes(arr32(vectors()["identity"]["seed"]));
    const DeviceKey key = id.verifying_key();
    // A signature takes 86 characters; 89 and 88 map to floor(n × 3 / 4) = 66 bytes and 84 to 63,
    // while 85 is a 4k+1 length and 85 plus '=' holds padding, so both are invalid.
    struct Case {
        std::string text;
        CryptoError error;
    } cases[] = {
        {std::string(89, 'A'), CryptoError::wrong_encoding(b64::B64Error::wrong_length(64, 66))},
        {std::string(88, 'A'), CryptoError::wrong_encoding(b64::B64Error::wrong_length(64, 66))},
        {std::string(84, 'A'), CryptoError::wrong_encoding(b64::B64Error::wrong_length(64, 63))},
        {std::string(85, 'A'), CryptoError::wrong_encoding(b64::B64Error::invalid())},
        {std::string(85, 'A') + "=", CryptoError::wrong_encoding(b64::B64Error::invalid())},
    };
    for (const auto& c : cases) {
        auto r = verify_signature(key, "m", c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(Crypto, ErrorTexts) {
    // Each error kind has a fixed text, and fmt::format gives the same text as to_string.
    EXPECT_EQ(to_string(CryptoError::of(Kind::BadMac)), "MAC verification failed");
    EXPECT_EQ(to_string(CryptoError::of(Kind::FingerprintMismatch)), "fingerprint mismatch");
    EXPECT_EQ(to_string(CryptoError::of(Kind::ClockSkew)), "timestamp outside allowed skew");
    EXPECT_EQ(fmt::format("{}", CryptoError::wrong_encoding(b64::B64Error::wrong_length(64, 66))),
              "malformed encoding: expected 64 bytes, got 66");
}

TEST(Secret, WipedAndComparedInConstantTime) {
    SecretBuffer a = SecretBuffer::copy_of("topsecret");
    SecretBuffer b = a.clone();
    EXPECT_TRUE(constant_time_equal(a.span(), b.span()));
    EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("abd")));
    EXPECT_FALSE(constant_time_equal(std::string_view("abc"), std::string_view("ab")));
    EXPECT_TRUE(constant_time_equal(std::string_view(), std::string_view()));
    SecretBuffer c = std::move(a);
    // A moved-from buffer is left empty, with size zero.
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(c.view(), "topsecret");
    c.reset();
    EXPECT_TRUE(c.empty());

    std::string text = "a secret that does not fit in the small-string buffer";
    // buf and cap are taken before the wipe so the old storage can be inspected afterwards.
    const char* buf = text.data();
    const std::size_t cap = text.capacity();
    wipe(text);
    EXPECT_TRUE(text.empty());
    // An unchanged pointer shows wipe grew within capacity and cleared without reallocating, so
    // buf still addresses live storage and all cap bytes must be zero.
    EXPECT_EQ(text.data(), buf);
    for (std::size_t i = 0; i < cap; ++i)
        EXPECT_EQ(buf[i], '\0');
}
