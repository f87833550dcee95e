/*
 * Models CoreVideo on Linux with plane layouts for NV12 and BGRA, pixel buffers over one block of
 * memory, pools that recycle that memory, and the service that makes pools. A layout fixes each
 * plane's rows and bytes per row. Each plane's size, rounded up to 64 bytes, gives both its offset
 * in the block and its share of the block's total. Plane addresses are handed out only while a
 * buffer's lock count is above zero. A pool gives each buffer a deleter that returns the buffer's
 * memory to the pool's free list if the pool still exists.
 */
#include "platform/corevideo.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace quillmar_platform::corevideo {

namespace {

constexpr std::size_t ROW_ALIGN = 64;
constexpr std::size_t MAX_SIDE = 16384;

std::size_t align_up(std::size_t v, std::size_t a) {
    // Rounds v up to a multiple of a: with a = 64, 100 becomes 128 and 128 stays 128.
    return (v + a - 1) / a * a;
}

// This must sum the planes exactly as the PixelBuffer constructor lays out their offsets, or the
// last plane would reach past the storage.
std::size_t storage_size(const std::vector<PlaneLayout>& planes) {
    std::size_t total = 0;
    for (const auto& p : planes)
        total += align_up(p.bytes_per_row * p.height, ROW_ALIGN);
    return total;
}

} // namespace

std::vector<PlaneLayout> layout_for(std::uint32_t format, std::size_t width, std::size_t height) {
    if (width == 0 || height == 0) return {};
    if (format == PIXEL_FORMAT_NV12_VIDEO_RANGE) {
        // Chroma sizes round up for odd sizes. At 5 × 3, the chroma plane is 3 × 2, and its 6
        // bytes per row (one Cb, Cr pair per sample) align to 64, as does the luma row of 5.
        std::size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
        return {{width, height, align_up(width, ROW_ALIGN)}, {cw, ch, align_up(cw * 2, ROW_ALIGN)}};
    }
    if (format == PIXEL_FORMAT_BGRA) return {{width, height, align_up(width * 4, ROW_ALIGN)}};
    return {};
}

// ---- PixelBuffer ----

PixelBuffer::PixelBuffer(std::size_t width, std::size_t height, std::uint32_t format,
                         std::vector<PlaneLayout> planes, Storage storage)
    : width_(width), height_(height), format_(format), planes_(std::move(planes)),
      storage_(std::move(storage)) {
    // Each plane starts at the sum of the aligned sizes before it, matching storage_size.
    std::size_t off = 0;
    for (const auto& p : planes_) {
        offsets_.push_back(off);
        off += align_up(p.bytes_per_row * p.height, ROW_ALIGN);
    }
}

PixelBuffer::~PixelBuffer() = default;

PixelBuffer::Storage PixelBuffer::release_storage() {
    return std::move(storage_);
}

PixelBufferRef PixelBuffer::with_planes(std::size_t width, std::size_t height, std::uint32_t format,
                                        std::vector<PlaneLayout> planes) {
    Storage s;
    s.size = storage_size(planes);
    // The memory is value-initialized so it starts zeroed. At least one byte is allocated, so an
    // empty plane list still gets a non-null block. Nothrow turns a failed allocation into a null
    // result.
    s.bytes.reset(new (std::nothrow) std::uint8_t[std::max<std::size_t>(s.size, 1)]());
    if (!s.bytes) return nullptr;
    return PixelBufferRef(new PixelBuffer(width, height, format, std::move(planes), std::move(s)));
}

PixelBufferRef PixelBuffer::create(std::size_t width, std::size_t height, std::uint32_t format) {
    auto planes = layout_for(format, width, height);
    // layout_for already rejects zero sizes and unknown formats; the side limit is checked here on
    // top of that.
    if (planes.empty() || width > MAX_SIDE || height > MAX_SIDE) return nullptr;
    return with_planes(width, height, format, std::move(planes));
}

std::size_t PixelBuffer::width_of_plane(std::size_t plane) const {
    return plane < planes_.size() ? planes_[plane].width : 0;
}
std::size_t PixelBuffer::height_of_plane(std::size_t plane) const {
    return plane < planes_.size() ? planes_[plane].height : 0;
}
std::size_t PixelBuffer::bytes_per_row_of_plane(std::size_t plane) const {
    return plane < planes_.size() ? planes_[plane].bytes_per_row : 0;
}

