/*
 * Reads the machine's network facts from three sources: getifaddrs for interface addresses, scutil
 * for the computer name, and networksetup's hardware-port listing for Wake-on-LAN MACs. The
 * listing runs through parse_hardware_ports, then wake_macs, which keeps the qualifying ports via
 * is_wake_port and formats, sorts and dedupes their MACs. hardware_macs holds the only shared
 * state, one process-wide WakeMacCache guarded by its mutex. trim and the small text helpers serve
 * the parsers and host_name.
 */
#include "host/netinfo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <ifaddrs.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "platform/systools.h"
#include "proto/netfilter.h"
#include "proto/validate.h"

namespace quillmar_host::netinfo {

namespace {

constexpr const char* TARGET = "quillmar_host::netinfo";

namespace process = quillmar_platform::process;
namespace systools = quillmar_platform::systools;
namespace utf8 = quillmar_base::utf8;

// The Unicode White_Space set: tab to carriage return, space, NEL, no-break space and the Unicode
// space and separator code points.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    // Skips leading white space; a byte that does not decode ends the skip and is kept as content.
    while (begin < s.size()) {
        std::size_t pos = begin;
        auto c = utf8::decode_next(s, pos);
        if (!c || !is_white_space(*c)) break;
        begin = pos;
    }
    // end follows the position after the last non-white code point, so trailing white space never
    // moves it: "  ab \n" gives begin 2, end 4, "ab".
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < s.size();) {
        auto c = utf8::decode_next(s, pos);
        if (!c || !is_white_space(*c)) end = pos;
    }
    return s.substr(begin, end - begin);
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// True for an empty string, which is why is_wake_port rejects a bare "en" separately.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Keeps a port only with a device "en" plus digits ("en12" passes, "en" and "en0s" fail), no
// "Thunderbolt N" or "Bridge" in its name, and a MAC that parses, is not all zeros, and has
// neither low bit of its first octet set.
bool is_wake_port(const HwPort& p) {
    const std::string_view device = p.device;
    if (!starts_with(device, "en") || device.size() == 2 || !all_digits(device.substr(2)))
        return false;
    const std::string_view port = p.port;
    // "Thunderbolt " is 12 bytes, so "Thunderbolt 1" is dropped while "Thunderbolt Ethernet" is
    // not dropped here.
    if (starts_with(port, "Thunderbolt ") && all_digits(port.substr(12))) return false;
    if (port.find("Bridge") != std::string_view::npos) return false;
    if (!p.mac) return false;
    const Mac& m = *p.mac;
    // First octet 0x3e has bit 1 set and is rejected.
    if (m[0] & 0x03) return false; // group or locally administered
    return std::any_of(m.begin(), m.end(), [](std::uint8_t b) { return b != 0; });
}

} // namespace

// Failure and a machine with no addresses both give an empty list; try_local_addrs tells them
// apart.
std::vector<IpAddr> local_addrs() {
    return try_local_addrs().value_or(std::vector<IpAddr>{});
}

std::optional<std::vector<IpAddr>> try_local_addrs() {
    std::vector<IpAddr> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        QLOG_WARN(TARGET, "could not list interfaces", {"error", std::strerror(errno)});
        return std::nullopt;
    }
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr) continue;
        // Entries with no address, or one from_sockaddr does not convert, are skipped.
        if (auto sa = quillmar_base::SocketAddr::from_sockaddr(it->ifa_addr)) out.push_back(sa->ip);
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<IpAddr> lan_addrs(std::span<const IpAddr> addrs) {
    std::vector<IpAddr> out;
    for (const auto& a : addrs)
        if (quillmar_proto::netfilter::classify(a) == quillmar_proto::netfilter::PeerClass::Lan)
            out.push_back(a);
    return out;
}

std::string host_name() {
    std::string name;
    auto run = systools::shared()->run(process::Command{systools::SCUTIL,
                                                        {"--get", "ComputerName"},
                                                        process::Stdio::Null,
                                                        process::Stdio::Capture,
                                                        process::Stdio::Capture});
    // Output is made valid UTF-8 and trimmed, dropping the trailing newline; a failed run, a
    // nonzero exit or a blank name falls to "Mac", and display_safe_name applies either way.
    if (run && run->status.success()) name = std::string(trim(utf8::to_valid_lossy(run->out)));
    if (name.empty()) name = "Mac";
    return quillmar_proto::validate::display_safe_name(name);
}

