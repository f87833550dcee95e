// The HMAC runs on the digest's own SHA-1 functions from precomputed inner and outer states:
// per packet that is two struct copies, where EVP_MAC re-initialises through the provider and
// EVP_MD_CTX_copy_ex allocates a fresh digest context; measured, this saves a third of the
// authentication time of a 1200-byte packet. OpenSSL 3 marks these functions deprecated but
// keeps them; nothing else here uses them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "webrtc/srtp_evp.h"

#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "webrtc/bytes.h"

namespace quillmar_webrtc::srtp {

using quillmar_base::err;

namespace {

constexpr std::size_t KEY_LEN = 16;
constexpr std::size_t AUTH_KEY_LEN = 20; // HMAC-SHA1
constexpr std::size_t CM_SALT_LEN = 14;
constexpr std::size_t GCM_SALT_LEN = 12;
constexpr std::size_t CM_TAG_LEN = 10;
constexpr std::size_t GCM_TAG_LEN = 16;
constexpr std::size_t RTP_HEADER = 12;
constexpr std::size_t RTCP_HEADER = 8;
// SRTCP indexes are 31 bits; the last one may not be used (RFC 3711 section 3.3.1).
constexpr std::uint32_t MAX_RTCP_INDEX = 0x7FFFFFFF;

// Key derivation labels (RFC 3711 section 4.3.1).
enum Label : std::uint8_t {
    RTP_ENCRYPTION = 0,
    RTP_AUTH = 1,
    RTP_SALT = 2,
    RTCP_ENCRYPTION = 3,
    RTCP_AUTH = 4,
    RTCP_SALT = 5,
};

struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    CipherCtx() = default;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// HMAC-SHA1 (RFC 2104) keyed once: the SHA-1 states after the key XOR ipad and XOR opad blocks.
struct Hmac {
    SHA_CTX inner{};
    SHA_CTX outer{};
    Hmac() = default;
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;
    ~Hmac() {
        OPENSSL_cleanse(&inner, sizeof inner);
        OPENSSL_cleanse(&outer, sizeof outer);
    }

    bool init(std::span<const std::uint8_t> key) {
        if (key.size() > SHA_CBLOCK) return false;
        std::array<std::uint8_t, SHA_CBLOCK> ipad{}, opad{};
        for (std::size_t i = 0; i < SHA_CBLOCK; ++i) {
            const std::uint8_t k = i < key.size() ? key[i] : 0;
            ipad[i] = k ^ 0x36;
            opad[i] = k ^ 0x5c;
        }
        const bool ok =
            SHA1_Init(&inner) == 1 && SHA1_Update(&inner, ipad.data(), ipad.size()) == 1 &&
            SHA1_Init(&outer) == 1 && SHA1_Update(&outer, opad.data(), opad.size()) == 1;
        OPENSSL_cleanse(ipad.data(), ipad.size());
        OPENSSL_cleanse(opad.data(), opad.size());
        return ok;
    }

    bool mac(const std::uint8_t* data, std::size_t len, const std::uint8_t* suffix,
             std::array<std::uint8_t, SHA_DIGEST_LENGTH>& out) const {
        SHA_CTX c = inner;
        bool ok = SHA1_Update(&c, data, len) == 1 && (!suffix || SHA1_Update(&c, suffix, 4) == 1) &&
                  SHA1_Final(out.data(), &c) == 1;
        c = outer;
        ok = ok && SHA1_Update(&c, out.data(), out.size()) == 1 && SHA1_Final(out.data(), &c) == 1;
        OPENSSL_cleanse(&c, sizeof c);
        return ok;
    }
};

// The AES-CM PRF with a key derivation rate of 0: the key stream of AES-128-CTR under the master
// key, started at (master salt XOR label << 48) << 16. A 12-byte GCM salt is padded with zeros.
bool derive(std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> master_salt,
            Label label, std::span<std::uint8_t> out) {
    std::array<std::uint8_t, 16> iv{};
    std::memcpy(iv.data(), master_salt.data(), master_salt.size());
    iv[7] ^= label;
    CipherCtx ctx;
    int n = 0;
    std::memset(out.data(), 0, out.size());
    const bool ok =
        ctx.p &&
        EVP_EncryptInit_ex(ctx.p, EVP_aes_128_ctr(), nullptr, master_key.data(), iv.data()) == 1 &&
        EVP_EncryptUpdate(ctx.p, out.data(), &n, out.data(), static_cast<int>(out.size())) == 1;
    OPENSSL_cleanse(iv.data(), iv.size());
    return ok;
}

// What one direction of one kind of packet (RTP or RTCP) is protected with.
struct Direction {
    CipherCtx cipher;
    Hmac mac;
    std::array<std::uint8_t, 14> salt{};
    std::size_t salt_len = 0;
    ~Direction() { OPENSSL_cleanse(salt.data(), salt.size()); }

