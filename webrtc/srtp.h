// SRTP and SRTCP (RFC 3711, RFC 7714) over libsrtp2, keyed from a DTLS-SRTP export (RFC 5764).
// One Context protects what we send and unprotects what the peer sends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillmar_webrtc::srtp {

using quillmar_base::Result;

// The DTLS-SRTP protection profiles we offer, with their registered ids (RFC 5764, RFC 7714).
enum class Profile : std::uint16_t {
    Aes128CmSha1_80 = 0x0001, // SRTP_AES128_CM_SHA1_80
    AeadAes128Gcm = 0x0007,   // SRTP_AEAD_AES_128_GCM
};

// "SRTP_AES128_CM_SHA1_80" or "SRTP_AEAD_AES_128_GCM", the names OpenSSL knows them by.
std::string_view to_string(Profile profile);
std::optional<Profile> profile_from_id(std::uint16_t id);

std::size_t key_length(Profile profile);  // 16 for both
std::size_t salt_length(Profile profile); // 14 for AES-CM, 12 for GCM
// Bytes added to an RTP packet by protection (the authentication tag).
std::size_t rtp_overhead(Profile profile); // 10 or 16
// Bytes added to an RTCP packet (tag and the 4-byte E+index word).
std::size_t rtcp_overhead(Profile profile); // 14 or 20
// The most any profile adds; leave this much room after a packet to protect it in place.
constexpr std::size_t MAX_RTP_OVERHEAD = 16;
constexpr std::size_t MAX_RTCP_OVERHEAD = 20;
// Bytes of keying material to export from DTLS for a profile: 2 × (key + salt).
std::size_t export_length(Profile profile);
// The exporter label of RFC 5764.
constexpr std::string_view EXPORTER_LABEL = "EXTRACTOR-dtls_srtp";

enum class Error : std::uint8_t {
    Init,      // libsrtp2 could not be initialised
    BadKey,    // wrong key length or an unsupported profile
    Auth,      // authentication failed
    Replay,    // a replayed or too old packet
    BadPacket, // too short, or not RTP/RTCP
    NoRoom,    // the buffer has no room for the authentication tag
    Internal,  // any other libsrtp2 failure
};
std::string_view to_string(Error e);

// A master key followed by its master salt, wiped when released.
class MasterKey {
public:
    MasterKey() = default;
    explicit MasterKey(std::span<const std::uint8_t> key_and_salt);
    MasterKey(const MasterKey& other) : MasterKey(other.bytes()) {}
    MasterKey& operator=(const MasterKey& other);
    ~MasterKey();

    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), len_}; }
    std::size_t size() const { return len_; }

private:
    std::array<std::uint8_t, 32> bytes_{};
    std::size_t len_ = 0;
};

// The keys of one DTLS-SRTP association, already split by direction.
struct Keys {
    Profile profile = Profile::Aes128CmSha1_80;
    MasterKey local;  // protects what we send
    MasterKey remote; // unprotects what the peer sends

    // Splits exported material (client key, server key, client salt, server salt; RFC 5764
    // section 4.2) for the side that was the DTLS client (`local_is_client`) or the server.
    static Result<Keys, Error> from_export(Profile profile, std::span<const std::uint8_t> material,
                                           bool local_is_client);
};

// Initialises libsrtp2 once per process; safe from any thread. Context::create calls it.
Result<void, Error> init();

// Which code protects what we send. Both produce the same bytes; EVP is several times faster
// than Debian's libsrtp2, which remains for tests and comparisons.
enum class Outbound : std::uint8_t { Evp, Libsrtp };

// Protection state of one association: an outbound session for our SSRCs and an inbound one
// for the peer's (any SSRC), the latter always on libsrtp2. Not thread-safe; one owner.
class Context {
public:
    static Result<Context, Error> create(const Keys& keys, Outbound outbound = Outbound::Evp);
    Context(Context&&) noexcept;
    Context& operator=(Context&&) noexcept;
    ~Context();

    Profile profile() const { return profile_; }

    // Protects the `len` bytes of plain RTP at the start of `buffer` in place; the buffer must
    // have room for rtp_overhead() more bytes. Returns the protected length.
    Result<std::size_t, Error> protect_rtp(std::span<std::uint8_t> buffer, std::size_t len);
    Result<std::size_t, Error> protect_rtcp(std::span<std::uint8_t> buffer, std::size_t len);
    // The same on a vector, grown as needed.
    Result<void, Error> protect_rtp(std::vector<std::uint8_t>& packet);
    Result<void, Error> protect_rtcp(std::vector<std::uint8_t>& packet);

    // Checks and decrypts in place; returns the plain length. Input is untrusted.
    Result<std::size_t, Error> unprotect_rtp(std::span<std::uint8_t> packet);
    Result<std::size_t, Error> unprotect_rtcp(std::span<std::uint8_t> packet);

private:
    struct Sessions;
    Context(Profile profile, std::unique_ptr<Sessions> sessions);
    Profile profile_;
    std::unique_ptr<Sessions> sessions_;
};

} // namespace quillmar_webrtc::srtp
