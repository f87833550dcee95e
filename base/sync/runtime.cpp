#include "base/sync/runtime.h"

#include "base/sync/blocking.h"

namespace quillmar_base::sync {

Runtime::Runtime(std::size_t workers, std::string thread_name)
    : ctx_(int(workers ? workers : std::max(1u, std::thread::hardware_concurrency()))),
      guard_(ctx_.get_executor()) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        threads_.emplace_back([this, thread_name] {
            set_thread_name(thread_name);
            ctx_.run();
        });
    }
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

} // namespace quillmar_base::sync
