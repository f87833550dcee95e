/*
 * Exercises the JSON layer from both ends. parse builds a document whose root is viewed as objects
 * and arrays with typed member access. Writer, with the append_string and append_double helpers,
 * produces text that parse reads back. The reading tests pin down which literals each integer and
 * float type takes, the nesting limit, strict single-value syntax, UTF-8 checking and the line and
 * column an error carries. The writing tests pin down minimal string escaping, shortest round-trip
 * float text, member order, omitted optionals and the pretty layout, and several feed the writer's
 * output straight back into parse.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "proto/json.h"

using namespace quillmar_proto;
using namespace quillmar_proto::json;

namespace {

// Reads {"v": <literal>} and returns member "v" as T.
template <class T> Result<T, Error> member_as(const std::string& literal) {
    // Wrapping the literal in an object lets one literal be tried against every target type
    // through required<T>. A failure at any of the three steps makes the result false, which is
    // all the integer table checks.
    auto text = "{\"v\":" + literal + "}";
    auto doc = QM_TRY(parse(text));
    auto obj = QM_TRY(doc.root().as_object());
    return obj.required<T>("v");
}

// Returns only what append_double adds to an empty string, so the tables compare the exact text of
// one number.
std::string compact(double d) {
    std::string s;
    append_double(s, d);
    return s;
}

// Builds `levels` opening brackets followed by as many closing ones: 3 gives [[[]]], one array
// nested three deep.
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

} // namespace

// The object view keeps every member as written, repeats included, so iteration sees b, a, b. Only
// find and the typed lookups treat a repeated key as an error.
TEST(JsonRead, KeepsMembersInOrderWithRepeats) {
    auto doc = parse(R"({"b":1,"a":[true,null,"x"],"b":2.5})");
    ASSERT_TRUE(doc) << to_string(doc.error());
    auto obj = *doc->root().as_object();
    std::vector<std::string> keys;
    for (auto m : obj)
        keys.emplace_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b"}));
    auto arr = *(*obj.find("a"))->as_array();
    ASSERT_EQ(arr.size(), 3u);
    std::vector<Type> types;
    for (auto v : arr)
        types.push_back(v.type());
    EXPECT_EQ(types, (std::vector<Type>{Type::Bool, Type::Null, Type::String}));

    // Only a key that is looked up can be "given twice".
    auto dup = obj.find("b");
    // find on the repeated key fails rather than picking one of the two values, and the message
    // names the key in backticks, as the missing-field message does.
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `b`");
    EXPECT_EQ(obj.required<bool>("zz").error().message, "missing field `zz`");
}

// -0 counts as integer zero for every type. 1.0, 1e3 and 1E3 are refused for every integer type
// even though their values are whole.
TEST(JsonRead, IntegerMembersTakeOnlyIntegerLiteralsInRange) {
    struct Case {
        const char* literal;
        bool u8_ok, u16_ok, u32_ok, i64_ok, u64_ok;
    };
    const Case cases[] = {
        {"0", true, true, true, true, true},
        {"-0", true, true, true, true, true},
        {"255", true, true, true, true, true},
        {"256", false, true, true, true, true},
        {"65536", false, false, true, true, true},
        {"4294967295", false, false, true, true, true},
        {"4294967296", false, false, false, true, true},
        {"-1", false, false, false, true, false},
        {"9223372036854775807", false, false, false, true, true},
        {"9223372036854775808", false, false, false, false, true},
        {"-9223372036854775808", false, false, false, true, false},
        {"-9223372036854775809", false, false, false, false, false},
        {"18446744073709551615", false, false, false, false, true},
        {"18446744073709551616", false, false, false, false, false},
        {"1.0", false, false, false, false, false},
        {"1e3", false, false, false, false, false},
        {"1E3", false, false, false, false, false},
        {"\"1\"", false, false, false, false, false},
        {"true", false, false, false, false, false},
        {"null", false, false, false, false, false},
        {"[1]", false, false, false, false, false},
    };
    // SCOPED_TRACE tags each failure with its literal, since one row runs five conversions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        EXPECT_EQ(bool(member_as<std::uint8_t>(c.literal)), c.u8_ok);
        EXPECT_EQ(bool(member_as<std::uint16_t>(c.literal)), c.u16_ok);
        EXPECT_EQ(bool(member_as<std::uint32_t>(c.literal)), c.u32_ok);
        EXPECT_EQ(bool(member_as<std::int64_t>(c.literal)), c.i64_ok);
        EXPECT_EQ(bool(member_as<std::uint64_t>(c.literal)), c.u64_ok);
    }
    // The edges of the two 64-bit ranges must convert exactly, not merely succeed.
    EXPECT_EQ(*member_as<std::int64_t>("-9223372036854775808"),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*member_as<std::uint64_t>("18446744073709551615"),
              std::numeric_limits<std::uint64_t>::max());
    // The messages separate a number of the right kind that is out of range (invalid value) from a
    // number of the wrong kind (invalid type). The float is shown in normalised form, so 1e3 is
    // reported as 1000.0.
    EXPECT_EQ(member_as<std::uint32_t>("-1").error().message,
              "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(member_as<std::uint32_t>("1.0").error().message,
              "invalid type: floating point `1.0`, expected u32");
    EXPECT_EQ(member_as<std::uint32_t>("1e3").error().message,
              "invalid type: floating point `1000.0`, expected u32");
    EXPECT_EQ(member_as<std::uint64_t>("18446744073709551616").error().message,
              "invalid value: integer `18446744073709551616`, expected u64");
}

// Any JSON number reads as double, including 2^64, which no integer type here takes. A value
// beyond the double range is refused by parse itself, before any member lookup, and a minus sign
// does not change that.
TEST(JsonRead, FloatMembersTakeAnyNumberInRange) {
    EXPECT_EQ(*member_as<double>("1"), 1.0);
    EXPECT_EQ(*member_as<double>("-7"), -7.0);
    EXPECT_EQ(*member_as<double>("0.25"), 0.25);
    EXPECT_EQ(*member_as<double>("18446744073709551616"), 18446744073709551616.0);
    EXPECT_EQ(*member_as<double>("1e308"), 1e308);
    EXPECT_FALSE(member_as<double>("\"1\""));
    auto huge = parse(R"({"v":1e400})");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message, "number out of range");
    EXPECT_FALSE(parse("-1e400"));
}

TEST(JsonRead, NestingLimitCountsTheOuterValue) {
    // With the default limit, 127 nested arrays parse and 128 do not, so the outermost array is
    // level 1.
    EXPECT_TRUE(parse(nested(127)));
    auto deep = parse(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "nesting deeper than 127 levels");
    // Objects and arrays count alike; the limit is a parameter.
    EXPECT_TRUE(parse(R"({"a":{"b":[1]}})", ReadOptions{3}));
    EXPECT_FALSE(parse(R"({"a":{"b":[1]}})", ReadOptions{2}));
    // Far beyond the limit costs nothing more than the limit.
    EXPECT_FALSE(parse(std::string(100000, '[')));
}

// Only space, tab, CR and LF may surround the single value. Vertical tab, form feed and a NUL
// after the value all count as trailing characters, and a leading byte-order mark gets its own
// message. Comments, single quotes, trailing commas, leading zeros, NaN, Infinity, bare fractions,
// plus signs, raw tabs in strings and \x escapes are all refused.
TEST(JsonRead, RefusesWhatIsNotExactlyOneValue) {
    struct Case {
        std::string text;
        bool ok;
        const char* message; // nullptr: any
    };
    const Case cases[] = {
        {"{}", true, nullptr},
        {" \t\r\n{} \t\r\n", true, nullptr},
        {"{}\n", true, nullptr},
        {"5", true, nullptr},
        {"\xEF\xBB\xBF{}", false, "unexpected byte-order mark"},
        {"{}x", false, "trailing characters"},
        {"{} {}", false, "trailing characters"},
        {"5 5", false, "trailing characters"},
        {std::string("{}\0", 3), false, "trailing characters"},
        {std::string("{}\0{", 4), false, "trailing characters"},
        {std::string("\0", 1), false, nullptr},
        {"{}\v", false, "trailing characters"},
        {"{}\f", false, "trailing characters"},
        {"", false, nullptr},
        {"   ", false, nullptr},
        {"{", false, nullptr},
        {"{\"a\":}", false, nullptr},
        {"{\"a\" 1}", false, nullptr},
        {"{'a':1}", false, nullptr},
        {"{\"a\":1,}", false, nullptr},
        {"[1,]", false, nullptr},
        {"{\"a\":01}", false, nullptr},
        {"{\"a\":NaN}", false, nullptr},
        {"{\"a\":Infinity}", false, nullptr},
        {"{\"a\":.5}", false, nullptr},
        {"{\"a\":1.}", false, nullptr},
        {"{\"a\":+1}", false, nullptr},
        {"/* c */{}", false, nullptr},
        {"{\"a\":\"tab\there\"}", false, nullptr},
        {"{\"a\":\"\\x41\"}", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse(c.text);
        EXPECT_EQ(bool(r), c.ok);
        // Messages are compared only for rows that name one.
        if (!r && c.message) {
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

TEST(JsonRead, RefusesInvalidUtf8Anywhere) {
    const char* bad[] = {
        "\x80",             // lone continuation byte
        "\xC0\x80",         // overlong NUL
        "\xC1\xBF",         // overlong
        "\xE0\x80\xAF",     // overlong slash
        "\xED\xA0\x80",     // UTF-16 surrogate encoded
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xF5\x80\x80\x80",
        "\xFF",
        "\xE2\x82",     // cut short
        "\xF0\x9F\x98", // cut short
    };
    // Each bad sequence is tried inside a string value, inside a key and after the closing brace,
    // so UTF-8 checking covers the whole input and not only decoded strings.
    for (const char* b : bad) {
        SCOPED_TRACE(testing::PrintToString(std::string(b)));
        EXPECT_FALSE(parse(std::string("{\"k\":\"a") + b + "z\"}"));
        EXPECT_FALSE(parse(std::string("{\"a") + b + "\":1}"));
        EXPECT_FALSE(parse(std::string("{\"k\":1}") + b));
    }
    // Escaped lone surrogates are no better.
    EXPECT_FALSE(parse(R"({"k":"\ud800"})"));
    // A low surrogate followed by a high one is not a pair, so the order of the halves matters as
    // well as the presence of both.
    EXPECT_FALSE(parse(R"({"k":"\udc00\ud800"})"));
    auto ok = parse("{\"k\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \\ud83d\\ude00 \\u00e9\"}");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*(*(*ok->root().as_object()).find("k"))->as_str(),
              "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xF0\x9F\x98\x80 \xC3\xA9");
}

TEST(JsonRead, ErrorsCarryLineAndColumn) {
    auto doc = parse("{\n  \"a\": 1,\n  \"b\": \"x\"\n}");
    ASSERT_TRUE(doc);
    auto obj = *doc->root().as_object();
    auto e = obj.required<std::uint32_t>("b").error();
    EXPECT_EQ(e.message, "invalid type: string, expected u32");
    EXPECT_EQ(e.line, 3u);
    EXPECT_EQ(e.column, 10u);
    EXPECT_EQ(to_string(e), "invalid type: string, expected u32 at line 3 column 10");
    EXPECT_EQ(obj.required<bool>("c").error().line, 4u);

    auto syntax = parse("{\n\"a\": tru }");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().line, 2u);
    // The library's description, without an echo of the bytes read.
    EXPECT_EQ(syntax.error().message.find("last read"), std::string::npos);
    EXPECT_NE(syntax.error().message.find("invalid literal"), std::string::npos);
    // as_object takes a name for the expected type, and the invalid-type message uses it as the
    // expected kind.
    auto not_obj = parse("[1]")->root().as_object("struct Device");
    EXPECT_EQ(not_obj.error().message, "invalid type: array, expected struct Device");
}

