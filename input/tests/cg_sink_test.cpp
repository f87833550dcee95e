#include <gtest/gtest.h>

#include "input/counters.h"
#include "input/mac/permissions.h"
#include "input/mac/sink.h"
#include "platform/coregraphics.h"
#include "platform/testing/coregraphics.h"
#include "platform/virtual_desktop.h"

using namespace quillmar_input;
using namespace quillmar_platform::coregraphics;
using counters::Counter;
using mac::sink::CgSink;
using quillmar_input::sink::MouseKind;
using quillmar_input::sink::RawEvent;
using quillmar_platform::testing::ScriptedCoreGraphics;
using types::Button;

namespace {

class CgSinkTest : public ::testing::Test {
protected:
    void SetUp() override { virtual_desktop().reset(); }
    void TearDown() override { virtual_desktop().reset(); }

    // Posts one event and returns what reached the system.
    Event posted_for(const RawEvent& e) {
        cg.clear_posted();
        auto r = sink.post(e);
        EXPECT_TRUE(r);
        auto all = cg.posted();
        EXPECT_EQ(all.size(), 1u);
        EXPECT_EQ(cg.posted_taps(), std::vector<EventTap>{EventTap::Hid});
        return all.empty() ? Event(EventType::Null) : all[0];
    }

    ScriptedCoreGraphics cg;
    std::shared_ptr<counters::Counts> counts = std::make_shared<counters::Counts>();
    CgSink sink{counts};
};

} // namespace

TEST_F(CgSinkTest, MouseEventTypesAndFields) {
    struct Case {
        MouseKind kind;
        Button button;
        std::uint32_t type;
    } cases[] = {
        {MouseKind::Down, Button::Left, 1},       {MouseKind::Down, Button::Right, 3},
        {MouseKind::Down, Button::Middle, 25},    {MouseKind::Up, Button::Left, 2},
        {MouseKind::Up, Button::Right, 4},        {MouseKind::Up, Button::Middle, 26},
        {MouseKind::Dragged, Button::Left, 6},    {MouseKind::Dragged, Button::Right, 7},
        {MouseKind::Dragged, Button::Middle, 27}, {MouseKind::Moved, Button::Left, 5},
        {MouseKind::Moved, Button::Right, 5},     {MouseKind::Moved, Button::Middle, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.kind) << " " << int(c.button));
        auto e = posted_for(RawEvent::Mouse{c.kind, c.button, 12.5, 34, 2, 0x140000});
        EXPECT_EQ(static_cast<std::uint32_t>(e.type()), c.type);
        EXPECT_EQ(e.location(), (Point{12.5, 34}));
        EXPECT_EQ(e.integer_field(EventField::MouseButtonNumber), int(c.button));
        EXPECT_EQ(e.integer_field(EventField::MouseClickState), 2);
        EXPECT_EQ(e.flags(), 0x140000u);
    }
    EXPECT_EQ(virtual_desktop().cursor(), (Point{12.5, 34}));
}

TEST_F(CgSinkTest, ScrollEvents) {
    using Unit = RawEvent::Scroll::Unit;
    struct Case {
        RawEvent::Scroll in;
        std::int64_t continuous;
    } cases[] = {
        {{Unit::Pixel, -3, 40, 1, 0}, 1},
        {{Unit::Pixel, 0, 0, 0, 3}, 1},
        {{Unit::Line, 2, -100, 0, 0}, 0}, // an ordinary wheel event, no gesture phases
    };
    for (const auto& c : cases) {
        auto e = posted_for(c.in);
        EXPECT_EQ(e.type(), EventType::ScrollWheel);
        EXPECT_EQ(e.integer_field(EventField::ScrollDeltaAxis1), c.in.dy);
        EXPECT_EQ(e.integer_field(EventField::ScrollDeltaAxis2), c.in.dx);
        EXPECT_EQ(e.integer_field(EventField::ScrollDeltaAxis3), 0);
        EXPECT_EQ(e.integer_field(EventField::ScrollIsContinuous), c.continuous);
        EXPECT_EQ(e.integer_field(EventField::ScrollPhase), c.in.phase);
        EXPECT_EQ(e.integer_field(EventField::ScrollMomentumPhase), c.in.momentum);
        EXPECT_EQ(e.flags(), 0u);
    }
}

