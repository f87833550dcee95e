/*
 * Checks that write_ws_host turns each host-to-client WebSocket message into one exact JSON text,
 * with members in a fixed order and absent optional members left out. sample_ok builds a fully
 * filled Ok message that the later tests trim or alter. The last test parses the output back,
 * checking that escaped display names survive and that a non-finite scale is written as null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "proto/messages/ws.h"

using namespace quillmar_proto::messages;
using namespace quillmar_proto::messages::common;
namespace h = ws::host;
using ws::write_ws_host;

namespace {

// Caps are copied from ws::HOST_CAPS, so the caps arrays expected below must list HOST_CAPS in its
// own order. Changing that table changes two expected texts.
h::Ok sample_ok() {
    h::Ok o;
    o.session = "0b6f2d4c-5a1e-4f3b-9c2d-7e8f9a0b1c2d";
    // Control is set before View, yet the expected JSON lists "view" first, so the output order of
    // perms does not follow the order given here.
    o.perms = {Perm::Control, Perm::View};
    // The fields are, in order, id, name, w, h, scale and primary, as the expected JSON shows. A
    // scale of 1.0 is expected as "1.0", not "1".
    o.displays = {DisplayInfo{1, "Synthetic", 2560, 1440, 1.0, true}};
    o.caps.assign(std::begin(ws::HOST_CAPS), std::end(ws::HOST_CAPS));
    o.locked = false;
    o.idle_timeout_s = 900;
    o.grants = HostGrants{true, false};
    o.agent = "0.1.0";
    return o;
}

} // namespace

// The cases also cover quote escaping in names, optional members left out (Ice without sdpMid and
// sdpMLineIndex, Error and Result without msg or code) and the extreme uint64 and int64 timestamps
// printed in full.
TEST(WsHostMsg, EveryKindWithItsMembersInOrder) {
    const struct {
        ws::WsHostMsg msg;
        const char* text;
    } cases[] = {
        {h::Hello{1, "AAAAAAAAAAAAAAAA", "fp", "Mac \"mini\"", "nonce"},
         R"({"t":"hello","v":1,"hostId":"AAAAAAAAAAAAAAAA","hostFp":"fp","name":"Mac \"mini\"","nonce":"nonce"})"},
        {h::PairPending{"004217"}, R"({"t":"pairPending","sas":"004217"})"},
        {h::Paired{"id", "pub", "sig", {Perm::View, Perm::Control}},
         R"({"t":"paired","deviceId":"id","hostPub":"pub","sig":"sig","perms":["view","control"]})"},
        {sample_ok(),
         R"({"t":"ok","session":"0b6f2d4c-5a1e-4f3b-9c2d-7e8f9a0b1c2d","perms":["view","control"],)"
         R"("displays":[{"id":1,"name":"Synthetic","w":2560,"h":1440,"scale":1.0,"primary":true}],)"
         R"("caps":["h264","input","clipboard","power","unlock","apps","appSwitch"],"locked":false,)"
         R"("idleTimeoutS":900,"grants":{"screenRecording":true,"accessibility":false},"agent":"0.1.0"})"},
        {h::Offer{"v=0\r\n"}, R"({"t":"offer","sdp":"v=0\r\n"})"},
        {h::Ice{{"candidate:1 1 udp 1 ::1 5000 typ host", "0", 0}},
         R"({"t":"ice","candidate":"candidate:1 1 udp 1 ::1 5000 typ host","sdpMid":"0","sdpMLineIndex":0})"},
        {h::Ice{{"c", std::nullopt, std::nullopt}}, R"({"t":"ice","candidate":"c"})"},
        {h::Stream{1, 1280, 720, 30}, R"({"t":"stream","display":1,"w":1280,"h":720,"fps":30})"},
        {h::Ping{std::numeric_limits<std::uint64_t>::max()},
         R"({"t":"ping","ts":18446744073709551615})"},
        {h::Pong{std::numeric_limits<std::int64_t>::min()},
         R"({"t":"pong","ts":-9223372036854775808})"},
        {h::Error{"busy", std::nullopt}, R"({"t":"error","code":"busy"})"},
        {h::Error{"stream_failed", "no display"},
         R"({"t":"error","code":"stream_failed","msg":"no display"})"},
        {h::Bye{ByeReason::HostQuit}, R"({"t":"bye","reason":"host_quit"})"},
        {h::Result{"power", true, std::nullopt}, R"({"t":"result","of":"power","ok":true})"},
        {h::Result{"unlock", false, "replay"},
         R"({"t":"result","of":"unlock","ok":false,"code":"replay"})"},
        {h::Denied{"power", Perm::Power}, R"({"t":"denied","of":"power","perm":"power"})"},
        {h::Unknown{}, R"({"t":"unknown"})"},
    };
    // The whole string is compared, so member order and spacing count, not just the values.
    for (const auto& c : cases)
        EXPECT_EQ(write_ws_host(c.msg), c.text);
}

// Reset optionals drop their keys entirely, while emptied perms and displays still appear as [].
TEST(WsHostMsg, OkWithoutGrantsAgentPermsOrDisplays) {
    auto o = sample_ok();
    o.grants.reset();
    o.agent.reset();
    o.perms = {};
    o.displays.clear();
    EXPECT_EQ(
        write_ws_host(o),
        R"({"t":"ok","session":"0b6f2d4c-5a1e-4f3b-9c2d-7e8f9a0b1c2d","perms":[],"displays":[],)"
        R"("caps":["h264","input","clipboard","power","unlock","apps","appSwitch"],)"
        R"("locked":false,"idleTimeoutS":900})");
}

// The name holds a quote, a backslash and the control byte 0x01, all of which must be escaped to
// read back unchanged.
TEST(WsHostMsg, NamesReadBackUnchangedAndNonFiniteScaleIsNull) {
    auto o = sample_ok();
    o.displays[0].name = "Büro \"2\" \\ \x01";
    o.displays[0].scale = std::nan("");
    // Parsing back, rather than comparing text, leaves the exact escape form of the control byte
    // unpinned.
    const auto j = nlohmann::json::parse(write_ws_host(o));
    EXPECT_EQ(j["displays"][0]["name"], "Büro \"2\" \\ \x01");
    EXPECT_TRUE(j["displays"][0]["scale"].is_null());
}