// optional treats null and absence alike as nullopt. defaulted uses the default only for absence
// and refuses null.
TEST(JsonRead, OptionalAndDefaultedMembers) {
    auto doc = parse(R"({"n":null,"x":3})");
    auto obj = *doc->root().as_object();
    EXPECT_EQ(*obj.optional<std::uint32_t>("n"), std::nullopt);
    EXPECT_EQ(*obj.optional<std::uint32_t>("absent"), std::nullopt);
    EXPECT_EQ(*obj.optional<std::uint32_t>("x"), 3u);
    EXPECT_EQ(*obj.defaulted<std::uint8_t>("absent", 7), 7);
    EXPECT_FALSE(obj.defaulted<std::uint8_t>("n", 7)); // null does not stand for the default
    EXPECT_EQ(*obj.defaulted<std::uint8_t>("x", 7), 3);
    // excerpt keeps the first 64 characters and appends an ellipsis, and it escapes newline and
    // quote as JSON would.
    EXPECT_EQ(excerpt(std::string(100, 'a')), std::string(64, 'a') + "…");
    EXPECT_EQ(excerpt("a\nb\"c"), "a\\nb\\\"c");
}

TEST(JsonWrite, StringsAreEscapedMinimally) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"\xC3\xA9\xE2\x80\xAE\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xAE\xF0\x9F\x98\x80\""},
        {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
        {"\xE2\x82", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        std::string out;
        append_string(out, c.in);
        EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
    }
    // Every byte below 0x80 survives a write and a read.
    std::string all;
    // The full ASCII range, control bytes included, goes through Writer and parse, so escaping and
    // unescaping must agree.
    for (int b = 0; b < 0x80; ++b)
        all.push_back(static_cast<char>(b));
    std::string text;
    Writer(text).begin_object().member("s", all).end_object();
    auto doc = parse(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(*(*doc->root().as_object()).required<std::string>("s"), all);
}

// Whole values keep a trailing .0 so they read back as floating point. Exponent form starts at
// 1e16 and below 1e-5, so 1e15 and 0.00001 stay plain. NaN and both infinities are written as
// null.
TEST(JsonWrite, FloatsInShortestRoundTripForm) {
    struct Case {
        double in;
        const char* out;
    };
    const Case cases[] = {
        {2.0, "2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {-3.25, "-3.25"},
        {0.5123, "0.5123"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e21, "1e21"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compact(c.in), c.out) << c.out;

    // Random bit patterns read back bit for bit.
    std::mt19937_64 rng(42);
    // The fixed seed gives the same 20000 patterns on every run. Non-finite patterns are skipped
    // because they are written as null and cannot read back as numbers.
    for (int i = 0; i < 20000; ++i) {
        double d = std::bit_cast<double>(rng());
        if (!std::isfinite(d)) continue;
        auto text = "[" + compact(d) + "]";
        auto doc = parse(text);
        ASSERT_TRUE(doc) << text;
        // Comparing bit patterns rather than values also catches a lost sign on zero or a change
        // in the last bit.
        double back = *(*(*doc->root().as_array()).begin()).as_f64();
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
    }
}

// Writer appends to the string it is given, so the prefix stays. optional_member leaves out a
// nullopt member entirely, key included, while an engaged zero is still written.
TEST(JsonWrite, CompactMembersInOrderAndOptionalsLeftOut) {
    std::string out = "prefix ";
    std::optional<std::string> none, some = "m";
    Writer w(out);
    w.begin_object()
        .member("t", "ice")
        .member("candidate", "c")
        .optional_member("sdpMid", none)
        .optional_member("sdpMLineIndex", std::optional<std::uint16_t>(0))
        .member("neg", -5)
        .member("big", std::numeric_limits<std::uint64_t>::max())
        .member("f", 2.0)
        .member("n", nullptr)
        .member("b", false)
        .key("arr")
        .begin_array()
        .value(1)
        .begin_object()
        .end_object()
        .begin_array()
        .end_array()
        .value(some)
        .end_array()
        .end_object();
    EXPECT_EQ(out, "prefix {\"t\":\"ice\",\"candidate\":\"c\",\"sdpMLineIndex\":0,\"neg\":-5,"
                   "\"big\":18446744073709551615,\"f\":2.0,\"n\":null,\"b\":false,"
                   "\"arr\":[1,{},[],\"m\"]}");
}

TEST(JsonWrite, PrettyFormOfTheHostFiles) {
    std::string out;
    Writer w(out, Style::Pretty);
    // The array opened here is closed in later statements on the same Writer, so its nesting state
    // persists between separate chains of calls.
    w.begin_object().member("version", 1).key("devices").begin_array();
    w.begin_object()
        .member("id", "")
        .key("perms")
        .begin_array()
        .value("view")
        .value("control")
        .end_array()
        .key("none")
        .begin_array()
        .end_array()
        .member("pairedAt", 0)
        .member("lastSeen", nullptr)
        .end_object();
    w.end_array().key("empty").begin_object().end_object().end_object();
    // Pretty style indents two spaces per level, puts a space after each colon and one element per
    // line, yet writes empty arrays and objects as [] and {}.
    EXPECT_EQ(out, R"({
  "version": 1,
  "devices": [
    {
      "id": "",
      "perms": [
        "view",
        "control"
      ],
      "none": [],
      "pairedAt": 0,
      "lastSeen": null
    }
  ],
  "empty": {}
})");
    std::string empty_list;
    Writer(empty_list, Style::Pretty)
        .begin_object()
        .member("version", 1)
        .key("devices")
        .begin_array()
        .end_array()
        .end_object();
    EXPECT_EQ(empty_list, "{\n  \"version\": 1,\n  \"devices\": []\n}");
}

// nlohmann values follow the same writer rules: 2.0 keeps its .0, and 0x7f and slash are not
// escaped. ordered_json keeps insertion order, while nlohmann::json stores keys sorted, so a comes
// before z.
TEST(JsonWrite, NlohmannValuesByTheSameRules) {
    nlohmann::ordered_json o = {{"z", 2.0}, {"a", "x\u007f/"}, {"m", {1, -2, nullptr, true}}};
    std::string out;
    Writer(out).value(o);
    EXPECT_EQ(out, "{\"z\":2.0,\"a\":\"x\x7f/\",\"m\":[1,-2,null,true]}");
    nlohmann::json sorted = {{"z", 1}, {"a", 2}};
    out.clear();
    Writer(out, Style::Pretty).value(sorted);
    EXPECT_EQ(out, "{\n  \"a\": 2,\n  \"z\": 1\n}");
}