TEST_F(CgSinkTest, KeyAndTextEvents) {
    auto down = posted_for(RawEvent::Key{56, true, 0x20000});
    EXPECT_EQ(down.type(), EventType::KeyDown);
    EXPECT_EQ(down.integer_field(EventField::KeyboardKeycode), 56);
    EXPECT_EQ(down.flags(), 0x20000u);
    auto up = posted_for(RawEvent::Key{126, false, 0});
    EXPECT_EQ(up.type(), EventType::KeyUp);
    EXPECT_EQ(up.integer_field(EventField::KeyboardKeycode), 126);

    std::u16string units = u"h\u00e9llo \U0001F600";
    for (bool is_down : {true, false}) {
        auto t = posted_for(RawEvent::Text{is_down, units});
        EXPECT_EQ(t.type(), is_down ? EventType::KeyDown : EventType::KeyUp);
        EXPECT_EQ(t.integer_field(EventField::KeyboardKeycode), 0);
        EXPECT_EQ(t.flags(), 0u);
        EXPECT_EQ(std::u16string(t.unicode_string().begin(), t.unicode_string().end()), units);
    }
}

TEST_F(CgSinkTest, CountsWhatItPosts) {
    using Unit = RawEvent::Scroll::Unit;
    const RawEvent events[] = {
        RawEvent::Mouse{MouseKind::Moved, Button::Left, 1, 1, 0, 0},
        RawEvent::Mouse{MouseKind::Dragged, Button::Right, 1, 1, 1, 0},
        RawEvent::Mouse{MouseKind::Down, Button::Left, 1, 1, 1, 0},
        RawEvent::Mouse{MouseKind::Up, Button::Left, 1, 1, 1, 0},
        RawEvent::Mouse{MouseKind::Down, Button::Middle, 1, 1, 1, 0},
        RawEvent::Scroll{Unit::Line, 0, 1, 0, 0},
        RawEvent::Key{4, true, 0},
        RawEvent::Key{4, false, 0},
        RawEvent::Key{5, false, 0},
        RawEvent::Text{true, std::u16string_view(u"x")},
        RawEvent::Text{false, std::u16string_view(u"x")},
    };
    for (const auto& e : events)
        ASSERT_TRUE(sink.post(e));
    // A post whose event was not created counts nothing.
    cg.fail_creations_from(cg.creations() + 1);
    for (const auto& e : events) {
        auto r = sink.post(e);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "event post failed: CGEvent creation returned null");
    }
    EXPECT_EQ(cg.posted().size(), std::size(events));
    std::array<std::uint64_t, counters::COUNTER_COUNT> expected = {2, 3, 1, 1, 2, 2, 0, 0, 0, 0};
    EXPECT_EQ(counts->snapshot(), expected);
    EXPECT_EQ(counters::COUNTER_KEYS[5], "textEvents");
    CgSink uncounted; // without counters it posts all the same
    cg.fail_creations_from(0);
    EXPECT_TRUE(uncounted.post(events[0]));
}

TEST_F(CgSinkTest, DisplaysAndTheCursor) {
    virtual_desktop().set_displays({{3, {{0, 0}, {2560, 1440}}}, {4, {{-1024, 0}, {1024, 768}}}});
    EXPECT_EQ(sink.main_display(), 3u);
    EXPECT_EQ(sink.display_bounds(4), (types::DisplayRect{-1024, 0, 1024, 768}));
    EXPECT_EQ(sink.display_bounds(1), std::nullopt);
    virtual_desktop().warp_cursor({-10, 700});
    EXPECT_EQ(*sink.cursor_location(), (types::Point{-10, 700}));
    cg.fail_creations_from(cg.creations() + 1);
    EXPECT_EQ(sink.cursor_location().error(), InputError::event_post());
}

TEST_F(CgSinkTest, AccessibilityTrust) {
    cg.set_trusted(true);
    EXPECT_TRUE(mac::permissions::accessibility_trusted(false));
    cg.set_trusted(false);
    EXPECT_FALSE(mac::permissions::accessibility_trusted(true));
    auto checks = cg.trust_checks();
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_FALSE(checks[0].prompt);
    EXPECT_TRUE(checks[1].prompt);
}
