/*
 * Runs a table of single changes to a valid session config through validate, checking either
 * success or the exact error and its printed text, and checks that codec::rtc_config turns a
 * session config into one H.264 payload with the session's stats interval and initial rate.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rtc/codec.h"
#include "rtc/config.h"

using namespace quillmar_rtc;
using quillmar_base::IpAddr;
using namespace std::chrono_literals;

namespace {
// A config that passes validation. Its initial rate equals the maximum, which the inclusive range
// allows.
config::SessionConfig good() {
    config::SessionConfig c;
    c.bind_addrs = {IpAddr::v4(127, 0, 0, 1)};
    c.pacing_window = 80ms;
    c.stats_interval = 1s;
    c.min_kbps = 300;
    c.max_kbps = 4000;
    c.initial_kbps = 4000;
    c.video_queue = 2;
    c.event_queue = 1024;
    return c;
}
IpAddr ip(const char* s) {
    return *IpAddr::parse(s);
}
} // namespace

TEST(SessionConfig, ValidationTable) {
    struct Case {
        const char* name;
        void (*change)(config::SessionConfig&);
        // An empty text means the change must still validate.
        std::string text; // empty: valid
    };
    const Case cases[] = {
        {"defaults", [](config::SessionConfig&) {}, ""},
        {"no bind address", [](config::SessionConfig& c) { c.bind_addrs.clear(); },
         "no bind address"},
        {"eight",
         [](config::SessionConfig& c) { c.bind_addrs.assign(8, IpAddr::v4(127, 0, 0, 1)); }, ""},
        {"nine", [](config::SessionConfig& c) { c.bind_addrs.assign(9, IpAddr::v4(127, 0, 0, 1)); },
         "too many bind addresses"},
        {"v4 wildcard", [](config::SessionConfig& c) { c.bind_addrs = {ip("0.0.0.0")}; },
         "wildcard bind address is not allowed"},
        {"v6 wildcard", [](config::SessionConfig& c) { c.bind_addrs = {ip("::")}; },
         "wildcard bind address is not allowed"},
        {"v4 multicast", [](config::SessionConfig& c) { c.bind_addrs = {ip("224.0.0.1")}; },
         "multicast bind address is not allowed"},
        {"v6 multicast", [](config::SessionConfig& c) { c.bind_addrs = {ip("ff02::1")}; },
         "multicast bind address is not allowed"},
        {"multicast then wildcard",
         [](config::SessionConfig& c) {
             // The wildcard error is expected even though the multicast address comes first, so
             // wildcard is judged before multicast.
             c.bind_addrs = {ip("239.1.1.1"), ip("0.0.0.0")};
         },
         "wildcard bind address is not allowed"},
        {"broadcast passes",
         [](config::SessionConfig& c) { c.bind_addrs = {ip("255.255.255.255")}; }, ""},
        {"min 0 with initial 0",
         [](config::SessionConfig& c) {
             // With min at 0, the rate check fails before initial_kbps is compared with the range.
             c.min_kbps = 0;
             c.initial_kbps = 0;
         },
         "need 0 < min_kbps <= max_kbps"},
        {"max below min", [](config::SessionConfig& c) { c.max_kbps = 299; },
         "need 0 < min_kbps <= max_kbps"},
        {"all equal",
         [](config::SessionConfig& c) { c.min_kbps = c.max_kbps = c.initial_kbps = 500; }, ""},
        {"initial below", [](config::SessionConfig& c) { c.initial_kbps = 299; },
         "initial_kbps outside min..=max"},
        {"initial above", [](config::SessionConfig& c) { c.initial_kbps = 4001; },
         "initial_kbps outside min..=max"},
        {"video queue 0", [](config::SessionConfig& c) { c.video_queue = 0; },
         "queues must hold at least one item"},
        {"event queue 0 before durations",
         [](config::SessionConfig& c) {
             // Three fields are wrong at once, and the queue error is expected, so queues are
             // checked before durations.
             c.event_queue = 0;
             c.pacing_window = 0ms;
             c.stats_interval = 0ms;
         },
         "queues must hold at least one item"},
        {"zero stats interval", [](config::SessionConfig& c) { c.stats_interval = 0s; },
         "durations must be non-zero"},
        {"zero pacing window", [](config::SessionConfig& c) { c.pacing_window = 0s; },
         "durations must be non-zero"},
    };
    for (const auto& k : cases) {
        // Each case starts from a fresh valid config, so no case sees another's change.
        auto c = good();
        k.change(c);
        auto r = c.validate();
        if (k.text.empty()) {
            EXPECT_TRUE(r) << k.name;
        } else {
            // ASSERT stops the test on an unexpected success before error() is read.
            ASSERT_FALSE(r) << k.name;
            EXPECT_EQ(r.error(), error::RtcError::config(k.text)) << k.name;
            // The printed form is the prefix followed by the same text.
            EXPECT_EQ(to_string(r.error()), "invalid session config: " + k.text) << k.name;
        }
    }
}

TEST(Codec, OneH264PayloadAndTheSessionsNumbers) {
    auto c = good();
    c.stats_interval = 250ms;
    c.initial_kbps = 1234;
    c.min_kbps = 300;
    const auto e = codec::rtc_config(c);
    ASSERT_EQ(e.payloads.size(), 1u);
    EXPECT_EQ(e.payloads[0].payload_type, 108);
    EXPECT_EQ(e.payloads[0].rtx_payload_type, 109);
    EXPECT_EQ(e.payloads[0].clock_rate, 90000u);
    EXPECT_EQ(e.payloads[0].profile_level_id, "42e01f");
    EXPECT_EQ(e.payloads[0].packetization_mode, 1);
    EXPECT_TRUE(e.payloads[0].feedback.nack && e.payloads[0].feedback.nack_pli &&
                e.payloads[0].feedback.ccm_fir && e.payloads[0].feedback.goog_remb &&
                e.payloads[0].feedback.transport_cc);
    EXPECT_EQ(e.stats_interval, std::chrono::milliseconds(250));
    EXPECT_TRUE(e.verify_fingerprint);
    // The initial rate of 1234 kbps comes out in bits per second.
    EXPECT_EQ(e.bwe_initial_bps, 1234000u);
    EXPECT_EQ(e.max_message_size, 65536u);
}
