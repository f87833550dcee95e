// The delay trend and its over-use detector (webrtc/bwe_trendline.h).
#include "webrtc/bwe_trendline.h"

#include <gtest/gtest.h>

namespace {

using namespace quillmar_webrtc;

TEST(Bwe, TrendlineSeesAGrowingQueueAndADrainingOne) {
    bwe::TrendlineDetector d;
    double t = 0;
    bwe::Usage u = bwe::Usage::Normal;
    // Each group arrives 2 ms later than it left, relative to the one before: a queue builds.
    for (int i = 0; i < 40 && u != bwe::Usage::Overusing; ++i)
        u = d.update(33, 35, t += 35);
    EXPECT_EQ(u, bwe::Usage::Overusing);
    bwe::TrendlineDetector drain;
    for (int i = 0; i < 40; ++i)
        u = drain.update(33, 31, t += 31);
    EXPECT_EQ(u, bwe::Usage::Underusing);
    bwe::TrendlineDetector steady;
    for (int i = 0; i < 40; ++i)
        u = steady.update(33, i % 2 ? 34 : 32, t += 33);
    EXPECT_EQ(u, bwe::Usage::Normal);
}

} // namespace
