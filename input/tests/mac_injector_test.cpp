// The whole path: a controller over the CoreGraphics sink into the virtual desktop.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "input/mac.h"
#include "platform/coregraphics.h"
#include "platform/testing/coregraphics.h"
#include "platform/virtual_desktop.h"

using namespace quillmar_input;
using namespace quillmar_platform::coregraphics;
using counters::Counter;
using quillmar_platform::testing::ScriptedCoreGraphics;
using quillmar_proto::messages::common::Shortcut;
using types::Button;

namespace {

constexpr std::uint32_t KB = 0x70000;

class MacInjectorTest : public ::testing::Test {
protected:
    void SetUp() override { desktop.reset(); }
    void TearDown() override { desktop.reset(); }

    void expect_nothing_held() {
        EXPECT_TRUE(desktop.keys_down().empty());
        EXPECT_TRUE(desktop.buttons_down().empty());
    }

    VirtualDesktop& desktop = virtual_desktop();
    std::shared_ptr<counters::Counts> counts = std::make_shared<counters::Counts>();
};

} // namespace

TEST_F(MacInjectorTest, MovesTheCursorAndReadsItBack) {
    desktop.set_displays({{1, {{0, 0}, {1920, 1080}}}, {2, {{1920, 0}, {1280, 800}}}});
    auto injector = mac::new_injector(counts);
    ASSERT_TRUE(injector->move_abs(1, 1.0, 1.0));
    EXPECT_EQ(desktop.cursor(), (Point{1919, 1079}));
    ASSERT_TRUE(injector->move_abs(2, 0.5, 0.5));
    EXPECT_EQ(desktop.cursor(), (Point{2560, 400}));
    ASSERT_TRUE(injector->move_rel(5000, 5000)); // stays on display 2
    EXPECT_EQ(desktop.cursor(), (Point{3199, 799}));
    EXPECT_EQ(**injector->cursor_normalized(2), (types::Point{1279.0 / 1280, 799.0 / 800}));
    EXPECT_EQ(*injector->cursor_normalized(1), std::nullopt);
    EXPECT_EQ(injector->move_abs(3, 0, 0).error(), InputError::unknown_display(3));
    EXPECT_EQ(desktop.count(EventType::MouseMoved), 3u);
    EXPECT_EQ(counts->get(Counter::MouseMoves), 3u);
}

TEST_F(MacInjectorTest, CountsInjectedEventsIntoTheBackendCounters) {
    auto injector = mac::new_injector(counts);
    ASSERT_TRUE(injector->button(Button::Left, true));
    ASSERT_TRUE(injector->move_rel(10, 0)); // a drag
    ASSERT_TRUE(injector->button(Button::Left, false));
    ASSERT_TRUE(injector->key(KB | 4, true, 0));
    ASSERT_TRUE(injector->key(KB | 4, false, 0));
    ASSERT_TRUE(injector->type_text("hi\tthere"));
    ASSERT_TRUE(injector->shortcut(Shortcut::Launchpad));
    std::array<std::uint64_t, counters::COUNTER_COUNT> expected = {1, 2, 0, 3, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(counts->snapshot(), expected);
    EXPECT_EQ(desktop.count(EventType::LeftMouseDragged), 1u);
    expect_nothing_held();
}

TEST_F(MacInjectorTest, AFailedPostInASequenceLeavesNothingDown) {
    struct Case {
        const char* name;
        std::function<InputResult<>(injector::Injector&)> op;
        std::size_t creations; // event creations of the whole sequence, the cursor read included
    } cases[] = {
        {"triple click", [](injector::Injector& i) { return i.click(Button::Left, 3); }, 7},
        {"spotlight", [](injector::Injector& i) { return i.shortcut(Shortcut::Spotlight); }, 4},
        {"text", [](injector::Injector& i) { return i.type_text("ab\tc\rd"); }, 10},
    };
    for (const auto& c : cases) {
        for (std::size_t nth = 1; nth <= c.creations; ++nth) {
            SCOPED_TRACE(::testing::Message() << c.name << ", creation " << nth << " fails");
            desktop.reset();
            ScriptedCoreGraphics cg;
            cg.fail_creation(nth);
            auto injector = mac::new_injector();
            auto r = c.op(*injector);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), InputError::event_post());
            expect_nothing_held();
        }
    }
}

TEST_F(MacInjectorTest, ReleaseAllAndDestructionLeaveNothingHeld) {
    for (bool by_destruction : {false, true}) {
        SCOPED_TRACE(by_destruction ? "destruction" : "release_all");
        desktop.reset();
        ScriptedCoreGraphics cg;
        auto injector = mac::new_injector();
        ASSERT_TRUE(injector->button(Button::Left, true));
        ASSERT_TRUE(injector->button(Button::Middle, true));
        ASSERT_TRUE(injector->key(KB | 225, true, 0)); // Shift
        ASSERT_TRUE(injector->key(KB | 4, true, 0));
        // The press of Right is not created: it is still recorded as held and released.
        cg.fail_creation(cg.creations() + 2);
        EXPECT_FALSE(injector->button(Button::Right, true));
        EXPECT_EQ(desktop.buttons_down(),
                  (std::vector<MouseButton>{MouseButton::Left, MouseButton::Center}));
        EXPECT_EQ(desktop.keys_down(), (std::vector<KeyCode>{0, 56}));
        if (by_destruction)
            injector.reset();
        else
            ASSERT_TRUE(injector->release_all());
        expect_nothing_held();
    }
}

TEST_F(MacInjectorTest, ThreadsShareOneInjector) {
    auto injector = mac::new_injector(counts);
    constexpr int THREADS = 4, ROUNDS = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                EXPECT_TRUE(injector->move_abs(1, (i % 100) / 100.0, t / 4.0));
                EXPECT_TRUE(injector->key(KB | (4 + t), true, 0));
                EXPECT_TRUE(injector->key(KB | (4 + t), false, 0));
                EXPECT_TRUE(injector->click(Button::Left, 1));
                (void)injector->cursor_normalized(1);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counts->get(Counter::Keys), std::uint64_t(THREADS * ROUNDS));
    EXPECT_EQ(counts->get(Counter::KeyUps), std::uint64_t(THREADS * ROUNDS));
    EXPECT_EQ(counts->get(Counter::MouseButtons), std::uint64_t(2 * THREADS * ROUNDS));
    expect_nothing_held();
}
