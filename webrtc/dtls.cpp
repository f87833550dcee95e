/*
 * Runs a DTLS 1.2 handshake over OpenSSL for a WebRTC peer without a socket: the owner feeds in
 * received datagrams and timer ticks, then polls outgoing datagrams and events. A custom datagram
 * BIO joins OpenSSL to two queues in Connection::Impl, so each OpenSSL write becomes one outgoing
 * datagram and each read consumes one queued datagram. The peer is accepted only if its leaf
 * certificate's digest matches a configured remote fingerprint, checked in the verify callback and
 * again after the handshake, and an SRTP profile must be agreed before the state becomes
 * Connected. Certificate makes the local self-signed P-256 certificate.
 */
#include "webrtc/dtls.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/log.h"
#include "webrtc/random.h"

namespace quillmar_webrtc::dtls {

using quillmar_base::err;

namespace {

// Log target for this file's debug messages.
constexpr const char* TARGET = "quillmar_webrtc::dtls";

// The suites browsers and aiortc offer for DTLS 1.2, strongest first; the RSA ones serve peers
// whose certificate is RSA when they are the server.
constexpr const char* CIPHERS = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"
                                "ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
// Ceiling of the DTLS retransmission timer in microseconds (60 s); timer_callback doubles up to
// it.
constexpr unsigned MAX_RETRANSMIT_US = 60'000'000;

// OpenSSL's queued errors as one line; clears the queue.
std::string openssl_errors() {
    std::string text;
    // ERR_get_error pops the oldest queued error and returns 0 once the queue is empty, which ends
    // the loop and leaves the queue clear.
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

Error make_error(Error::Kind kind, std::string detail = {}) {
    return Error{kind, std::move(detail)};
}

// Maps the lowercase SDP hash names to OpenSSL digests; any other name gives nullptr, which parse
// reports as an unknown hash and fingerprint_of as no fingerprint.
const EVP_MD* digest_for(std::string_view algorithm) {
    if (algorithm == "sha-1") return EVP_sha1();
    if (algorithm == "sha-224") return EVP_sha224();
    if (algorithm == "sha-256") return EVP_sha256();
    if (algorithm == "sha-384") return EVP_sha384();
    if (algorithm == "sha-512") return EVP_sha512();
    return nullptr;
}

// The unsigned char cast keeps std::isspace defined for bytes above 127.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Returns -1 for anything that is not a hex digit; both letter cases are accepted.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// Joins the kind's fixed text with the detail when there is one, e.g. Setup with detail "bad mtu"
// gives "dtls setup failed: bad mtu".
std::string to_string(const Error& e) {
    std::string_view base;
    switch (e.kind) {
    case Error::Kind::Certificate:
        base = "dtls certificate failure";
        break;
    case Error::Kind::BadFingerprint:
        base = "bad fingerprint";
        break;
    case Error::Kind::Setup:
        base = "dtls setup failed";
        break;
    case Error::Kind::State:
        base = "dtls invalid state";
        break;
    case Error::Kind::Handshake:
        base = "dtls handshake failed";
        break;
    case Error::Kind::PeerCertificate:
        base = "peer certificate does not match the expected fingerprint";
        break;
    case Error::Kind::NoSrtp:
        base = "no srtp profile agreed";
        break;
    case Error::Kind::Closed:
        base = "dtls connection closed";
        break;
    case Error::Kind::TooLarge:
        base = "dtls application data too large";
        break;
    }
    if (e.detail.empty()) return std::string(base);
    return fmt::format("{}: {}", base, e.detail);
}

std::string_view to_string(State s) {
    switch (s) {
    case State::New:
        return "new";
    case State::Connecting:
        return "connecting";
    case State::Connected:
        return "connected";
    case State::Closed:
        return "closed";
    case State::Failed:
        return "failed";
    }
    // Reached only for a value outside the named states.
    return "unknown";
}

// ---------------------------------------------------------------------------------------------
// Fingerprint

Result<Fingerprint, Error> Fingerprint::parse(std::string_view text) {
    text = trim(text);
    // The algorithm ends at the first space or tab; text with no separator, such as a bare hash
    // name, fails here.
    const auto space = text.find_first_of(" \t");
    if (space == std::string_view::npos)
        return err(make_error(Error::Kind::BadFingerprint, "no algorithm"));
    Fingerprint fp;
    // Lowercased so an uppercase name from SDP matches digest_for; the stored algorithm keeps the
    // lowercase form.
    for (char c : text.substr(0, space))
        fp.algorithm.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const EVP_MD* md = digest_for(fp.algorithm);
    if (!md) return err(make_error(Error::Kind::BadFingerprint, "unknown hash " + fp.algorithm));
    std::string_view hex = trim(text.substr(space));
    // "AB:CD:...:EF": pairs of hex digits separated by colons.
    while (!hex.empty()) {
        // A single leftover digit cannot form a byte.
        if (hex.size() < 2) return err(make_error(Error::Kind::BadFingerprint, "odd digit"));
        const int hi = hex_value(hex[0]), lo = hex_value(hex[1]);
        if (hi < 0 || lo < 0) return err(make_error(Error::Kind::BadFingerprint, "not hex"));
        fp.digest.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        hex.remove_prefix(2);
        if (hex.empty()) break;
        // After each byte there must be either the end or exactly one colon followed by more text,
        // so "AB:" and "ABCD" both fail.
        if (hex[0] != ':' || hex.size() == 1)
            return err(make_error(Error::Kind::BadFingerprint, "bad separator"));
        hex.remove_prefix(1);
    }
    // The byte count must equal the hash's output size, e.g. 32 bytes, written as 95 characters
    // with colons, for sha-256.
    if (fp.digest.size() != static_cast<std::size_t>(EVP_MD_get_size(md)))
        return err(make_error(Error::Kind::BadFingerprint, "wrong digest length"));
    return fp;
}

std::string Fingerprint::to_string() const {
    // Uppercase hex pairs joined by colons after the algorithm, the same form parse accepts.
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string text = algorithm;
    text.push_back(' ');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i) text.push_back(':');
        text.push_back(HEX[digest[i] >> 4]);
        text.push_back(HEX[digest[i] & 0xF]);
    }
    return text;
}

namespace {

// Digest of the certificate under the named hash; nullopt for an unknown name, a null certificate
// or a failed digest.
std::optional<Fingerprint> fingerprint_of(X509* cert, std::string_view algorithm) {
    const EVP_MD* md = digest_for(algorithm);
    if (!md || !cert) return std::nullopt;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, md, buf, &len) != 1) return std::nullopt;
    return Fingerprint{std::string(algorithm), std::vector<std::uint8_t>(buf, buf + len)};
}

