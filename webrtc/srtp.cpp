/*
 * Wraps libsrtp2 to protect and unprotect RTP and RTCP with keys taken from DTLS-exported
 * material. Keys::from_export splits that material by DTLS role into local and remote MasterKeys.
 * Context::create checks the key lengths, initialises libsrtp once per process and builds an
 * inbound session plus an outbound one; the outbound side can be an EvpSender instead. The protect
 * calls work in place and need room past the packet for the tag. MasterKey and every temporary key
 * copy are wiped with OPENSSL_cleanse.
 */
#include "webrtc/srtp.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include "webrtc/srtp_evp.h"

namespace quillmar_webrtc::srtp {

using quillmar_base::err;

std::string_view to_string(Profile profile) {
    switch (profile) {
    case Profile::Aes128CmSha1_80:
        return "SRTP_AES128_CM_SHA1_80";
    case Profile::AeadAes128Gcm:
        return "SRTP_AEAD_AES_128_GCM";
    }
    return "unknown";
}

// The two protection profile ids this code supports; any other id yields nothing, and callers must
// reject it.
std::optional<Profile> profile_from_id(std::uint16_t id) {
    switch (id) {
    case 0x0001:
        return Profile::Aes128CmSha1_80;
    case 0x0007:
        return Profile::AeadAes128Gcm;
    default:
        return std::nullopt;
    }
}

// Both profiles use a 16-byte master key.
std::size_t key_length(Profile) {
    return 16;
}
// 12-byte salt for AES-GCM, 14-byte salt for AES-CM.
std::size_t salt_length(Profile profile) {
    return profile == Profile::AeadAes128Gcm ? 12 : 14;
}
// Bytes protection adds to an RTP packet: the 16-byte GCM tag, or the 10-byte (80-bit) HMAC-SHA1
// tag.
std::size_t rtp_overhead(Profile profile) {
    return profile == Profile::AeadAes128Gcm ? 16 : 10;
}
// RTCP also carries the 4-byte SRTCP index word.
std::size_t rtcp_overhead(Profile profile) {
    return rtp_overhead(profile) + 4;
}
// Worked example: AES-CM needs 2 × (16 + 14) = 60 bytes and AES-GCM needs 2 × (16 + 12) = 56, one
// key and salt for each side.
std::size_t export_length(Profile profile) {
    return 2 * (key_length(profile) + salt_length(profile));
}

std::string_view to_string(Error e) {
    switch (e) {
    case Error::Init:
        return "srtp initialisation failed";
    case Error::BadKey:
        return "bad srtp key";
    case Error::Auth:
        return "srtp authentication failed";
    case Error::Replay:
        return "srtp replay";
    case Error::BadPacket:
        return "bad srtp packet";
    case Error::NoRoom:
        return "no room for the srtp tag";
    case Error::Internal:
        return "srtp failure";
    }
    return "srtp failure";
}

// Input longer than the fixed storage is cut to fit; len_ records how many bytes were copied.
MasterKey::MasterKey(std::span<const std::uint8_t> key_and_salt) {
    len_ = std::min(key_and_salt.size(), bytes_.size());
    std::memcpy(bytes_.data(), key_and_salt.data(), len_);
}

// Wipes the old bytes before overwriting them. Assigning a key to itself changes nothing.
MasterKey& MasterKey::operator=(const MasterKey& other) {
    if (this != &other) {
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
        bytes_ = other.bytes_;
        len_ = other.len_;
    }
    return *this;
}

MasterKey::~MasterKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

// Worked example for AES-CM: client key [0,16), server key [16,32), client salt [32,46), server
// salt [46,60). Each side is put together as key followed by salt, 30 bytes. Any other material
// length returns BadKey.
Result<Keys, Error> Keys::from_export(Profile profile, std::span<const std::uint8_t> material,
                                      bool local_is_client) {
    const std::size_t key = key_length(profile);
    const std::size_t salt = salt_length(profile);
    if (material.size() != 2 * (key + salt)) return err(Error::BadKey);
    // client_write_key | server_write_key | client_write_salt | server_write_salt
    std::array<std::uint8_t, 32> client{}, server{};
    std::memcpy(client.data(), material.data(), key);
    std::memcpy(server.data(), material.data() + key, key);
    std::memcpy(client.data() + key, material.data() + 2 * key, salt);
    std::memcpy(server.data() + key, material.data() + 2 * key + salt, salt);
    Keys keys;
    keys.profile = profile;
    const MasterKey c(std::span(client.data(), key + salt));
    const MasterKey s(std::span(server.data(), key + salt));
    // Our DTLS role decides which half we send with: the client's half when we are the client, and
    // the server's half otherwise.
    keys.local = local_is_client ? c : s;
    keys.remote = local_is_client ? s : c;
    OPENSSL_cleanse(client.data(), client.size());
    OPENSSL_cleanse(server.data(), server.size());
    return keys;
}

// The status is static, so a failed first srtp_init makes every later call fail as well.
Result<void, Error> init() {
    static std::once_flag once;
    static srtp_err_status_t status = srtp_err_status_ok;
    // srtp_init is not thread-safe and must run once; the process keeps it until exit.
    std::call_once(once, [] { status = srtp_init(); });
    if (status != srtp_err_status_ok) return err(Error::Init);
    return {};
}

namespace {

// Both replay codes become Replay, and parameter and parse errors become BadPacket; any other
// status is Internal.
Error map_status(srtp_err_status_t s) {
    switch (s) {
    case srtp_err_status_auth_fail:
        return Error::Auth;
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
        return Error::Replay;
    case srtp_err_status_bad_param:
    case srtp_err_status_parse_err:
        return Error::BadPacket;
    default:
        return Error::Internal;
    }
}

// RTP and RTCP always get the same crypto policy.
void set_policy(srtp_policy_t& policy, Profile profile) {
    if (profile == Profile::AeadAes128Gcm) {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
}

// The smallest RTP and RTCP headers libsrtp2 reads before checking lengths itself.
constexpr std::size_t MIN_RTP = 12;
constexpr std::size_t MIN_RTCP = 8;

} // namespace

// Owns the libsrtp sessions and frees them on destruction. When evp is set it replaces the
// outbound libsrtp session, which then stays null. Held by unique_ptr, so moving a Context keeps
// the sessions where they are.
struct Context::Sessions {
    srtp_t outbound = nullptr;
    srtp_t inbound = nullptr;
    std::optional<EvpSender> evp;
    ~Sessions() {
        if (outbound) srtp_dealloc(outbound);
        if (inbound) srtp_dealloc(inbound);
    }
};

Context::Context(Profile profile, std::unique_ptr<Sessions> sessions)
    : profile_(profile), sessions_(std::move(sessions)) {}
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() = default;

Result<Context, Error> Context::create(const Keys& keys, Outbound outbound_with) {
    QM_TRY(init());
    const std::size_t want = key_length(keys.profile) + salt_length(keys.profile);
    if (keys.local.size() != want || keys.remote.size() != want) return err(Error::BadKey);

    // With Outbound::Evp the EVP sender is built from the local key first; if that fails, nothing
    // is created.
    auto sessions = std::make_unique<Sessions>();
    if (outbound_with == Outbound::Evp) {
        auto evp = EvpSender::create(keys.profile, keys.local);
        if (!evp) return err(evp.error());
        sessions->evp.emplace(std::move(*evp));
    }
    for (const bool outbound : {true, false}) {
        if (outbound && sessions->evp) continue;
        srtp_policy_t policy;
        // Zeroed so that policy fields not set below are zero.
        std::memset(&policy, 0, sizeof policy);
        set_policy(policy, keys.profile);
        // Matches any SSRC, so one session serves every stream in its direction.
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        // libsrtp2 reads the key through a non-const pointer but does not keep it.
        std::array<std::uint8_t, 32> key{};
        const auto src = outbound ? keys.local.bytes() : keys.remote.bytes();
        std::memcpy(key.data(), src.data(), src.size());
        policy.key = key.data();
        // Video loses and reorders packets in bursts; a wide window keeps late ones.
        policy.window_size = 1024;
        // Lets a packet be sent again under its own sequence number when the peer has no RTX.
        policy.allow_repeat_tx = outbound ? 1 : 0;
        srtp_t* slot = outbound ? &sessions->outbound : &sessions->inbound;
        const srtp_err_status_t status = srtp_create(slot, &policy);
        // The stack copy is wiped whether or not srtp_create succeeded.
        OPENSSL_cleanse(key.data(), key.size());
        // Clearing the slot keeps the destructor from freeing a failed session. An outbound
        // session already made is freed when `sessions` goes out of scope.
        if (status != srtp_err_status_ok) {
            *slot = nullptr;
            return err(status == srtp_err_status_bad_param ? Error::BadKey : Error::Internal);
        }
    }
    return Context(keys.profile, std::move(sessions));
}

// `len` is the RTP packet length at the start of `buffer`, and the rest of the buffer must hold
// the tag. On success the result is the protected length, written in place.
Result<std::size_t, Error> Context::protect_rtp(std::span<std::uint8_t> buffer, std::size_t len) {
    if (len < MIN_RTP || len > buffer.size()) return err(Error::BadPacket);
    if (buffer.size() - len < rtp_overhead(profile_)) return err(Error::NoRoom);
    if (len > INT_MAX - MAX_RTCP_OVERHEAD) return err(Error::BadPacket);
    if (sessions_->evp) return sessions_->evp->protect_rtp(buffer, len);
    // The earlier bound makes this int conversion lossless; libsrtp updates n to the protected
    // length.
    int n = static_cast<int>(len);
    const auto s = srtp_protect(sessions_->outbound, buffer.data(), &n);
    if (s != srtp_err_status_ok) return err(map_status(s));
    return static_cast<std::size_t>(n);
}

// Same contract as protect_rtp, with the RTCP header minimum and the larger RTCP overhead.
Result<std::size_t, Error> Context::protect_rtcp(std::span<std::uint8_t> buffer, std::size_t len) {
    if (len < MIN_RTCP || len > buffer.size()) return err(Error::BadPacket);
    if (buffer.size() - len < rtcp_overhead(profile_)) return err(Error::NoRoom);
    if (len > INT_MAX - MAX_RTCP_OVERHEAD) return err(Error::BadPacket);
    if (sessions_->evp) return sessions_->evp->protect_rtcp(buffer, len);
    int n = static_cast<int>(len);
    const auto s = srtp_protect_rtcp(sessions_->outbound, buffer.data(), &n);
    if (s != srtp_err_status_ok) return err(map_status(s));
    return static_cast<std::size_t>(n);
}

// Grows the vector by exactly the tag room, protects in place, then trims it to the length
// returned. On failure its size goes back to the original length.
Result<void, Error> Context::protect_rtp(std::vector<std::uint8_t>& packet) {
    const std::size_t len = packet.size();
    packet.resize(len + rtp_overhead(profile_));
    auto n = protect_rtp(std::span(packet), len);
    if (!n) {
        packet.resize(len);
        return err(n.error());
    }
    packet.resize(*n);
    return {};
}

// As the RTP vector overload, sized for the SRTCP tag and index.
Result<void, Error> Context::protect_rtcp(std::vector<std::uint8_t>& packet) {
    const std::size_t len = packet.size();
    packet.resize(len + rtcp_overhead(profile_));
    auto n = protect_rtcp(std::span(packet), len);
    if (!n) {
        packet.resize(len);
        return err(n.error());
    }
    packet.resize(*n);
    return {};
}

// Decrypts in place. The returned length, shorter than the input, marks the plaintext prefix to
// read. Replays within the 1024-packet window and failed authentication come back as errors.
Result<std::size_t, Error> Context::unprotect_rtp(std::span<std::uint8_t> packet) {
    if (packet.size() < MIN_RTP || packet.size() > INT_MAX) return err(Error::BadPacket);
    int n = static_cast<int>(packet.size());
    const auto s = srtp_unprotect(sessions_->inbound, packet.data(), &n);
    if (s != srtp_err_status_ok) return err(map_status(s));
    return static_cast<std::size_t>(n);
}

Result<std::size_t, Error> Context::unprotect_rtcp(std::span<std::uint8_t> packet) {
    if (packet.size() < MIN_RTCP || packet.size() > INT_MAX) return err(Error::BadPacket);
    int n = static_cast<int>(packet.size());
    const auto s = srtp_unprotect_rtcp(sessions_->inbound, packet.data(), &n);
    if (s != srtp_err_status_ok) return err(map_status(s));
    return static_cast<std::size_t>(n);
}

} // namespace quillmar_webrtc::srtp
