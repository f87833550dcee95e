// The system executables the host reads its network identity from: scutil (the computer name)
// and networksetup (the hardware ports with their Ethernet addresses).
//
// On a Mac they run as child processes. Neither exists on Linux, so the Linux model answers those
// two questions itself, in the executables' own output format, from what Linux knows: the host
// name, and the interfaces under /sys/class/net. Every other command runs as a real child.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/service.h"

namespace quillmar_platform::systools {

inline constexpr const char* SCUTIL = "/usr/sbin/scutil";
inline constexpr const char* NETWORKSETUP = "/usr/sbin/networksetup";

class SystemTools {
public:
    virtual ~SystemTools() = default;
    // Runs the command with its output and error streams captured and waits for it, as
    // process::output does. Fails only when the program cannot be started.
    virtual process::Result<process::Output> run(const process::Command& cmd) = 0;
};

// One Linux interface as the model sees it.
struct LinuxInterface {
    std::string name; // "eth0"
    int ifindex = 0;
    bool wireless = false;
    bool bridge = false;
    std::string address; // the MAC text Linux shows, "aa:bb:cc:dd:ee:ff"
};

// The Ethernet-type interfaces under `sys_class_net` (loopback and non-Ethernet links left out),
// in interface-index order.
std::vector<LinuxInterface> linux_interfaces(const std::filesystem::path& sys_class_net);

// What networksetup -listallhardwareports prints for those interfaces: one block per interface,
// named like a Mac's ports. Bridges become "Thunderbolt Bridge" on "bridgeN"; the others, in
// order, take the Mac's BSD names "en0", "en1", ... under the port name "Wi-Fi" or "Ethernet".
std::string hardware_port_listing(const std::vector<LinuxInterface>& interfaces);

class LinuxSystemTools : public SystemTools {
public:
    explicit LinuxSystemTools(std::filesystem::path sys_class_net = "/sys/class/net")
        : sys_class_net_(std::move(sys_class_net)) {}

    // "scutil --get ComputerName": the host name and a line feed.
    // "networksetup -listallhardwareports": hardware_port_listing of this machine.
    // Anything else: a real child process.
    process::Result<process::Output> run(const process::Command& cmd) override;

private:
    std::filesystem::path sys_class_net_;
};

Service<SystemTools>& shared_slot();
inline std::shared_ptr<SystemTools> shared() {
    return shared_slot().get();
}

} // namespace quillmar_platform::systools
