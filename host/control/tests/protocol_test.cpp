/*
 * Tests the control protocol's line codec. read_request turns one received line into a Request
 * variant, write_request turns a Request back into the line a client sends, and cmd_name gives
 * each kind's tag. write_response and read_response do the same for replies. The good cases show
 * what the readers tolerate (white space, unknown members, member order), the bad cases what they
 * refuse (trailing text, repeated known members, wrong types, depth, invalid UTF-8). Round trips
 * check that the writers and the readers agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/control.h"

using namespace quillmar_host::control;
using quillmar_proto::messages::common::Perm;

namespace {

// Builds a request whose nesting is exactly `depth` levels, for probing the depth limit;
// nested(128) must parse and nested(129) must not.
std::string nested(std::size_t depth) {
    // `depth` levels: arrays inside the "x" member of the request object (itself one level).
    std::string s = R"({"cmd":"status","x":)";
    // For example, nested(3) gives {"cmd":"status","x":[[]]}: two brackets each way plus the outer
    // object make three levels.
    s += std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    return s;
}

} // namespace

// Unknown members are ignored even when repeated, while a repeated known member is refused (see
// BadRequests). For kick, a null id reads the same as no id, but an empty string stays a distinct
// id.
TEST(ControlRequest, GoodRequests) {
    struct Case {
        std::string line;
        Request want;
    } cases[] = {
        {R"({"cmd":"status"})", Request::Status{}},
        {"  \t{\"cmd\":\"status\"}\r\n", Request::Status{}},
        {"{\"cmd\":\"status\"}\u00a0\u2028", Request::Status{}}, // Unicode white space trims too
        {R"({ "cmd" : "status" , "extra" : 1 })", Request::Status{}},
        {R"({"cmd":"status","extra":1,"extra":[2]})", Request::Status{}}, // undefined: ignored
        {R"({"cmd":"pair"})", Request::Pair{}},
        {R"({"cmd":"closePairing"})", Request::ClosePairing{}},
        {R"({"cmd":"approve","sas":"123456"})", Request::Approve{"123456"}},
        {R"({"sas":" 012345\n","cmd":"deny"})", Request::Deny{" 012345\n"}}, // tag not first
        {R"({"cmd":"pending"})", Request::Pending{}},
        {R"({"cmd":"devices"})", Request::Devices{}},
        {R"({"cmd":"revoke","id":"abc"})", Request::Revoke{"abc"}},
        {R"({"cmd":"perm","id":"d","add":["clipboard","view"],"remove":["unlock"]})",
         Request::Perm{"d", {Perm::Clipboard, Perm::View}, {Perm::Unlock}}},
        {R"({"cmd":"perm","id":"d","add":[],"remove":[]})", Request::Perm{"d", {}, {}}},
        {R"({"cmd":"sessions"})", Request::Sessions{}},
        {R"({"cmd":"kick"})", Request::Kick{}},
        {R"({"cmd":"kick","id":null})", Request::Kick{}},
        {R"({"cmd":"kick","id":""})", Request::Kick{""}},
        {R"({"cmd":"kick","id":"s-1"})", Request::Kick{"s-1"}},
        {R"({"cmd":"killAll"})", Request::KillAll{}},
        {R"({"cmd":"resume"})", Request::Resume{}},
        {R"({"cmd":"tailnetOnly","on":true})", Request::TailnetOnly{true}},
        {R"({"cmd":"tailnetOnly","on":false})", Request::TailnetOnly{false}},
        {R"({"cmd":"stats"})", Request::Stats{}},
        {R"({"cmd":"quit"})", Request::Quit{}},
        {nested(128), Request::Status{}},
        {R"({"cmd":"status","note":"caf\u00e9 \ud83d\ude00"})", Request::Status{}},
    };
    for (const auto& c : cases) {
        auto got = read_request(c.line);
        // ASSERT rather than EXPECT, so the next line never dereferences an empty result.
        ASSERT_TRUE(got) << c.line;
        EXPECT_EQ(*got, c.want) << c.line;
    }
}

TEST(ControlRequest, BadRequests) {
    // The NUL case is built with std::string and appended as a char, because a NUL inside a
    // literal would end the C string before it; the reader must see it as trailing text.
    const std::string cases[] = {
        // not one JSON object
        "", "   \n", "not json", "[\"status\"]", "\"status\"", "null", R"({"cmd":"status")",
        // trailing text
        R"({"cmd":"status"}{"cmd":"quit"})", R"({"cmd":"status"} x)",
        std::string(R"({"cmd":"status"})") + '\0',
        // the tag
        R"({})", R"({"cmd":"Status"})", R"({"cmd":"unknown"})", R"({"cmd":1})", R"({"cmd":null})",
        // given twice
        R"({"cmd":"status","cmd":"status"})", R"({"cmd":"deny","sas":"1","sas":"2"})",
        R"({"cmd":"perm","id":"d","add":[],"add":[],"remove":[]})",
        R"({"cmd":"kick","id":null,"id":"x"})",
        // missing or of the wrong type
        R"({"cmd":"approve"})", R"({"cmd":"deny","sas":123456})", R"({"cmd":"revoke"})",
        R"({"cmd":"revoke","id":null})", R"({"cmd":"revoke","id":7})",
        R"({"cmd":"perm","id":"d","add":[]})", R"({"cmd":"perm","id":"d","remove":[]})",
        R"({"cmd":"perm","add":[],"remove":[]})",
        R"({"cmd":"perm","id":"d","add":"view","remove":[]})",
        R"({"cmd":"perm","id":"d","add":["View"],"remove":[]})",
        R"({"cmd":"perm","id":"d","add":["view"],"remove":["root"]})",
        R"({"cmd":"perm","id":"d","add":[1],"remove":[]})", R"({"cmd":"kick","id":5})",
        R"({"cmd":"tailnetOnly"})", R"({"cmd":"tailnetOnly","on":"true"})",
        R"({"cmd":"tailnetOnly","on":1})", R"({"cmd":"tailnetOnly","on":null})",
        // too deep
        nested(129),
        // invalid UTF-8, in a string and outside one
        "{\"cmd\":\"status\",\"x\":\"\xff\"}", "{\"cmd\":\"sta\xc3\x28tus\"}",
        "\xef\xbb\xbf{\"cmd\":\"status\"}", // a byte-order mark is not white space
    };
    for (const auto& line : cases)
        EXPECT_FALSE(read_request(line)) << line;
}

// The writer emits a compact line with the tag first and a closing '\n'. Kick{} writes "id":null
// explicitly, and the quote in the revoke id is escaped.
TEST(ControlRequest, WrittenAsTheClientSendsThem) {
    struct Case {
        Request request;
        std::string line;
    } cases[] = {
        {Request::Status{}, "{\"cmd\":\"status\"}\n"},
        {Request::ClosePairing{}, "{\"cmd\":\"closePairing\"}\n"},
        {Request::Deny{"123 456"}, "{\"cmd\":\"deny\",\"sas\":\"123 456\"}\n"},
        {Request::Approve{"1"}, "{\"cmd\":\"approve\",\"sas\":\"1\"}\n"},
        {Request::Revoke{"a\"b"}, "{\"cmd\":\"revoke\",\"id\":\"a\\\"b\"}\n"},
        {Request::Perm{"d", {Perm::Unlock, Perm::View}, {}},
         "{\"cmd\":\"perm\",\"id\":\"d\",\"add\":[\"unlock\",\"view\"],\"remove\":[]}\n"},
        {Request::Kick{}, "{\"cmd\":\"kick\",\"id\":null}\n"},
        {Request::Kick{"all"}, "{\"cmd\":\"kick\",\"id\":\"all\"}\n"},
        {Request::KillAll{}, "{\"cmd\":\"killAll\"}\n"},
        {Request::TailnetOnly{false}, "{\"cmd\":\"tailnetOnly\",\"on\":false}\n"},
        {Request::Quit{}, "{\"cmd\":\"quit\"}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_request(c.request), c.line);
        // and the agent reads back what the client wrote
        EXPECT_EQ(read_request(c.line), std::optional<Request>(c.request)) << c.line;
    }
    // Every kind round-trips and names itself.
    const Request all[] = {
        Request::Status{},       Request::Pair{},
        Request::ClosePairing{}, Request::Approve{"x"},
        Request::Deny{"y"},      Request::Pending{},
        Request::Devices{},      Request::Revoke{"z"},
        Request::Perm{},         Request::Sessions{},
        Request::Kick{},         Request::KillAll{},
        Request::Resume{},       Request::TailnetOnly{true},
        Request::Stats{},        Request::Quit{},
    };
    // Must match `all` entry for entry and in the same order, since both are walked by one index
    // bounded by the size of `all`.
    const char* names[] = {"status",  "pair",        "closePairing", "approve",  "deny", "pending",
                           "devices", "revoke",      "perm",         "sessions", "kick", "killAll",
                           "resume",  "tailnetOnly", "stats",        "quit"};
    for (std::size_t i = 0; i < std::size(all); ++i) {
        EXPECT_EQ(cmd_name(all[i]), names[i]);
        // Each kind must survive a write then a read unchanged, including default-constructed
        // fields such as those of Perm{}.
        EXPECT_EQ(read_request(write_request(all[i])), std::optional<Request>(all[i]));
    }
}

// Members are written in the order ok, error, data; an empty optional leaves its member out
// entirely rather than writing null.
TEST(ControlResponse, WrittenWithOkThenErrorThenData) {
    EXPECT_EQ(write_response(Response::success(nlohmann::json::object())),
              "{\"ok\":true,\"data\":{}}\n");
    EXPECT_EQ(write_response(Response::failure("bad request")),
              "{\"ok\":false,\"error\":\"bad request\"}\n");
    EXPECT_EQ(write_response(Response{true, std::nullopt, std::nullopt}), "{\"ok\":true}\n");
    // Objects inside "data" come out in byte order of their keys, at every depth.
    nlohmann::json data = {{"keys", 1}, {"keyUps", 2}, {"b", {{"z", 1}, {"Z", 2}, {"a", 3}}}};
    // Byte order puts "Z" (0x5A) before "a" (0x61) before "z", and "keyUps" before "keys" because
    // 'U' (0x55) sorts below 's' (0x73).
    EXPECT_EQ(write_response(Response::success(data)),
              "{\"ok\":true,\"data\":{\"b\":{\"Z\":2,\"a\":3,\"z\":1},\"keyUps\":2,\"keys\":1}}\n");
}

// The response reader accepts surrounding white space, members in any order, unknown members, and
// null for error or data as if they were absent.
TEST(ControlResponse, ReadAsTheClientReadsIt) {
    struct Good {
        std::string line;
        Response want;
    } good[] = {
        {"{\"ok\":true,\"data\":{}}\n", Response::success(nlohmann::json::object())},
        {" {\"ok\":false,\"error\":\"no\"} ", Response::failure("no")},
        {R"({"ok":true})", Response{true, std::nullopt, std::nullopt}},
        {R"({"ok":true,"error":null,"data":null})", Response{true, std::nullopt, std::nullopt}},
        {R"({"data":[1,-2,2.5,"x",null,true],"ok":true,"extra":{}})",
         Response::success(nlohmann::json::array({1, -2, 2.5, "x", nullptr, true}))},
        // keys come back sorted, the last of a repeated key kept
        {R"({"ok":true,"data":{"z":1,"a":{"y":2,"b":3},"z":4}})",
         Response::success(nlohmann::json{{"a", {{"b", 3}, {"y", 2}}}, {"z", 4}})},
    };
    // Each good line must give a value that compares equal to `want`.
    for (const auto& c : good) {
        auto got = read_response(c.line);
        // On failure, the json error is printed to show why the line was refused.
        ASSERT_TRUE(got) << c.line << ": " << quillmar_proto::json::to_string(got.error());
        EXPECT_EQ(*got, c.want) << c.line;
    }
    // The parsed data keeps its keys in byte order, so dump() gives keyUps before keys whatever
    // order the line used.
    auto sorted = read_response(R"({"ok":true,"data":{"keys":1,"keyUps":2}})");
    ASSERT_TRUE(sorted);
    EXPECT_EQ(sorted->data->dump(), R"({"keyUps":2,"keys":1})");

    // Refused: a missing ok, an ok that is not a boolean, a repeated ok (unlike keys inside data,
    // where the last one wins), an error that is not a string, a top level that is not an object,
    // and trailing text.
    const std::string bad[] = {
        "",
        "{}",
        R"({"ok":"true"})",
        R"({"ok":null})",
        R"({"ok":true,"ok":true})",
        R"({"ok":false,"error":5})",
        R"([true])",
        R"({"ok":true} trailing)",
    };
    // Each of these lines must give an error, not a response.
    for (const auto& line : bad)
        EXPECT_FALSE(read_response(line)) << line;
    // The reader's message tells what was wrong.
    EXPECT_EQ(read_response("{}").error().message, "missing field `ok`");
}
