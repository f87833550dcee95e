/*
 * Checks text::plan, which turns UTF-8 text into TypeSteps: key steps for line breaks and tabs,
 * and Chunks of at most MAX_CHUNK_UNITS UTF-16 units, which is 20 in these cases. Other controls
 * are dropped, bad bytes become U+FFFD, and a surrogate pair is never split across chunks. Also
 * checks that a Chunk zeroes its whole storage when it is moved from or wiped, and that append
 * refuses to overflow.
 */
#include <gtest/gtest.h>

#include <string>

#include "input/text.h"

using namespace quillmar_input::text;

namespace {

TypeStep key(std::uint16_t code) {
    return {TypeStep::Key{code}};
}
TypeStep chunk(std::u16string_view units) {
    return {Chunk(units)};
}

// Renders a plan as key codes and chunk sizes, so a failed comparison prints something readable.
std::string describe(const std::vector<TypeStep>& steps) {
    std::string out;
    for (const auto& s : steps) {
        if (auto* k = std::get_if<TypeStep::Key>(&s.step)) {
            out += "[key " + std::to_string(k->code) + "]";
        } else {
            const auto& c = std::get<Chunk>(s.step);
            out += "[" + std::to_string(c.size()) + " units]";
        }
    }
    return out;
}

} // namespace

TEST(TextPlan, ControlsAndChunks) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<TypeStep> steps;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", "", {}});
    {
        std::vector<TypeStep> s;
        s.push_back(chunk(u"a"));
        s.push_back(key(36));
        s.push_back(chunk(u"b"));
        s.push_back(key(48));
        s.push_back(chunk(u"c"));
        // CR LF gives a single key 36 and a tab gives key 48. Each control ends the chunk before
        // it.
        cases.push_back({"CR LF is one Return, tab is Tab", "a\r\nb\tc", std::move(s)});
    }
    {
        std::vector<TypeStep> s;
        s.push_back(chunk(u"a"));
        s.push_back(key(36));
        s.push_back(key(36));
        s.push_back(chunk(u"b"));
        // A lone LF is one Return and the CR LF after it is another, giving two 36 keys.
        cases.push_back({"LF, CR LF", "a\n\r\nb", std::move(s)});
    }
    {
        std::vector<TypeStep> s;
        s.push_back(key(36));
        s.push_back(key(36));
        s.push_back(key(36));
        // The middle CR pairs with the LF that follows it, so four controls produce three keys.
        cases.push_back({"CR CR LF LF", "\r\r\n\n", std::move(s)});
    }
    {
        std::vector<TypeStep> s;
        s.push_back(key(36));
        s.push_back(key(36));
        // The dropped \x01 still stands between CR and LF, so each of them gets its own key.
        cases.push_back(
            {"a dropped control between CR and LF ends the pair", "\r\x01\n", std::move(s)});
    }
    {
        std::vector<TypeStep> s;
        s.push_back(chunk(u"abc\u00a0d"));
        // Dropped controls do not end the chunk. U+00A0 lies just past the C1 range, so it is
        // kept.
        cases.push_back({"C0 and C1 controls are dropped and the chunk goes on",
                         "a\x01\x1b"
                         "b\x1f\x7f"
                         "c\u0080\u009f\u00a0d",
                         std::move(s)});
    }
    {
        std::vector<TypeStep> s;
        s.push_back(chunk(std::u16string(20, u'x')));
        s.push_back(chunk(u"xxxxx"));
        // 25 units split into a chunk of 20 and a chunk of 5.
        cases.push_back({"25 letters", std::string(25, 'x'), std::move(s)});
    }
    {
        std::vector<TypeStep> s;
        s.push_back(chunk(std::u16string(19, u'x')));
        s.push_back(chunk(u"\U0001F600"));
        // 19 units plus a two-unit pair would make 21, so the whole pair moves to the next chunk.
        cases.push_back({"a surrogate pair is not split at 20 units",
                         std::string(19, 'x') + "\U0001F600", std::move(s)});
    }
    {
        std::vector<TypeStep> s;
        s.push_back(chunk(std::u16string(18, u'x') + u"\U0001F600"));
        // 18 + 2 = 20 units fits in a single chunk.
        cases.push_back({"a surrogate pair fills the chunk exactly",
                         std::string(18, 'x') + "\U0001F600", std::move(s)});
    }
    {
        std::vector<TypeStep> s;
        s.push_back(chunk(u"\ufffd"));
        // An invalid byte becomes U+FFFD rather than an error or nothing at all.
        cases.push_back({"bad UTF-8 types the replacement character", "\xff", std::move(s)});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = plan(c.text);
        EXPECT_EQ(got, c.steps) << describe(got);
    }
}

TEST(TextPlan, MaximumText) {
    // 4096 code points of two UTF-16 units each: 409 full chunks and one of 12 units.
    std::string text;
    for (int i = 0; i < 4096; ++i)
        text += "\U0001D11E";
    auto steps = plan(text);
    // 409 chunks of 20 units hold 8180 of the 8192 units, leaving 12 for the last chunk.
    ASSERT_EQ(steps.size(), 410u);
    std::u16string all;
    for (const auto& s : steps) {
        const auto& c = std::get<Chunk>(s.step);
        EXPECT_EQ(c.size() % 2, 0u);
        EXPECT_LE(c.size(), MAX_CHUNK_UNITS);
        EXPECT_EQ(c.units()[0], 0xD834); // every chunk starts on a high surrogate
        all.append(c.units().begin(), c.units().end());
    }
    std::u16string expected;
    for (int i = 0; i < 4096; ++i)
        expected += u"\U0001D11E";
    EXPECT_EQ(all, expected);
}

// Moving from a chunk zeroes all MAX_CHUNK_UNITS slots of its storage, not only the used ones, and
// wipe does the same in place.
TEST(TextChunk, WipedWholeWhenWipedOrMovedFrom) {
    Chunk c(std::u16string(20, u'p'));
    const char16_t* storage = c.units().data();
    Chunk moved(std::move(c));
    EXPECT_TRUE(c.empty());
    for (std::size_t i = 0; i < MAX_CHUNK_UNITS; ++i)
        EXPECT_EQ(storage[i], 0) << i;
    EXPECT_EQ(moved.size(), 20u);

    const char16_t* kept = moved.units().data();
    moved.wipe();
    EXPECT_TRUE(moved.empty());
    for (std::size_t i = 0; i < MAX_CHUNK_UNITS; ++i)
        EXPECT_EQ(kept[i], 0) << i;

    Chunk small(u"ab");
    // append refuses when the total would exceed the limit (2 + 19 = 21) and leaves the chunk
    // unchanged. 2 + 18 = 20 is accepted.
    EXPECT_FALSE(small.append(std::u16string(19, u'z')));
    EXPECT_EQ(small.size(), 2u);
    EXPECT_TRUE(small.append(std::u16string(18, u'z')));
    EXPECT_EQ(small.size(), 20u);
}
