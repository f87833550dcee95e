/*
 * Tests the in-memory pasteboard's change count, lookups by type and UTF-8 check, and the fake
 * installed as the general pasteboard for a scope.
 */
#include <gtest/gtest.h>

#include "platform/pasteboard.h"
#include "platform/testing/pasteboard.h"

namespace pb = quillmar_platform::pasteboard;
using quillmar_platform::testing::FakePasteboard;
using quillmar_platform::testing::ScopedFakePasteboard;

TEST(MemoryPasteboard, EveryWriteMovesTheChangeCountAndClearDropsEveryType) {
    pb::MemoryPasteboard p;
    const auto start = p.change_count();
    ASSERT_TRUE(p.set_data("\x89PNG", pb::TYPE_PNG));
    EXPECT_EQ(p.change_count(), start + 1);
    // Only an image: no text.
    EXPECT_EQ(p.string_for_type(pb::TYPE_STRING), std::nullopt);

    // clear_contents returns the new change count and drops every type, the PNG included.
    EXPECT_EQ(p.clear_contents(), start + 2);
    EXPECT_EQ(p.string_for_type(pb::TYPE_PNG), std::nullopt);
    ASSERT_TRUE(p.set_string("héllo", pb::TYPE_STRING));
    EXPECT_EQ(p.change_count(), start + 3);
    EXPECT_EQ(p.string_for_type(pb::TYPE_STRING), "héllo");
}

TEST(MemoryPasteboard, RefusesAStringThatIsNotUtf8) {
    pb::MemoryPasteboard p;
    const auto start = p.change_count();
    // The lead byte needs a continuation byte and the next one is not, so the string is refused
    // without moving the count.
    EXPECT_FALSE(p.set_string("bad \xC3\x28", pb::TYPE_STRING));
    EXPECT_EQ(p.change_count(), start);
    EXPECT_EQ(p.string_for_type(pb::TYPE_STRING), std::nullopt);
}

TEST(FakePasteboard, ScriptedRefusalAndInstallation) {
    auto before = pb::general();
    {
        ScopedFakePasteboard scoped;
        // The fake replaces the general pasteboard only inside this scope; the previous one is
        // restored after.
        EXPECT_EQ(pb::general(), scoped.fake);
        scoped.fake->refuse_writes(true);
        EXPECT_FALSE(pb::general()->set_string("x", pb::TYPE_STRING));
        scoped.fake->refuse_writes(false);
        scoped.fake->external_write("from another app");
        EXPECT_EQ(pb::general()->string_for_type(pb::TYPE_STRING), "from another app");
        // writes() counts the refused set_string call.
        EXPECT_EQ(scoped.fake->writes(), 1); // the external write does not count as a call
    }
    EXPECT_EQ(pb::general(), before);
}