std::string dns_label(std::string_view name) {
    std::string out;
    // Map and collapse in one pass: a hyphen is only added after a non-hyphen.
    utf8::for_each(name, [&](char32_t c) {
        char mapped = '-';
        if (c >= 'A' && c <= 'Z')
            mapped = char(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            mapped = char(c);
        // "Jane's Mac" maps to "jane-s-mac"; any non-ASCII character also becomes a hyphen, so a
        // name of only such characters leaves the label empty.
        if (mapped != '-' || (!out.empty() && out.back() != '-')) out.push_back(mapped);
        return true;
    });
    // The leading hyphen cannot occur (none is added to an empty label); drop the trailing one.
    if (!out.empty() && out.back() == '-') out.pop_back();
    // 63 bytes is the DNS limit for one label.
    if (out.size() > 63) out.resize(63);
    if (out.empty()) return "quillmar-host";
    return out;
}

bool any_entry_exists(std::span<const std::filesystem::path> paths) {
    struct stat st;
    // lstat does not follow links; any failure, a permission error included, counts as no entry.
    return std::any_of(paths.begin(), paths.end(),
                       [&](const auto& p) { return ::lstat(p.c_str(), &st) == 0; });
}

bool tailscale_installed() {
    // Only the presence of these fixed paths is tested, not whether Tailscale runs.
    static const std::filesystem::path paths[] = {
        "/Applications/Tailscale.app", "/opt/homebrew/bin/tailscale", "/usr/local/bin/tailscale"};
    return any_entry_exists(paths);
}

// A block opens at each "Hardware Port:" line and is pushed when the next opens or the text ends;
// Device and address lines before the first block are ignored, and a repeated line overwrites the
// earlier value.
std::vector<HwPort> parse_hardware_ports(std::string_view listing) {
    std::vector<HwPort> out;
    std::optional<HwPort> open;
    std::size_t pos = 0;
    // The <= also reads a final line with no newline; the offsets 14, 7 and 17 are the prefix
    // lengths.
    while (pos <= listing.size()) {
        std::size_t nl = listing.find('\n', pos);
        std::string_view line =
            listing.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (starts_with(line, "Hardware Port:")) {
            if (open) out.push_back(std::move(*open));
            open.emplace();
            open->port = std::string(trim(line.substr(14)));
        } else if (open && starts_with(line, "Device:")) {
            open->device = std::string(trim(line.substr(7)));
        } else if (open && starts_with(line, "Ethernet Address:")) {
            open->mac = parse_mac(line.substr(17));
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    if (open) out.push_back(std::move(*open));
    return out;
}

std::optional<Mac> parse_mac(std::string_view text) {
    text = trim(text);
    Mac mac{};
    std::size_t part = 0, pos = 0;
    for (;;) {
        std::size_t colon = text.find(':', pos);
        std::string_view p =
            text.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
        // Needs exactly six colon-separated two-digit hex groups, any case: a seventh group fails
        // here, a trailing colon gives an empty group, and five groups fail at the size check
        // below.
        if (part == mac.size() || p.size() != 2) return std::nullopt;
        int hi = hex_value(p[0]), lo = hex_value(p[1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        mac[part++] = std::uint8_t(hi * 16 + lo);
        if (colon == std::string_view::npos) break;
        pos = colon + 1;
    }
    if (part != mac.size()) return std::nullopt;
    return mac;
}

std::vector<std::string> wake_macs(std::span<const HwPort> ports) {
    std::vector<std::string> out;
    for (const auto& p : ports)
        if (is_wake_port(p)) out.push_back(format_mac(*p.mac));
    // Lowercase formatting makes equal MACs equal texts, so sort and unique collapse a MAC listed
    // under two ports.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string format_mac(const Mac& m) {
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4],
                       m[5]);
}

std::vector<std::string> WakeMacCache::get(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    // Age is measured against the caller's now; the lock stays held through the fill below.
    if (filled_ && now - filled_at_ < MAX_AGE) return macs_;
    std::vector<HwPort> ports;
    auto run = systools::shared()->run(process::Command{systools::NETWORKSETUP,
                                                        {"-listallhardwareports"},
                                                        process::Stdio::Null,
                                                        process::Stdio::Capture,
                                                        process::Stdio::Capture});
    // A failed run still fills the cache with an empty list, so networksetup is retried at most
    // once per MAX_AGE.
    if (!run) {
        QLOG_WARN(TARGET, "networksetup failed; no Wake-on-LAN addresses",
                  {"error", run.error().message()});
    } else if (!run->status.success()) {
        QLOG_WARN(TARGET, "networksetup failed; no Wake-on-LAN addresses",
                  {"status", run->status.to_string()});
    } else {
        ports = parse_hardware_ports(utf8::to_valid_lossy(run->out));
    }
    macs_ = wake_macs(ports);
    filled_ = true;
    filled_at_ = now;
    return macs_;
}

std::vector<std::string> hardware_macs() {
    // One cache for the whole process; a function-local static is initialized once even under
    // concurrent first calls.
    static WakeMacCache cache;
    return cache.get(std::chrono::steady_clock::now());
}

} // namespace quillmar_host::netinfo
