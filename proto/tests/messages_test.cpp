/*
 * Tests the typed message layer built on the JSON reader. Each channel parser (ws client, pointer,
 * input and control) turns one text message into a variant of kinds. The validate functions then
 * clamp or refuse values, and the writers produce text that the parsers read back to an equal
 * message. The tests pin down the raw size limit checked before any JSON work, the tag rules
 * shared by all channels, the handling of unknown tags and enumeration names, required and
 * defaulted members, the sanitiser ranges, display-name and bundle-id checks, and the wire order
 * of shared records. Parse failures are told apart by ParseError kind (Json for malformed, Limit
 * for oversize), while sanitisers return a LimitError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "proto/messages.h"
#include "proto/validate.h"

using namespace quillmar_proto;
using namespace quillmar_proto::messages;
using limits::LimitError;
namespace wc = ws::client;
namespace in = dc::input;
namespace ctl = dc::ctl_client;

namespace {

// A valid message of exactly `size` bytes: `prefix` followed by a padding member.
std::string padded(std::string_view prefix, std::size_t size) {
    // The result is the prefix, a pad member of a's, then the closing quote and brace. size must
    // be at least the head length plus two for the padding count to make sense. For example, a
    // 10-byte head and size 20 give 8 a's.
    std::string head = std::string(prefix) + ",\"pad\":\"";
    std::string s = head + std::string(size - head.size() - 2, 'a') + "\"}";
    EXPECT_EQ(s.size(), size);
    return s;
}

// Checks that parsing succeeded and produced alternative T, printing the error otherwise. std::get
// still runs afterwards and throws on a wrong alternative, which gtest reports as a test failure.
// The returned reference points into r, so it is valid only while r lives, which here is the
// enclosing full expression.
template <class T, class R> const T& as(const R& r) {
    EXPECT_TRUE(r) << (r ? "" : to_string(r.error()));
    EXPECT_TRUE(std::holds_alternative<T>(*r));
    return std::get<T>(*r);
}

// Malformed means refused by the JSON or member reading, including a missing field, as opposed to
// refused for size with the Limit kind.
bool malformed(const Result<ws::WsClientMsg, ParseError>& r) {
    return !r && r.error().kind() == ParseError::Kind::Json;
}
// Applies the same test as malformed to the result types of the other channel parsers.
template <class R> bool is_malformed(const R& r) {
    return !r && r.error().kind() == ParseError::Kind::Json;
}

using AnyParse = std::function<bool(std::string_view)>; // true when parsed

struct Parser {
    const char* name;
    AnyParse ok;
};

// Each entry reduces the parser's result to a bool, so one loop can run the same text through all
// four channels.
const Parser ALL_PARSERS[] = {
    {"ws", [](std::string_view t) { return bool(parse_ws_client(t)); }},
    {"ptr", [](std::string_view t) { return bool(parse_ptr(t)); }},
    {"input", [](std::string_view t) { return bool(parse_input(t)); }},
    {"ctl", [](std::string_view t) { return bool(parse_ctl_client(t)); }},
};

// Concatenates n copies of s. It is used to build text whose byte length and character count
// differ.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out.append(s);
    return out;
}

} // namespace

TEST(MessageSize, LimitIsCheckedOnRawBytesBeforeJson) {
    struct Case {
        const char* name;
        std::function<Result<int, ParseError>(std::string_view)> parse;
        std::size_t limit;
        const char* prefix;
    };
    // wrap keeps only the error of each parser's result and maps success to 0, so one table can
    // hold parsers of different message types.
    auto wrap = [](auto f) {
        return [f](std::string_view t) -> Result<int, ParseError> {
            auto r = f(t);
            if (!r) return err(r.error());
            return 0;
        };
    };
    // Each prefix is a complete message missing its closing brace, so padded can append the pad
    // member and close the object.
    const Case cases[] = {
        {"ws", wrap(parse_ws_client), limits::MAX_WS_MESSAGE, R"({"t":"ping","ts":5)"},
        {"ptr", wrap(parse_ptr), limits::MAX_DC_MESSAGE, R"({"t":"m","x":0.5,"y":0.5)"},
        {"input", wrap(parse_input), limits::MAX_DC_MESSAGE, R"({"t":"ra")"},
        {"ctl", wrap(parse_ctl_client), limits::MAX_DC_MESSAGE, R"({"t":"keyframe")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A message of exactly the limit is accepted and one byte more is refused, so the limit is
        // inclusive.
        EXPECT_TRUE(c.parse(padded(c.prefix, c.limit)));
        // Trailing white space counts toward the size too.
        EXPECT_TRUE(c.parse(std::string(c.prefix) + "}" +
                            std::string(c.limit - std::strlen(c.prefix) - 1, ' ')));
        auto over = c.parse(padded(c.prefix, c.limit + 1));
        ASSERT_FALSE(over);
        ASSERT_EQ(over.error().kind(), ParseError::Kind::Limit);
        // The error carries the actual and allowed sizes: for a limit L it equals too_large(L + 1,
        // L).
        EXPECT_EQ(*over.error().limit_error(), LimitError::too_large(c.limit + 1, c.limit));
        EXPECT_EQ(to_string(over.error()),
                  fmt::format("message too large: {} > {} bytes", c.limit + 1, c.limit));
        // Garbage over the limit is refused by its size alone.
        auto junk = c.parse(std::string(c.limit + 1, '\xff'));
        // Bytes of 0xff are neither UTF-8 nor JSON. Getting the Limit kind back shows the size
        // check ran before the JSON reader saw them.
        ASSERT_FALSE(junk);
        EXPECT_EQ(junk.error().kind(), ParseError::Kind::Limit);
    }
}

// The tag may appear anywhere among the members. Undeclared members are skipped and may even
// repeat, while a repeat of a declared member or of t is malformed. Only an object root is
// accepted, with the JSON reader's rules on white space and byte-order marks.
TEST(TaggedMessage, CommonReadingRules) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"x":1,"t":"ping","ts":5})", true}, // tag last, undeclared member ignored
        {R"({"t":"ping","ts":5})"
         "\n",
         true}, // trailing line feed
        {" \r\n\t"
         R"({"t":"ping","ts":5})"
         " \t\r\n",
         true},
        {R"({"t":"ping","ts":5,"x":1,"x":[2]})", true}, // an undeclared key may repeat
        {R"({"t":"ping","ts":5}x)", false},
        {R"({"t":"ping","ts":5};)", false},
        {R"({"t":"ping","ts":5}{})", false},
        {R"({"t":"ping","ts":5,"ts":6})", false},     // a declared key given twice
        {R"({"t":"ping","t":"ping","ts":5})", false}, // "t" given twice
        {R"({"t":"nope","t":"nope"})", false},
        {R"({"t":5})", false},
        {R"({"t":null,"ts":5})", false},
        {R"({"ts":5})", false},
        {R"(["ping",5])", false},
        {R"("ping")", false},
        {"5", false},
        {"null", false},
        {"", false},
        {"\xEF\xBB\xBF"
         R"({"t":"ping","ts":5})",
         false}, // byte-order mark
        {R"({"t":"ping","ts":5)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_ws_client(c.text);
        EXPECT_EQ(bool(r), c.ok);
        if (c.ok) {
            // Every accepted row is the same ping, so ts must come through as 5 whatever surrounds
            // it.
            EXPECT_EQ(as<wc::Ping>(r).ts, 5);
        } else {
            EXPECT_TRUE(malformed(r));
        }
    }
}

TEST(TaggedMessage, UnknownTagIgnoresItsMembersOnEveryChannel) {
    // Under an unknown tag no member is read, so a repeated key, a float, a negative display and
    // ts as a string are all ignored. Each channel returns its own Unknown kind.
    const std::string unknown =
        R"({"t":"hello","v":1.5,"x":[1,{"a":null}],"x":"dup","display":-1,"ts":"s"})";
    EXPECT_TRUE(std::holds_alternative<wc::Unknown>(*parse_ws_client(unknown)));
    EXPECT_TRUE(std::holds_alternative<dc::ptr::Unknown>(*parse_ptr(unknown)));
    EXPECT_TRUE(std::holds_alternative<in::Unknown>(*parse_input(unknown)));
    EXPECT_TRUE(std::holds_alternative<ctl::Unknown>(*parse_ctl_client(unknown)));
    // Tags are matched exactly, case included; host-side kinds are not client kinds.
    for (const char* t : {R"({"t":"hello"})", R"({"t":"paired","deviceId":"x"})",
                          R"({"t":"Ping","ts":"x"})", R"({"t":""})"}) {
        auto r = parse_ws_client(t);
        ASSERT_TRUE(r) << t;
        EXPECT_TRUE(std::holds_alternative<wc::Unknown>(*r)) << t;
        // The sanitiser also leaves Unknown as it is.
        EXPECT_TRUE(std::holds_alternative<wc::Unknown>(*validate::sanitize_ws_client(*r)));
    }
    // A kind of one channel is unknown on another.
    EXPECT_TRUE(std::holds_alternative<in::Unknown>(*parse_input(R"({"t":"m","x":1,"y":1})")));
}

TEST(TaggedMessage, NestingLimitCountsTheMessageObject) {
    // The message object is level 1: 126 more arrays make 127 levels.
    auto msg = [](std::size_t arrays) {
        // zz is an unknown tag, so the member a is ignored and only the nesting limit can refuse
        // the message.
        return R"({"t":"zz","a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    // All four channels share the one limit: 126 arrays inside the message pass and 127 fail.
    for (const auto& p : ALL_PARSERS) {
        EXPECT_TRUE(p.ok(msg(126))) << p.name;
        EXPECT_FALSE(p.ok(msg(127))) << p.name;
    }
}

TEST(TaggedMessage, NotUtf8IsMalformed) {
    // Invalid UTF-8 makes the message malformed wherever it sits: in a declared member, in an
    // undeclared key, in a member of a kind the channel does not know, or after the closing brace.
    const char* texts[] = {
        "{\"t\":\"txt\",\"s\":\"a\xC0\xAF\"}",
        "{\"t\":\"m\",\"x\":1,\"y\":1,\"n\xFF\":1}",
        "{\"t\":\"zz\",\"other\":\"\xED\xA0\x80\"}",
        "{\"t\":\"clip\",\"text\":\"\xE2\x82\"}",
        "{\"t\":\"zz\"}\xC3",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(testing::PrintToString(std::string(t)));
        EXPECT_TRUE(is_malformed(parse_ptr(t)));
        EXPECT_TRUE(is_malformed(parse_input(t)));
        EXPECT_TRUE(is_malformed(parse_ctl_client(t)));
        EXPECT_TRUE(is_malformed(parse_ws_client(t)));
    }
}

TEST(WsClient, ParsesEveryKind) {
    // kbps reaches the u32 maximum, and ping and pong the i64 extremes, so those members use the
    // full range of their types.
    EXPECT_EQ(as<wc::Pair>(parse_ws_client(
                  R"({"t":"pair","devPub":"k","devName":"N","devOs":"ios","mac":"m"})")),
              (wc::Pair{"k", "N", "ios", "m"}));
    EXPECT_EQ(as<wc::Auth>(parse_ws_client(R"({"t":"auth","deviceId":"d","ts":-1,"sig":"s"})")),
              (wc::Auth{"d", -1, "s"}));
    EXPECT_EQ(as<wc::Start>(parse_ws_client(
                  R"({"t":"start","display":1,"maxW":2,"maxH":3,"fps":4,"kbps":4294967295})")),
              (wc::Start{1, 2, 3, 4, 4294967295u}));
    // The \r\n escapes in sdp must decode to real CR and LF bytes.
    EXPECT_EQ(as<wc::Answer>(parse_ws_client(R"({"t":"answer","sdp":"v=0\r\n"})")).sdp, "v=0\r\n");
    EXPECT_EQ(as<wc::Ice>(parse_ws_client(
                  R"({"t":"ice","candidate":"c","sdpMid":"0","sdpMLineIndex":65535})")),
              (wc::Ice{{"c", "0", 65535}}));
    // sdpMid given as null and sdpMLineIndex left out both read as nullopt.
    EXPECT_EQ(as<wc::Ice>(parse_ws_client(R"({"t":"ice","candidate":"c","sdpMid":null})")),
              (wc::Ice{{"c", std::nullopt, std::nullopt}}));
    EXPECT_EQ(as<wc::Ping>(parse_ws_client(R"({"t":"ping","ts":-9223372036854775808})")).ts,
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(as<wc::Pong>(parse_ws_client(R"({"t":"pong","ts":9223372036854775807})")).ts,
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(as<wc::Power>(parse_ws_client(R"({"t":"power","op":"displaySleep"})")).op,
              common::PowerAction::DisplaySleep);
    EXPECT_EQ(as<wc::Unlock>(parse_ws_client(R"({"t":"unlock","ts":7,"sig":"s"})")),
              (wc::Unlock{7, "s"}));

    using common::ByeReason;
    const std::pair<const char*, ByeReason> byes[] = {
        {"kicked", ByeReason::Kicked},   {"idle", ByeReason::Idle},
        {"revoked", ByeReason::Revoked}, {"host_quit", ByeReason::HostQuit},
        {"other", ByeReason::Other},     {"Kicked", ByeReason::Other},
        {"", ByeReason::Other},          {"gone fishing", ByeReason::Other},
    };
    // bye reasons are matched exactly, and any other name, including the empty one or a different
    // case, becomes Other instead of refusing the message. The doubled braces in the format string
    // emit the object's own braces.
    for (auto [name, reason] : byes)
        EXPECT_EQ(as<wc::Bye>(parse_ws_client(fmt::format(R"({{"t":"bye","reason":"{}"}})", name)))
                      .reason,
                  reason)
            << name;
}

TEST(WsClient, RefusesMissingMembersAndBadValues) {
    const char* start_members[] = {R"("display":1)", R"("maxW":1)", R"("maxH":1)", R"("fps":1)",
                                   R"("kbps":1)"};
    // Dropping each of the five start members in turn makes the message malformed, so all five are
    // required.
    for (int skip = 0; skip < 5; ++skip) {
        std::string text = R"({"t":"start")";
        for (int i = 0; i < 5; ++i)
            if (i != skip) text += std::string(",") + start_members[i];
        text += "}";
        EXPECT_TRUE(malformed(parse_ws_client(text))) << text;
    }
    // Integer members refuse floats, strings, null and out-of-range values. devOs and candidate
    // refuse null, and power op refuses any name outside its set, including a different case,
    // unlike bye reason.
    const char* bad[] = {
        R"({"t":"pair","devPub":"k","devName":"N","mac":"m"})",
        R"({"t":"pair","devPub":"k","devName":"N","devOs":"ios"})",
        R"({"t":"pair","devPub":"k","devName":"N","devOs":null,"mac":"m"})",
        R"({"t":"auth","deviceId":"d","ts":1})",
        R"({"t":"auth","deviceId":"d","ts":1.0,"sig":"s"})",
        R"({"t":"auth","deviceId":"d","ts":"1","sig":"s"})",
        R"({"t":"auth","deviceId":"d","ts":9223372036854775808,"sig":"s"})",
        R"({"t":"ping","ts":1e3})",
        R"({"t":"ping"})",
        R"({"t":"start","display":1,"maxW":-1,"maxH":1,"fps":1,"kbps":1})",
        R"({"t":"start","display":1,"maxW":4294967296,"maxH":1,"fps":1,"kbps":1})",
        R"({"t":"start","display":1,"maxW":1,"maxH":1,"fps":null,"kbps":1})",
        R"({"t":"ice","candidate":"c","sdpMLineIndex":70000})",
        R"({"t":"ice","candidate":"c","sdpMLineIndex":-1})",
        R"({"t":"ice","sdpMid":"0"})",
        R"({"t":"ice","candidate":null})",
        R"({"t":"ice","candidate":"c","sdpMid":5})",
        R"({"t":"bye"})",
        R"({"t":"bye","reason":1})",
        R"({"t":"power","op":"reboot"})",
        R"({"t":"power","op":"Sleep"})",
        R"({"t":"power","op":["sleep"]})",
        R"({"t":"unlock","ts":1})",
        R"({"t":"answer","sdp":1})",
    };
    for (const char* t : bad)
        EXPECT_TRUE(malformed(parse_ws_client(t))) << t;

    // The missing-field error gets the malformed-message prefix and the position of the object's
    // end: column 14 is its closing brace.
    auto missing = parse_ws_client(R"({"t":"answer"})");
    EXPECT_EQ(to_string(missing.error()),
              "malformed message: missing field `sdp` at line 1 column 14");
}

TEST(WsClient, Sanitise) {
    using validate::sanitize_ws_client;
    auto start = [](const char* text) {
        auto r = sanitize_ws_client(*parse_ws_client(text));
        EXPECT_TRUE(r);
        return std::get<wc::Start>(*r);
    };
    // maxW and maxH are clamped to 16..8192, fps to 1..120 and kbps to 100..200000. display passes
    // unchanged in every case here, even at the u32 maximum.
    EXPECT_EQ(start(R"({"t":"start","display":1,"maxW":0,"maxH":99999,"fps":0,"kbps":0})"),
              (wc::Start{1, 16, 8192, 1, 100}));
    EXPECT_EQ(start(R"({"t":"start","display":7,"maxW":16,"maxH":8192,"fps":500,"kbps":9999999})"),
              (wc::Start{7, 16, 8192, 120, 200000}));
    EXPECT_EQ(start(R"({"t":"start","display":0,"maxW":15,"maxH":8193,"fps":120,"kbps":99})"),
              (wc::Start{0, 16, 8192, 120, 100}));
    EXPECT_EQ(start(R"({"t":"start","display":4294967295,"maxW":1280,"maxH":720,"fps":1,)"
                    R"("kbps":200000})"),
              (wc::Start{4294967295u, 1280, 720, 1, 200000}));

    // A deviceId of length 1 to 128 is kept. Outside that range the message is refused with
    // out_of_range naming the field, not truncated.
    auto auth = [](std::size_t len) {
        return sanitize_ws_client(wc::Auth{std::string(len, 'd'), -1, "s"});
    };
    EXPECT_TRUE(auth(1));
    EXPECT_EQ(std::get<wc::Auth>(*auth(128)).ts, -1);
    EXPECT_EQ(auth(129).error(), LimitError::out_of_range("deviceId"));
    EXPECT_EQ(auth(0).error(), LimitError::out_of_range("deviceId"));
    EXPECT_EQ(limits::to_string(auth(0).error()), "value out of range: deviceId");

    struct Os {
        std::string in, out;
    };
    // dev_os is lowercased when it is 1 to 32 ASCII letters and digits. A longer or empty value,
    // or one with a space, a hyphen or a non-ASCII byte, becomes unknown.
    const Os oses[] = {
        {"iOS", "ios"},
        {"Android14", "android14"},
        {std::string(32, 'A'), std::string(32, 'a')},
        {std::string(33, 'a'), "unknown"},
        {"", "unknown"},
        {"i OS", "unknown"},
        {"i-os", "unknown"},
        {"i\xC3\xB6s", "unknown"},
    };
    for (const auto& o : oses) {
        // Each row also puts dev_name through the display-name rules: the spaces around it and the
        // character named zwsp in DisplaySafeName are dropped, leaving Ada.
        auto r = sanitize_ws_client(wc::Pair{"k", "  Ada\xE2\x80\x8B  ", o.in, "m"});
        ASSERT_TRUE(r);
        EXPECT_EQ(std::get<wc::Pair>(*r), (wc::Pair{"k", "Ada", o.out, "m"})) << o.in;
    }
    // A name made only of white space and invisible characters falls back to Unknown device.
    auto blank =
        sanitize_ws_client(wc::Pair{"k", "  \xE2\x80\x8B \xE2\x80\x8D\xEF\xBB\xBF ", "ios", "m"});
    EXPECT_EQ(std::get<wc::Pair>(*blank).dev_name, "Unknown device");

    // Answer sdp may be up to 65536 bytes; above that it is refused with too_large carrying both
    // sizes.
    EXPECT_TRUE(sanitize_ws_client(wc::Answer{std::string(65536, 's')}));
    EXPECT_EQ(sanitize_ws_client(wc::Answer{std::string(65537, 's')}).error(),
              LimitError::too_large(65537, 65536));

    // Builds an ice message with a candidate of cand bytes and, when mid is given, an sdpMid of
    // that many bytes.
    auto ice = [](std::size_t cand, std::optional<std::size_t> mid) {
        common::IceCandidate c{std::string(cand, 'c'), std::nullopt, 3};
        if (mid) c.sdp_mid = std::string(*mid, 'm');
        return sanitize_ws_client(wc::Ice{c});
    };
    // An empty candidate is accepted. The candidate may reach 1024 bytes and sdpMid 128, and
    // exceeding either reports out_of_range for ice candidate.
    EXPECT_TRUE(ice(0, std::nullopt));
    EXPECT_TRUE(ice(1024, 128));
    EXPECT_EQ(ice(1025, std::nullopt).error(), LimitError::out_of_range("ice candidate"));
    EXPECT_EQ(ice(10, 129).error(), LimitError::out_of_range("ice candidate"));

    // Kinds without limits pass unchanged.
    for (const ws::WsClientMsg& m :
         {ws::WsClientMsg{wc::Ping{-5}}, ws::WsClientMsg{wc::Pong{5}},
          ws::WsClientMsg{wc::Bye{common::ByeReason::Idle}},
          ws::WsClientMsg{wc::Power{common::PowerAction::Wake}},
          ws::WsClientMsg{wc::Unlock{1, std::string(5000, 's')}}, ws::WsClientMsg{wc::Unknown{}}})
        EXPECT_EQ(*sanitize_ws_client(m), m);
}

TEST(Ptr, ParseAndSanitise) {
    // Pointer members are doubles, so dy accepts a value beyond any 64-bit integer, and member
    // order does not matter.
    EXPECT_EQ(as<dc::ptr::Move>(parse_ptr(R"({"x":0.5,"t":"m","y":0.25})")),
              (dc::ptr::Move{0.5, 0.25}));
    EXPECT_EQ(as<dc::ptr::Rel>(parse_ptr(R"({"t":"r","dx":-3,"dy":18446744073709551616})")),
              (dc::ptr::Rel{-3, 18446744073709551616.0}));
    // A number too large for a double fails during JSON reading, so it is malformed like a missing
    // coordinate, a string, null or a repeated declared key.
    for (const char* bad : {R"({"t":"m","x":1})", R"({"x":1,"y":1})", R"({"t":"m","x":"1","y":1})",
                            R"({"t":"m","x":null,"y":1})", R"({"t":"m","x":1e999,"y":1})",
                            R"({"t":"r","dx":1,"dy":1,"dy":2})"})
        EXPECT_TRUE(is_malformed(parse_ptr(bad))) << bad;

    using validate::sanitize_ptr;
    struct Case {
        dc::PtrMsg in;
        std::optional<dc::PtrMsg> out; // nullopt: NonFinite
    };
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // Move clamps each coordinate to 0..1 and Rel each delta to -2000..2000. A NaN or infinity in
    // either coordinate refuses the message instead of being clamped.
    const Case cases[] = {
        {dc::ptr::Move{1.5, -3}, dc::ptr::Move{1, 0}},
        {dc::ptr::Move{0, 1}, dc::ptr::Move{0, 1}},
        {dc::ptr::Move{0.3, 0.7}, dc::ptr::Move{0.3, 0.7}},
        {dc::ptr::Rel{5000, -5000}, dc::ptr::Rel{2000, -2000}},
        {dc::ptr::Rel{-1999.5, 2000}, dc::ptr::Rel{-1999.5, 2000}},
        {dc::ptr::Move{nan, 0.5}, std::nullopt},
        {dc::ptr::Move{0.5, inf}, std::nullopt},
        {dc::ptr::Rel{-inf, 0}, std::nullopt},
        {dc::ptr::Rel{0, nan}, std::nullopt},
        {dc::ptr::Unknown{}, dc::ptr::Unknown{}},
    };
    for (const auto& c : cases) {
        auto r = sanitize_ptr(c.in);
        if (c.out) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), LimitError::non_finite());
            EXPECT_EQ(limits::to_string(r.error()), "non-finite number");
        }
    }
    // Clamping after parsing, as the host runs it.
    EXPECT_EQ(*sanitize_ptr(*parse_ptr(R"({"t":"m","x":1.5,"y":-3})")),
              dc::PtrMsg(dc::ptr::Move{1, 0}));
}

TEST(Input, ParseDefaultsAndRefusals) {
    // Scroll without ph and u defaults to the Changed phase and the Pixel unit, and key without
    // mods gets 0.
    EXPECT_EQ(as<in::Scroll>(parse_input(R"({"t":"s","dx":1,"dy":2})")),
              (in::Scroll{1, 2, common::ScrollPhase::Changed, common::ScrollUnit::Pixel}));
    EXPECT_EQ(as<in::Scroll>(parse_input(R"({"t":"s","dx":1,"dy":2,"ph":"m","u":"line"})")),
              (in::Scroll{1, 2, common::ScrollPhase::Momentum, common::ScrollUnit::Line}));
    EXPECT_EQ(as<in::Key>(parse_input(R"({"t":"k","hid":458756,"d":true})")),
              (in::Key{458756, true, 0}));
    EXPECT_EQ(as<in::Button>(parse_input(R"({"t":"b","b":255,"d":false})")),
              (in::Button{255, false}));
    EXPECT_EQ(as<in::Click>(parse_input(R"({"t":"c","b":1,"n":2})")), (in::Click{1, 2}));
    // Escapes in the text decode to a quote, a two-byte UTF-8 character and a real line feed.
    EXPECT_EQ(as<in::Text>(parse_input(R"({"t":"txt","s":"a\"\u00e9\n"})")).text, "a\"\xC3\xA9\n");
    // ra has no members, so an extra x is ignored like any undeclared member.
    EXPECT_TRUE(std::holds_alternative<in::ReleaseAll>(*parse_input(R"({"t":"ra","x":1})")));

    using dc::AppSwitchOp;
    // An unrecognised app-switch op reads as Unknown rather than failing, including a different
    // case or an empty name. A missing or non-string op is still malformed.
    const std::pair<const char*, AppSwitchOp> ops[] = {
        {"begin", AppSwitchOp::Begin},   {"next", AppSwitchOp::Next},
        {"prev", AppSwitchOp::Prev},     {"commit", AppSwitchOp::Commit},
        {"cancel", AppSwitchOp::Cancel}, {"unknown", AppSwitchOp::Unknown},
        {"Begin", AppSwitchOp::Unknown}, {"", AppSwitchOp::Unknown},
    };
    for (auto [name, op] : ops)
        EXPECT_EQ(as<in::AppSwitch>(parse_input(fmt::format(R"({{"t":"as","op":"{}"}})", name))).op,
                  op)
            << name;

    // When given, ph and u must be one of the exact short names, and null is refused rather than
    // defaulted. At parse time b and mods are limited to the u8 range and hid to u32; the tighter
    // button and click limits come later in the sanitiser.
    const char* bad[] = {
        R"({"t":"s","dx":1,"dy":2,"ph":null})",
        R"({"t":"s","dx":1,"dy":2,"u":null})",
        R"({"t":"s","dx":1,"dy":2,"ph":"mm"})",
        R"({"t":"s","dx":1,"dy":2,"ph":"M"})",
        R"({"t":"s","dx":1,"dy":2,"u":"pixel"})",
        R"({"t":"s","dx":1})",
        R"({"t":"b","b":256,"d":true})",
        R"({"t":"b","b":-1,"d":true})",
        R"({"t":"b","b":1,"d":1})",
        R"({"t":"b","b":1})",
        R"({"t":"c","b":1})",
        R"({"t":"c","b":1,"n":1.0})",
        R"({"t":"k","hid":458756})",
        R"({"t":"k","hid":4294967296,"d":true})",
        R"({"t":"k","hid":4,"d":true,"mods":null})",
        R"({"t":"k","hid":4,"d":true,"mods":256})",
        R"({"t":"txt"})",
        R"({"t":"txt","s":null})",
        R"({"t":"as"})",
        R"({"t":"as","op":1})",
    };
    for (const char* t : bad)
        EXPECT_TRUE(is_malformed(parse_input(t))) << t;
}

TEST(Input, Sanitise) {
    using validate::sanitize_input;
    // Returns non_finite when sanitising wrongly succeeds, so the comparison that follows also
    // fails, since no row expects non_finite.
    auto rejected = [](const char* text) {
        auto r = sanitize_input(*parse_input(text));
        EXPECT_FALSE(r) << text;
        return r ? LimitError::non_finite() : r.error();
    };
    // Buttons 0 to 2 and click counts 1 to 3 are accepted. The click count is checked first, so b
    // 5 with n 4 reports click count while b 5 with n 2 reports button.
    EXPECT_EQ(rejected(R"({"t":"b","b":3,"d":true})"), LimitError::out_of_range("button"));
    EXPECT_EQ(rejected(R"({"t":"c","b":0,"n":0})"), LimitError::out_of_range("click count"));
    EXPECT_EQ(rejected(R"({"t":"c","b":5,"n":4})"), LimitError::out_of_range("click count"));
    EXPECT_EQ(rejected(R"({"t":"c","b":5,"n":2})"), LimitError::out_of_range("button"));
    for (int b = 0; b <= 2; ++b)
        for (int n = 1; n <= 3; ++n)
            EXPECT_TRUE(sanitize_input(in::Click{std::uint8_t(b), std::uint8_t(n)}));

    // Scroll deltas are clamped to -10000..10000 and NaN is refused. Key mods keep only their low
    // six bits, so 255 becomes 63 and 0x45 becomes 0x05.
    EXPECT_EQ(
        std::get<in::Scroll>(*sanitize_input(*parse_input(R"({"t":"s","dx":20000,"dy":-1})"))),
        (in::Scroll{10000, -1}));
    EXPECT_EQ(std::get<in::Scroll>(*sanitize_input(in::Scroll{-10001, 10000})),
              (in::Scroll{-10000, 10000}));
    EXPECT_EQ(sanitize_input(in::Scroll{std::nan(""), 0}).error(), LimitError::non_finite());
    EXPECT_EQ(std::get<in::Key>(
                  *sanitize_input(*parse_input(R"({"t":"k","hid":458756,"d":true,"mods":255})")))
                  .mods,
              63);
    EXPECT_EQ(std::get<in::Key>(*sanitize_input(in::Key{4, false, 0x45})).mods, 0x05);

    // Text: at most 4096 characters, whatever their size in bytes.
    std::string four_byte = repeat("\xF0\x9F\x98\x80", 4096);
    // 4096 four-byte characters make 16384 bytes yet pass, because the cap counts characters. One
    // more character reports text_too_long(4097, 4096).
    EXPECT_TRUE(sanitize_input(in::Text{four_byte}));
    EXPECT_EQ(sanitize_input(in::Text{four_byte + "a"}).error(),
              LimitError::text_too_long(4097, 4096));
    EXPECT_TRUE(sanitize_input(in::Text{std::string(4096, 'a')}));
    auto long_text = sanitize_input(in::Text{std::string(4097, 'a')});
    EXPECT_EQ(long_text.error(), LimitError::text_too_long(4097, 4096));
    EXPECT_EQ(limits::to_string(long_text.error()), "text too long: 4097 > 4096 chars");
    // The same through the parser, in one data-channel message.
    auto parsed = parse_input(R"({"t":"txt","s":")" + four_byte + "\"}");
    // parse_input accepts the 16384-byte text, so the sanitiser rather than the raw size check
    // decides.
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(sanitize_input(*parsed));

    // Kinds without limits, and a button within range, come back unchanged.
    for (const dc::InputMsg& m :
         {dc::InputMsg{in::ReleaseAll{}}, dc::InputMsg{in::AppSwitch{dc::AppSwitchOp::Unknown}},
          dc::InputMsg{in::Unknown{}}, dc::InputMsg{in::Button{2, true}}})
        EXPECT_EQ(*sanitize_input(m), m);
}

TEST(Ctl, ParseAndSanitise) {
    // An empty clip text is accepted.
    EXPECT_EQ(as<ctl::Clip>(parse_ctl_client(R"({"t":"clip","text":""})")).text, "");
    EXPECT_TRUE(std::holds_alternative<ctl::ClipGet>(*parse_ctl_client(R"({"t":"clipGet"})")));
    EXPECT_TRUE(std::holds_alternative<ctl::Apps>(*parse_ctl_client(R"({"t":"apps"})")));
    EXPECT_TRUE(std::holds_alternative<ctl::Keyframe>(*parse_ctl_client(R"({"t":"keyframe"})")));
    EXPECT_EQ(as<ctl::Launch>(parse_ctl_client(R"({"t":"launch","id":"com.apple.Safari"})")).id,
              "com.apple.Safari");
    EXPECT_EQ(as<ctl::Power>(parse_ctl_client(R"({"t":"power","a":"lock"})")).action,
              common::PowerAction::Lock);
    EXPECT_EQ(as<ctl::Unlock>(parse_ctl_client(R"({"t":"unlock","ts":-2,"sig":"s"})")),
              (ctl::Unlock{-2, "s"}));
    EXPECT_EQ(as<ctl::Shortcut>(parse_ctl_client(R"({"t":"shortcut","k":"showDesktop"})")).shortcut,
              common::Shortcut::ShowDesktop);
    // setStream members are all optional. Null and absence both read as nullopt, and only a given
    // member is type-checked.
    EXPECT_EQ(as<ctl::SetStream>(parse_ctl_client(R"({"t":"setStream","display":null,"fps":0})")),
              (ctl::SetStream{std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt}));

    // power a and shortcut k must be exact known names, and a repeated setStream member is
    // malformed like any repeated declared key.
    const char* bad[] = {
        R"({"t":"clip"})",
        R"({"t":"unlock","ts":1})",
        R"({"t":"power","a":"reboot"})",
        R"({"t":"power","a":"Lock"})",
        R"({"t":"power"})",
        R"({"t":"shortcut","k":"missioncontrol"})",
        R"({"t":"shortcut"})",
        R"({"t":"setStream","fps":-1})",
        R"({"t":"setStream","kbps":1.5})",
        R"({"t":"setStream","maxW":"1"})",
        R"({"t":"setStream","fps":1,"fps":2})",
        R"({"t":"launch","id":5})",
    };
    for (const char* t : bad)
        EXPECT_TRUE(is_malformed(parse_ctl_client(t))) << t;

    using validate::sanitize_ctl;
    // Each given setStream member is clamped with the same bounds as start, and nullopt members
    // and display are left as they are. For example 500, 50, 0 and 10000 become 120, 100, 16 and
    // 8192, and fps 0 becomes 1.
    auto set = [](ctl::SetStream s) { return std::get<ctl::SetStream>(*sanitize_ctl(s)); };
    EXPECT_EQ(set({std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt}),
              (ctl::SetStream{std::nullopt, 1, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(set({9, 500, 50, 0, 10000}), (ctl::SetStream{9, 120, 100, 16, 8192}));
    EXPECT_EQ(set({0, 60, 1000000, 8192, 16}), (ctl::SetStream{0, 60, 200000, 8192, 16}));
    EXPECT_EQ(set({}), ctl::SetStream{});

    // Launch ids are checked with the bundle-id rules, and each failure reports out_of_range for
    // bundle id.
    for (const char* id :
         {"", "com..x", ".com.x", "com.x.", "com.my_app", "com.\xC3\xA9", "com x"}) {
        auto r = sanitize_ctl(ctl::Launch{id});
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), LimitError::out_of_range("bundle id"));
    }
    // 256 bytes is one over the bundle id cap.
    EXPECT_FALSE(sanitize_ctl(ctl::Launch{std::string(256, 'a')}));
    EXPECT_TRUE(sanitize_ctl(ctl::Launch{"com.example.App-2"}));
    // Clip text, unlock fields and shortcuts are not limited here, so 60000 bytes of clip and an
    // empty sig pass unchanged.
    for (const dc::CtlClientMsg& m :
         {dc::CtlClientMsg{ctl::Clip{std::string(60000, 'c')}}, dc::CtlClientMsg{ctl::ClipGet{}},
          dc::CtlClientMsg{ctl::Unlock{0, ""}}, dc::CtlClientMsg{ctl::Unknown{}},
          dc::CtlClientMsg{ctl::Shortcut{common::Shortcut::AppSwitch}}})
        EXPECT_EQ(*sanitize_ctl(m), m);
}

// display_safe_name trims white space, drops control, format and directional characters, replaces
// invalid UTF-8, caps the name at 64 characters and falls back to Unknown device when nothing
// remains. The cut comes before trimming: three spaces and 64 x's keep only 61 x's. White space
// inside the name is kept, but a tab is dropped.
TEST(Validate, DisplaySafeName) {
    struct Case {
        std::string in, out;
    };
    const std::string zwsp = "\xE2\x80\x8B", rlo = "\xE2\x80\xAE";
    const Case cases[] = {
        {"  Ada" + zwsp + "'s " + rlo + "phone  ", "Ada's phone"},
        {std::string(100, 'x'), std::string(64, 'x')},
        {std::string(70, ' '), "Unknown device"},
        {"", "Unknown device"},
        {"a\tb", "ab"},
        {std::string(64, 'x') + rlo + "yyy", std::string(64, 'x')},
        {"   " + std::string(64, 'x'), std::string(61, 'x')},
        {"\xC2\x85"
         "a\xC2\x9F",
         "a"},                                                // C1 controls
        {"\xE2\x81\xA6name\xE2\x81\xA9\xEF\xBB\xBF", "name"}, // isolates, BOM
        {"\xC2\xA0\xE3\x80\x80"
         "a b\xE2\x80\xA8",
         "a b"}, // Unicode white space trimmed
        {"a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"}, // kept inside
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"bad\xFFname", "bad\xEF\xBF\xBDname"}, // not UTF-8: replaced
        {repeat("\xF0\x9F\x98\x80", 70), repeat("\xF0\x9F\x98\x80", 64)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate::display_safe_name(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Validate, BundleId) {
    const std::string seg63 = std::string(63, 'a');
    // exactly255 is four segments of 63 characters joined by three dots, which sits exactly on the
    // length limit.
    const std::string exactly255 = seg63 + "." + seg63 + "." + seg63 + "." + std::string(63, 'b');
    ASSERT_EQ(exactly255.size(), 255u);
    // A bundle id is 1 to 255 bytes of ASCII letters, digits and hyphens in dot-separated
    // segments. No segment may be empty, so a leading, trailing or doubled dot fails, as do
    // underscore, space, slash and non-ASCII bytes.
    const std::pair<std::string, bool> cases[] = {
        {"com.example.App-2", true},
        {"Safari", true},
        {"com.---", true},
        {exactly255, true},
        {"", false},
        {".com", false},
        {"com.", false},
        {"com..app", false},
        {"com.my_app", false},
        {"com.my app", false},
        {"com.\xC3\xA9t\xC3\xA9", false},
        {std::string(256, 'a'), false},
        {".", false},
        {"a/b", false},
    };
    for (const auto& [id, ok] : cases)
        EXPECT_EQ(validate::is_valid_bundle_id(id), ok) << id;
}

TEST(Records, WrittenInWireOrder) {
    std::string out;
    json::Writer w(out);
    // Writer accepts the shared record types directly and writes their members in a fixed order
    // under the names shown. scale, though whole, is written as 2.0. A PermSet built as Unlock
    // then View still comes out as view, unlock.
    w.begin_array()
        .value(common::DisplayInfo{1, "Synthetic", 2560, 1440, 2, true})
        .value(common::AppEntry{"com.apple.Safari", "Safari"})
        .value(common::HostGrants{true, false})
        .value(common::PermSet{common::Perm::Unlock, common::Perm::View})
        .value(common::PermSet{})
        .end_array();
    EXPECT_EQ(out, R"([{"id":1,"name":"Synthetic","w":2560,"h":1440,"scale":2.0,"primary":true},)"
                   R"({"id":"com.apple.Safari","name":"Safari"},)"
                   R"({"screenRecording":true,"accessibility":false},["view","unlock"],[]])");

    // write_members adds an ice candidate's members to an object the caller has opened. It leaves
    // out sdpMid and sdpMLineIndex when they are nullopt, so an index of 0 is still written.
    auto ice = [](common::IceCandidate c) {
        std::string s;
        json::Writer w(s);
        w.begin_object().member("t", "ice");
        common::write_members(w, c);
        w.end_object();
        return s;
    };
    EXPECT_EQ(ice({"candidate:1 1 udp 1 ::1 5000 typ host", std::nullopt, std::nullopt}),
              R"({"t":"ice","candidate":"candidate:1 1 udp 1 ::1 5000 typ host"})");
    EXPECT_EQ(ice({"c", "0", 0}), R"({"t":"ice","candidate":"c","sdpMid":"0","sdpMLineIndex":0})");
    EXPECT_EQ(ice({"c", std::nullopt, 1}), R"({"t":"ice","candidate":"c","sdpMLineIndex":1})");
}

TEST(Records, PermissionSetsAndLists) {
    using common::Perm;
    // read_perm_set and read_perm_list must agree on which inputs are valid. The set drops
    // duplicates, while the list keeps order and repeats.
    auto read = [](const char* text) {
        auto doc = json::parse(text);
        EXPECT_TRUE(doc);
        auto set = common::read_perm_set(doc->root());
        auto list = common::read_perm_list(doc->root());
        EXPECT_EQ(bool(set), bool(list));
        return std::make_pair(set ? std::optional(*set) : std::nullopt,
                              list ? std::optional(*list) : std::nullopt);
    };
    auto [set, list] = read(R"(["control","view","view"])");
    EXPECT_EQ(set, (common::PermSet{Perm::View, Perm::Control}));
    EXPECT_EQ(list, (std::vector<Perm>{Perm::Control, Perm::View, Perm::View}));
    std::string out;
    // Written back, the set lists view before control, not in the order it was read.
    json::Writer(out).value(*set);
    EXPECT_EQ(out, R"(["view","control"])");
    EXPECT_EQ(read("[]").first, common::PermSet{});
    // The typed-access form, as a stored record reads it.
    auto doc = json::parse(R"({"perms":["power","view"]})");
    // required<PermSet> reads the same array form through the object view.
    EXPECT_EQ(*doc->root().as_object()->required<common::PermSet>("perms"),
              (common::PermSet{Perm::View, Perm::Power}));
    // Enumerations are written by name, never by number.
    out.clear();
    json::Writer(out)
        .begin_object()
        .member("perm", Perm::Clipboard)
        .member("reason", common::ByeReason::HostQuit)
        .member("op", dc::AppSwitchOp::Commit)
        .end_object();
    EXPECT_EQ(out, R"({"perm":"clipboard","reason":"host_quit","op":"commit"})");
    // Only an array of exact lower-case names is a permission set. A bare string, an object, a
    // number, null or a nested array fails.
    for (const char* bad : {R"(["View"])", R"(["admin"])", R"([1])", R"("view")", R"({"a":"view"})",
                            R"([null])", R"([["view"]])"})
        EXPECT_FALSE(read(bad).first) << bad;
}

TEST(ClientWriters, ReadBackToTheSameMessage) {
    // Every writer's output must parse back to an equal message. The cases cover quotes, control
    // bytes, slash, the i64 extremes, omitted optionals, both bye reasons and Unknown kinds.
    const ws::WsClientMsg ws_msgs[] = {
        wc::Pair{"k\"ey", "N\x01me \xF0\x9F\x98\x80", "ios", "m/ac"},
        wc::Auth{"dev", std::numeric_limits<std::int64_t>::min(), "sig"},
        wc::Start{1, 2, 3, 4, 4294967295u},
        wc::Answer{"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"},
        wc::Ice{{"c", std::nullopt, 65535}},
        wc::Ice{{"c", "mid", std::nullopt}},
        wc::Ping{-1},
        wc::Pong{std::numeric_limits<std::int64_t>::max()},
        wc::Bye{common::ByeReason::HostQuit},
        wc::Bye{common::ByeReason::Other},
        wc::Power{common::PowerAction::Sleep},
        wc::Unlock{5, "s"},
        wc::Unknown{},
    };
    for (const auto& m : ws_msgs) {
        auto text = write_ws_client(m);
        auto back = parse_ws_client(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, m) << text;
    }
    // -0.0 and 1/3 check that pointer doubles survive the text form bit for bit through equality.
    const dc::PtrMsg ptrs[] = {dc::ptr::Move{0.1, 1.0 / 3}, dc::ptr::Rel{-0.0, 1e300},
                               dc::ptr::Unknown{}};
    for (const auto& m : ptrs)
        EXPECT_EQ(*parse_ptr(write_ptr(m)), m) << write_ptr(m);
    const dc::InputMsg inputs[] = {
        in::Button{2, true},
        in::Click{0, 3},
        in::Scroll{1.5, -2, common::ScrollPhase::Began, common::ScrollUnit::Line},
        in::Key{458756, false, 63},
        in::Text{std::string("\0\x1f\x7f", 3)},
        in::ReleaseAll{},
        in::AppSwitch{dc::AppSwitchOp::Cancel},
        in::Unknown{},
    };
    for (const auto& m : inputs)
        EXPECT_EQ(*parse_input(write_input(m)), m) << write_input(m);
    const dc::CtlClientMsg ctls[] = {
        ctl::Clip{"x"},
        ctl::ClipGet{},
        ctl::Apps{},
        ctl::Launch{"com.a"},
        ctl::Power{common::PowerAction::Wake},
        ctl::Unlock{1, "s"},
        ctl::SetStream{1, std::nullopt, 3, std::nullopt, 5},
        ctl::Keyframe{},
        ctl::Shortcut{common::Shortcut::Spotlight},
        ctl::Unknown{},
    };
    for (const auto& m : ctls)
        EXPECT_EQ(*parse_ctl_client(write_ctl_client(m)), m) << write_ctl_client(m);
    // Writers use the compact style, put t first, give whole doubles a .0 and leave out nullopt
    // setStream members.
    EXPECT_EQ(write_ptr(dc::ptr::Move{1, 0.5}), R"({"t":"m","x":1.0,"y":0.5})");
    EXPECT_EQ(write_ctl_client(ctl::SetStream{std::nullopt, 30, {}, {}, {}}),
              R"({"t":"setStream","fps":30})");
}
