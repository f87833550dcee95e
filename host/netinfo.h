// Facts about this Mac's network identity: its display name, its interface addresses and which of
// them are LAN addresses, the Wake-on-LAN MAC addresses of its built-in ports, a DNS label made
// from a name, and whether Tailscale is installed. All synchronous; none fails.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"

namespace quillmar_host::netinfo {

using quillmar_base::IpAddr;
using Mac = std::array<std::uint8_t, 6>;

// One block of the hardware-port listing.
struct HwPort {
    std::string port;       // "Wi-Fi"
    std::string device;     // "en0"; empty until a device line is seen
    std::optional<Mac> mac; // absent until an address line parses

    friend bool operator==(const HwPort&, const HwPort&) = default;
};

// The addresses of every interface, loopback and link-local included, in the order the system
// lists them; nothing (with a WARN) when they cannot be listed.
std::optional<std::vector<IpAddr>> try_local_addrs();
// The same, empty when they cannot be listed.
std::vector<IpAddr> local_addrs();
// The LAN-class addresses among `addrs`, in their order.
std::vector<IpAddr> lan_addrs(std::span<const IpAddr> addrs);
// This Mac's computer name made display-safe; "Mac" when it cannot be read.
std::string host_name();
// A DNS label (1 to 63 characters) made from `name`.
std::string dns_label(std::string_view name);
bool tailscale_installed();
// Sorted, duplicate-free wake MAC texts of the built-in ports, cached for 600 s.
std::vector<std::string> hardware_macs();

std::vector<HwPort> parse_hardware_ports(std::string_view listing);
std::optional<Mac> parse_mac(std::string_view text);
std::vector<std::string> wake_macs(std::span<const HwPort> ports);
// "aa:bb:cc:dd:ee:ff"
std::string format_mac(const Mac& mac);

// Whether any of the paths exists, as an entry of any kind (a dangling link counts).
bool any_entry_exists(std::span<const std::filesystem::path> paths);

// The wake-MAC cache behind hardware_macs(): a fill runs networksetup with the cache locked, so
// concurrent callers wait for one run instead of starting their own.
class WakeMacCache {
public:
    static constexpr std::chrono::seconds MAX_AGE{600};

    std::vector<std::string> get(std::chrono::steady_clock::time_point now);

private:
    std::mutex mu_;
    bool filled_ = false;
    std::chrono::steady_clock::time_point filled_at_;
    std::vector<std::string> macs_;
};

} // namespace quillmar_host::netinfo
