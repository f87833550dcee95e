// The front's test kit: a host state in a temporary home, the listener serving it on a runtime of
// its own, and plain blocking TLS clients (OpenSSL on a socket) bound to chosen source addresses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "base/ip.h"
#include "base/sync/runtime.h"
#include "base/sync/watch.h"
#include "host/server.h"
#include "host/server/http.h"
#include "host/state.h"
#include "host/tests/eventually.h"
#include "platform/testing/temp_dir.h"

namespace quillmar_host::front_test {

using quillmar_base::IpAddr;
using namespace std::chrono_literals;

IpAddr ip(std::string_view text);

// Changes a test makes to the configuration and the outside world of its host state.
using StateSetup = std::function<void(config::HostConfig&, state::Seams&)>;

// A host state under a temporary home, with private-file secrets and the given interface
// addresses (loopback when empty).
std::shared_ptr<state::AppState> make_state(const std::filesystem::path& home,
                                            std::vector<IpAddr> addrs = {},
                                            const StateSetup& setup = {});

// The listener on `listen`:0, serving a fresh state until the object is destroyed. A
// `socket_buffer` other than 0 fixes both buffers of the listener, which the accepted connections
// take over: a client that stops reading then stalls the host's writes within a few kilobytes.
class Front {
public:
    explicit Front(server::http::RouterOptions options = {}, IpAddr listen = ip("::"),
                   const StateSetup& setup = {}, int socket_buffer = 0);
    ~Front();

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& home() const { return home_.path(); }
    state::AppState& state() { return *state_; }
    std::shared_ptr<state::AppState> shared_state() { return state_; }
    quillmar_base::sync::Runtime& runtime() { return rt_; }
    // Sets the shutdown flag and waits for the accept loop to return.
    bool stop();

private:
    quillmar_platform::testing::TempDir home_;
    std::shared_ptr<state::AppState> state_;
    quillmar_base::sync::Runtime rt_{2};
    std::uint16_t port_ = 0;
    quillmar_base::sync::JoinHandle<void> task_;
    bool stopped_ = false;
};

// A plain TCP connection from `source` (any port) to `dest`:`port`; -1 on failure. Reads give up
// after `read_limit`. A `buffer_bytes` other than 0 fixes both socket buffers before connecting.
int tcp_connect(const IpAddr& dest, std::uint16_t port, const IpAddr& source,
                std::chrono::seconds read_limit = 20s, std::uint32_t scope_id = 0,
                int buffer_bytes = 0);

struct HttpResponse {
    int status = 0;
    std::string head; // status line and headers, without the blank line
    std::string body;

    // The value of a header, names compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

class TlsClient {
public:
    struct Options {
        IpAddr source = ip("127.0.0.1");
        IpAddr dest = ip("127.0.0.1");
        std::uint32_t scope_id = 0;
        int max_version = TLS1_3_VERSION;
        std::vector<std::string> alpn = {"http/1.1"};
        // Both socket buffers, when not 0: small ones make a peer that stops reading (or a
        // client that stops writing) show within a few kilobytes.
        int socket_buffer = 0;
    };

    TlsClient() = default;
    ~TlsClient();
    TlsClient(TlsClient&& o) noexcept;
    TlsClient& operator=(TlsClient&& o) noexcept;

    // Connects and completes the TLS handshake; an empty client (ok() false) when either fails.
    static TlsClient connect(std::uint16_t port, Options options);
    static TlsClient connect(std::uint16_t port) { return connect(port, Options{}); }

    bool ok() const { return ssl_ != nullptr; }
    // The protocol ALPN settled on; empty when none.
    std::string alpn() const;

    bool send(std::string_view bytes);
    // True when a small write would not wait: the socket has room, or has failed (the write then
    // fails at once). False when no room came within `limit`.
    bool wait_writable(std::chrono::milliseconds limit);
    // One response (head, and a body of Content-Length bytes unless `head_only`, as for a HEAD
    // request); nullopt when the connection ends or fails first.
    std::optional<HttpResponse> read_response(bool head_only = false);
    std::optional<HttpResponse> get(std::string_view path, std::string_view extra_headers = {});
    // Up to `n` bytes as they come; empty at the end of the connection.
    std::string read_some(std::size_t n = 4096);
    // Reads until the connection ends (true) or fails otherwise (false).
    bool wait_closed();
    // True once the host has closed its end (whatever it sent before is left unread).
    bool host_closed() const;

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string pending_;
};

// The opening request of a WebSocket on "/v1/ws" with a fixed key.
std::string upgrade_request(std::string_view extra_headers = {});
// The accept value that belongs to that key.
inline constexpr std::string_view UPGRADE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// An upgrade handler that keeps each WebSocket open until released, and records the connections.
class Parking {
public:
    server::http::RouterOptions options(server::http::MacSource macs = {});

    // Waits until `n` connections have been handed over.
    bool wait_for(std::size_t n);
    std::vector<server::ConnInfo> seen();
    void release_all() { release_.send(true); }

private:
    boost::asio::awaitable<void> park(server::conn::WebSocketPtr ws, server::ConnInfo info,
                                      server::ConnHold hold);

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<server::ConnInfo> seen_;
    quillmar_base::sync::watch::Sender<bool> release_{false};
};

// A shell command's exit status (-1 when it did not exit) and its output, standard error included.
struct Ran {
    int status = -1;
    std::string out;
};
Ran run(const std::string& cmd);

using test_support::eventually;

} // namespace quillmar_host::front_test
