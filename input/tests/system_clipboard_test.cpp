/*
 * Checks the mac Clipboard against a pasteboard swapped in for each test's scope, either
 * ScopedFakePasteboard or a MemoryPasteboard placed in the general slot. A write must move the
 * static change count, replace every type already present and read back exactly. A refused write
 * must return an InputError and leave nothing readable. A write made outside the Clipboard shows
 * through both change_count and get_text.
 */
#include <gtest/gtest.h>

#include "input/system/clipboard/mac.h"
#include "platform/pasteboard.h"
#include "platform/testing/pasteboard.h"

using quillmar_input::InputError;
using quillmar_input::system::clipboard::mac::Clipboard;
namespace pb = quillmar_platform::pasteboard;
using quillmar_platform::testing::ScopedFakePasteboard;

TEST(Clipboard, WriteThenReadAndTheChangeCountMoves) {
    ScopedFakePasteboard board;
    Clipboard clip;
    // Covers non-ASCII text, the empty string and a large text: 4u << 20 is 4194304 'x' bytes,
    // plus "end", for 4194307 bytes.
    for (const std::string& text :
         {std::string("héllo ✓"), std::string(""), std::string(4u << 20, 'x') + "end"}) {
        const auto before = Clipboard::change_count();
        ASSERT_TRUE(clip.set_text(text));
        // The count is compared with the one taken just before, so every write has to move it, the
        // empty one included.
        EXPECT_NE(Clipboard::change_count(), before);
        // An empty text is written like any other: present, not absent.
        EXPECT_EQ(Clipboard::get_text(), text);
    }
}

TEST(Clipboard, AWriteReplacesEveryTypeAndAnImageAloneReadsAsAbsent) {
    ScopedFakePasteboard board;
    board.fake->clear_contents();
    board.fake->set_data("\x89PNG", pb::TYPE_PNG);
    // With only a PNG entry present, the text reads as nullopt rather than as an empty string.
    EXPECT_EQ(Clipboard::get_text(), std::nullopt);
    ASSERT_TRUE(Clipboard().set_text("text"));
    EXPECT_EQ(board.fake->string_for_type(pb::TYPE_PNG), std::nullopt);
    EXPECT_EQ(Clipboard::get_text(), "text");
}

TEST(Clipboard, ARefusedWriteFailsAndLeavesThePasteboardEmpty) {
    ScopedFakePasteboard board;
    board.fake->external_write("old contents");
    board.fake->refuse_writes(true);
    auto r = Clipboard().set_text("new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), InputError::system("NSPasteboard setString failed"));
    EXPECT_EQ(r.error().to_string(), "system call failed: NSPasteboard setString failed");
    // The earlier "old contents" do not survive a refused write either: nothing is readable
    // afterwards.
    EXPECT_EQ(Clipboard::get_text(), std::nullopt);
}

TEST(Clipboard, TheLinuxPasteboardRefusesTextThatIsNotUtf8) {
    quillmar_platform::ScopedService<pb::Pasteboard> model(
        pb::general_slot(), std::make_shared<pb::MemoryPasteboard>());
    Clipboard clip;
    ASSERT_TRUE(clip.set_text("kept?"));
    // These bytes are not valid UTF-8, so this model refuses them, and the "kept?" written just
    // before is no longer readable.
    EXPECT_FALSE(clip.set_text("\xFF\xFE"));
    EXPECT_EQ(Clipboard::get_text(), std::nullopt);
}

TEST(Clipboard, AnotherApplicationsWriteIsSeen) {
    ScopedFakePasteboard board;
    ASSERT_TRUE(Clipboard().set_text("mine"));
    const auto mine = Clipboard::change_count();
    board.fake->external_write("theirs");
    EXPECT_NE(Clipboard::change_count(), mine);
    EXPECT_EQ(Clipboard::get_text(), "theirs");
}
