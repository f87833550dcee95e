// A failed post in the middle of a click, a shortcut or a typed key must not leave anything down.
#include <gtest/gtest.h>

#include <functional>

#include "input/controller.h"
#include "input/tests/support.h"

using namespace quillmar_input;
using namespace quillmar_input::test_support;
using controller::Controller;
using quillmar_proto::messages::common::Shortcut;

namespace {

// Builds a text event around a view of the units; the sink copies them into storage of its own,
// and the literals passed here live for the whole run.
RawEvent text(bool down, std::u16string_view units) {
    return RawEvent::Text{down, units};
}
RawEvent button_event(MouseKind kind, std::int64_t clicks) {
    // Left button at (100, 100), the recording sink's starting cursor, which is where the expected
    // click events land.
    return mouse(kind, Button::Left, 100, 100, clicks);
}

// Keys, buttons and text that the events pressed and did not release.
std::vector<std::string> left_down(const std::vector<RawEvent>& events) {
    // Replays the events as a stack of held inputs: a press adds a label, a release removes it.
    // For example, key 55 down, key 49 down, key 49 up, key 55 up leaves the list empty.
    std::vector<std::string> down;
    for (const auto& e : events) {
        std::string what;
        bool press;
        if (auto* k = e.get<RawEvent::Key>()) {
            what = "key " + std::to_string(k->code), press = k->down;
        } else if (auto* m = e.get<RawEvent::Mouse>()) {
            // Moves and drags neither press nor release a button, so they are skipped.
            if (m->kind != MouseKind::Down && m->kind != MouseKind::Up) continue;
            what = "button " + std::to_string(int(m->button)), press = m->kind == MouseKind::Down;
        } else if (auto* t = e.get<RawEvent::Text>()) {
            what = "text", press = t->down;
        } else {
            continue;
        }
        // std::erase drops every equal label, so one release also clears repeated presses of the
        // same key, button or text.
        if (press)
            down.push_back(what);
        else
            std::erase(down, what);
    }
    return down;
}

} // namespace

TEST(FailedSequences, PostTheReleasesTheyOwe) {
    using K = MouseKind;
    // failing holds 1-based indices over every post call, failed ones included, while posted lists
    // only the calls that succeeded. For example, in "click: an up fails" call 1 (down) succeeds,
    // call 2 (up) fails and call 3 repeats the up, so down then up is recorded and the second down
    // is never tried.
    struct Case {
        const char* name;
        std::function<InputResult<>(Controller&)> op;
        std::set<std::size_t> failing; // post calls that fail
        std::vector<RawEvent> posted;  // what went through
    } cases[] = {
        {"click: first down fails",
         [](Controller& c) { return c.click(Button::Left, 2); },
         {1},
         {}},
        {"click: an up fails and is posted again",
         [](Controller& c) { return c.click(Button::Left, 2); },
         {2},
         {button_event(K::Down, 1), button_event(K::Up, 1)}},
        {"click: the second down fails",
         [](Controller& c) { return c.click(Button::Left, 2); },
         {3},
         {button_event(K::Down, 1), button_event(K::Up, 1)}},
        {"click: the last up fails",
         [](Controller& c) { return c.click(Button::Left, 2); },
         {4},
         {button_event(K::Down, 1), button_event(K::Up, 1), button_event(K::Down, 2),
          button_event(K::Up, 2)}},
        {"shortcut: the modifier's down fails",
         [](Controller& c) { return c.shortcut(Shortcut::Spotlight); },
         {1},
         {}},
        {"shortcut: the key's down fails",
         [](Controller& c) { return c.shortcut(Shortcut::Spotlight); },
         {2},
         {key(55, true, 0x100000), key(55, false)}},
        {"shortcut: the key's up fails",
         [](Controller& c) { return c.shortcut(Shortcut::Spotlight); },
         {3},
         {key(55, true, 0x100000), key(49, true, 0x100000), key(49, false, 0x100000),
          key(55, false)}},
        {"shortcut: the modifier's up fails",
         [](Controller& c) { return c.shortcut(Shortcut::ShowDesktop); },
         {4},
         {key(63, true, 0x800000), key(103, true, 0x800000), key(103, false, 0x800000),
          key(63, false)}},
        {"text: a chunk's up fails",
         [](Controller& c) { return c.type_text("a\tb"); },
         {2},
         {text(true, u"a"), text(false, u"a")}},
        {"text: a key's down fails",
         [](Controller& c) { return c.type_text("a\tb"); },
         {3},
         {text(true, u"a"), text(false, u"a")}},
        {"text: a key's up fails",
         [](Controller& c) { return c.type_text("a\tb"); },
         {4},
         {text(true, u"a"), text(false, u"a"), key(48, true), key(48, false)}},
    };
    // Each case gets a fresh sink and controller, so post counting starts again at 1.
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        auto sink = std::make_shared<RecordingSink>();
        Controller c(sink);
        sink->fail_posts = t.failing;
        auto r = t.op(c);
        // Whatever the step that failed, the result is the post error, the successful posts are
        // exactly the expected ones, and nothing stays down.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), InputError::event_post());
        EXPECT_EQ(sink->events, t.posted);
        EXPECT_TRUE(left_down(sink->events).empty());
    }
}

TEST(FailedSequences, TheReleasesAreBestEffort) {
    // The release fails again: the first error is returned and nothing more is tried.
    auto sink = std::make_shared<RecordingSink>();
    Controller c(sink);
    // Call 3 is key 48's up and call 4 its retry. When both fail, key 55's up is still posted, as
    // call 5.
    sink->fail_posts = {3, 4};
    EXPECT_EQ(c.shortcut(Shortcut::AppSwitch).error(), InputError::event_post());
    EXPECT_EQ(sink->posts, 5u); // 55 down, 48 down, 48 up (fails), 48 up again (fails), 55 up
    // Only the three successful calls are recorded, so key 48 shows as down here, because both of
    // its ups failed.
    EXPECT_EQ(sink->events, (std::vector<RawEvent>{key(55, true, 0x100000), key(48, true, 0x100000),
                                                   key(55, false)}));
}

TEST(FailedSequences, ACompleteSequencePostsNothingMore) {
    auto sink = std::make_shared<RecordingSink>();
    const RawEvent events[] = {key(1, true), key(2, true), key(2, false), key(1, false)};
    // When every post succeeds, the sequence makes exactly its four calls and adds no extra
    // releases.
    ASSERT_TRUE(sink::post_sequence(*sink, events));
    EXPECT_EQ(sink->posts, 4u);
}
