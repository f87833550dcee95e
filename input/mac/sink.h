// The CoreGraphics event sink: one CoreGraphics event per RawEvent, posted at the HID event tap.
#pragma once

#include <memory>

#include "input/counters.h"
#include "input/sink.h"

namespace quillmar_input::mac::sink {

class CgSink final : public quillmar_input::sink::EventSink {
public:
    // Each event posted is counted into `counts` when one is given (the backend's counters).
    explicit CgSink(std::shared_ptr<counters::Counts> counts = nullptr)
        : counts_(std::move(counts)) {}

    // EventPost "CGEvent creation returned null" when the system does not create the event.
    InputResult<> post(const quillmar_input::sink::RawEvent& event) override;
    // nullopt when the system reports no positive size, as it does for an unknown id.
    std::optional<types::DisplayRect> display_bounds(std::uint32_t display) override;
    std::uint32_t main_display() override;
    InputResult<types::Point> cursor_location() override;

private:
    void count(counters::Counter c) {
        if (counts_) counts_->add(c);
    }

    std::shared_ptr<counters::Counts> counts_;
};

} // namespace quillmar_input::mac::sink
