#include <gtest/gtest.h>

#include <limits>

#include "proto/replay.h"

using namespace quillmar_proto::replay;

namespace {
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
} // namespace

TEST(ReplayCache, TimeTable) {
    ReplayCache cache(30);
    struct Step {
        std::int64_t ts, now;
        ReplayVerdict verdict;
        std::size_t size_after;
    } steps[] = {
        {990, 1000, ReplayVerdict::Fresh, 1},
        {990, 1000, ReplayVerdict::Replayed, 1},
        {991, 1000, ReplayVerdict::Fresh, 2},
        {940, 1000, ReplayVerdict::Fresh, 3},
        // 940 equals the cutoff 1000 - 60 and stays.
        {940, 1000, ReplayVerdict::Replayed, 3},
        // At 1001 it falls below the cutoff and goes, so it is fresh again.
        {940, 1001, ReplayVerdict::Fresh, 3},
        // At 1050 (cutoff 990) the second 940 goes; 990 is still held.
        {990, 1050, ReplayVerdict::Replayed, 2},
        // 990 and 991 go at 1052 (cutoff 992).
        {1052, 1052, ReplayVerdict::Fresh, 1},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(cache.check_and_insert(s.ts, s.now), s.verdict) << s.ts << " at " << s.now;
        EXPECT_EQ(cache.size(), s.size_after) << s.ts << " at " << s.now;
    }
}

TEST(ReplayCache, FullRefusesNewStampsButStillSeesReplays) {
    ReplayCache cache(30);
    const std::int64_t now = 100000;
    // The cache does not compare ts with now, so 1024 stamps at or after the cutoff fit.
    for (std::int64_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(cache.check_and_insert(now - 60 + i, now), ReplayVerdict::Fresh) << i;
    }
    EXPECT_EQ(cache.check_and_insert(now + 5000, now), ReplayVerdict::Full);
    EXPECT_EQ(cache.size(), 1024u);
    EXPECT_EQ(cache.check_and_insert(now + 5000, now), ReplayVerdict::Full);
    EXPECT_EQ(cache.check_and_insert(now - 60, now), ReplayVerdict::Replayed);
    EXPECT_EQ(cache.check_and_insert(now, now), ReplayVerdict::Replayed);
    // One second later the oldest stamp is pruned, which makes room for one.
    EXPECT_EQ(cache.check_and_insert(now + 5000, now + 1), ReplayVerdict::Fresh);
    EXPECT_EQ(cache.check_and_insert(now + 5001, now + 1), ReplayVerdict::Full);
}

TEST(ReplayCache, CutoffSaturates) {
    // With the most negative now, now - 60 would wrap to a huge cutoff and prune everything.
    ReplayCache cache(30);
    EXPECT_EQ(cache.check_and_insert(MIN, MIN), ReplayVerdict::Fresh);
    EXPECT_EQ(cache.check_and_insert(MIN, MIN), ReplayVerdict::Replayed);
    EXPECT_EQ(cache.check_and_insert(MAX, MIN), ReplayVerdict::Fresh);
    EXPECT_EQ(cache.check_and_insert(MAX, MIN + 1), ReplayVerdict::Replayed);
    // 2 x window saturates too.
    ReplayCache wide(MAX);
    EXPECT_EQ(wide.check_and_insert(MIN + 1, 0), ReplayVerdict::Fresh);
    EXPECT_EQ(wide.check_and_insert(MIN + 1, 0), ReplayVerdict::Replayed);
    // Saturation at the top: 0 - (2 x most negative) is the largest cutoff, which prunes all.
    ReplayCache negative(MIN);
    EXPECT_EQ(negative.check_and_insert(5, 0), ReplayVerdict::Fresh);
    EXPECT_EQ(negative.check_and_insert(5, 0), ReplayVerdict::Fresh);
    EXPECT_EQ(to_string(ReplayVerdict::Full), "Full");
}
