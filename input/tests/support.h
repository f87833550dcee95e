// Shared pieces of the input tests: a sink that records what it is given, and a clock the test
// moves by hand.
#pragma once

#include <deque>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "input/sink.h"
#include "input/types.h"

namespace quillmar_input::test_support {

using sink::MouseKind;
using sink::RawEvent;
using types::Button;

// Records the events it is posted (text included) and answers from displays and a cursor of its
// own; posted mouse events move the cursor. Chosen posts fail or throw.
class RecordingSink final : public sink::EventSink {
public:
    RecordingSink() { displays[1] = {0, 0, 1920, 1080}; }

    std::map<std::uint32_t, types::DisplayRect> displays;
    std::uint32_t main = 1;
    types::Point cursor{100, 100};
    bool cursor_fails = false;
    std::set<std::size_t> fail_posts; // 1-based over every post call
    std::size_t throw_post_at = 0;    // likewise, throwing instead of failing
    std::size_t posts = 0;            // every call, failed ones included
    std::vector<RawEvent> events;     // the posts that succeeded

    InputResult<> post(const RawEvent& e) override {
        ++posts;
        if (posts == throw_post_at) throw std::runtime_error("sink broke");
        if (fail_posts.count(posts)) return quillmar_base::err(InputError::event_post());
        if (auto* t = e.get<RawEvent::Text>()) {
            texts_.emplace_back(t->units.begin(), t->units.end());
            events.push_back(RawEvent::Text{t->down, texts_.back()});
        } else {
            events.push_back(e);
        }
        if (auto* m = e.get<RawEvent::Mouse>()) cursor = {m->x, m->y};
        return {};
    }
    std::optional<types::DisplayRect> display_bounds(std::uint32_t display) override {
        auto it = displays.find(display);
        if (it == displays.end()) return std::nullopt;
        return it->second;
    }
    std::uint32_t main_display() override { return main; }
    InputResult<types::Point> cursor_location() override {
        if (cursor_fails) return quillmar_base::err(InputError::event_post());
        return cursor;
    }

    std::vector<RawEvent> take() {
        auto out = std::move(events);
        events.clear();
        return out;
    }

private:
    std::deque<std::u16string> texts_; // keeps the recorded text events' units alive
};

class FakeClock {
public:
    types::Instant now = types::Instant{} + std::chrono::hours(1);
    types::Clock fn() {
        return [this] { return now; };
    }
    void advance(types::Duration d) { now += d; }
};

inline RawEvent mouse(MouseKind kind, Button b, double x, double y, std::int64_t clicks,
                      std::uint64_t flags = 0) {
    return RawEvent::Mouse{kind, b, x, y, clicks, flags};
}
inline RawEvent key(std::uint16_t code, bool down, std::uint64_t flags = 0) {
    return RawEvent::Key{code, down, flags};
}

} // namespace quillmar_input::test_support

namespace quillmar_input::sink {

// Readable events in failure messages.
inline void PrintTo(const RawEvent& e, std::ostream* os) {
    static const char* kinds[] = {"Down", "Up", "Moved", "Dragged"};
    if (auto* m = e.get<RawEvent::Mouse>()) {
        *os << "Mouse{" << kinds[int(m->kind)] << " b" << int(m->button) << " (" << m->x << ","
            << m->y << ") clicks " << m->click_state << " flags 0x" << std::hex << m->flags
            << std::dec << "}";
    } else if (auto* s = e.get<RawEvent::Scroll>()) {
        *os << "Scroll{unit " << int(s->unit) << " dx " << s->dx << " dy " << s->dy << " phase "
            << s->phase << " momentum " << s->momentum << "}";
    } else if (auto* k = e.get<RawEvent::Key>()) {
        *os << "Key{" << k->code << (k->down ? " down" : " up") << " flags 0x" << std::hex
            << k->flags << std::dec << "}";
    } else if (auto* t = e.get<RawEvent::Text>()) {
        *os << "Text{" << (t->down ? "down" : "up") << " \"";
        for (char16_t u : t->units) {
            if (u < 0x80)
                *os << char(u);
            else
                *os << "\\u" << std::hex << unsigned(u) << std::dec;
        }
        *os << "\"}";
    }
}

} // namespace quillmar_input::sink
