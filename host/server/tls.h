// The TLS server configuration of the listener: TLS 1.3 only, the host's self-signed certificate
// and key, no client certificates, ALPN "http/1.1". Built once, before anything is bound, and
// shared by every connection.
#pragma once

#include <memory>

#include "host/error.h"
#include "host/identity.h"

namespace boost::asio::ssl {
class context;
}

namespace quillmar_host::server::tls {

// The one protocol offered through ALPN.
inline constexpr const char* ALPN_HTTP11 = "http/1.1";

class ServerConfig {
public:
    explicit ServerConfig(std::unique_ptr<boost::asio::ssl::context> ctx);
    ~ServerConfig();
    ServerConfig(const ServerConfig&) = delete;
    ServerConfig& operator=(const ServerConfig&) = delete;

    // For making the TLS session of each connection; OpenSSL makes those from several threads
    // at once without harm, and the configuration itself is never changed after it is built.
    boost::asio::ssl::context& context() const { return *ctx_; }

private:
    std::unique_ptr<boost::asio::ssl::context> ctx_;
};

// The tls kind of HostError, with OpenSSL's text, when the certificate or key is refused.
HostResult<std::shared_ptr<const ServerConfig>> server_config(const identity::TlsMaterial& tls);

} // namespace quillmar_host::server::tls
