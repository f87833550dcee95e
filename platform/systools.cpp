/*
 * Answers two fixed commands from Linux system data and runs every other command as a real process
 * with its output captured. linux_interfaces reads the Ethernet-type interfaces from a sysfs net
 * directory, hardware_port_listing formats them as hardware-port text, and LinuxSystemTools::run
 * chooses between these and a real process by exact command match.
 */
#include "platform/systools.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

namespace quillmar_platform::systools {

namespace fs = std::filesystem;

namespace {

// The first line of a small sysfs file, or empty.
std::string read_line(const fs::path& p) {
    // A missing or unreadable file leaves the string empty, because getline fails.
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

// The program and the whole argument list must match exactly; extra or reordered arguments fall
// through to a real run.
bool is_command(const process::Command& cmd, const char* program,
                std::initializer_list<const char*> args) {
    return cmd.program == program &&
           std::equal(cmd.args.begin(), cmd.args.end(), args.begin(), args.end());
}

process::Output exited_ok(std::string out) {
    // Standard output is the given text and standard error is empty.
    return process::Output{process::ExitStatus{}, std::move(out), {}};
}

} // namespace

std::vector<LinuxInterface> linux_interfaces(const fs::path& sys_class_net) {
    std::vector<LinuxInterface> out;
    // With ec, a missing directory yields no entries and an empty list instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sys_class_net, ec)) {
        const fs::path dir = entry.path();
        // ARPHRD_ETHER; loopback is type 772.
        if (read_line(dir / "type") != "1") continue;
        LinuxInterface itf;
        itf.name = dir.filename().string();
        itf.address = read_line(dir / "address");
        try {
            // stoi throws on empty or non-numeric text; the fallback index 0 sorts such interfaces
            // first.
            itf.ifindex = std::stoi(read_line(dir / "ifindex"));
        } catch (...) {
            itf.ifindex = 0;
        }
        // exists with an error code returns false on failure, so one ec can serve all three
        // checks.
        itf.wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
        itf.bridge = fs::exists(dir / "bridge", ec);
        out.push_back(std::move(itf));
    }
    // Ordering by index, then by name, fixes which interface gets en0, en1 and so on.
    std::sort(out.begin(), out.end(), [](const LinuxInterface& a, const LinuxInterface& b) {
        return a.ifindex != b.ifindex ? a.ifindex < b.ifindex : a.name < b.name;
    });
    return out;
}

std::string hardware_port_listing(const std::vector<LinuxInterface>& interfaces) {
    std::string out;
    // Bridges and other interfaces are numbered separately. For wired eth0, wireless wlan0 and
    // bridge br0 in index order, the result is en0 Ethernet, en1 Wi-Fi and bridge0 Thunderbolt
    // Bridge.
    int en = 0, bridge = 0;
    for (const auto& itf : interfaces) {
        std::string port, device;
        if (itf.bridge) {
            port = "Thunderbolt Bridge";
            device = fmt::format("bridge{}", bridge++);
        } else {
            port = itf.wireless ? "Wi-Fi" : "Ethernet";
            device = fmt::format("en{}", en++);
        }
        out += fmt::format("\nHardware Port: {}\nDevice: {}\nEthernet Address: {}\n", port, device,
                           itf.address.empty() ? "N/A" : itf.address);
    }
    // The trailer is always appended, even when no interfaces were found.
    out += "\nVLAN Configurations\n===================\n";
    return out;
}

process::Result<process::Output> LinuxSystemTools::run(const process::Command& cmd) {
    if (is_command(cmd, SCUTIL, {"--get", "ComputerName"})) {
        char name[256] = {};
        // Passing one byte less than the buffer keeps a terminating zero after a truncated name.
        // On failure the output is just a newline.
        if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
        return exited_ok(std::string(name) + "\n");
    }
    if (is_command(cmd, NETWORKSETUP, {"-listallhardwareports"}))
        return exited_ok(hardware_port_listing(linux_interfaces(sys_class_net_)));
    // Both streams are captured whatever the caller asked for, so the result always carries the
    // process's output.
    process::Command real = cmd;
    real.out = process::Stdio::Capture;
    real.err = process::Stdio::Capture;
    return process::output(std::move(real));
}

// A LinuxSystemTools is made on first use; tests can replace it through this slot.
Service<SystemTools>& shared_slot() {
    static Service<SystemTools> slot(
        []() -> std::shared_ptr<SystemTools> { return std::make_shared<LinuxSystemTools>(); });
    return slot;
}

} // namespace quillmar_platform::systools
