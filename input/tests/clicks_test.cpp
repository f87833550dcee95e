#include <gtest/gtest.h>

#include "input/clicks.h"

using namespace quillmar_input::clicks;
using namespace std::chrono_literals;
using quillmar_input::types::Duration;

namespace {

const Instant T0 = Instant{} + 1h;

struct Press {
    Button b;
    Duration after; // since the previous press (may be negative: the clock went backwards)
    double x, y;
};

} // namespace

TEST(ClickCounter, PressCountsWithinTimeAndDistance) {
    struct Case {
        const char* name;
        std::vector<Press> presses;
        std::vector<std::int64_t> counts;
    } cases[] = {
        {"500 ms and 6 points are inclusive",
         {{Button::Left, 0ms, 0, 0}, {Button::Left, 500ms, 6, 0}},
         {1, 2}},
        {"501 ms is too late", {{Button::Left, 0ms, 0, 0}, {Button::Left, 501ms, 0, 0}}, {1, 1}},
        {"7 points is too far", {{Button::Left, 0ms, 0, 0}, {Button::Left, 10ms, 0, 7}}, {1, 1}},
        {"just beyond 6 points",
         {{Button::Left, 0ms, 0, 0}, {Button::Left, 10ms, 4.25, 4.25}},
         {1, 1}},
        {"a triple click starts over",
         {{Button::Left, 0ms, 0, 0},
          {Button::Left, 100ms, 1, 1},
          {Button::Left, 100ms, 2, 2},
          {Button::Left, 100ms, 2, 2},
          {Button::Left, 100ms, 2, 2}},
         {1, 2, 3, 1, 2}},
        {"another button in between",
         {{Button::Left, 0ms, 0, 0}, {Button::Right, 10ms, 0, 0}, {Button::Left, 10ms, 0, 0}},
         {1, 1, 1}},
        {"each button counts on its own",
         {{Button::Middle, 0ms, 0, 0}, {Button::Middle, 10ms, 0, 0}},
         {1, 2}},
        {"a clock that goes backwards counts as no time",
         {{Button::Left, 0ms, 0, 0}, {Button::Left, -10s, 0, 0}, {Button::Left, -1h, 0, 0}},
         {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClickCounter counter;
        Instant now = T0;
        std::vector<std::int64_t> got;
        for (const auto& p : c.presses) {
            now += p.after;
            got.push_back(counter.press(p.b, now, p.x, p.y));
            EXPECT_EQ(counter.count_of(p.b), got.back());
        }
        EXPECT_EQ(got, c.counts);
    }
}

TEST(ClickCounter, CountsKeepOnePairPerButton) {
    ClickCounter counter;
    counter.press(Button::Left, T0, 0, 0);
    counter.press(Button::Right, T0, 0, 0);
    counter.press(Button::Left, T0 + 10ms, 0, 0); // the last press was Right's: 1, moved last
    counter.press(Button::Left, T0 + 20ms, 0, 0); // 2, replacing the pair
    ASSERT_EQ(counter.counts.size(), 2u);
    EXPECT_EQ(counter.counts[0], std::pair(Button::Right, std::int64_t{1}));
    EXPECT_EQ(counter.counts[1], std::pair(Button::Left, std::int64_t{2}));
    EXPECT_EQ(counter.take(Button::Left), 2);
    EXPECT_EQ(counter.take(Button::Left), 1); // none left: 1
    EXPECT_EQ(counter.count_of(Button::Middle), 1);
}

TEST(ClickCounter, ClickRequestsContinueABurst) {
    struct Step {
        Button b;
        std::uint8_t n;
        Duration after;
        ClickPlan plan;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a double click with no earlier click", {{Button::Left, 2, 0ms, {1, 2}}}},
        {"1 then 2 within 300 ms posts only the second",
         {{Button::Left, 1, 0ms, {1, 1}}, {Button::Left, 2, 300ms, {2, 2}}}},
        {"1 s is inclusive", {{Button::Left, 1, 0ms, {1, 1}}, {Button::Left, 2, 1s, {2, 2}}}},
        {"1.2 s later starts over",
         {{Button::Left, 1, 0ms, {1, 1}}, {Button::Left, 2, 1200ms, {1, 2}}}},
        {"2 then 3", {{Button::Left, 2, 0ms, {1, 2}}, {Button::Left, 3, 100ms, {3, 3}}}},
        {"1 then 3 is not a continuation",
         {{Button::Left, 1, 0ms, {1, 1}}, {Button::Left, 3, 100ms, {1, 3}}}},
        {"another button", {{Button::Left, 1, 0ms, {1, 1}}, {Button::Right, 2, 100ms, {1, 2}}}},
        {"count 0 is a single click and above 3 a triple",
         {{Button::Left, 0, 0ms, {1, 1}}, {Button::Left, 9, 5s, {1, 3}}}},
        {"a clock that goes backwards",
         {{Button::Left, 1, 0ms, {1, 1}}, {Button::Left, 2, -30s, {2, 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClickCounter counter;
        Instant now = T0;
        for (const auto& s : c.steps) {
            now += s.after;
            auto plan = counter.click(s.b, s.n, now, 500, 500);
            EXPECT_EQ(plan.first, s.plan.first);
            EXPECT_EQ(plan.target, s.plan.target);
        }
        EXPECT_TRUE(counter.counts.empty()); // clicks hold nothing
    }
}

TEST(ClickCounter, PressesAndClicksDoNotContinueEachOther) {
    ClickCounter counter;
    counter.press(Button::Left, T0, 0, 0);
    auto plan = counter.click(Button::Left, 2, T0 + 10ms, 0, 0);
    EXPECT_EQ(plan.first, 1); // the last press came from `button`
    EXPECT_EQ(counter.press(Button::Left, T0 + 20ms, 0, 0), 1);
}
