/*
 * Start-up gets a new Mac backend each call, with fresh counters.
 */
#include "host/backend.h"

#include "host/backend/mac.h"

namespace quillmar_host::backend {

std::shared_ptr<Backend> select() {
    return std::make_shared<mac::MacBackend>();
}

} // namespace quillmar_host::backend
