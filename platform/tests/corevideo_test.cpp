/*
 * Tests pixel buffers and buffer pools from the CoreVideo-style layer, and the scripted double
 * that makes chosen pool, buffer and lock calls fail. Buffers give plane addresses only between a
 * lock and the matching unlock, and pools reuse released buffers instead of allocating new ones.
 */
#include <gtest/gtest.h>

#include "platform/corevideo.h"
#include "platform/testing/corevideo.h"

using namespace quillmar_platform::corevideo;

TEST(CoreVideo, Nv12BuffersHaveTwoAlignedPlanesAndAddressesOnlyWhileLocked) {
    auto b = PixelBuffer::create(101, 51, PIXEL_FORMAT_NV12_VIDEO_RANGE);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->plane_count(), 2u);
    EXPECT_EQ(b->width_of_plane(0), 101u);
    EXPECT_EQ(b->height_of_plane(0), 51u);
    // The 101-byte luma rows are padded to 128 bytes.
    EXPECT_EQ(b->bytes_per_row_of_plane(0), 128u);
    // The chroma plane is half size, rounded up: 101 wide gives 51 and 51 high gives 26. Its rows
    // are also padded to 128.
    EXPECT_EQ(b->width_of_plane(1), 51u);
    EXPECT_EQ(b->height_of_plane(1), 26u);
    EXPECT_EQ(b->bytes_per_row_of_plane(1), 128u);
    // An NV12 buffer has only planes 0 and 1, so plane 2 gives 0 and null.
    EXPECT_EQ(b->bytes_per_row_of_plane(2), 0u);
    EXPECT_EQ(b->base_address_of_plane(0), nullptr);
    // Unlocking a buffer that is not locked is an error, not a no-op.
    EXPECT_EQ(b->unlock_base_address(0), ERROR_UNLOCK_MISMATCH);
    ASSERT_EQ(b->lock_base_address(0), SUCCESS);
    ASSERT_NE(b->base_address_of_plane(0), nullptr);
    ASSERT_NE(b->base_address_of_plane(1), nullptr);
    EXPECT_EQ(b->base_address_of_plane(2), nullptr);
    b->base_address_of_plane(1)[128 * 26 - 1] = 7; // the last byte of the chroma plane
    EXPECT_EQ(b->unlock_base_address(0), SUCCESS);
    EXPECT_EQ(b->base_address_of_plane(0), nullptr);
    // Zero width and an unknown format both make create return nothing.
    EXPECT_FALSE(PixelBuffer::create(0, 10, PIXEL_FORMAT_NV12_VIDEO_RANGE));
    EXPECT_FALSE(PixelBuffer::create(10, 10, fourcc('x', 'x', 'x', 'x')));
}

TEST(CoreVideo, PoolsRecycleReleasedBuffers) {
    PixelBufferPoolRef pool;
    ASSERT_EQ(create_pool({64, 32, PIXEL_FORMAT_NV12_VIDEO_RANGE, true}, pool), SUCCESS);
    auto& recycling = dynamic_cast<RecyclingPool&>(*pool);
    // Each buffer is dropped at the end of its iteration, so the pool reuses the same one: one
    // allocation for ten requests.
    for (int i = 0; i < 10; ++i) {
        PixelBufferRef b;
        ASSERT_EQ(create_pixel_buffer(*pool, b), SUCCESS);
        EXPECT_EQ(b->width(), 64u);
        EXPECT_EQ(b->pixel_format(), 875704438u);
    }
    EXPECT_EQ(recycling.allocations(), 1u);
    PixelBufferRef a, b;
    ASSERT_EQ(pool->create_pixel_buffer(a), SUCCESS);
    ASSERT_EQ(pool->create_pixel_buffer(b), SUCCESS);
    // Holding two buffers at once forces a second allocation.
    EXPECT_EQ(recycling.allocations(), 2u);
    pool.reset(); // buffers outlive their pool
    a->lock_base_address(0);
    a->base_address_of_plane(0)[0] = 1;
    a->unlock_base_address(0);
    PixelBufferPoolRef bad;
    EXPECT_EQ(create_pool({0, 32, PIXEL_FORMAT_NV12_VIDEO_RANGE, true}, bad), ERROR_INVALID_SIZE);
    EXPECT_EQ(create_pool({16, 16, 1, true}, bad), ERROR_INVALID_PIXEL_FORMAT);
    EXPECT_FALSE(bad);
}

TEST(CoreVideo, TheScriptedDoubleFailsWhatItIsTold) {
    quillmar_platform::testing::ScopedCoreVideo video;
    PixelBufferPoolRef pool;
    video.fake->fail_pools(ERROR_ALLOCATION_FAILED);
    EXPECT_EQ(create_pool({16, 16}, pool), ERROR_ALLOCATION_FAILED);
    video.fake->fail_pools(SUCCESS);
    ASSERT_EQ(create_pool({16, 16}, pool), SUCCESS);
    // Fails the second buffer request with the given code and leaves b empty.
    video.fake->fail_buffer(2, -6690);
    PixelBufferRef b;
    EXPECT_EQ(pool->create_pixel_buffer(b), SUCCESS);
    EXPECT_EQ(pool->create_pixel_buffer(b), -6690);
    EXPECT_FALSE(b);
    video.fake->planes_per_buffer(1);
    video.fake->fail_locks(ERROR_GENERIC);
    // Both settings take effect for this request, so the new buffer has one plane and locking it
    // fails.
    ASSERT_EQ(pool->create_pixel_buffer(b), SUCCESS);
    EXPECT_EQ(b->plane_count(), 1u);
    EXPECT_EQ(b->lock_base_address(0), ERROR_GENERIC);
    // The failed buffer counts as an attempt, and the failed pool counts as an attempt but not as
    // created.
    EXPECT_EQ(video.fake->buffer_attempts(), 3u);
    EXPECT_EQ(video.fake->pool_attempts(), 2u);
    EXPECT_EQ(video.fake->pools_created(), 1u);
}
