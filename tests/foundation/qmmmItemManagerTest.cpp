/*
 * Tests a heap that serves small requests from pools of equal-sized items in 64 KB blocks and
 * larger ones from regions of their own with a trailer at the end. Allocation, reallocation and
 * freeing go through the item manager, which tells from an address whether a pool or a large block
 * owns it. Emptied pool blocks and freed large regions are kept for reuse, so several tests call
 * the cleanup by hand before they compare counters. Other tests cover growth rules, bad pointers,
 * the commit cap and address poisoning.
 */
#include "foundation/qmmmItemManager.h"
#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using namespace qm;
using namespace qm::mm;

namespace
{

// Stacks an item manager on one committed-memory block manager and a chunk manager of its own, so
// counters and commit limits are not disturbed by other users of the heap.
class ItemManagerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Each layer is started on the one before it and therefore stopped in the opposite order.
        ASSERT_TRUE(chunks.Start());
        areas = std::make_unique<TqmBlockManagerAreas>();
        blocks.Start(chunks, *areas, TqmBlockManager::Kind::Committed);
        ASSERT_TRUE(items.Start(blocks));
    }
    void TearDown() override
    {
        items.Stop();
        blocks.Stop();
        chunks.Stop();
    }
    // Valid only for pool items: a large block has no pool, and the null result would be
    // dereferenced.
    size_t ItemSizeOf(void* p) { return items.PoolOfAddress(p)->ItemSize(); }
    // Writes seed, seed + 13, seed + 26 and so on, modulo 256. As 13 is odd, the pattern repeats
    // only after 256 bytes, so data copied to a slightly wrong offset is noticed.
    static void Fill(void* p, size_t size, int seed)
    {
        auto* bytes = static_cast<unsigned char*>(p);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<unsigned char>(seed + i * 13);
    }
    // Needs the seed given to Fill, and a size no larger than the part that was filled.
    static bool Holds(const void* p, size_t size, int seed)
    {
        auto* bytes = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < size; ++i)
            if (bytes[i] != static_cast<unsigned char>(seed + i * 13)) return false;
        return true;
    }

    TqmChunkManager chunks;
    std::unique_ptr<TqmBlockManagerAreas> areas;
    TqmBlockManager blocks;
    TqmItemManager items;
};

TEST_F(ItemManagerTest, RequestsLandInTheDocumentedPools)
{
    struct Case
    {
        size_t request, itemSize;
    };
    // Pairs sit on both sides of pool limits. Up to 64, a multiple of 4 skips to the next pool: 47
    // gets a 48-byte item but 48 gets 64. Above that an exact fit is used, as with 1,024 and
    // 3,840, and one byte more goes to the next size.
    const Case cases[] = {
        {1, 8},       {4, 8},       {8, 16},        {12, 16},       {13, 16},     {16, 32},
        {40, 48},     {47, 48},     {48, 64},       {63, 64},       {64, 96},     {65, 96},
        {100, 128},   {1024, 1024}, {1025, 1280},   {3840, 3840},   {3841, 4064}, {4065, 4352},
        {8160, 8160}, {8161, 9344}, {16352, 16352}, {32735, 32736},
    };
    for (const Case& c : cases)
    {
        void* p = items.GetMem(c.request);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(ItemSizeOf(p), c.itemSize) << "request " << c.request;
        // A block begins with its header, so no item has its low 16 address bits all zero, whereas
        // a large block starts right on a 64 KB boundary, as checked below.
        EXPECT_NE(reinterpret_cast<uintptr_t>(p) & 0xFFFF, 0u) << "items never start a 64 KB block";
        std::memset(p, 0xAB, c.request);
        EXPECT_EQ(items.FreeMem(p), 0);
    }
    // A multiple of 4 up to 64 lands in the next larger pool, so 1 to 3 and 4 to 7 use different
    // pools even though both hold 8-byte items.
    EXPECT_EQ(items.PoolFor(3), items.Pool(0));
    EXPECT_EQ(items.PoolFor(4), items.Pool(1));
    EXPECT_EQ(items.PoolFor(7), items.Pool(1));

    // As large as the largest item, yet already a large block; 32,735 is the last request a pool
    // serves.
    void* large = items.GetMem(32736);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(items.PoolOfAddress(large), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(large) & 0xFFFF, 0u);
    ASSERT_NE(items.LargeTrailer(large), nullptr);
    EXPECT_EQ(items.LargeTrailer(large)->Size, 32736u);
    EXPECT_EQ(items.FreeMem(large), 0);
}