// True when any expected fingerprint matches under its own algorithm, so a peer may offer several
// hashes; CRYPTO_memcmp takes the same time wherever the bytes differ.
bool matches_any(X509* cert, const std::vector<Fingerprint>& expected) {
    for (const auto& fp : expected) {
        const auto actual = fingerprint_of(cert, fp.algorithm);
        if (actual && actual->digest.size() == fp.digest.size() &&
            CRYPTO_memcmp(actual->digest.data(), fp.digest.data(), fp.digest.size()) == 0)
            return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Certificate

Certificate::~Certificate() {
    // The certificate owns both OpenSSL objects; either may still be null when generate stopped
    // part way, and both free functions accept null.
    X509_free(static_cast<X509*>(x509_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
}

Result<std::shared_ptr<const Certificate>, Error> Certificate::generate() {
    ERR_clear_error();
    // Ownership is taken before any OpenSSL call, so each early return below frees whatever was
    // already attached.
    std::shared_ptr<Certificate> cert(new Certificate());
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    if (!pkey) return err(make_error(Error::Kind::Certificate, openssl_errors()));
    cert->pkey_ = pkey;
    X509* x = X509_new();
    if (!x) return err(make_error(Error::Kind::Certificate, openssl_errors()));
    cert->x509_ = x;

    // A random positive 63-bit serial: peers cache nothing by it, but equal serials from one
    // issuer name confuse some stacks.
    std::uint8_t serial_bytes[8];
    if (!random::fill(serial_bytes))
        return err(make_error(Error::Kind::Certificate, std::string(random::to_string({}))));
    // Clearing the top bit keeps the serial positive, since ASN.1 integers are signed.
    serial_bytes[0] &= 0x7F;
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    // ok stays false if either conversion fails; the BIGNUM is freed in both cases because the
    // serial is copied into the certificate.
    bool ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr;
    BN_free(serial);

    X509_NAME* name = X509_get_subject_name(x);
    // Version value 2 means X.509 v3; setting the issuer to the subject name makes the certificate
    // self-signed, and the && chain stops at the first failing call.
    ok = ok && X509_set_version(x, 2) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("quillmar"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(x, name) == 1 &&
         // A day of slack for peers whose clock runs behind; WebRTC peers check only the
         // fingerprint, so the lifetime matters little.
         X509_gmtime_adj(X509_getm_notBefore(x), -86400) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) != nullptr &&
         X509_set_pubkey(x, pkey) == 1 && X509_sign(x, pkey, EVP_sha256()) > 0;
    if (!ok) return err(make_error(Error::Kind::Certificate, openssl_errors()));

    // The SHA-256 fingerprint is computed once here and kept on the certificate.
    auto fp = fingerprint_of(x, "sha-256");
    if (!fp) return err(make_error(Error::Kind::Certificate, openssl_errors()));
    cert->fingerprint_ = std::move(*fp);
    return std::shared_ptr<const Certificate>(std::move(cert));
}

// i2d_X509 allocates buf, which is copied and then freed; an empty vector means encoding failed.
std::vector<std::uint8_t> Certificate::der() const {
    unsigned char* buf = nullptr;
    const int len = i2d_X509(static_cast<X509*>(x509_), &buf);
    if (len <= 0) return {};
    std::vector<std::uint8_t> out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Connection

struct Connection::Impl {
    Config config;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::deque<std::vector<std::uint8_t>> in;  // received, not yet read by OpenSSL
    std::deque<std::vector<std::uint8_t>> out; // written by OpenSSL, not yet polled
    std::deque<Event> events;
    // Set by verify_callback so a failed handshake is reported as PeerCertificate and not as a
    // generic Handshake error.
    bool fingerprint_refused = false;
    // Lets close send close_notify at most once.
    bool close_sent = false;
    // Room for a full 16384-byte record plaintext plus 1024 bytes of slack.
    std::vector<std::uint8_t> read_buf = std::vector<std::uint8_t>(16384 + 1024);

    ~Impl() {
        SSL_free(ssl); // frees the BIO too
        SSL_CTX_free(ctx);
    }
};

namespace {

// A datagram BIO over the connection's queues: one write is one datagram and one read takes
// one whole datagram. OpenSSL's memory BIO would merge datagrams into a byte stream.
int bio_write(BIO* b, const char* data, int len) {
    // The BIO data points at the Impl; it is null after bio_destroy, and then writes fail.
    auto* impl = static_cast<Connection::Impl*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!impl || len < 0) return -1;
    // Each write is copied into its own outgoing datagram, handed out later by poll_datagram.
    impl->out.emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                           reinterpret_cast<const std::uint8_t*>(data) + len);
    return len;
}

int bio_read(BIO* b, char* buf, int size) {
    auto* impl = static_cast<Connection::Impl*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    // With nothing queued, the retry flag turns the -1 into SSL_ERROR_WANT_READ instead of a
    // failure, so the handshake or read waits for the next handle_datagram.
    if (!impl || impl->in.empty()) {
        BIO_set_retry_read(b);
        return -1;
    }
    auto datagram = std::move(impl->in.front());
    impl->in.pop_front();
    // A datagram larger than the buffer is cut, as a UDP socket would cut it.
    const int n = static_cast<int>(std::min<std::size_t>(datagram.size(), size < 0 ? 0 : size));
    std::memcpy(buf, datagram.data(), static_cast<std::size_t>(n));
    return n;
}

// Answers the controls DTLS asks of a datagram BIO; the MTU comes from the config, or 1200 without
// an Impl, and every other control returns 0.
long bio_ctrl(BIO* b, int cmd, long num, void* ptr) {
    auto* impl = static_cast<Connection::Impl*>(BIO_get_data(b));
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_PENDING:
        // Pending is the size of the next datagram only, matching one datagram per read.
        return impl && !impl->in.empty() ? static_cast<long>(impl->in.front().size()) : 0;
    case BIO_CTRL_WPENDING:
        return 0;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return impl ? static_cast<long>(impl->config.mtu) : 1200;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        return 0;
    case BIO_CTRL_DGRAM_MTU_EXCEEDED:
        return 0;
    default:
        return 0;
    }
}

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// The Impl belongs to Connection, not to the BIO, so destroy only drops the pointer.
int bio_destroy(BIO* b) {
    BIO_set_data(b, nullptr);
    return 1;
}

// One BIO_METHOD for the process, built under call_once so concurrent first calls do not race; it
// stays null if allocation failed, which create reports as a setup error.
BIO_METHOD* datagram_method() {
    static std::once_flag once;
    static BIO_METHOD* method = nullptr;
    std::call_once(once, [] {
        method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillmar datagram");
        if (!method) return;
        BIO_meth_set_write(method, bio_write);
        BIO_meth_set_read(method, bio_read);
        BIO_meth_set_ctrl(method, bio_ctrl);
        BIO_meth_set_create(method, bio_create);
        BIO_meth_set_destroy(method, bio_destroy);
    });
    return method;
}

// The peer's leaf certificate is judged only by its fingerprint: WebRTC certificates are
// self-signed, and the fingerprint came through the authenticated signaling channel.
int verify_callback(int /*preverify_ok*/, X509_STORE_CTX* store) {
    // Certificates above the leaf are accepted as they are, and preverify_ok is ignored: a
    // self-signed leaf would fail ordinary chain checks.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* impl = ssl ? static_cast<Connection::Impl*>(SSL_get_app_data(ssl)) : nullptr;
    // Without the Impl there are no expected fingerprints, so the peer is refused.
    if (!impl) return 0;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (matches_any(cert, impl->config.remote_fingerprints)) return 1;
    // Recorded before failing so advance reports PeerCertificate.
    impl->fingerprint_refused = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// OpenSSL passes 0 to start the timer and the current value after each timeout, e.g. an initial
// 500 ms gives 500000 us, then 1 s, 2 s and so on up to 60 s.
unsigned int timer_callback(SSL* ssl, unsigned int timer_us) {
    auto* impl = static_cast<Connection::Impl*>(SSL_get_app_data(ssl));
    if (timer_us == 0) {
        const auto initial =
            impl ? impl->config.initial_retransmit : std::chrono::milliseconds(1000);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(initial).count();
        // The first timeout is clamped to between 1 ms and 60 s.
        return static_cast<unsigned int>(std::clamp<long long>(us, 1000, MAX_RETRANSMIT_US));
    }
    return std::min<unsigned int>(timer_us * 2u, MAX_RETRANSMIT_US);
}

// Colon-separated profile names in the config's order, the list form SSL_CTX_set_tlsext_use_srtp
// takes.
std::string srtp_profile_list(const std::vector<srtp::Profile>& profiles) {
    std::string list;
    for (auto p : profiles) {
        if (!list.empty()) list.push_back(':');
        list += srtp::to_string(p);
    }
    return list;
}

} // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

// Validates the config, then builds an SSL_CTX and SSL limited to DTLS 1.2 with the local
// certificate, attaches the datagram BIO and sets the role; any OpenSSL failure returns a Setup
// error with its reason. The handshake begins only with start or, for a server, its first
// datagram.
Result<std::unique_ptr<Connection>, Error> Connection::create(Config config) {
    if (!config.certificate) return err(make_error(Error::Kind::Setup, "no certificate"));
    if (config.srtp_profiles.empty()) return err(make_error(Error::Kind::Setup, "no srtp profile"));
    // 65507 is the largest UDP payload over IPv4.
    if (config.mtu < 256 || config.mtu > 65507)
        return err(make_error(Error::Kind::Setup, "bad mtu"));
    BIO_METHOD* method = datagram_method();
    if (!method) return err(make_error(Error::Kind::Setup, "no BIO method"));

    // Cleared first so setup_error reports only errors from this call.
    ERR_clear_error();
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    const Config& cfg = impl->config;
    auto setup_error = [] { return err(make_error(Error::Kind::Setup, openssl_errors())); };

    impl->ctx = SSL_CTX_new(DTLS_method());
    if (!impl->ctx) return setup_error();
    SSL_CTX* ctx = impl->ctx;
    if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(ctx, static_cast<X509*>(cfg.certificate->x509())) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(cfg.certificate->pkey())) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1 || SSL_CTX_set_cipher_list(ctx, CIPHERS) != 1 ||
        SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1)
        return setup_error();
    // Unlike the rest of OpenSSL, this one returns 0 on success.
    if (SSL_CTX_set_tlsext_use_srtp(ctx, srtp_profile_list(cfg.srtp_profiles).c_str()) != 0)
        return setup_error();
    // Both sides must present a certificate; verify_callback replaces chain checks with the
    // fingerprint comparison.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
    SSL_CTX_set_read_ahead(ctx, 1);
    // SSL_OP_NO_QUERY_MTU makes OpenSSL use the MTU set below instead of asking the BIO; tickets,
    // renegotiation and the session cache are off.
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    impl->ssl = SSL_new(ctx);
    if (!impl->ssl) return setup_error();
    SSL* ssl = impl->ssl;
    // App data lets the verify and timer callbacks find the Impl from the SSL.
    SSL_set_app_data(ssl, impl.get());
    BIO* bio = BIO_new(method);
    if (!bio) return setup_error();
    BIO_set_data(bio, impl.get());
    SSL_set_bio(ssl, bio, bio); // one reference, owned by the SSL
    // Returns the MTU it took, or 0 when it is below DTLS's minimum.
    if (SSL_set_mtu(ssl, static_cast<long>(cfg.mtu)) <= 0) return setup_error();
    // Replaces OpenSSL's default timer schedule with timer_callback's.
    DTLS_set_timer_cb(ssl, timer_callback);
    if (cfg.role == Role::Client)
        SSL_set_connect_state(ssl);
    else
        SSL_set_accept_state(ssl);
    return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Role Connection::role() const {
    return impl_->config.role;
}

void Connection::set_remote_fingerprints(std::vector<Fingerprint> fingerprints) {
    impl_->config.remote_fingerprints = std::move(fingerprints);
}

// Failed is final: the error is kept, the retransmit deadline dropped and unread input discarded,
// and later datagrams are answered with a Closed error.
void Connection::fail(Error e) {
    QLOG_DEBUG(TARGET, "dtls failed", {"error", to_string(e)});
    state_ = State::Failed;
    error_ = std::move(e);
    deadline_.reset();
    impl_->in.clear();
}

// DTLSv1_get_timeout returns 1 while a retransmit timer runs, with the time left in tv, e.g. 1 s
// and 500000 us gives now plus 1.5 s; otherwise, and after Failed or Closed, there is no deadline.
void Connection::update_deadline(Instant now) {
    timeval tv{};
    if (state_ != State::Failed && state_ != State::Closed &&
        DTLSv1_get_timeout(impl_->ssl, &tv) == 1)
        deadline_ = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    else
        deadline_.reset();
}

Result<void, Error> Connection::start(Instant now) {
    // start is accepted once, from New only.
    if (state_ != State::New) return err(make_error(Error::Kind::State, "already started"));
    state_ = State::Connecting;
    return advance(now);
}

// Drives the handshake while Connecting and, once Connected in the same call, turns every
// decrypted record into an event; WANT_READ or WANT_WRITE only means waiting for more datagrams,
// and any other error fails the connection.
Result<void, Error> Connection::advance(Instant now) {
    SSL* ssl = impl_->ssl;
    if (state_ == State::Connecting) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl);
        if (r != 1) {
            const int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                Error error = impl_->fingerprint_refused
                                  ? make_error(Error::Kind::PeerCertificate)
                                  : make_error(Error::Kind::Handshake, openssl_errors());
                fail(error);
                return err(std::move(error));
            }
            // Drops errors left by a non-fatal wait so a later openssl_errors reports none of
            // them.
            ERR_clear_error();
        } else {
            // Checked again on the finished handshake: "connected" must never be reported for
            // a certificate that the callback did not see (for example a resumed session).
            X509* peer = SSL_get0_peer_certificate(ssl);
            if (!peer || !matches_any(peer, impl_->config.remote_fingerprints)) {
                Error error = make_error(Error::Kind::PeerCertificate);
                fail(error);
                return err(std::move(error));
            }
            // The agreed profile must be one srtp knows; an absent or unknown profile fails with
            // NoSrtp instead of connecting.
            const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl);
            const auto profile =
                p ? srtp::profile_from_id(static_cast<std::uint16_t>(p->id)) : std::nullopt;
            if (!profile) {
                Error error = make_error(Error::Kind::NoSrtp);
                fail(error);
                return err(std::move(error));
            }
            // Set before the read loop below, so records that came with the final flight are read
            // in this same call.
            state_ = State::Connected;
            impl_->events.emplace_back(Connected{*profile});
            QLOG_DEBUG(TARGET, "dtls connected", {"profile", srtp::to_string(*profile)},
                       {"cipher", SSL_get_cipher_name(ssl)});
        }
    }
    if (state_ == State::Connected) {
        // Reads until OpenSSL wants more input, one ApplicationData event per record.
        for (;;) {
            ERR_clear_error();
            const int n =
                SSL_read(ssl, impl_->read_buf.data(), static_cast<int>(impl_->read_buf.size()));
            if (n > 0) {
                impl_->events.emplace_back(ApplicationData{std::vector<std::uint8_t>(
                    impl_->read_buf.begin(), impl_->read_buf.begin() + n)});
                continue;
            }
            const int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
            // ZERO_RETURN is the peer's close_notify: the state becomes Closed without an error.
            if (e == SSL_ERROR_ZERO_RETURN) {
                state_ = State::Closed;
                impl_->events.emplace_back(PeerClosed{});
                break;
            }
            Error error = make_error(Error::Kind::Handshake, openssl_errors());
            fail(error);
            return err(std::move(error));
        }
    }
    // Any datagram OpenSSL did not take is dropped, so input never carries over to the next call.
    impl_->in.clear();
    update_deadline(now);
    return {};
}

