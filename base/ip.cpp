/*
 * Builds, classifies and prints IP addresses stored as a family tag and a 16-byte array, and
 * converts socket addresses to and from the system's sockaddr structures. Text is read with
 * inet_pton, and IPv6 output is compressed by hand. IPv4 values fill only the first four bytes and
 * leave the rest zero. canonical() turns IPv4-mapped IPv6 into plain IPv4, so both spellings of
 * one host compare equal.
 */
#include "base/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace quillmar_base {

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return v4(std::array<std::uint8_t, 4>{a, b, c, d});
}

IpAddr IpAddr::v4(const std::array<std::uint8_t, 4>& bytes) {
    IpAddr ip;
    ip.family_ = Family::V4;
    std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
    return ip;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& bytes) {
    IpAddr ip;
    ip.family_ = Family::V6;
    ip.bytes_ = bytes;
    return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    // inet_pton needs a NUL-terminated string and a string_view need not end in one, so the text
    // is copied first; the length check above makes sure it fits.
    char buf[INET6_ADDRSTRLEN + 1];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    std::array<std::uint8_t, 16> b{};
    if (text.find(':') == std::string_view::npos) {
        if (inet_pton(AF_INET, buf, b.data()) != 1) return std::nullopt;
        return v4(std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]});
    }
    if (inet_pton(AF_INET6, buf, b.data()) != 1) return std::nullopt;
    return v6(b);
}

std::uint32_t IpAddr::v4_u32() const {
    return (std::uint32_t(bytes_[0]) << 24) | (std::uint32_t(bytes_[1]) << 16) |
           (std::uint32_t(bytes_[2]) << 8) | std::uint32_t(bytes_[3]);
}

bool IpAddr::is_ipv4_mapped() const {
    if (!is_v6()) return false;
    for (int i = 0; i < 10; ++i)
        if (bytes_[i] != 0) return false;
    return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

std::optional<IpAddr> IpAddr::to_ipv4_mapped() const {
    if (!is_ipv4_mapped()) return std::nullopt;
    return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

IpAddr IpAddr::canonical() const {
    if (auto v4 = to_ipv4_mapped()) return *v4;
    return *this;
}

bool IpAddr::is_unspecified() const {
    int n = is_v4() ? 4 : 16;
    for (int i = 0; i < n; ++i)
        if (bytes_[i] != 0) return false;
    return true;
}

bool IpAddr::is_loopback() const {
    if (is_v4()) return bytes_[0] == 127;
    for (int i = 0; i < 15; ++i)
        if (bytes_[i] != 0) return false;
    return bytes_[15] == 1;
}

bool IpAddr::is_multicast() const {
    if (is_v4()) return (bytes_[0] & 0xf0) == 224;
    return bytes_[0] == 0xff;
}

bool IpAddr::is_broadcast() const {
    return is_v4() && v4_u32() == 0xffffffffu;
}

bool IpAddr::is_link_local() const {
    if (is_v4()) return bytes_[0] == 169 && bytes_[1] == 254;
    // Masking the second byte with 0xc0 accepts fe80 through febf, which is the /10 prefix.
    return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

std::string IpAddr::to_string() const {
    if (is_v4()) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    if (is_ipv4_mapped())
        return fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    std::uint16_t words[8];
    for (int i = 0; i < 8; ++i)
        words[i] = std::uint16_t(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    // The longest run of at least two zero words is written "::"; the first wins a tie.
    int best = -1, best_len = 0;
    // Each run of zero words is scanned once. In 2001:db8:0:0:1:0:0:0 the runs start at index 2
    // (length 2) and index 5 (length 3). The longer one wins, so best is 5 and the output is
    // 2001:db8:0:0:1::.
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && words[j] == 0)
            ++j;
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        // After "::" is written, the run is skipped and the output ends in ':', so the next word
        // gets no extra separator; ::1 comes out as "::1".
        if (i == best) {
            out += "::";
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", words[i]);
    }
    return out;
}

std::string SocketAddr::to_string() const {
    if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
    // A nonzero scope is printed as a number inside the brackets, as in [fe80::1%2]:22.
    if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

unsigned SocketAddr::to_sockaddr(sockaddr_storage& out) const {
    // Zeroing first leaves the fields not set here, such as sin_zero and sin6_flowinfo, at zero.
    std::memset(&out, 0, sizeof out);
    if (ip.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        std::memcpy(&sin->sin_addr, ip.bytes().data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_scope_id = scope_id;
    std::memcpy(&sin6->sin6_addr, ip.bytes().data(), 16);
    return sizeof(sockaddr_in6);
}

// The structure is copied into a local of the matching type rather than read through a cast. The
// caller must provide at least as many bytes as that family's structure; any other family gives
// nullopt.
std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        sockaddr_in sin;
        std::memcpy(&sin, sa, sizeof sin);
        std::array<std::uint8_t, 4> b;
        std::memcpy(b.data(), &sin.sin_addr, 4);
        return SocketAddr{IpAddr::v4(b), ntohs(sin.sin_port), 0};
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, sa, sizeof sin6);
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), &sin6.sin6_addr, 16);
        return SocketAddr{IpAddr::v6(b), ntohs(sin6.sin6_port), sin6.sin6_scope_id};
    }
    return std::nullopt;
}

} // namespace quillmar_base