TEST_F(ItemManagerTest, PoolLayoutFitsItsBlock)
{
    for (int i = 0; i < qmPoolCount; ++i)
    {
        TqmMemoryPool* pool = items.Pool(i);
        EXPECT_EQ(pool->BlockHeaderSize() % 16, 0u);
        // The header has a fixed part and one bit for each item, rounded up to whole bytes: 9
        // items need 2 bytes.
        EXPECT_GE(pool->BlockHeaderSize(), qmPoolBlockFixedHeader + (pool->ItemsPerBlock() + 7) / 8);
        EXPECT_LE(pool->BlockHeaderSize() + size_t(pool->ItemsPerBlock()) * pool->ItemSize(), 65535u);
    }
    // The two largest items still share a block, as two 32,736-byte items must.
    EXPECT_EQ(items.Pool(qmPoolCount - 1)->ItemsPerBlock(), 2u);
}

TEST_F(ItemManagerTest, ReallocKeepsOrMovesItemsByTheGrowthRules)
{
    struct Case
    {
        size_t from, to;
        bool stays;
        size_t itemSize; // of the result
    };
    // An item stays when the new size fits and 32 times that size exceeds the item size. When it
    // has to grow, the new size picks the factor: 40 to 50 bytes asks for 50 x 8 = 400 and lands
    // in a 416-byte item. A move to a smaller item uses no factor.
    const Case cases[] = {
        {100, 5, true, 128},   // 5 x 32 = 160 > 128: keep
        {100, 4, false, 8},    // 4 x 32 = 128 is not greater: move to an item of 4 bytes
        {100, 128, true, 128}, // the item size itself
        {100, 120, true, 128},       {40, 50, false, 416},      // x8 for up to 64 bytes: 400 bytes
        {600, 700, false, 2816},                                // x4 for 65 to 1,024: 2,800 bytes
        {1000, 1100, false, 2304},                              // x2 for 1,025 to 8,192: 2,200 bytes
        {4000, 5000, false, 10912},  {8000, 9000, false, 9344}, // above 8,192 unchanged
        {5000, 20000, false, 21824}, {20000, 30000, false, 32736},
    };
    for (const Case& c : cases)
    {
        void* p = items.GetMem(c.from);
        Fill(p, c.from, 7);
        void* q = items.ReallocMem(p, c.to);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q == p, c.stays) << c.from << " -> " << c.to;
        EXPECT_EQ(ItemSizeOf(q), c.itemSize) << c.from << " -> " << c.to;
        // Only the bytes common to both sizes have to survive.
        EXPECT_TRUE(Holds(q, std::min(c.from, c.to), 7)) << c.from << " -> " << c.to;
        EXPECT_EQ(items.FreeMem(q), 0);
    }
    // An item that grows past the largest pool becomes a plain large block.
    void* p = items.GetMem(30000);
    Fill(p, 30000, 3);
    void* q = items.ReallocMem(p, 40000);
    ASSERT_NE(items.LargeTrailer(q), nullptr);
    // Leaving the pools is not counted as a growth, so the block starts without a growth
    // reservation.
    EXPECT_EQ(items.LargeTrailer(q)->GrowthCount, 0u);
    EXPECT_TRUE(Holds(q, 30000, 3));
    EXPECT_EQ(items.FreeMem(q), 0);
}

