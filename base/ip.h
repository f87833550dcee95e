// IP addresses and socket addresses as plain values.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

struct sockaddr;
struct sockaddr_storage;

namespace quillmar_base {

class IpAddr {
public:
    enum class Family : std::uint8_t { V4, V6 };

    // 0.0.0.0
    IpAddr() = default;
    static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddr v4(const std::array<std::uint8_t, 4>& bytes);
    static IpAddr v6(const std::array<std::uint8_t, 16>& bytes);
    // Dotted quad or RFC 4291 text (no zone, no brackets); nullopt otherwise.
    static std::optional<IpAddr> parse(std::string_view text);

    Family family() const { return family_; }
    bool is_v4() const { return family_ == Family::V4; }
    bool is_v6() const { return family_ == Family::V6; }
    // The 4 bytes of an IPv4 address; the 16 of an IPv6 one.
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    std::array<std::uint8_t, 4> v4_bytes() const {
        return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
    }
    std::uint32_t v4_u32() const; // host order

    // ::ffff:a.b.c.d
    bool is_ipv4_mapped() const;
    // The IPv4 address inside an IPv4-mapped one; nullopt for anything else.
    std::optional<IpAddr> to_ipv4_mapped() const;
    // IPv4-mapped addresses as IPv4; everything else unchanged.
    IpAddr canonical() const;

    bool is_unspecified() const;
    bool is_loopback() const;
    bool is_multicast() const;
    bool is_broadcast() const;  // 255.255.255.255
    bool is_link_local() const; // 169.254.0.0/16, fe80::/10

    // Dotted quad, or the RFC 5952 compressed form (IPv4-mapped as ::ffff:a.b.c.d).
    std::string to_string() const;

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
    friend auto operator<=>(const IpAddr&, const IpAddr&) = default;

private:
    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> bytes_{}; // IPv4 uses the first 4
};

// An address with a port, and for IPv6 the scope (interface index) of a link-local address.
struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;

    // "a.b.c.d:port" or "[v6]:port" (with "%scope" inside the brackets when set).
    std::string to_string() const;
    // Fills a sockaddr_in or sockaddr_in6; returns its length.
    unsigned to_sockaddr(sockaddr_storage& out) const;
    static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa);

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
    friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

} // namespace quillmar_base

template <> struct fmt::formatter<quillmar_base::IpAddr> : fmt::formatter<std::string_view> {
    template <class Ctx> auto format(const quillmar_base::IpAddr& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
template <> struct fmt::formatter<quillmar_base::SocketAddr> : fmt::formatter<std::string_view> {
    template <class Ctx> auto format(const quillmar_base::SocketAddr& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
