// A plain blocking WebSocket client over the kit's TLS client, written from the framing rules
// alone, so that tests see exactly the frames the host sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/server/tests/support.h"

namespace quillmar_host::front_test {

class WsClient {
public:
    enum Op : std::uint8_t { Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
    struct Frame {
        std::uint8_t op = 0;
        std::string payload;
        bool fin = true; // the last frame of its message
    };

    WsClient() = default;
    // Connects, upgrades "/v1/ws" and checks the 101; ok() is false when any step fails.
    static WsClient open(std::uint16_t port, TlsClient::Options options = {});
    // A connection whose upgrade the caller has already seen answered 101.
    static WsClient adopt(TlsClient upgraded);
    // One masked frame as a client sends it.
    static std::string frame(std::uint8_t op, std::string_view payload, bool fin = true);

    bool ok() const { return tls_.ok() && upgraded_; }
    // See TlsClient::host_closed.
    bool host_closed() const { return tls_.host_closed(); }

    bool send_frame(std::uint8_t op, std::string_view payload, bool fin = true);
    bool send_text(std::string_view text) { return send_frame(Text, text); }
    bool send_json(const nlohmann::json& j) { return send_text(j.dump()); }
    // See TlsClient::wait_writable.
    bool writable(std::chrono::milliseconds limit) { return tls_.wait_writable(limit); }

    // The next frame as sent; nullopt when the connection ends or a read times out.
    std::optional<Frame> read_frame();
    // The next text message as sent, answering a close frame with one of its own; nullopt at a
    // close frame or the end of the connection.
    std::optional<std::string> recv_text();
    // The same parsed as JSON.
    std::optional<nlohmann::json> recv();
    // Reads until the host's close frame (true, its payload in `close_payload`) or the end of
    // the connection (false), dropping messages on the way.
    bool wait_close(std::string* close_payload = nullptr);
    // After a close frame: true once the host has ended TLS and TCP. The client then closes its
    // side at once.
    bool wait_end();

private:
    bool fill(std::size_t n);

    TlsClient tls_;
    bool upgraded_ = false;
    bool close_sent_ = false;
    std::string buf_;
};

} // namespace quillmar_host::front_test