TEST_F(ItemManagerTest, LargeBlocksGrowInPlaceWithinTheirReservation)
{
    auto* p = static_cast<char*>(items.GetMem(40000));
    Fill(p, 40000, 1);
    const TqmLargeTrailer* t = items.LargeTrailer(p);
    EXPECT_EQ(t->Growable, 0u);
    // Size and trailer together, rounded up to 4 KB pages: 40,000 bytes end in the tenth page, 960
    // bytes before its end.
    EXPECT_EQ(t->PagesInUse, (40000u + 4095 + qmLargeTrailerSize) >> 12);
    // The trailer fills the last bytes of the committed pages. Its address therefore changes when
    // more pages are committed, and the pointer has to be fetched again after each reallocation.
    EXPECT_EQ(reinterpret_cast<const char*>(t) + qmLargeTrailerSize, p + size_t(t->PagesCommitted) * 4096);

    // Same page count: only the size changes.
    EXPECT_EQ(items.ReallocMem(p, 40100), p);
    EXPECT_EQ(items.LargeTrailer(p)->Size, 40100u);

    // More pages: a growable block (growth 1) with a reservation of twice the needed units.
    auto* g = static_cast<char*>(items.ReallocMem(p, 200000));
    ASSERT_NE(g, p);
    EXPECT_TRUE(Holds(g, 40000, 1));
    t = items.LargeTrailer(g);
    EXPECT_EQ(t->Growable, 1u);
    EXPECT_EQ(t->GrowthCount, 1u);
    // In units of 64 KB. 200,000 bytes are a little over three units, so four are needed and eight
    // reserved. That is 524,288 bytes, which is why 400,000 fits below and 2,000,000 does not.
    const uint32_t needed = (200000 + 65535 + qmLargeTrailerSize) >> 16;
    EXPECT_EQ(t->ReservedUnits, 2 * needed);

    // Within the reservation it grows in place.
    Fill(g, 200000, 2);
    EXPECT_EQ(items.ReallocMem(g, 400000), g);
    t = items.LargeTrailer(g);
    EXPECT_EQ(t->GrowthCount, 2u);
    EXPECT_TRUE(Holds(g, 200000, 2));
    // The added half must be committed and writable, including the place where the trailer was
    // before.
    std::memset(g + 200000, 0x11, 200000);

    // Beyond it the block moves to a larger reservation.
    auto* h = static_cast<char*>(items.ReallocMem(g, 2000000));
    ASSERT_NE(h, g);
    EXPECT_TRUE(Holds(h, 200000, 2));
    EXPECT_EQ(items.LargeTrailer(h)->GrowthCount, 3u);

    // A modest shrink keeps the memory; one below an eighth of the committed pages moves.
    EXPECT_EQ(items.ReallocMem(h, 1500000), h);
    EXPECT_EQ(items.LargeTrailer(h)->Size, 1500000u);
    // 2,000,000 bytes committed at least 489 pages, an eighth of which is about 61. 1,500,000
    // bytes need 367 pages and stay; 1,000 bytes need far less and move into a pool.
    auto* small = static_cast<char*>(items.ReallocMem(h, 1000));
    ASSERT_NE(small, h);
    EXPECT_TRUE(Holds(small, 1000, 2));
    EXPECT_NE(items.PoolOfAddress(small), nullptr);
    EXPECT_EQ(items.FreeMem(small), 0);
    // Freed regions wait for reuse until the cleanup gives them back.
    EXPECT_GT(items.ReleaseCachedLarge(), 0);
    // Every block has been freed by now, so whatever was still reserved belonged to cached
    // regions.
    EXPECT_EQ(items.Counters().Reserved, 0u);
}

TEST_F(ItemManagerTest, FreedLargeRegionsAreReusedAndCountUntilGivenBack)
{
    const size_t committed = chunks.Account().Committed();
    char* p = static_cast<char*>(items.GetMem(100000));
    std::memset(p, 7, 100000);
    ASSERT_EQ(items.FreeMem(p), 0);
    EXPECT_NE(items.FreeMem(p), 0) << "a cached region is no allocation";
    EXPECT_GT(chunks.Account().Committed(), committed) << "still committed while cached";
    // Both sizes end in their 25th page, so the cached region fits without any change of its
    // pages.
    EXPECT_EQ(items.GetMem(101000), p) << "a region of about the same size is taken again";
    EXPECT_EQ(items.FreeMem(p), 0);
    void* other = items.GetMem(300000);
    EXPECT_NE(other, p) << "too small for this request";
    EXPECT_EQ(items.FreeMem(other), 0);

    // At the cap the cache (400 KB now) is given back before the allocation fails.
    chunks.Account().SetLimit(chunks.Account().Committed() + 100000);
    void* big = items.GetMem(350000);
    EXPECT_NE(big, nullptr);
    EXPECT_EQ(items.FreeMem(big), 0);
}