Result<void, Error> Connection::handle_datagram(std::span<const std::uint8_t> datagram,
                                                Instant now) {
    switch (state_) {
    case State::New:
        // A server may hear the ClientHello before its owner started it; the peer has already
        // passed ICE, so answering is safe.
        if (role() == Role::Client) return err(make_error(Error::Kind::State, "not started"));
        // A server is started by its first datagram.
        state_ = State::Connecting;
        break;
    case State::Closed:
        return {}; // stray records after close are ignored
    case State::Failed:
        return err(make_error(Error::Kind::Closed, "failed earlier"));
    default:
        break;
    }
    // An empty datagram is ignored without advancing.
    if (datagram.empty()) return {};
    impl_->in.emplace_back(datagram.begin(), datagram.end());
    return advance(now);
}

Result<void, Error> Connection::handle_timeout(Instant now) {
    if (state_ != State::Connecting && state_ != State::Connected) {
        deadline_.reset();
        return {};
    }
    // Calls before the deadline do nothing, so the owner may call this on any tick.
    if (deadline_ && now < *deadline_) return {};
    ERR_clear_error();
    // A negative return means OpenSSL gave up retransmitting; otherwise any resent flight is now
    // queued in out.
    if (DTLSv1_handle_timeout(impl_->ssl) < 0) {
        Error error =
            make_error(Error::Kind::Handshake, "retransmissions exhausted " + openssl_errors());
        fail(error);
        return err(std::move(error));
    }
    update_deadline(now);
    return {};
}

