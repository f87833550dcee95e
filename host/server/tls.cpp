/*
 * Builds the host's TLS server context from the identity's DER certificate and PKCS#8 key: TLS 1.3
 * only, three AEAD suites, a key-exchange group list with a fallback, no client certificates, and
 * an ALPN callback that accepts only ALPN_HTTP11. Each failing step returns a HostError carrying
 * OpenSSL's queued error text, or a fixed text when the queue is empty. The finished context is
 * handed out as a shared, read-only ServerConfig.
 */
#include "host/server/tls.h"

#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "host/util.h"

namespace quillmar_host::server::tls {

namespace ssl = boost::asio::ssl;
using quillmar_base::err;

namespace {

constexpr const char* CIPHER_SUITES =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// Post-quantum hybrid first where the library has it; OpenSSL 3.0 does not, and then the list
// goes on without it.
constexpr const char* GROUPS_WITH_HYBRID = "X25519MLKEM768:secp384r1:X25519:prime256v1";
constexpr const char* GROUPS = "secp384r1:X25519:prime256v1";

HostError tls_error(std::string_view what) {
    std::string text = util::openssl_error();
    return HostError::tls(text.empty() ? std::string(what) : text);
}

// Picks "http/1.1" when the client offers it; a client that offers only other protocols is
// refused with the no_application_protocol alert. A client that offers none is served.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
    const std::string_view want = ALPN_HTTP11;
    // Example: an offer of "h2" then "http/1.1" is checked at i = 0 (length 2), then at i = 3
    // (length 8), which matches.
    for (unsigned i = 0; i < inlen;) {
        const unsigned len = in[i];
        // A length byte running past the list stops the scan, and the client is refused.
        if (i + 1 + len > inlen) break;
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

} // namespace

ServerConfig::ServerConfig(std::unique_ptr<ssl::context> ctx) : ctx_(std::move(ctx)) {}
ServerConfig::~ServerConfig() = default;

HostResult<std::shared_ptr<const ServerConfig>> server_config(const identity::TlsMaterial& tls) {
    // Clearing the error queue first makes tls_error report only errors from this build.
    ERR_clear_error();
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* raw = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(raw, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
        return err(tls_error("TLS 1.3 is not available"));
    if (SSL_CTX_set_ciphersuites(raw, CIPHER_SUITES) != 1)
        return err(tls_error("cipher suites refused"));
    // The hybrid list is refused as a whole where the group is unknown, so its error is cleared
    // and the shorter list tried.
    if (SSL_CTX_set1_groups_list(raw, GROUPS_WITH_HYBRID) != 1) {
        ERR_clear_error();
        if (SSL_CTX_set1_groups_list(raw, GROUPS) != 1)
            return err(tls_error("key-exchange groups refused"));
    }
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);

    const unsigned char* cert = tls.cert_der.data();
    // d2i_X509 advances cert past what it parsed; requiring it to reach the end rejects bytes
    // after the certificate.
    X509* x509 = d2i_X509(nullptr, &cert, long(tls.cert_der.size()));
    if (!x509 || cert != tls.cert_der.data() + tls.cert_der.size()) {
        X509_free(x509);
        return err(tls_error("the certificate is not DER"));
    }
    const int cert_ok = SSL_CTX_use_certificate(raw, x509);
    // The context holds its own reference to the certificate, so the local one is freed whether or
    // not it was accepted.
    X509_free(x509);
    if (cert_ok != 1) return err(tls_error("certificate refused"));

    const auto key_bytes = tls.key_der.span();
    const unsigned char* key = key_bytes.data();
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &key, long(key_bytes.size()));
    if (!pkey) return err(tls_error("the private key is not PKCS#8 DER"));
    const int key_ok = SSL_CTX_use_PrivateKey(raw, pkey);
    EVP_PKEY_free(pkey);
    if (key_ok != 1) return err(tls_error("private key refused"));
    if (SSL_CTX_check_private_key(raw) != 1)
        return err(tls_error("the private key does not match the certificate"));

    SSL_CTX_set_alpn_select_cb(raw, select_alpn, nullptr);
    return std::shared_ptr<const ServerConfig>(std::make_shared<ServerConfig>(std::move(ctx)));
}

} // namespace quillmar_host::server::tls