// The flags are ignored. A status set by fail_locks is returned without touching the count, so
// such a failed lock needs no unlock.
Return PixelBuffer::lock_base_address(std::uint32_t) {
    Return failure = lock_failure_.load(std::memory_order_relaxed);
    if (failure != SUCCESS) return failure;
    locks_.fetch_add(1, std::memory_order_acq_rel);
    return SUCCESS;
}

Return PixelBuffer::unlock_base_address(std::uint32_t) {
    // The count only drops while it is positive. A failed compare-exchange reloads the current
    // count into now, so a concurrent change is retried, not lost. A count already at zero gives
    // ERROR_UNLOCK_MISMATCH.
    int now = locks_.load(std::memory_order_acquire);
    while (now > 0) {
        if (locks_.compare_exchange_weak(now, now - 1, std::memory_order_acq_rel)) return SUCCESS;
    }
    return ERROR_UNLOCK_MISMATCH;
}

std::uint8_t* PixelBuffer::base_address_of_plane(std::size_t plane) const {
    if (plane >= planes_.size() || locks_.load(std::memory_order_acquire) <= 0) return nullptr;
    // The plane's address is the shared block plus the offset computed at construction.
    return storage_.bytes.get() + offsets_[plane];
}

// ---- RecyclingPool ----

struct RecyclingPool::Free {
    std::mutex mu;
    std::vector<PixelBuffer::Storage> kept;
    // This counts fresh allocations only, not reuses from kept.
    std::size_t allocations = 0;
};

RecyclingPool::RecyclingPool(PoolAttributes attributes)
    : attributes_(attributes),
      layout_(layout_for(attributes.pixel_format, attributes.width, attributes.height)),
      free_(std::make_shared<Free>()) {}

Return RecyclingPool::create_pixel_buffer(PixelBufferRef& out) {
    // out is cleared first so every failure leaves it null.
    out.reset();
    if (layout_.empty()) return ERROR_INVALID_PIXEL_FORMAT;
    PixelBuffer::Storage storage;
    {
        std::lock_guard lock(free_->mu);
        // This takes the most recently returned storage. Only buffers of this pool return storage
        // here, so it was sized from the same layout.
        if (!free_->kept.empty()) {
            storage = std::move(free_->kept.back());
            free_->kept.pop_back();
        }
    }
    if (!storage.bytes) {
        storage.size = storage_size(layout_);
        // This memory is not value-initialized, so a new buffer's bytes, like those of recycled
        // storage, hold whatever was there before.
        storage.bytes.reset(new (std::nothrow) std::uint8_t[storage.size]);
        if (!storage.bytes) return ERROR_ALLOCATION_FAILED;
        // The counter is updated under the lock, which was not held during the allocation itself.
        std::lock_guard lock(free_->mu);
        ++free_->allocations;
    }
    // The memory goes back to the pool when the last reference to the buffer is released, and
    // is freed when the pool is gone by then.
    std::weak_ptr<Free> home = free_;
    auto* raw = new PixelBuffer(attributes_.width, attributes_.height, attributes_.pixel_format,
                                layout_, std::move(storage));
    // The deleter holds the free list only weakly, so live buffers do not keep it alive. Once KEEP
    // blocks are kept, released storage is freed along with the buffer.
    out = PixelBufferRef(raw, [home](PixelBuffer* b) {
        if (auto free = home.lock()) {
            auto s = b->release_storage();
            std::lock_guard lock(free->mu);
            if (free->kept.size() < KEEP) free->kept.push_back(std::move(s));
        }
        delete b;
    });
    return SUCCESS;
}

std::size_t RecyclingPool::allocations() const {
    std::lock_guard lock(free_->mu);
    return free_->allocations;
}

// ---- the service ----

Return MemoryService::create_pool(const PoolAttributes& attributes, PixelBufferPoolRef& out) {
    out.reset();
    // Size is checked before format because layout_for also returns empty for a zero size, which
    // would otherwise be reported as a bad format.
    if (attributes.width == 0 || attributes.height == 0 || attributes.width > MAX_SIDE ||
        attributes.height > MAX_SIDE)
        return ERROR_INVALID_SIZE;
    if (layout_for(attributes.pixel_format, attributes.width, attributes.height).empty())
        return ERROR_INVALID_PIXEL_FORMAT;
    out = std::make_shared<RecyclingPool>(attributes);
    return SUCCESS;
}

quillmar_platform::Service<Service>& slot() {
    // This is a function-local static, so it is built on the first call; its factory makes a
    // MemoryService.
    static quillmar_platform::Service<Service> s(
        []() -> std::shared_ptr<Service> { return std::make_shared<MemoryService>(); });
    return s;
}

} // namespace quillmar_platform::corevideo