// One datagram per call, oldest first; nullopt when none remain.
std::optional<std::vector<std::uint8_t>> Connection::poll_datagram() {
    if (impl_->out.empty()) return std::nullopt;
    auto d = std::move(impl_->out.front());
    impl_->out.pop_front();
    return d;
}

std::optional<Event> Connection::poll_event() {
    if (impl_->events.empty()) return std::nullopt;
    auto e = std::move(impl_->events.front());
    impl_->events.pop_front();
    return e;
}

// 0 until connected; afterwards the largest plaintext that fits one record within the MTU, which
// send enforces.
std::size_t Connection::max_app_data() const {
    if (state_ != State::Connected) return 0;
    return DTLS_get_data_mtu(impl_->ssl);
}

Result<void, Error> Connection::send(std::span<const std::uint8_t> data) {
    if (state_ == State::Closed || state_ == State::Failed)
        return err(make_error(Error::Kind::Closed));
    if (state_ != State::Connected) return err(make_error(Error::Kind::State, "not connected"));
    if (data.empty()) return {};
    if (data.size() > max_app_data())
        return err(make_error(Error::Kind::TooLarge, fmt::format("{} bytes", data.size())));
    ERR_clear_error();
    const int n = SSL_write(impl_->ssl, data.data(), static_cast<int>(data.size()));
    // A partial or failed write fails the whole connection.
    if (n != static_cast<int>(data.size())) {
        Error error = make_error(Error::Kind::Handshake, "write failed " + openssl_errors());
        fail(error);
        return err(std::move(error));
    }
    return {};
}

