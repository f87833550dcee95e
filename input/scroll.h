// Scrolling with host-side momentum. This holds the momentum run state that release_all stops;
// the gesture, the velocity tracker and the momentum thread build on it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "input/error.h"
#include "input/sink.h"
#include "input/types.h"

namespace quillmar_input::scroll {

// Shared with the momentum thread of the current fling.
struct RunState {
    std::uint64_t generation = 0; // raised by every fling and every cancel
    bool running = false;         // host momentum is in progress
};

class Scroller {
public:
    Scroller(std::shared_ptr<sink::EventSink> sink, types::Instant epoch);

    // Stops host momentum: a momentum thread of an older generation ends at its next frame
    // without posting, and when momentum was running the momentum end is posted here.
    InputResult<> cancel_momentum();

private:
    struct Run {
        std::mutex mu;
        bool poisoned = false;
        RunState state;
    };

    std::shared_ptr<sink::EventSink> sink_;
    std::shared_ptr<Run> run_;
    types::Instant epoch_;
};

} // namespace quillmar_input::scroll
