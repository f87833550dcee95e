#include "input/scroll.h"

namespace quillmar_input::scroll {

using sink::RawEvent;

Scroller::Scroller(std::shared_ptr<sink::EventSink> sink, types::Instant epoch)
    : sink_(std::move(sink)), run_(std::make_shared<Run>()), epoch_(epoch) {}

InputResult<> Scroller::cancel_momentum() {
    std::lock_guard lock(run_->mu);
    if (run_->poisoned) return quillmar_proto::err(InputError::poisoned());
    auto& run = run_->state;
    ++run.generation;
    if (!run.running) return {};
    run.running = false;
    // Posted under the lock so that no momentum frame can follow the end.
    try {
        return sink_->post(RawEvent::Scroll{RawEvent::Scroll::Unit::Pixel, 0, 0,
                                            sink::scroll_phase::NONE, sink::momentum_phase::END});
    } catch (...) {
        run_->poisoned = true;
        return quillmar_proto::err(InputError::poisoned());
    }
}

} // namespace quillmar_input::scroll
