/*
 * Tests the property-list reader across its XML, binary and OpenStep text forms. Test helpers
 * build one dictionary in each form, and the OpenStep parser is checked on comments, escapes,
 * nesting and hex data. A table of malformed inputs must all be refused. Binary input from another
 * writer is checked value by value, and every truncation of it must fail. A hand-built binary list
 * checks cycle refusal and a string holding a NUL byte.
 */
#include <gtest/gtest.h>

#include "platform/plist.h"
#include "platform/testing/plist_files.h"
#include "platform/testing/temp_dir.h"

namespace plist = quillmar_platform::plist;
namespace t = quillmar_platform::testing;

namespace {
std::string str(const plist::Value& root, std::string_view key) {
    const plist::Value* v = root.find(key);
    return v && v->as_string() ? *v->as_string() : "<none>";
}
} // namespace

TEST(Plist, TheThreeFormsReadAlike) {
    // The name holds quotes, an ampersand and angle brackets, which each form must escape and read
    // back unchanged.
    const t::StringDict d = {{"CFBundleIdentifier", "com.example.Ünïcode"},
                             {"CFBundleName", "A \"quoted\" & <odd> name"}};
    for (const auto& bytes : {t::xml_plist(d), t::binary_plist(d), t::openstep_plist(d)}) {
        auto v = plist::parse(bytes);
        ASSERT_TRUE(v) << bytes;
        ASSERT_TRUE(v->as_dict());
        EXPECT_EQ(str(*v, "CFBundleIdentifier"), "com.example.Ünïcode");
        EXPECT_EQ(str(*v, "CFBundleName"), "A \"quoted\" & <odd> name");
    }
}

TEST(Plist, OpenStepValuesCommentsAndEscapes) {
    auto v = plist::parse_openstep(R"(/* block */ {
        plain = word.with-chars_$/:ok;   // line comment
        "quoted key" = "tab\there\nnew \U00e9 \U00e9t\101";
        pair = "\UD83D\UDE00";
        list = (one, "two", (three), {}, );
        bytes = <0fbd 77>;
        empty = "";
    })");
    ASSERT_TRUE(v);
    EXPECT_EQ(str(*v, "plain"), "word.with-chars_$/:ok");
    // In the input, \U takes exactly four hex digits, so \U00e9t is é followed by t, and \101 is
    // octal for A.
    EXPECT_EQ(str(*v, "quoted key"), "tab\there\nnew é ét"
                                     "A");
    // The two \U escapes form a surrogate pair that must combine into one four-byte UTF-8
    // character.
    EXPECT_EQ(str(*v, "pair"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(str(*v, "empty"), "");
    const plist::Value* list = v->find("list");
    ASSERT_TRUE(list && list->as_array());
    // The trailing comma adds no element, leaving one, two, the nested list and the empty
    // dictionary.
    ASSERT_EQ(list->as_array()->size(), 4u);
    EXPECT_EQ(*(*list->as_array())[1].as_string(), "two");
    const plist::Value* bytes = v->find("bytes");
    ASSERT_TRUE(bytes);
    // The space inside the angle brackets is ignored, so six hex digits give three bytes.
    EXPECT_EQ(std::get<plist::Data>(bytes->v), (plist::Data{0x0f, 0xbd, 0x77}));
}

TEST(Plist, RepeatedKeysKeepTheLastValue) {
    auto v = plist::parse_openstep("{ a = 1; a = 2; }");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_dict()->size(), 1u);
    EXPECT_EQ(str(*v, "a"), "2");
}

TEST(Plist, RefusesWhatIsNoPropertyList) {
    const std::string deep_array = std::string(1000, '(') + std::string(1000, ')');
    for (std::string_view bad : {
             "",
             "{ a = b }",             // missing ;
             "{ a = \"open }",        // unterminated string
             "( a b )",               // missing comma
             "{ a = b; } trailing",   // text after the root
             "<0fb>",                 // odd number of hex digits
             "/* open comment",       // unterminated comment
             "{ a = \"\\UD83D\"; }",  // lone surrogate
             "{ a = \"\xC3\x28\"; }", // not UTF-8
             "<?xml version=\"1.0\"?><plist><dict><key>a</key>",
             "bplist00 truncated",
         })
        EXPECT_FALSE(plist::parse(bad)) << bad;
    // Nesting 1000 levels deep is refused.
    EXPECT_FALSE(plist::parse(deep_array));
}

