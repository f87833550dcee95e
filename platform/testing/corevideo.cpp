/*
 * Makes pools through its own MemoryService model_ and wraps each in a Pool that sends every
 * buffer creation back to next_buffer. As a result, one buffer counter and one set of failures
 * cover all pools. Each Pool keeps a shared_ptr to its owner, so the owner must itself be held by
 * a shared_ptr, since shared_from_this needs one. It stays alive as long as any pool does. mu_
 * guards settings and counters; model calls run outside it.
 */
#include "platform/testing/corevideo.h"

#include <vector>

namespace quillmar_platform::testing {

using namespace corevideo;

class ScriptedCoreVideo::Pool final : public PixelBufferPool {
public:
    Pool(std::shared_ptr<ScriptedCoreVideo> owner, PixelBufferPoolRef inner)
        : owner_(std::move(owner)), inner_(std::move(inner)) {}
    const PoolAttributes& attributes() const override { return inner_->attributes(); }
    Return create_pixel_buffer(PixelBufferRef& out) override {
        // Passes the pool's attributes so next_buffer can build odd buffers in the pool's format
        // and size.
        return owner_->next_buffer(inner_->attributes(), *inner_, out);
    }

private:
    std::shared_ptr<ScriptedCoreVideo> owner_;
    PixelBufferPoolRef inner_;
};

void ScriptedCoreVideo::fail_pools(Return status) {
    std::lock_guard lock(mu_);
    pool_failure_ = status;
}

void ScriptedCoreVideo::fail_buffer(std::size_t nth, Return status) {
    std::lock_guard lock(mu_);
    // Only one nth is held; a later call replaces it, and 0 disables it because next_buffer tests
    // fail_nth_ first.
    fail_nth_ = nth;
    buffer_failure_ = status;
}

void ScriptedCoreVideo::planes_per_buffer(std::optional<std::size_t> planes) {
    std::lock_guard lock(mu_);
    planes_ = planes;
}

void ScriptedCoreVideo::fail_locks(Return status) {
    std::lock_guard lock(mu_);
    lock_failure_ = status;
}

std::size_t ScriptedCoreVideo::pools_created() const {
    std::lock_guard lock(mu_);
    return pools_;
}

std::size_t ScriptedCoreVideo::pool_attempts() const {
    std::lock_guard lock(mu_);
    return pool_attempts_;
}

std::size_t ScriptedCoreVideo::buffer_attempts() const {
    std::lock_guard lock(mu_);
    return buffers_;
}

std::optional<PoolAttributes> ScriptedCoreVideo::last_pool() const {
    std::lock_guard lock(mu_);
    return last_pool_;
}

Return ScriptedCoreVideo::create_pool(const PoolAttributes& attributes, PixelBufferPoolRef& out) {
    // Cleared first so that every failing return leaves out empty.
    out.reset();
    {
        std::lock_guard lock(mu_);
        ++pool_attempts_;
        // Attempts and attributes are noted even when creation fails; pools_ counts successes
        // only.
        last_pool_ = attributes;
        if (pool_failure_ != SUCCESS) return pool_failure_;
    }
    PixelBufferPoolRef inner;
    Return r = model_.create_pool(attributes, inner);
    if (r != SUCCESS) return r;
    {
        std::lock_guard lock(mu_);
        ++pools_;
    }
    out = std::make_shared<Pool>(shared_from_this(), std::move(inner));
    return SUCCESS;
}

Return ScriptedCoreVideo::next_buffer(const PoolAttributes& attributes, PixelBufferPool& inner,
                                      PixelBufferRef& out) {
    out.reset();
    std::optional<std::size_t> planes;
    Return lock_failure;
    {
        std::lock_guard lock(mu_);
        ++buffers_;
        // For example, fail_buffer(3, s) makes the third buffer across all pools return s with out
        // empty. Settings are copied under the lock so the rest runs unlocked.
        if (fail_nth_ && buffers_ == fail_nth_) return buffer_failure_;
        planes = planes_;
        lock_failure = lock_failure_;
    }
    if (planes) {
        auto layout = layout_for(attributes.pixel_format, attributes.width, attributes.height);
        // Every plane repeats the first plane of the format's layout, or a default layout when the
        // format has none; 0 gives no planes.
        std::vector<PlaneLayout> odd(*planes, layout.empty() ? PlaneLayout{} : layout.front());
        out = PixelBuffer::with_planes(attributes.width, attributes.height, attributes.pixel_format,
                                       std::move(odd));
    } else {
        Return r = inner.create_pixel_buffer(out);
        if (r != SUCCESS) return r;
    }
    // Covers a null buffer from either path, including a success status with nothing made.
    if (!out) return ERROR_ALLOCATION_FAILED;
    if (lock_failure != SUCCESS) out->fail_locks(lock_failure);
    return SUCCESS;
}

} // namespace quillmar_platform::testing
