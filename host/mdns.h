// The host's DNS-SD advertisement on the local network: "_quillmar._tcp.local." with its
// instance and host names, port, addresses and TXT record, answered by an embedded mDNS
// responder (Avahi's core library on a poll thread of its own; no daemon, no D-Bus).
//
// One responder per advertisement: its addresses are never changed in place, a new address list
// means a new responder. The responder probes its names and renames on a conflict the way Avahi
// does ("name #2" for the instance, "name-2" for the host), and sends goodbyes when withdrawn.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "host/error.h"

namespace quillmar_host::mdns {

using error::HostResult;
using quillmar_base::IpAddr;

inline constexpr std::string_view SERVICE_TYPE = "_quillmar._tcp.local.";
// A DNS-SD TXT string holds at most this many bytes ("key=value").
inline constexpr std::size_t MAX_TXT_ENTRY = 255;

// The TXT entries in their order: "v", "id", "n".
std::vector<std::pair<std::string, std::string>> txt(std::string_view host_id,
                                                     std::string_view name);

// What a responder publishes.
struct Service {
    std::string instance; // "jane-s-mac"
    std::string host;     // "jane-s-mac.local."
    std::uint16_t port = 0;
    std::vector<IpAddr> addrs;
    std::vector<std::pair<std::string, std::string>> txt;
};

// An embedded mDNS responder holding one service. Its poll thread answers queries and probes;
// every call from another thread takes the poll lock. Destroying it withdraws the service
// (goodbye packets) and stops the thread.
class Responder {
public:
    // Starts the responder and registers the service; the error is the library's own text.
    static quillmar_base::Result<std::unique_ptr<Responder>, std::string> start(Service service);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Withdraws the service (the goodbyes go out now); the responder keeps running.
    void unregister();
    // The names in use now, after any rename: "name._quillmar._tcp.local." and "name.local.".
    std::string fullname() const;
    std::string host_name() const;
    // True once the service has been probed and announced.
    bool established() const;

    struct Impl;

private:
    explicit Responder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One live registration. Dropping it withdraws the service and then shuts its responder down
// (the responder's destructor does both, in that order).
struct Advertisement {
    std::string fullname; // as registered; a rename shows in daemon->fullname()
    std::unique_ptr<Responder> daemon;
};

// Advertises the host under the DNS label of `name` on `addrs`; none when `addrs` is empty (no
// responder is started). Failures are the message kind "mdns: {}".
HostResult<std::optional<Advertisement>> advertise(std::string_view host_id, std::string_view name,
                                                   std::uint16_t port,
                                                   std::span<const IpAddr> addrs);

} // namespace quillmar_host::mdns
