// DTLS 1.2 (OpenSSL 3) for DTLS-SRTP, without sockets or threads: the caller feeds received
// datagrams and time-outs and collects the datagrams to send. Each written record flight is
// split into datagrams of at most the MTU (1200 bytes by default).
//
// OpenSSL runs its retransmission timer on its own clock, so the instants passed in must be
// real monotonic time (std::chrono::steady_clock), not a simulated clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "webrtc/srtp.h"

namespace quillmar_webrtc::dtls {

using quillmar_base::Result;
using Instant = std::chrono::steady_clock::time_point;

struct Error {
    enum class Kind : std::uint8_t {
        Certificate,     // the certificate could not be made or used
        BadFingerprint,  // a fingerprint text that does not parse
        Setup,           // OpenSSL could not set up the connection
        State,           // the call does not fit the connection's state
        Handshake,       // the handshake failed (the peer refused us or sent garbage)
        PeerCertificate, // the peer's certificate does not match the expected fingerprint
        NoSrtp,          // the peer agreed on no SRTP profile we offered
        Closed,          // the connection is closed
        TooLarge,        // application data larger than one record may carry
    };
    Kind kind;
    std::string detail; // OpenSSL's reason or our own words; may be empty

    friend bool operator==(const Error& a, const Error& b) { return a.kind == b.kind; }
};
// "dtls handshake failed: {detail}" and the like.
std::string to_string(const Error& e);

// A certificate fingerprint as SDP carries it (RFC 8122): "sha-256 AB:CD:...".
struct Fingerprint {
    std::string algorithm; // lower case: "sha-1", "sha-224", "sha-256", "sha-384", "sha-512"
    std::vector<std::uint8_t> digest;

    // Accepts the algorithm in any case and hex digits in any case; the digest length must
    // match the algorithm.
    static Result<Fingerprint, Error> parse(std::string_view text);
    // "sha-256 AB:CD:..." (upper-case hex).
    std::string to_string() const;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// An ECDSA P-256 key with a self-signed certificate, made once per engine and shared by its
// connection(s). Immutable once made.
class Certificate {
public:
    static Result<std::shared_ptr<const Certificate>, Error> generate();
    ~Certificate();
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // The SHA-256 fingerprint for the SDP "a=fingerprint" line.
    const Fingerprint& fingerprint() const { return fingerprint_; }
    std::string fingerprint_text() const { return fingerprint_.to_string(); }
    // DER of the certificate, for tests and logs.
    std::vector<std::uint8_t> der() const;

    // The OpenSSL objects (X509*, EVP_PKEY*), for the connection.
    void* x509() const { return x509_; }
    void* pkey() const { return pkey_; }

private:
    Certificate() = default;
    void* x509_ = nullptr;
    void* pkey_ = nullptr;
    Fingerprint fingerprint_;
};

enum class Role : std::uint8_t {
    Client, // sends the ClientHello (SDP "a=setup:active")
    Server, // waits for it (SDP "a=setup:passive"); the host's usual side
};

struct Config {
    Role role = Role::Server;
    std::shared_ptr<const Certificate> certificate;
    // The peer's certificate must match one of these; may also be given later with
    // Connection::set_remote_fingerprints, but before the peer's certificate arrives.
    std::vector<Fingerprint> remote_fingerprints;
    // Offered (client) or accepted (server) in this order of preference.
    std::vector<srtp::Profile> srtp_profiles = {srtp::Profile::AeadAes128Gcm,
                                                srtp::Profile::Aes128CmSha1_80};
    // The largest datagram DTLS writes.
    std::size_t mtu = 1200;
    // First retransmission time-out of a flight; doubled at each retransmission up to 60 s.
    std::chrono::milliseconds initial_retransmit{1000};
};

enum class State : std::uint8_t {
    New,        // made, not started
    Connecting, // handshake in progress
    Connected,  // handshake done and the peer's fingerprint verified
    Closed,     // close_notify sent or received
    Failed,     // fatal error; see Connection::error
};
std::string_view to_string(State s);

// What a connection reports to its owner.
struct Connected {
    srtp::Profile profile; // the SRTP profile both sides agreed on
};
struct ApplicationData {
    std::vector<std::uint8_t> data; // one record's payload (one SCTP packet, for data channels)
};
struct PeerClosed {}; // the peer sent close_notify
using Event = std::variant<Connected, ApplicationData, PeerClosed>;

class Connection {
public:
    static Result<std::unique_ptr<Connection>, Error> create(Config config);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Role role() const;
    State state() const { return state_; }
    // The error that put the connection in Failed.
    const std::optional<Error>& error() const { return error_; }

    void set_remote_fingerprints(std::vector<Fingerprint> fingerprints);

    // Begins the handshake: the client writes its ClientHello, the server starts listening.
    Result<void, Error> start(Instant now);

    // One received datagram (its first byte in 20..63). A fatal failure is returned once and
    // leaves the connection Failed; any alert to send is still queued for poll_datagram.
    Result<void, Error> handle_datagram(std::span<const std::uint8_t> datagram, Instant now);

    // When the retransmission timer is due; nothing when no flight waits for an answer.
    std::optional<Instant> next_timeout() const { return deadline_; }
    // Retransmits the last flight when its timer has expired.
    Result<void, Error> handle_timeout(Instant now);

    // The next datagram to send, oldest first.
    std::optional<std::vector<std::uint8_t>> poll_datagram();
    std::optional<Event> poll_event();

    // Sends one record of application data (Connected only). At most max_app_data() bytes.
    Result<void, Error> send(std::span<const std::uint8_t> data);
    std::size_t max_app_data() const;

    // The SRTP profile and keys for this side (Connected only).
    Result<srtp::Keys, Error> srtp_keys() const;
    // RFC 5705 exporter, exposed for tests and other protocols.
    Result<std::vector<std::uint8_t>, Error> export_keying_material(std::string_view label,
                                                                    std::size_t length) const;

    // Sends close_notify (once) and moves to Closed.
    void close();

    struct Impl;

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    void update_deadline(Instant now);
    void fail(Error e);
    Result<void, Error> advance(Instant now);

    std::unique_ptr<Impl> impl_;
    State state_ = State::New;
    std::optional<Error> error_;
    std::optional<Instant> deadline_;
};

} // namespace quillmar_webrtc::dtls
