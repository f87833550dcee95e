/*
 * Counts clicks for each button. A press through `button` continues a multi-click when the
 * previous press was the same button, also through `button`, within time and distance, and below
 * the cap. A `click` request plans a burst from its own history, and the count a press recorded is
 * read back for its drag and its release.
 */
#include "input/clicks.h"

#include <algorithm>
#include <cmath>

namespace quillmar_input::clicks {

// Example: Left at 0 ms gives 1; Left at 300 ms, 2 points away, gives 2; at 700 ms it gives 3; a
// fourth press gives 1, since the cap was reached.
std::int64_t ClickCounter::press(Button b, Instant now, double x, double y) {
    std::int64_t count = 1;
    if (last && !last->from_click && last->button == b && last->count < MAX_CLICK_COUNT &&
        elapsed(last->at, now) <= MULTI_CLICK_TIME &&
        std::hypot(last->x - x, last->y - y) <= MULTI_CLICK_DISTANCE)
        count = last->count + 1;
    last = LastPress{now, x, y, count, false, b};
    // The old pair is replaced, so each button keeps at most one count.
    std::erase_if(counts, [b](const auto& p) { return p.first == b; });
    counts.emplace_back(b, count);
    return count;
}

ClickPlan ClickCounter::click(Button b, std::uint8_t n, Instant now, double x, double y) {
    std::int64_t target = n == 0 ? 1 : std::min<std::int64_t>(n, MAX_CLICK_COUNT);
    std::int64_t first = 1;
    // Example: a request of 2 within 1 s of a request of 1 gives first=2, so only click 2 is
    // posted; otherwise first=1 and clicks 1 and 2 are both posted.
    if (target > 1 && last && last->from_click && last->button == b && last->count == target - 1 &&
        elapsed(last->at, now) <= CLICK_BURST_TIME)
        first = target;
    last = LastPress{now, x, y, target, true, b};
    return {first, target};
}

std::int64_t ClickCounter::count_of(Button b) const {
    for (const auto& [button, count] : counts)
        if (button == b) return count;
    return 1;
}

std::int64_t ClickCounter::take(Button b) {
    std::int64_t count = count_of(b);
    std::erase_if(counts, [b](const auto& p) { return p.first == b; });
    return count;
}

} // namespace quillmar_input::clicks
