// The UDP sockets of one session: one per bind address, each with a receive task that feeds the
// session's datagram queue, and sending on the socket the engine chose as source.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/ip.h"
#include "base/result.h"
#include "base/sync/mpsc.h"
#include "base/sync/notify.h"
#include "base/sync/task.h"
#include "proto/netfilter.h"
#include "rtc/config.h"
#include "rtc/error.h"

namespace quillmar_rtc::net {

using quillmar_base::Result;
using quillmar_base::SocketAddr;
using quillmar_proto::netfilter::AddressFilter;

struct Datagram {
    std::vector<std::uint8_t> bytes;
    SocketAddr source;
    SocketAddr local;
};

inline constexpr std::size_t DATAGRAM_QUEUE = 1024;
inline constexpr std::size_t RECV_BUFFER = 2048;
inline constexpr unsigned MAX_RECV_ERRORS = 64;

// The receive tasks' side of the datagram queue: the queue's sender and the driver's wake-up,
// given after every datagram queued and when a task ends.
struct DatagramSink {
    quillmar_base::sync::mpsc::Sender<Datagram> tx;
    quillmar_base::sync::notify::Notify wake;
};

using Socket = boost::asio::ip::udp::socket;

class Net {
public:
    static Result<std::unique_ptr<Net>, error::RtcError>
    bind(const boost::asio::any_io_executor& ex, const std::vector<config::BindAddr>& addrs,
         DatagramSink sink, std::optional<AddressFilter> filter);
    // Stops every receive task, which closes the sockets.
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    // Sends without waiting on the socket bound to `source`; failures are logged and dropped.
    // The engine repeats whatever must be repeated.
    void send(const SocketAddr& source, const SocketAddr& destination,
              std::span<const std::uint8_t> bytes) const;

    // The bound addresses (with their ports), in bind order.
    std::vector<SocketAddr> local_addrs() const;
    std::uint64_t refused() const { return refused_->load(std::memory_order_relaxed); }
    const std::shared_ptr<std::atomic<std::uint64_t>>& refused_counter() const { return refused_; }

private:
    Net() = default;
    struct Bound {
        SocketAddr local;
        std::shared_ptr<Socket> socket;
    };
    std::vector<Bound> sockets_;
    std::vector<quillmar_base::sync::JoinHandle<void>> readers_;
    std::shared_ptr<std::atomic<std::uint64_t>> refused_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Binds one UDP socket on `addr` with a port the system picks.
Result<std::shared_ptr<Socket>, error::RtcError> bind_one(const boost::asio::any_io_executor& ex,
                                                          const config::BindAddr& addr);

// The receive task of one socket.
boost::asio::awaitable<void> read_loop(std::shared_ptr<Socket> socket, SocketAddr local,
                                       DatagramSink sink, std::optional<AddressFilter> filter,
                                       std::shared_ptr<std::atomic<std::uint64_t>> refused);

} // namespace quillmar_rtc::net