TEST_F(ItemManagerTest, ManyGrowthsWidenTheReservation)
{
    auto* p = static_cast<char*>(items.GetMem(40000));
    size_t size = 40000;
    for (int i = 0; i < 30; ++i)
    {
        // Adds a quarter each time: 40,000, 50,000, 62,500 and so on up to about 32 million bytes,
        // which forces growth in place as well as moves.
        size = size * 5 / 4;
        p = static_cast<char*>(items.ReallocMem(p, size));
        ASSERT_NE(p, nullptr);
        // Touches the last requested byte, which must be committed and must not belong to the
        // trailer.
        p[size - 1] = 1;
    }
    const TqmLargeTrailer* t = items.LargeTrailer(p);
    EXPECT_GT(t->GrowthCount, 16u);
    // Past 16 growths the committed pages run ahead of the need by half.
    EXPECT_GE(t->PagesCommitted, t->PagesInUse);
    // Committed pages lie within the mapped units and these within the reservation; one 64 KB unit
    // holds 16 pages.
    EXPECT_LE(t->PagesCommitted, t->MappedUnits * 16u);
    EXPECT_LE(t->MappedUnits, t->ReservedUnits);
    EXPECT_EQ(items.FreeMem(p), 0);
}

TEST_F(ItemManagerTest, BadFreesAreInvalidPointerErrors)
{
    char* item = static_cast<char*>(items.GetMem(100));
    char* large = static_cast<char*>(items.GetMem(100000));
    int local = 0;
    std::vector<char> heap(64);
    // Unknown addresses: a non-zero result.
    struct Case
    {
        const char* what;
        void* address;
    };
    // None of these leads to a pool block, so the result reports the failure and nothing is
    // raised.
    const Case unknown[] = {
        {"stack", &local},
        {"C library heap", heap.data() + 8},
        {"inside a large block", large + 65536},
        {"nil", nullptr},
    };
    for (const Case& c : unknown)
        EXPECT_NE(items.FreeMem(c.address), 0) << c.what;
    // Damaged item addresses raise.
    EXPECT_THROW(items.FreeMem(item + 8), EInvalidPointer);
    EXPECT_THROW(items.FreeMem(item + 1), EInvalidPointer);
    EXPECT_EQ(items.FreeMem(item), 0);
    EXPECT_THROW(items.FreeMem(item), EInvalidPointer) << "freed twice";
    EXPECT_EQ(items.FreeMem(large), 0);
    EXPECT_NE(items.FreeMem(large), 0) << "large block freed twice";
    EXPECT_THROW(items.ReallocMem(item + 8, 10), EInvalidPointer);
    // FreeMem only returns non-zero for such an address. ReallocMem has to raise, since its null
    // result already means that memory ran out.
    EXPECT_THROW(items.ReallocMem(&local, 10), EInvalidPointer);

    // A pool handle only frees items of its own pool.
    uintptr_t pool = TqmItemManager::GetPool(20);
    // The handle is a number and not an address: a request of 20 bytes gives 24, and the item
    // comes from the pool that serves 24-byte requests.
    EXPECT_EQ(pool, 24u);
    void* pooled = items.PoolAlloc(pool);
    EXPECT_EQ(items.PoolOfAddress(pooled), items.PoolFor(24));
    // The refusal must leave the item allocated, or the dispose with the right handle after it
    // would fail.
    EXPECT_NE(items.PoolDispose(TqmItemManager::GetPool(200), pooled), 0);
    EXPECT_EQ(items.PoolDispose(pool, pooled), 0);
}

