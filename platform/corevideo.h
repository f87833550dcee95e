// The CoreVideo pixel buffers and pools the media code uses, as a narrow interface.
//
// A pixel buffer is reference-counted (retaining is copying the shared reference) and holds
// planes of real memory with their sizes and bytes per row; its plane base addresses are handed
// out only while its base address is locked, as the system requires. Pools make buffers of one
// size and format and take the memory of released buffers back for the next ones, so a steady
// stream of frames allocates nothing. Tests may install a double (platform/testing/corevideo.h)
// that fails pool creation, buffer creation or locking with chosen statuses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/service.h"

namespace quillmar_platform::corevideo {

// The status every call returns; 0 is success.
using Return = std::int32_t;
inline constexpr Return SUCCESS = 0;
inline constexpr Return ERROR_GENERIC = -6660;
inline constexpr Return ERROR_INVALID_ARGUMENT = -6661;
inline constexpr Return ERROR_ALLOCATION_FAILED = -6662;
inline constexpr Return ERROR_INVALID_PIXEL_FORMAT = -6680;
inline constexpr Return ERROR_INVALID_SIZE = -6681;
inline constexpr Return ERROR_UNLOCK_MISMATCH = -6665; // unlocking a buffer that is not locked

// Pixel formats by their four-character codes.
inline constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return std::uint32_t(std::uint8_t(a)) << 24 | std::uint32_t(std::uint8_t(b)) << 16 |
           std::uint32_t(std::uint8_t(c)) << 8 | std::uint32_t(std::uint8_t(d));
}
// Bi-planar 4:2:0, video range (NV12): a luma plane and a plane of interleaved Cb, Cr.
inline constexpr std::uint32_t PIXEL_FORMAT_NV12_VIDEO_RANGE = fourcc('4', '2', '0', 'v');
static_assert(PIXEL_FORMAT_NV12_VIDEO_RANGE == 875704438);
// Packed 32-bit BGRA, one plane.
inline constexpr std::uint32_t PIXEL_FORMAT_BGRA = fourcc('B', 'G', 'R', 'A');

inline constexpr std::uint32_t LOCK_READ_ONLY = 1;

// One plane's geometry.
struct PlaneLayout {
    std::size_t width = 0;  // in samples of the plane (Cb, Cr pairs count once)
    std::size_t height = 0; // rows
    std::size_t bytes_per_row = 0;
};

// The layout the system gives a format at a size: rows aligned to 64 bytes. NV12 has the luma
// plane and a half-height plane of Cb, Cr pairs; BGRA has one plane. Empty for other formats or
// a zero size.
std::vector<PlaneLayout> layout_for(std::uint32_t format, std::size_t width, std::size_t height);

class PixelBuffer;
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

class PixelBuffer {
public:
    // A buffer with its own memory, zeroed; null when the format is unknown or the size is zero.
    static PixelBufferRef create(std::size_t width, std::size_t height, std::uint32_t format);
    // A buffer over the given planes (of any count), for doubles that need odd buffers.
    static PixelBufferRef with_planes(std::size_t width, std::size_t height, std::uint32_t format,
                                      std::vector<PlaneLayout> planes);

    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    ~PixelBuffer();

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::uint32_t pixel_format() const { return format_; }
    std::size_t plane_count() const { return planes_.size(); }
    // Zero for a plane that does not exist.
    std::size_t width_of_plane(std::size_t plane) const;
    std::size_t height_of_plane(std::size_t plane) const;
    std::size_t bytes_per_row_of_plane(std::size_t plane) const;

    // Locks may nest; each lock needs its unlock.
    Return lock_base_address(std::uint32_t flags);
    Return unlock_base_address(std::uint32_t flags);
    // Null unless the base address is locked or the plane does not exist.
    std::uint8_t* base_address_of_plane(std::size_t plane) const;

    // Makes every later lock fail with `status` (0: locks work again). For doubles.
    void fail_locks(Return status) { lock_failure_.store(status, std::memory_order_relaxed); }

private:
    friend class RecyclingPool;
    struct Storage {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size = 0;
    };
    PixelBuffer(std::size_t width, std::size_t height, std::uint32_t format,
                std::vector<PlaneLayout> planes, Storage storage);
    Storage release_storage();

    std::size_t width_;
    std::size_t height_;
    std::uint32_t format_;
    std::vector<PlaneLayout> planes_;
    std::vector<std::size_t> offsets_;
    Storage storage_;
    std::atomic<int> locks_{0};
    std::atomic<Return> lock_failure_{SUCCESS};
};

struct PoolAttributes {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixel_format = PIXEL_FORMAT_NV12_VIDEO_RANGE;
    bool iosurface_backed = true; // shareable with the encoder without a copy
};

class PixelBufferPool {
public:
    virtual ~PixelBufferPool() = default;
    virtual const PoolAttributes& attributes() const = 0;
    // A buffer of the pool's size and format, its memory taken from released buffers when it can.
    virtual Return create_pixel_buffer(PixelBufferRef& out) = 0;
};
using PixelBufferPoolRef = std::shared_ptr<PixelBufferPool>;

// The Linux model's pool: buffers of real memory, recycled once released (up to a few kept).
class RecyclingPool final : public PixelBufferPool {
public:
    static constexpr std::size_t KEEP = 8;
    explicit RecyclingPool(PoolAttributes attributes);
    const PoolAttributes& attributes() const override { return attributes_; }
    Return create_pixel_buffer(PixelBufferRef& out) override;
    std::size_t allocations() const;

private:
    struct Free;
    PoolAttributes attributes_;
    std::vector<PlaneLayout> layout_;
    std::shared_ptr<Free> free_;
};

class Service {
public:
    virtual ~Service() = default;
    virtual Return create_pool(const PoolAttributes& attributes, PixelBufferPoolRef& out) = 0;
};

// The Linux model: RecyclingPool for NV12 and BGRA at sizes from 1 × 1 to 16384 × 16384.
class MemoryService final : public Service {
public:
    Return create_pool(const PoolAttributes& attributes, PixelBufferPoolRef& out) override;
};

quillmar_platform::Service<Service>& slot();

inline Return create_pool(const PoolAttributes& attributes, PixelBufferPoolRef& out) {
    return slot().get()->create_pool(attributes, out);
}
inline Return create_pixel_buffer(PixelBufferPool& pool, PixelBufferRef& out) {
    return pool.create_pixel_buffer(out);
}

} // namespace quillmar_platform::corevideo
