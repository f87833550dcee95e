// Click counting: what makes repeated presses reach the system as double and triple clicks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "input/types.h"

namespace quillmar_input::clicks {

using types::Button;
using types::Instant;

// Presses through `button` continue a multi-click within this time and distance of the previous
// press of the same button (both inclusive), up to a triple click.
inline constexpr std::chrono::milliseconds MULTI_CLICK_TIME{500};
inline constexpr double MULTI_CLICK_DISTANCE = 6.0;
inline constexpr std::int64_t MAX_CLICK_COUNT = 3;
// A `click` request continues a burst the client began within this time (inclusive).
inline constexpr std::chrono::seconds CLICK_BURST_TIME{1};

struct LastPress {
    Instant at;
    double x = 0;
    double y = 0;
    std::int64_t count = 0;
    bool from_click = false;
    Button button = Button::Left;
};

// The click counts to post for one click request: the clicks first..target.
struct ClickPlan {
    std::int64_t first = 1;
    std::int64_t target = 1;
};

struct ClickCounter {
    // The click count of each button held through `button`, at most one pair per button.
    std::vector<std::pair<Button, std::int64_t>> counts;
    // The last press, through `button` or `click`; never cleared.
    std::optional<LastPress> last;

    // A press through `button`: its click count, recorded as the last press and as b's count.
    std::int64_t press(Button b, Instant now, double x, double y);
    // A click request of count n (0 counts as 1, above 3 as 3), recorded as the last press. It
    // continues a burst whatever the position: only time, button and count decide.
    ClickPlan click(Button b, std::uint8_t n, Instant now, double x, double y);

    // b's count, 1 when it has none.
    std::int64_t count_of(Button b) const;
    // Removes b's pair and returns its count (1 when it had none).
    std::int64_t take(Button b);
};

// now − then, or zero when the clock went backwards.
inline types::Duration elapsed(Instant then, Instant now) {
    return now > then ? now - then : types::Duration::zero();
}

} // namespace quillmar_input::clicks
