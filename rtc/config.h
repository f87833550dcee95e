// The settings of one WebRTC session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "proto/netfilter.h"
#include "rtc/error.h"

namespace quillmar_rtc::config {

using quillmar_base::IpAddr;
using quillmar_base::Result;
using quillmar_proto::netfilter::AddressFilter;

// A local address to bind; an IPv6 link-local one needs the scope (interface index) of the
// link it belongs to.
struct BindAddr {
    IpAddr ip;
    std::uint32_t scope_id = 0;

    BindAddr() = default;
    BindAddr(IpAddr a, std::uint32_t scope = 0) : ip(a), scope_id(scope) {} // NOLINT: implicit
    friend bool operator==(const BindAddr&, const BindAddr&) = default;
};

inline constexpr std::size_t MAX_BIND_ADDRS = 8;

struct SessionConfig {
    std::vector<BindAddr> bind_addrs;
    std::chrono::nanoseconds pacing_window{std::chrono::milliseconds(80)};
    std::chrono::nanoseconds stats_interval{std::chrono::seconds(1)};
    std::uint64_t initial_kbps = 4000;
    std::uint64_t min_kbps = 300;
    std::uint64_t max_kbps = 4000;
    std::size_t video_queue = 2;
    std::size_t event_queue = 1024;
    // Shared with the receive tasks and the driver; called from any thread.
    std::optional<AddressFilter> address_filter;

    Result<void, error::RtcError> validate() const;
};

} // namespace quillmar_rtc::config
