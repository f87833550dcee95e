// The sending half of SRTP and SRTCP on OpenSSL's EVP ciphers: AES-128 in counter mode with
// HMAC-SHA1-80 (RFC 3711) and AEAD AES-128-GCM (RFC 7714). Debian's libsrtp2 runs its ciphers
// through NSS, several times slower than EVP with AES-NI and SHA extensions; libsrtp2 keeps the
// receiving half, and tests prove the two produce identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "webrtc/srtp.h"

namespace quillmar_webrtc::srtp {

class EvpSender {
public:
    // `master` is the master key followed by the master salt of `profile`.
    static Result<EvpSender, Error> create(Profile profile, const MasterKey& master);
    EvpSender(EvpSender&&) noexcept;
    EvpSender& operator=(EvpSender&&) noexcept;
    ~EvpSender();

    Profile profile() const { return profile_; }

    // Protect the `len` bytes of plain RTP or RTCP at the start of `buffer` in place; the buffer
    // needs rtp_overhead() or rtcp_overhead() bytes of room after them. Returns the new length.
    Result<std::size_t, Error> protect_rtp(std::span<std::uint8_t> buffer, std::size_t len);
    Result<std::size_t, Error> protect_rtcp(std::span<std::uint8_t> buffer, std::size_t len);

private:
    struct State;
    EvpSender(Profile profile, std::unique_ptr<State> state);
    Profile profile_;
    std::unique_ptr<State> state_;
};

} // namespace quillmar_webrtc::srtp
