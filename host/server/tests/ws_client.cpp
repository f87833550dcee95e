/*
 * Implements the blocking WebSocket client over TlsClient: open sends the fixed upgrade request
 * and accepts only status 101, and any frame bytes that arrived with that response stay in the TLS
 * client's pending buffer for the first frame read. frame builds masked client frames; read_frame
 * parses the host's frames from buf_, which fill tops up from the socket, and ignores the mask
 * bit. close_sent_ makes each client answer a close frame at most once.
 */
#include "host/server/tests/ws_client.h"

namespace quillmar_host::front_test {

WsClient WsClient::open(std::uint16_t port, TlsClient::Options options) {
    WsClient c;
    c.tls_ = TlsClient::connect(port, options);
    if (!c.tls_.ok() || !c.tls_.send(upgrade_request())) return c;
    auto r = c.tls_.read_response();
    // A missing response or any other status leaves upgraded_ false, so ok() is false.
    c.upgraded_ = r && r->status == 101;
    return c;
}

WsClient WsClient::adopt(TlsClient upgraded) {
    WsClient c;
    c.tls_ = std::move(upgraded);
    c.upgraded_ = c.tls_.ok();
    return c;
}

bool WsClient::send_frame(std::uint8_t op, std::string_view payload, bool fin) {
    if (op == Close) close_sent_ = true;
    return tls_.send(frame(op, payload, fin));
}

std::string WsClient::frame(std::uint8_t op, std::string_view payload, bool fin) {
    std::string f;
    // First byte: the FIN bit 0x80 plus the opcode, so a final text frame starts with 0x81.
    f.push_back(char((fin ? 0x80 : 0) | op));
    const std::uint64_t n = payload.size();
    // A 0x80 mask bit is added to every length byte; a 300-byte payload gives 0xFE, then 0x01 0x2C
    // as its 16-bit length.
    if (n < 126) {
        f.push_back(char(0x80 | n));
    } else if (n < 65536) {
        f.push_back(char(0x80 | 126));
        f.push_back(char(n >> 8));
        f.push_back(char(n & 0xff));
    } else {
        f.push_back(char(0x80 | 127));
        for (int i = 7; i >= 0; --i)
            f.push_back(char((n >> (8 * i)) & 0xff));
    }
    // Clients mask every frame; the key only has to be unpredictable to intermediaries.
    const unsigned char key[4] = {0x3a, 0x91, 0x5c, 0xe7};
    f.append(reinterpret_cast<const char*>(key), 4);
    const std::size_t start = f.size();
    f.append(payload);
    // Each payload byte is XORed with key byte i mod 4.
    for (std::size_t i = 0; i < n; ++i)
        f[start + i] = char(f[start + i] ^ key[i % 4]);
    return f;
}

bool WsClient::fill(std::size_t n) {
    while (buf_.size() < n) {
        std::string more = tls_.read_some(65536);
        if (more.empty()) return false;
        buf_ += more;
    }
    return true;
}

std::optional<WsClient::Frame> WsClient::read_frame() {
    if (!fill(2)) return std::nullopt;
    const auto b0 = std::uint8_t(buf_[0]), b1 = std::uint8_t(buf_[1]);
    std::size_t head = 2;
    std::uint64_t len = b1 & 0x7f;
    if (len == 126) {
        if (!fill(4)) return std::nullopt;
        len = (std::uint64_t(std::uint8_t(buf_[2])) << 8) | std::uint8_t(buf_[3]);
        head = 4;
    } else if (len == 127) {
        if (!fill(10)) return std::nullopt;
        len = 0;
        for (int i = 0; i < 8; ++i)
            len = (len << 8) | std::uint8_t(buf_[2 + i]);
        head = 10;
    }
    // Waits for the whole payload; bytes of the frames after it stay in buf_.
    if (!fill(head + len)) return std::nullopt;
    Frame f{std::uint8_t(b0 & 0x0f), buf_.substr(head, len), (b0 & 0x80) != 0};
    buf_.erase(0, head + len);
    return f;
}

std::optional<std::string> WsClient::recv_text() {
    for (;;) {
        auto f = read_frame();
        if (!f) return std::nullopt;
        if (f->op == Close) {
            if (!close_sent_) send_frame(Close, {});
            return std::nullopt;
        }
        // Ping, pong, binary and continuation frames are skipped without a reply.
        if (f->op == Text) return std::move(f->payload);
    }
}

std::optional<nlohmann::json> WsClient::recv() {
    auto text = recv_text();
    if (!text) return std::nullopt;
    // With exceptions off, bad text yields a discarded JSON value instead of throwing.
    return nlohmann::json::parse(*text, nullptr, false);
}

bool WsClient::wait_end() {
    const bool ended = tls_.wait_closed();
    // Replacing tls_ with an empty client closes the socket at once.
    tls_ = TlsClient();
    return ended;
}

bool WsClient::wait_close(std::string* close_payload) {
    for (;;) {
        auto f = read_frame();
        if (!f) return false;
        if (f->op == Close) {
            if (close_payload) *close_payload = f->payload;
            if (!close_sent_) send_frame(Close, {});
            return true;
        }
    }
}

} // namespace quillmar_host::front_test
