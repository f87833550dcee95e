// The injector of the Mac: a controller over the CoreGraphics sink.
#pragma once

#include <memory>

#include "input/controller.h"
#include "input/counters.h"

namespace quillmar_input::mac {

// A fresh controller with nothing held, over a new CgSink that counts what it posts into
// `counts` when given. Display geometry is read from the system at each call, so no display list
// is taken.
std::shared_ptr<controller::Controller> new_injector(std::shared_ptr<counters::Counts> counts = {});

} // namespace quillmar_input::mac
