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
    EXPECT_EQ(str(*v, "quoted key"), "tab\there\nnew é ét"
                                     "A");
    EXPECT_EQ(str(*v, "pair"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(str(*v, "empty"), "");
    const plist::Value* list = v->find("list");
    ASSERT_TRUE(list && list->as_array());
    ASSERT_EQ(list->as_array()->size(), 4u);
    EXPECT_EQ(*(*list->as_array())[1].as_string(), "two");
    const plist::Value* bytes = v->find("bytes");
    ASSERT_TRUE(bytes);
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
    EXPECT_FALSE(plist::read_file(dir / "Info.plist", 4)); // above the size cap
}
