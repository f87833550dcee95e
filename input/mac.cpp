#include "input/mac.h"

#include "input/mac/sink.h"

namespace quillmar_input::mac {

std::shared_ptr<controller::Controller> new_injector(std::shared_ptr<counters::Counts> counts) {
    return std::make_shared<controller::Controller>(
        std::make_shared<sink::CgSink>(std::move(counts)));
}

} // namespace quillmar_input::mac
