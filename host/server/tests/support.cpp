/*
 * Builds the front's test kit: a host state under a temporary home with a FileStore secret store
 * and fixed interface addresses, a listener served on the front's own runtime, and blocking
 * clients over raw sockets wrapped in OpenSSL. Front's constructor makes the state, turns its TLS
 * material into a server config, binds the listener, stores the chosen port into the state and
 * spawns the serve task; stop sets the state's shutdown flag and joins that task. TlsClient keeps
 * bytes read past one HTTP response in pending_, so that read_response, read_some and later
 * WebSocket reads see them in order. Parking records each upgraded connection under a mutex and
 * holds it until its release watch turns true.
 */
#include "host/server/tests/support.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <strings.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>

#include "host/server/tls.h"
#include "host/tests/null_backend.h"

namespace quillmar_host::front_test {

using quillmar_base::SocketAddr;

namespace {
// The test clients write with OpenSSL's plain write(): a server that closes first must give them
// an error, not end the test program.
const bool sigpipe_ignored = [] {
    // Ignoring SIGPIPE for the whole process turns a write to a socket the peer has closed into an
    // EPIPE error return; the lambda runs once, when this file's statics are initialized.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();
} // namespace

// Bad text marks the test failed, but the test goes on with a default-built address.
IpAddr ip(std::string_view text) {
    auto a = IpAddr::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(IpAddr{});
}

std::shared_ptr<state::AppState> make_state(const std::filesystem::path& home,
                                            std::vector<IpAddr> addrs, const StateSetup& setup) {
    // With no addresses given, the state sees both loopback addresses, IPv4 and IPv6, as its
    // interfaces.
    if (addrs.empty()) addrs = {ip("127.0.0.1"), ip("::1")};
    config::HostConfig config;
    config.name = "Test Mac";
    // Port 0 here; the port the listener actually gets is stored into the state after binding.
    config.port = 0;
    state::Seams seams;
    // The lambda captures its own copy of addrs, so the seam keeps answering after make_state
    // returns.
    seams.local_addrs = [addrs] { return addrs; };
    seams.secret_store = [](const paths::Paths& p) -> std::unique_ptr<identity::SecretStore> {
        return std::make_unique<identity::FileStore>(p);
    };
    // setup runs after the defaults, so a test can replace any of them before the state is
    // created.
    if (setup) setup(config, seams);
    auto made =
        state::AppState::create(std::move(config), paths::Paths::under_home(home),
                                std::make_shared<test_support::NullBackend>(), std::move(seams));
    if (!made) {
        ADD_FAILURE() << made.error().to_string();
        return nullptr;
    }
    return *made;
}

Front::Front(server::http::RouterOptions options, IpAddr listen, const StateSetup& setup,
             int socket_buffer) {
    // home_ is declared before state_, so the temporary directory already exists when the state is
    // made under it.
    state_ = make_state(home_.path(), {}, setup);
    auto tls = server::tls::server_config(state_->identity.tls);
    // Each early return leaves task_ empty, so stop and the destructor return true without
    // waiting.
    if (!tls) {
        ADD_FAILURE() << tls.error().to_string();
        return;
    }
    // Port 0 lets the kernel pick a free port, read back from the bound endpoint below.
    auto listener = server::bind(rt_.executor(), listen, 0);
    if (!listener) {
        ADD_FAILURE() << listener.error().message();
        return;
    }
    if (socket_buffer != 0) {
        boost::system::error_code ec;
        listener->set_option(boost::asio::socket_base::send_buffer_size(socket_buffer), ec);
        // A refused option only marks the test failed; the listener keeps its default buffers.
        EXPECT_FALSE(ec) << ec.message();
        listener->set_option(boost::asio::socket_base::receive_buffer_size(socket_buffer), ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    port_ = listener->local_endpoint().port();
    state_->port.store(port_);
    // The serve coroutine runs on rt_'s threads; task_ is the handle stop joins.
    task_ = quillmar_base::sync::spawn(
        rt_.executor(), server::serve(std::move(*listener), state_, std::move(*tls),
                                      server::http::router(state_, std::move(options))));
}

Front::~Front() {
    stop();
}

bool Front::stop() {
    // A second call, or one after a constructor that returned early, returns true at once.
    if (stopped_ || !task_.valid()) return true;
    stopped_ = true;
    state_->shutdown.send(true);
    // False when the serve task has not finished within 10 s of the shutdown flag being set.
    return task_.join_blocking_for(10s).has_value();
}

int tcp_connect(const IpAddr& dest, std::uint16_t port, const IpAddr& source,
                std::chrono::seconds read_limit, std::uint32_t scope_id, int buffer_bytes) {
    // SOCK_CLOEXEC keeps the descriptor out of the shells that run starts through popen.
    const int fd = ::socket(dest.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, because the receive buffer size shapes the TCP window agreed on while
    // connecting.
    if (buffer_bytes != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    }
    // The same limit bounds both reads and writes: a blocked SSL_read or SSL_write fails after
    // read_limit seconds with EAGAIN, which wait_closed does not count as a close.
    timeval tv{static_cast<time_t>(read_limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_storage ss{};
    // Binding the source with port 0 fixes the outgoing address while the kernel chooses the port;
    // scope_id selects the interface for link-local IPv6.
    unsigned len = SocketAddr{source, 0, scope_id}.to_sockaddr(ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    len = SocketAddr{dest, port, scope_id}.to_sockaddr(ss);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // The search starts at the first CRLF, so the status line is never taken for a header.
    std::size_t pos = head.find("\r\n");
    // Example: for head "HTTP/1.1 200 OK\r\nContent-Length: 5", pos is 15, the line is
    // "Content-Length: 5", its colon at 14 equals the name's length, and the value is "5".
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line =
            std::string_view(head).substr(start, end == std::string::npos ? end : end - start);
        const std::size_t colon = line.find(':');
        // Requiring the colon at name.size() means the whole name must match, not just a prefix of
        // a longer header name.
        if (colon != std::string_view::npos && colon == name.size() &&
            strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view v = line.substr(colon + 1);
            // Only leading spaces are dropped; tabs and trailing whitespace stay in the value.
            while (!v.empty() && v.front() == ' ')
                v.remove_prefix(1);
            return std::string(v);
        }
        pos = end;
    }
    return std::nullopt;
}

TlsClient::~TlsClient() {
    // SSL_set_fd does not give the descriptor to OpenSSL, so it is closed here, after the SSL
    // object and its context.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

// The moved-from client is left empty, so its destructor frees nothing.
TlsClient::TlsClient(TlsClient&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), ctx_(std::exchange(o.ctx_, nullptr)),
      ssl_(std::exchange(o.ssl_, nullptr)), pending_(std::move(o.pending_)) {}

TlsClient& TlsClient::operator=(TlsClient&& o) noexcept {
    // Swapping hands this object's old resources to o, whose destructor frees them.
    std::swap(fd_, o.fd_);
    std::swap(ctx_, o.ctx_);
    std::swap(ssl_, o.ssl_);
    std::swap(pending_, o.pending_);
    return *this;
}

TlsClient TlsClient::connect(std::uint16_t port, Options options) {
    TlsClient c;
    c.fd_ = tcp_connect(options.dest, port, options.source, 20s, options.scope_id,
                        options.socket_buffer);
    if (c.fd_ < 0) return c;
    c.ctx_ = SSL_CTX_new(TLS_client_method());
    // Capping the version lets a test offer less than TLS 1.3, which the host's server config
    // refuses.
    SSL_CTX_set_max_proto_version(c.ctx_, options.max_version);
    // The host's certificate is self-signed; these tests look at the server, not at trust.
    SSL_CTX_set_verify(c.ctx_, SSL_VERIFY_NONE, nullptr);
    // ALPN wire format: one length byte, then the name; {"http/1.1"} becomes the byte 8 followed
    // by the eight characters.
    std::string wire;
    for (const auto& p : options.alpn) {
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
    }
    // An empty list sends no ALPN extension at all.
    if (!wire.empty())
        SSL_CTX_set_alpn_protos(c.ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                                unsigned(wire.size()));
    // ssl stays local until the handshake succeeds, so a failure leaves ssl_ null and ok() false.
    SSL* ssl = SSL_new(c.ctx_);
    SSL_set_fd(ssl, c.fd_);
    if (SSL_connect(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return c;
    }
    c.ssl_ = ssl;
    return c;
}

std::string TlsClient::alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

bool TlsClient::send(std::string_view bytes) {
    if (!ssl_) return false;
    // An empty send is true without touching OpenSSL; a write that fails or blocks past the
    // socket's time limit is false.
    return bytes.empty() || SSL_write(ssl_, bytes.data(), int(bytes.size())) == int(bytes.size());
}

bool TlsClient::wait_writable(std::chrono::milliseconds limit) {
    // A client without a socket counts as writable, because its next send fails at once.
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLOUT, 0};
    // poll returns 0 on timeout; POLLERR or POLLHUP on a failed socket still count as ready, so
    // true.
    return ::poll(&p, 1, int(limit.count())) > 0;
}

std::string TlsClient::read_some(std::size_t n) {
    // Buffered bytes are served first, even fewer than n, without touching the socket.
    if (!pending_.empty()) {
        std::string out = pending_.substr(0, n);
        pending_.erase(0, out.size());
        return out;
    }
    if (!ssl_) return {};
    std::string buf(n, '\0');
    const int got = SSL_read(ssl_, buf.data(), int(n));
    // Close, error and timeout all give an empty string, which callers treat as the end.
    if (got <= 0) {
        ERR_clear_error();
        return {};
    }
    buf.resize(std::size_t(got));
    return buf;
}

std::optional<HttpResponse> TlsClient::read_response(bool head_only) {
    std::string data = std::move(pending_);
    pending_.clear();
    std::size_t head_end;
    // pending_ was moved out above, so each read_some here goes straight to the socket.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        std::string more = read_some();
        if (more.empty()) return std::nullopt;
        data += more;
    }
    HttpResponse r;
    r.head = data.substr(0, head_end);
    data.erase(0, head_end + 4);
    // Fewer than 12 bytes cannot hold "HTTP/1.1 NNN"; the status is read from offset 9, so
    // "HTTP/1.1 101 Switching Protocols" gives 101.
    if (r.head.size() < 12) return std::nullopt;
    r.status = std::atoi(r.head.c_str() + 9);
    std::size_t length = 0;
    if (auto cl = r.header("Content-Length"); cl && !head_only) length = std::stoul(*cl);
    while (data.size() < length) {
        std::string more = read_some();
        if (more.empty()) return std::nullopt;
        data += more;
    }
    r.body = data.substr(0, length);
    // Bytes past the body, such as WebSocket frames that follow a 101, are kept for the next read.
    pending_ = data.substr(length);
    return r;
}

std::optional<HttpResponse> TlsClient::get(std::string_view path, std::string_view extra_headers) {
    std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: quillmar.local\r\n";
    req += extra_headers;
    req += "\r\n";
    if (!send(req)) return std::nullopt;
    return read_response();
}

bool TlsClient::wait_closed() {
    if (!ssl_) return true;
    char buf[4096];
    for (;;) {
        // errno is reset so that a value left over from an earlier call is not taken for this
        // read's socket error.
        errno = 0;
        const int got = SSL_read(ssl_, buf, sizeof buf);
        if (got > 0) continue;
        const int e = SSL_get_error(ssl_, got);
        const int os = errno;
        ERR_clear_error();
        if (e == SSL_ERROR_ZERO_RETURN) return true;
        // A close without TLS's own close message is still the end of the connection; a read
        // that timed out is not.
        if (e == SSL_ERROR_SYSCALL) return os != EAGAIN && os != EWOULDBLOCK;
        return e == SSL_ERROR_SSL;
    }
}

bool TlsClient::host_closed() const {
    if (fd_ < 0) return true;
    // POLLRDHUP reports that the peer shut down its writing side even while unread data remains;
    // timeout 0 makes this a check, not a wait.
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string upgrade_request(std::string_view extra_headers) {
    std::string req = "GET /v1/ws HTTP/1.1\r\nHost: quillmar.local\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n";
    req += extra_headers;
    req += "\r\n";
    return req;
}

server::http::RouterOptions Parking::options(server::http::MacSource macs) {
    server::http::RouterOptions o;
    o.macs = std::move(macs);
    // Every upgraded WebSocket goes to park; the state argument is ignored.
    o.on_upgrade = [this](server::conn::WebSocketPtr ws, std::shared_ptr<state::AppState>,
                          server::ConnInfo info, server::ConnHold hold) {
        return park(std::move(ws), info, std::move(hold));
    };
    return o;
}

bool Parking::wait_for(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return seen_.size() >= n; });
}

std::vector<server::ConnInfo> Parking::seen() {
    std::lock_guard lk(mu_);
    return seen_;
}

boost::asio::awaitable<void> Parking::park(server::conn::WebSocketPtr ws, server::ConnInfo info,
                                           server::ConnHold) {
    auto rx = release_.subscribe();
    {
        std::lock_guard lk(mu_);
        seen_.push_back(info);
    }
    cv_.notify_all();
    // The coroutine frame keeps ws and the hold alive while it waits, so the connection stays open
    // until release_all; a release already sent returns at once.
    if (!rx.borrow()) co_await rx.changed();
}

Ran run(const std::string& cmd) {
    Ran r;
    // The command runs through the shell, with standard error merged into the captured output.
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = ::pclose(p);
    // A command ended by a signal reports -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

} // namespace quillmar_host::front_test