// Exports length bytes under label with no context value, as the final 0 flag says.
Result<std::vector<std::uint8_t>, Error>
Connection::export_keying_material(std::string_view label, std::size_t length) const {
    if (state_ != State::Connected) return err(make_error(Error::Kind::State, "not connected"));
    std::vector<std::uint8_t> out(length);
    const std::string l(label);
    if (SSL_export_keying_material(impl_->ssl, out.data(), out.size(), l.c_str(), l.size(), nullptr,
                                   0, 0) != 1)
        return err(make_error(Error::Kind::Setup, openssl_errors()));
    return out;
}

// Reads the agreed profile again, exports that profile's length of keying material and passes
// whether this side is the client so from_export can assign the keys.
Result<srtp::Keys, Error> Connection::srtp_keys() const {
    if (state_ != State::Connected) return err(make_error(Error::Kind::State, "not connected"));
    const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(impl_->ssl);
    const auto profile =
        p ? srtp::profile_from_id(static_cast<std::uint16_t>(p->id)) : std::nullopt;
    if (!profile) return err(make_error(Error::Kind::NoSrtp));
    auto material =
        QM_TRY(export_keying_material(srtp::EXPORTER_LABEL, srtp::export_length(*profile)));
    auto keys = srtp::Keys::from_export(*profile, material, role() == Role::Client);
    // The exported bytes are wiped whether or not from_export succeeded.
    OPENSSL_cleanse(material.data(), material.size());
    if (!keys)
        return err(make_error(Error::Kind::NoSrtp, std::string(srtp::to_string(keys.error()))));
    return std::move(keys).value();
}

// A second close, or close after failure, does nothing; a never-started connection just becomes
// Closed.
void Connection::close() {
    if (impl_->close_sent || state_ == State::New || state_ == State::Failed) {
        if (state_ == State::New) state_ = State::Closed;
        return;
    }
    impl_->close_sent = true;
    ERR_clear_error();
    // close_notify is sent only after the connection was established; during a handshake the state
    // just becomes Closed, and any alert written waits in out for poll_datagram.
    if (state_ == State::Connected || state_ == State::Closed) SSL_shutdown(impl_->ssl);
    ERR_clear_error();
    state_ = State::Closed;
    deadline_.reset();
}

} // namespace quillmar_webrtc::dtls