TEST(Plist, ReadFile) {
    t::TempDir dir;
    t::write_file(dir / "Info.plist", t::binary_plist({{"k", "v"}}));
    auto v = plist::read_file(dir / "Info.plist");
    ASSERT_TRUE(v);
    EXPECT_EQ(str(*v, "k"), "v");
    EXPECT_FALSE(plist::read_file(dir / "missing.plist"));
    EXPECT_FALSE(plist::read_file(dir.path()));            // a folder
    // The last argument is a size cap in bytes, and the file is larger than 4.
    EXPECT_FALSE(plist::read_file(dir / "Info.plist", 4)); // above the size cap
}

TEST(Plist, BinaryFromAnotherWriter) {
    // Written by Python's plistlib: ASCII and UTF-16 strings (a surrogate pair included), signed
    // and 8-byte integers, a real, booleans, data, an array holding a dictionary.
    const std::string_view bytes(
        "\x62\x70\x6c\x69\x73\x74\x30\x30\xd9\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x10\x11"
        "\x12\x13\x14\x15\x16\x17\x51\x61\x53\x62\x69\x67\x51\x64\x51\x66\x51\x6e\x51\x72"
        "\x51\x73\x51\x74\x51\x75\xa3\x0b\x0c\x0d\x10\x01\x51\x78\xd1\x0e\x0f\x51\x6b\x51"
        "\x76\x13\x00\x00\x01\x00\x00\x00\x00\x00\x42\x00\x01\x08\x13\xff\xff\xff\xff\xff"
        "\xff\xff\xfd\x23\x3f\xf8\x00\x00\x00\x00\x00\x00\x55\x61\x73\x63\x69\x69\x09\x65"
        "\x00\xdc\x00\x6e\x00\xef\xd8\x3d\xde\x00\x08\x1b\x1d\x21\x23\x25\x27\x29\x2b\x2d"
        "\x2f\x33\x35\x37\x3a\x3c\x3e\x47\x4a\x4b\x54\x5d\x63\x64\x00\x00\x00\x00\x00\x00"
        "\x01\x01\x00\x00\x00\x00\x00\x00\x00\x18\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x6f",
        167);
    // The view above takes an explicit length because the data holds zero bytes that would end a C
    // string.
    auto v = plist::parse(bytes);
    ASSERT_TRUE(v);
    EXPECT_EQ(str(*v, "s"), "ascii");
    EXPECT_EQ(str(*v, "u"), "Ünï\xF0\x9F\x98\x80");
    EXPECT_EQ(std::get<std::int64_t>(v->find("n")->v), -3);
    EXPECT_EQ(std::get<std::int64_t>(v->find("big")->v), std::int64_t(1) << 40);
    EXPECT_EQ(std::get<double>(v->find("r")->v), 1.5);
    EXPECT_EQ(*v->find("t")->as_bool(), true);
    EXPECT_EQ(*v->find("f")->as_bool(), false);
    EXPECT_EQ(std::get<plist::Data>(v->find("d")->v), (plist::Data{0, 1}));
    const auto* a = v->find("a")->as_array();
    ASSERT_TRUE(a && a->size() == 3);
    EXPECT_EQ(str((*a)[2], "k"), "v");

    // Every truncation after the magic is refused, never read past its end. (Shorter prefixes
    // such as "bplist" are plain-text strings.)
    for (std::size_t n = 8; n < bytes.size(); ++n)
        EXPECT_FALSE(plist::parse(bytes.substr(0, n))) << n;
}

TEST(Plist, BinaryRefusesACycleAndKeepsAStringWithANul) {
    auto bplist = [](std::string objects) {
        // One object at offset 8, the offset table after it, then the trailer.
        std::string b = "bplist00" + objects;
        // table is the size before the offset entry is appended, so it is where the offset table
        // starts; the trailer's last byte carries it.
        const char table = char(b.size());
        b.push_back(8);
        b += std::string(6, '\0') + "\x01\x01" + std::string(7, '\0') + "\x01" +
             std::string(8, '\0') + std::string(7, '\0') + table;
        return b;
    };
    // The array's one reference points back to the array itself, so following references would
    // never end.
    EXPECT_FALSE(plist::parse(bplist("\xA1\x00"))); // an array that holds itself
    // The expected value keeps all three bytes, so the reader must take the length from the object
    // rather than stop at the NUL.
    auto s = plist::parse(bplist(std::string("\x53"
                                             "a\0b",
                                             4)));
    ASSERT_TRUE(s && s->as_string());
    EXPECT_EQ(*s->as_string(), std::string("a\0b", 3));
}
