/*
 * Events are posted in order, and on the first failed post the events already posted are replayed
 * to find presses not yet released. The rest of the sequence is then searched for their releases,
 * which are posted before the failure is returned. role_of sorts each event into press, release or
 * other and fills the Pressed value that pairs them.
 */
#include "input/sink.h"

#include <algorithm>
#include <vector>

namespace quillmar_input::sink {

namespace {

enum class Role : std::uint8_t { Other, Press, Release };

// What a press and its release share.
struct Pressed {
    enum class What : std::uint8_t { Key, Button, Text } what;
    std::uint32_t id;
    friend bool operator==(const Pressed&, const Pressed&) = default;
};

// Scroll events leave p untouched and count as Other, and so do mouse moves and drags.
Role role_of(const RawEvent& e, Pressed& p) {
    if (auto* k = e.get<RawEvent::Key>()) {
        p = {Pressed::What::Key, k->code};
        return k->down ? Role::Press : Role::Release;
    }
    if (auto* m = e.get<RawEvent::Mouse>()) {
        p = {Pressed::What::Button, types::button_number(m->button)};
        if (m->kind == MouseKind::Down) return Role::Press;
        if (m->kind == MouseKind::Up) return Role::Release;
        return Role::Other;
    }
    if (auto* t = e.get<RawEvent::Text>()) {
        // Every text event has the same id, so any text release settles any text press.
        p = {Pressed::What::Text, 0};
        return t->down ? Role::Press : Role::Release;
    }
    return Role::Other;
}

} // namespace

InputResult<> post_sequence(EventSink& sink, std::span<const RawEvent> events) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto posted = sink.post(events[i]);
        if (posted) continue;

        // Replays events before i as a multiset, where a press adds an entry and a release removes
        // one matching entry. Example: key A down, key A up, key B down, then a failure at i = 3,
        // leaves owed = {Key B}.
        std::vector<Pressed> owed;
        for (std::size_t j = 0; j < i; ++j) {
            Pressed p{};
            switch (role_of(events[j], p)) {
            case Role::Press:
                owed.push_back(p);
                break;
            case Role::Release:
                if (auto it = std::find(owed.begin(), owed.end(), p); it != owed.end())
                    owed.erase(it);
                break;
            case Role::Other:
                break;
            }
        }
        // The failed event itself is searched too, so a failed release is tried again. Each owed
        // entry is removed at its first match, so no release is posted twice, and the loop ends
        // once nothing is owed.
        for (std::size_t j = i; j < events.size() && !owed.empty(); ++j) {
            Pressed p{};
            if (role_of(events[j], p) != Role::Release) continue;
            auto it = std::find(owed.begin(), owed.end(), p);
            if (it == owed.end()) continue;
            owed.erase(it);
            (void)sink.post(events[j]); // best effort: the first error is the one reported
        }
        // Returns the first failure, whatever the release posts did.
        return posted;
    }
    return {};
}

} // namespace quillmar_input::sink
