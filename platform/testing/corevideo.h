// A scriptable CoreVideo for tests: pools and buffers of the working model, with chosen pool
// creations, buffer creations and locks failing with chosen statuses, and odd buffers on demand.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/corevideo.h"

namespace quillmar_platform::testing {

class ScriptedCoreVideo final : public corevideo::Service,
                                public std::enable_shared_from_this<ScriptedCoreVideo> {
public:
    // Every pool creation fails with `status` while set (0: creations work again).
    void fail_pools(corevideo::Return status);
    // The nth buffer creation (1-based, over every pool of this double) fails with `status`.
    void fail_buffer(std::size_t nth, corevideo::Return status);
    // Buffers come out with this many planes (of the luma plane's layout) instead of the format's.
    void planes_per_buffer(std::optional<std::size_t> planes);
    // Every buffer handed out from now on fails its locks with `status`.
    void fail_locks(corevideo::Return status);

    std::size_t pools_created() const;
    std::size_t pool_attempts() const;
    std::size_t buffer_attempts() const;
    std::optional<corevideo::PoolAttributes> last_pool() const;

    corevideo::Return create_pool(const corevideo::PoolAttributes& attributes,
                                  corevideo::PixelBufferPoolRef& out) override;

private:
    class Pool;
    corevideo::Return next_buffer(const corevideo::PoolAttributes& attributes,
                                  corevideo::PixelBufferPool& inner,
                                  corevideo::PixelBufferRef& out);

    mutable std::mutex mu_;
    corevideo::MemoryService model_;
    corevideo::Return pool_failure_ = corevideo::SUCCESS;
    std::size_t fail_nth_ = 0;
    corevideo::Return buffer_failure_ = corevideo::SUCCESS;
    std::optional<std::size_t> planes_;
    corevideo::Return lock_failure_ = corevideo::SUCCESS;
    std::size_t pools_ = 0;
    std::size_t pool_attempts_ = 0;
    std::size_t buffers_ = 0;
    std::optional<corevideo::PoolAttributes> last_pool_;
};

// Installs a fresh ScriptedCoreVideo for the life of the guard.
struct ScopedCoreVideo {
    std::shared_ptr<ScriptedCoreVideo> fake = std::make_shared<ScriptedCoreVideo>();
    ScopedService<corevideo::Service> installed{corevideo::slot(), fake};
};

} // namespace quillmar_platform::testing