    bool init(Profile profile, std::span<const std::uint8_t> key,
              std::span<const std::uint8_t> master_salt, Label enc, Label auth, Label salt_label) {
        const bool gcm = profile == Profile::AeadAes128Gcm;
        salt_len = gcm ? GCM_SALT_LEN : CM_SALT_LEN;
        std::array<std::uint8_t, KEY_LEN> session_key{};
        std::array<std::uint8_t, AUTH_KEY_LEN> auth_key{};
        bool ok = cipher.p && derive(key, master_salt, enc, session_key) &&
                  derive(key, master_salt, salt_label, std::span(salt.data(), salt_len));
        if (ok)
            ok = EVP_EncryptInit_ex(cipher.p, gcm ? EVP_aes_128_gcm() : EVP_aes_128_ctr(), nullptr,
                                    session_key.data(), nullptr) == 1;
        if (ok && !gcm) ok = derive(key, master_salt, auth, auth_key) && mac.init(auth_key);
        OPENSSL_cleanse(session_key.data(), session_key.size());
        OPENSSL_cleanse(auth_key.data(), auth_key.size());
        return ok;
    }

    // AES-CM: the payload is XORed with the key stream that starts at (salt XOR ssrc << 64 XOR
    // index << 16) << 16.
    bool ctr(std::uint32_t ssrc, std::uint64_t index, std::uint8_t* data, std::size_t len) {
        std::array<std::uint8_t, 16> iv{};
        bytes::write32(iv.data() + 4, ssrc);
        bytes::write16(iv.data() + 8, static_cast<std::uint16_t>(index >> 32));
        bytes::write32(iv.data() + 10, static_cast<std::uint32_t>(index));
        for (std::size_t i = 0; i < salt_len; ++i)
            iv[i] ^= salt[i];
        int n = 0;
        return EVP_EncryptInit_ex(cipher.p, nullptr, nullptr, nullptr, iv.data()) == 1 &&
               (len == 0 ||
                EVP_EncryptUpdate(cipher.p, data, &n, data, static_cast<int>(len)) == 1);
    }

    // HMAC-SHA1 over the message and an optional 4-byte suffix, cut to 80 bits.
    bool tag(const std::uint8_t* data, std::size_t len, const std::uint8_t* suffix,
             std::uint8_t* out) {
        std::array<std::uint8_t, SHA_DIGEST_LENGTH> full{};
        const bool ok = mac.mac(data, len, suffix, full);
        std::memcpy(out, full.data(), CM_TAG_LEN);
        return ok;
    }

    // AES-GCM with a 12-byte IV: the payload in place, the tag written at `tag_out`.
    bool gcm(const std::array<std::uint8_t, 12>& nonce, std::span<const std::uint8_t> aad1,
             std::span<const std::uint8_t> aad2, std::uint8_t* data, std::size_t len,
             std::uint8_t* tag_out) {
        std::array<std::uint8_t, 12> iv = nonce;
        for (std::size_t i = 0; i < GCM_SALT_LEN; ++i)
            iv[i] ^= salt[i];
        int n = 0;
        bool ok = EVP_EncryptInit_ex(cipher.p, nullptr, nullptr, nullptr, iv.data()) == 1 &&
                  EVP_EncryptUpdate(cipher.p, nullptr, &n, aad1.data(),
                                    static_cast<int>(aad1.size())) == 1;
        if (ok && !aad2.empty())
            ok = EVP_EncryptUpdate(cipher.p, nullptr, &n, aad2.data(),
                                   static_cast<int>(aad2.size())) == 1;
        if (ok && len > 0)
            ok = EVP_EncryptUpdate(cipher.p, data, &n, data, static_cast<int>(len)) == 1;
        return ok && EVP_EncryptFinal_ex(cipher.p, data + len, &n) == 1 &&
               EVP_CIPHER_CTX_ctrl(cipher.p, EVP_CTRL_GCM_GET_TAG, GCM_TAG_LEN, tag_out) == 1;
    }
};

// Sending state of one SSRC. The packet index follows libsrtp2's estimate from the highest index
// sent so far, so a retransmission under an old sequence number gets its old index back.
struct Stream {
    std::uint32_t ssrc = 0;
    std::uint64_t highest = 0; // ROC << 16 | SEQ
    std::uint32_t rtcp_index = 0;
};

// RFC 3711 appendix A, as libsrtp2 applies it to the sending side: until the highest index
// passes 2^15 the rollover counter is taken as 0.
std::uint64_t packet_index(const Stream& s, std::uint16_t seq) {
    constexpr int HALF = 1 << 15;
    if (s.highest <= std::uint64_t(HALF)) return seq;
    auto roc = static_cast<std::uint32_t>(s.highest >> 16);
    const int last = static_cast<std::uint16_t>(s.highest);
    if (last < HALF) {
        if (int(seq) - last > HALF) --roc;
    } else if (last - HALF > int(seq)) {
        ++roc;
    }
    return static_cast<std::uint64_t>(roc) << 16 | seq;
}

std::size_t rtp_header_length(std::span<const std::uint8_t> p, std::size_t len) {
    if (len < RTP_HEADER || (p[0] >> 6) != 2) return 0;
    std::size_t h = RTP_HEADER + 4 * std::size_t(p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (len < h + 4) return 0;
        h += 4 + 4 * std::size_t(bytes::read16(p.data() + h + 2));
    }
    return h <= len ? h : 0;
}

} // namespace

struct EvpSender::State {
    Direction rtp;
    Direction rtcp;
    std::vector<Stream> streams;