TEST_F(ItemManagerTest, EmptiedBlocksAreReleasedAtTheNextCleanup)
{
    TqmMemoryPool* pool = items.PoolFor(1000);
    const size_t perBlock = pool->ItemsPerBlock();
    const size_t base = items.Counters().Header; // the lookup tree's root has a block already
    std::vector<void*> taken;
    // Fills three blocks and puts one item into a fourth. The Header counter grows by one header
    // size for each block, so it tells how many blocks the pools hold.
    for (size_t i = 0; i < perBlock * 3 + 1; ++i)
        taken.push_back(pool->Alloc(1000));
    EXPECT_EQ(items.Counters().Header, base + 4u * pool->BlockHeaderSize());
    // Keep one item of the first block; the other blocks become empty.
    for (size_t i = 1; i < taken.size(); ++i)
        pool->DisposeDirect(taken[i]);
    EXPECT_EQ(items.Counters().Header, base + 4u * pool->BlockHeaderSize())
        << "nothing goes before the cleanup";
    items.CleanupPools();
    EXPECT_EQ(items.Counters().Header, base + pool->BlockHeaderSize());
    // This item was in the second block, which is gone, so the lookup no longer finds a pool for
    // its address.
    EXPECT_EQ(items.PoolOfAddress(taken[perBlock + 1]), nullptr);
    EXPECT_EQ(items.PoolOfAddress(taken[0]), pool);
    // Dispose sets the caller's pointer to null, so a second call on the same variable does
    // nothing.
    pool->Dispose(taken[0]);
    EXPECT_EQ(taken[0], nullptr);
    pool->Dispose(taken[0]); // nil is ignored
    items.CleanupPools();
    EXPECT_EQ(items.Counters().Header, base);
    // The pool serves again afterwards.
    void* again = pool->Alloc(1000);
    ASSERT_NE(again, nullptr);
    pool->DisposeDirect(again);
}

TEST_F(ItemManagerTest, AllocatedBytesFollowItemSizesAndLargeRequests)
{
    items.FreeMem(items.GetMem(50000)); // builds the lookup tree's path, which stays
    const size_t base = items.Counters().Allocated;
    void* a = items.GetMem(100);
    void* b = items.GetMem(50000);
    // A pool item counts with its full item size, 128 for a request of 100, but a large block with
    // the bytes requested, without trailer or page rounding.
    EXPECT_EQ(items.Counters().Allocated, base + 128 + 50000);
    items.FreeMem(a);
    items.FreeMem(b);
    EXPECT_EQ(items.Counters().Allocated, base);
}

TEST_F(ItemManagerTest, CommitCapMakesAllocationsFail)
{
    // Leaves room for about 1,000,000 bytes: 2,000,000 fails outright, 500,000 fits, and growing
    // that to 3,000,000 fails again.
    chunks.Account().SetLimit(chunks.Account().Committed() + 1000000);
    EXPECT_EQ(items.GetMem(2000000), nullptr);
    void* fits = items.GetMem(500000);
    EXPECT_NE(fits, nullptr);
    // The result goes into a variable of its own, because on failure the caller still owns the old
    // block and has to free it.
    void* grown = items.ReallocMem(fits, 3000000);
    EXPECT_EQ(grown, nullptr) << "a failed reallocation leaves the block alone";
    EXPECT_EQ(items.LargeTrailer(fits)->Size, 500000u);
    EXPECT_EQ(items.FreeMem(fits), 0);
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(ItemManagerTest, SanitizerSeesFreedMemoryAndOverflows)
{
    auto* item = static_cast<char*>(items.GetMem(100));
    EXPECT_FALSE(__asan_address_is_poisoned(item));
    EXPECT_FALSE(__asan_address_is_poisoned(item + 99));
    // The item is 128 bytes long, but bytes 100 to 127 were not asked for, so touching them is
    // reported.
    EXPECT_TRUE(__asan_address_is_poisoned(item + 100)) << "past the request, inside the item";
    // 110 bytes still fit the item, so it stays in place and the accessible part has to grow with
    // the request.
    item = static_cast<char*>(items.ReallocMem(item, 110));
    EXPECT_FALSE(__asan_address_is_poisoned(item + 109));
    EXPECT_TRUE(__asan_address_is_poisoned(item + 110));
    items.FreeMem(item);
    EXPECT_TRUE(__asan_address_is_poisoned(item)) << "use after free";

    auto* large = static_cast<char*>(items.GetMem(100000));
    EXPECT_FALSE(__asan_address_is_poisoned(large + 99999));
    // The rest of the last page, between the request and the trailer, is closed to the caller too.
    EXPECT_TRUE(__asan_address_is_poisoned(large + 100000));
    items.FreeMem(large);

    void* block = blocks.AllocateBlock(2);
    // The last byte of a 16 KB block. Blocks handed out directly are open over their full size and
    // closed again as soon as they are freed.
    EXPECT_FALSE(__asan_address_is_poisoned(static_cast<char*>(block) + 16383));
    blocks.FreeBlock(block);
    EXPECT_TRUE(__asan_address_is_poisoned(block));
}
#endif

} // namespace
