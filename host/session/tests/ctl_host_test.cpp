/*
 * These tests pin write_ctl_host's exact JSON for each host message kind: the "t" tag, the member
 * names and their order, and string escaping. Cursor coordinates are rounded to four decimals, so
 * 0.99996 becomes 1.0 and 1/3 becomes 0.3333. Stats timings keep full round-trip precision, so 0.1
 * + 0.2 shows all seventeen digits. Empty optional members such as bweKbps and code are left out
 * rather than written as null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "proto/messages/dc.h"

namespace dc = quillmar_proto::messages::dc;
namespace h = dc::ctl_host;
using quillmar_proto::messages::common::Perm;

TEST(CtlHostMsg, EachVariantByteForByte) {
    struct Case {
        dc::CtlHostMsg msg;
        std::string json;
    };
    const Case cases[] = {
        {h::Clip{"a \"quoted\"\n\xc3\xa9"}, R"({"t":"clip","text":"a \"quoted\"\né"})"},
        {h::Apps{{{"com.apple.Safari", "Safari"}}, {}},
         R"({"t":"apps","running":[{"id":"com.apple.Safari","name":"Safari"}],"installed":[]})"},
        {h::Apps{{}, {{"a.b", "A"}, {"c.d", "C"}}},
         R"({"t":"apps","running":[],"installed":[{"id":"a.b","name":"A"},{"id":"c.d","name":"C"}]})"},
        {h::Cursor{0.51234, 0.25, true}, R"({"t":"cursor","x":0.5123,"y":0.25,"v":true})"},
        {h::Cursor{0.99996, 0.00004, false}, R"({"t":"cursor","x":1.0,"y":0.0,"v":false})"},
        {h::Cursor{1.0 / 3, 2.0 / 3, true}, R"({"t":"cursor","x":0.3333,"y":0.6667,"v":true})"},
        {h::Stats{3.42, 30, 2456, 1920, 1080, 3100},
         R"({"t":"stats","encMs":3.42,"fps":30,"kbps":2456,"w":1920,"h":1080,"bweKbps":3100})"},
        {h::Stats{0.1 + 0.2, 60, 8000, 1280, 720, std::nullopt},
         R"({"t":"stats","encMs":0.30000000000000004,"fps":60,"kbps":8000,"w":1280,"h":720})"},
        {h::Result{"unlock", true, std::nullopt}, R"({"t":"result","of":"unlock","ok":true})"},
        {h::Result{"launch", false, "not_installed"},
         R"({"t":"result","of":"launch","ok":false,"code":"not_installed"})"},
        {h::Denied{"ptr", Perm::Control}, R"({"t":"denied","of":"ptr","perm":"control"})"},
        {h::Denied{"clipGet", Perm::Clipboard},
         R"({"t":"denied","of":"clipGet","perm":"clipboard"})"},
        {h::Denied{"unlock", Perm::Unlock}, R"({"t":"denied","of":"unlock","perm":"unlock"})"},
        {h::Unknown{}, R"({"t":"unknown"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dc::write_ctl_host(c.msg), c.json);
}

// JSON has no NaN, so a non-finite coordinate is written as null while the other members keep
// their values.
TEST(CtlHostMsg, NonFiniteNumbersStayValidJson) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(dc::write_ctl_host(h::Cursor{nan, 0.5, true}),
              R"({"t":"cursor","x":null,"y":0.5,"v":true})");
}
