// Remote ICE candidates, one line at a time or inside an SDP answer, held to the address rules
// and the session's cap; and the driver's execution of the session's commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "proto/netfilter.h"
#include "rtc/error.h"
#include "webrtc/ice.h"

namespace quillmar_rtc::signaling {

using quillmar_base::Result;
using quillmar_proto::netfilter::AddressFilter;

inline constexpr std::size_t MAX_REMOTE_CANDIDATES = 16;
inline constexpr std::size_t MAX_SDP = 65536;

// One candidate line, with or without its "a=". An mDNS (".local") candidate has no address to
// judge: it is passed on, and the engine ignores it and learns the peer from its checks, whose
// datagrams the address filter judges by their source.
Result<quillmar_webrtc::ice::Candidate, error::RtcError>
parse_candidate(std::string_view line, const std::optional<AddressFilter>& filter);

// The SDP with every refused candidate line and every line over the cap left out; `count` is
// the session's remote-candidate count, which grows by one per kept line.
Result<std::string, error::RtcError>
filter_sdp_candidates(std::string_view sdp, const std::optional<AddressFilter>& filter,
                      std::size_t& count);

} // namespace quillmar_rtc::signaling
