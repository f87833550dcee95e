/*
 * Checks that each RtcError factory renders through to_string as a fixed prefix naming the kind,
 * followed by the detail it was given: a text, an error code, a channel name or a byte count.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "rtc/error.h"

using quillmar_rtc::error::RtcError;

TEST(RtcError, DisplaysEachKind) {
    const std::pair<RtcError, std::string> rtc[] = {
        {RtcError::config("no bind address"), "invalid session config: no bind address"},
        {RtcError::socket(std::error_code(EADDRINUSE, std::system_category())),
         "socket error: Address already in use (os error 98)"},
        {RtcError::bad_sdp("no answer"), "bad sdp: no answer"},
        {RtcError::bad_candidate("bad port"), "bad ice candidate: bad port"},
        {RtcError::state("not connected"), "invalid state: not connected"},
        {RtcError::too_large(70000), "data channel message too large: 70000 bytes"},
        {RtcError::send_buffer_full("ctl"), "data channel ctl send buffer full"},
        {RtcError::not_open("ptr"), "data channel ptr is not open"},
        {RtcError::engine("dtls failed"), "webrtc engine: dtls failed"},
        {RtcError::closed(), "session closed"},
    };
    // Each pair is checked with EXPECT_EQ, so a wrong text fails only its own entry and the loop
    // still checks the rest.
    for (const auto& [e, text] : rtc)
        EXPECT_EQ(to_string(e), text);
}