    Stream& stream(std::uint32_t ssrc) {
        for (auto& s : streams)
            if (s.ssrc == ssrc) return s;
        return streams.emplace_back(Stream{ssrc});
    }
};

EvpSender::EvpSender(Profile profile, std::unique_ptr<State> state)
    : profile_(profile), state_(std::move(state)) {}
EvpSender::EvpSender(EvpSender&&) noexcept = default;
EvpSender& EvpSender::operator=(EvpSender&&) noexcept = default;
EvpSender::~EvpSender() = default;

Result<EvpSender, Error> EvpSender::create(Profile profile, const MasterKey& master) {
    const std::size_t salt = salt_length(profile);
    if (master.size() != KEY_LEN + salt) return err(Error::BadKey);
    const auto key = master.bytes().first(KEY_LEN);
    const auto master_salt = master.bytes().subspan(KEY_LEN, salt);
    auto state = std::make_unique<State>();
    if (!state->rtp.init(profile, key, master_salt, RTP_ENCRYPTION, RTP_AUTH, RTP_SALT) ||
        !state->rtcp.init(profile, key, master_salt, RTCP_ENCRYPTION, RTCP_AUTH, RTCP_SALT))
        return err(Error::Internal);
    return EvpSender(profile, std::move(state));
}

Result<std::size_t, Error> EvpSender::protect_rtp(std::span<std::uint8_t> buffer, std::size_t len) {
    if (len > buffer.size() || len > INT32_MAX) return err(Error::BadPacket);
    const std::size_t header = rtp_header_length(buffer, len);
    if (header == 0) return err(Error::BadPacket);
    if (buffer.size() - len < rtp_overhead(profile_)) return err(Error::NoRoom);
    std::uint8_t* p = buffer.data();
    const std::uint32_t ssrc = bytes::read32(p + 8);
    Stream& s = state_->stream(ssrc);
    const std::uint64_t index = packet_index(s, bytes::read16(p + 2));
    if (index > s.highest) s.highest = index;
    const auto roc = static_cast<std::uint32_t>(index >> 16);

    if (profile_ == Profile::AeadAes128Gcm) {
        std::array<std::uint8_t, 12> nonce{};
        bytes::write32(nonce.data() + 2, ssrc);
        bytes::write32(nonce.data() + 6, roc);
        bytes::write16(nonce.data() + 10, static_cast<std::uint16_t>(index));
        if (!state_->rtp.gcm(nonce, std::span(p, header), {}, p + header, len - header, p + len))
            return err(Error::Internal);
        return len + GCM_TAG_LEN;
    }
    std::array<std::uint8_t, 4> roc_bytes{};
    bytes::write32(roc_bytes.data(), roc);
    if (!state_->rtp.ctr(ssrc, index, p + header, len - header) ||
        !state_->rtp.tag(p, len, roc_bytes.data(), p + len))
        return err(Error::Internal);
    return len + CM_TAG_LEN;
}

Result<std::size_t, Error> EvpSender::protect_rtcp(std::span<std::uint8_t> buffer,
                                                   std::size_t len) {
    if (len < RTCP_HEADER || len > buffer.size() || len > INT32_MAX) return err(Error::BadPacket);
    if (buffer.size() - len < rtcp_overhead(profile_)) return err(Error::NoRoom);
    std::uint8_t* p = buffer.data();
    const std::uint32_t ssrc = bytes::read32(p + 4);
    Stream& s = state_->stream(ssrc);
    // A key must not protect more SRTCP packets than the index counts; the session needs new keys.
    if (s.rtcp_index >= MAX_RTCP_INDEX) return err(Error::Internal);
    const std::uint32_t index = ++s.rtcp_index;
    std::array<std::uint8_t, 4> trailer{};
    bytes::write32(trailer.data(), 0x80000000u | index); // E: the payload is encrypted

    if (profile_ == Profile::AeadAes128Gcm) {
        std::array<std::uint8_t, 12> nonce{};
        bytes::write32(nonce.data() + 2, ssrc);
        bytes::write32(nonce.data() + 8, index);
        if (!state_->rtcp.gcm(nonce, std::span(p, RTCP_HEADER), trailer, p + RTCP_HEADER,
                              len - RTCP_HEADER, p + len))
            return err(Error::Internal);
        std::memcpy(p + len + GCM_TAG_LEN, trailer.data(), trailer.size());
        return len + GCM_TAG_LEN + trailer.size();
    }
    if (!state_->rtcp.ctr(ssrc, index, p + RTCP_HEADER, len - RTCP_HEADER))
        return err(Error::Internal);
    std::memcpy(p + len, trailer.data(), trailer.size());
    if (!state_->rtcp.tag(p, len + trailer.size(), nullptr, p + len + trailer.size()))
        return err(Error::Internal);
    return len + trailer.size() + CM_TAG_LEN;
}

} // namespace quillmar_webrtc::srtp
