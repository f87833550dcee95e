// A peer of our own for the session tests and benchmarks: an engine in the answering role on a
// real UDP socket, driven by the caller's thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "webrtc/engine.h"

namespace quillmar_rtc::testing {

class UdpPeer {
public:
    using Clock = std::chrono::steady_clock;

    UdpPeer() = default;
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    ~UdpPeer() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Binds on `ip` (a link-local one with its scope) with a port the system picks.
    bool bind(const quillmar_base::IpAddr& ip, std::uint32_t scope_id = 0) {
        fd_ =
            ::socket(ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        unsigned len = quillmar_base::SocketAddr{ip, 0, scope_id}.to_sockaddr(ss);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
        socklen_t sl = sizeof ss;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl);
        addr_ = *quillmar_base::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
        return true;
    }

    // Answers the session's offer with the three channels pre-negotiated as the host adds them;
    // the answer's SDP text, or empty.
    std::string answer(const std::string& offer) {
        namespace we = quillmar_webrtc::engine;
        we::Config config;
        config.max_message_size = 65536;
        auto created = we::Engine::create(config, Clock::now());
        if (!created) return {};
        engine_ = std::move(*created);
        if (!engine_->add_host_candidate(addr_)) return {};
        auto parsed = quillmar_webrtc::sdp::SessionDescription::parse(offer);
        if (!parsed) return {};
        std::vector<we::ChannelConfig> channels = {{"ptr", false, 0, 1, ""},
                                                   {"input", true, std::nullopt, 2, ""},
                                                   {"ctl", true, std::nullopt, 3, ""}};
        auto answer = engine_->accept_offer(*parsed, channels);
        if (!answer) return {};
        return answer->to_string();
    }

    // Sends what the engine has and keeps its events; returns when it asks for a time-out.
    void flush() {
        namespace we = quillmar_webrtc::engine;
        for (;;) {
            auto out = engine_->poll();
            if (!out) return;
            if (auto* t = std::get_if<we::Transmit>(&*out)) {
                sockaddr_storage ss{};
                unsigned len = t->destination.to_sockaddr(ss);
                ::sendto(fd_, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss),
                         len);
            } else if (auto* to = std::get_if<we::Timeout>(&*out)) {
                timeout_ = to->at;
                return;
            } else {
                events.push_back(std::move(std::get<we::Event>(*out)));
            }
        }
    }

    // Hands the engine what arrived and its expired time-out, then flushes.
    void step() {
        std::uint8_t buf[2048];
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        for (;;) {
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
            if (n < 0) break;
            auto src = quillmar_base::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
            (void)engine_->handle_input(*src, addr_, std::span(buf, std::size_t(n)), Clock::now());
            sl = sizeof ss;
        }
        if (Clock::now() >= timeout_) (void)engine_->handle_timeout(Clock::now());
        flush();
    }

    // Waits for a datagram or the engine's time-out, at most `limit`, then steps.
    void wait_and_step(std::chrono::milliseconds limit = std::chrono::milliseconds(5)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(timeout_ - Clock::now());
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1,
               static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), limit).count()));
        step();
    }

    // The peer's ends of the three channels are open (the host's may open a little earlier).
    bool channels_open() const {
        return engine_ && engine_->channel_open(1) && engine_->channel_open(2) &&
               engine_->channel_open(3);
    }

    quillmar_webrtc::engine::Engine& engine() { return *engine_; }
    const quillmar_base::SocketAddr& addr() const { return addr_; }
    int fd() const { return fd_; }

    std::vector<quillmar_webrtc::engine::Event> events;

private:
    int fd_ = -1;
    quillmar_base::SocketAddr addr_;
    std::unique_ptr<quillmar_webrtc::engine::Engine> engine_;
    Clock::time_point timeout_{};
};

} // namespace quillmar_rtc::testing
