#include "foundation/qmllMemoryManager.h"
#include "foundation/qmllMemoryManagerImpl.h"
#include "foundation/qmmmBlockManagerBase.h"
#include "foundation/qmmmChunkManager.h"
#include "foundation/qmmmItemManager.h"
#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace qm;

namespace
{

// The process manager's table, started as the allocation interface starts it.
const TqmMemoryManagerTable& Table()
{
    qmStartMemoryManager();
    return qmMemoryManagerProvider();
}

TEST(MemoryManager, TableWithoutHookLibraryHoldsThePlainEntries)
{
    const TqmMemoryManagerTable& table = Table();
    TqmMemoryManagerTable plain{};
    qmFillMemoryManagerEntries(plain, nullptr);
    EXPECT_EQ(table.GetMem, plain.GetMem);
    EXPECT_EQ(table.FreeMem, plain.FreeMem);
    EXPECT_EQ(table.ReallocMem, plain.ReallocMem);
    EXPECT_EQ(table.MemoryPoolAlloc, plain.MemoryPoolAlloc);

    void* p = table.GetMem(100);
    EXPECT_EQ(table.GetAllocSize(p), 0u);
    EXPECT_EQ(table.FreeMem(p), 0);
    EXPECT_EQ(table.GetPool(20), 24u);
    EXPECT_FALSE(table.PhysicalMemoryAvailable);
    EXPECT_FALSE(table.PhysicalMemoryActive);
    EXPECT_EQ(table.MapableBlockMapRun, nullptr);
    EXPECT_EQ(table.MapableBlockUnmapRun, nullptr);
    EXPECT_EQ(table.ReleaseAdvice, nullptr);
    ASSERT_NE(table.PressureWord1, nullptr);
    EXPECT_EQ(table.PressureWord1->load(), 0);
    EXPECT_EQ(table.PressureWord2->load(), 0);
    EXPECT_FALSE(qmMemoryUnderPressure());
    auto* zero = static_cast<const unsigned char*>(table.ZeroBlock);
    ASSERT_NE(zero, nullptr);
    for (size_t i = 0; i < 65536; i += 4093)
        EXPECT_EQ(zero[i], 0);
}

TEST(MemoryManager, MapableBlocksAndBlockPools)
{
    const TqmMemoryManagerTable& table = Table();
    TqmMapableBlockHandle handle = table.MapableBlockAlloc(qmbs16k);
    ASSERT_NE(handle, 0u);
    void* mapped = table.MapableBlockMap(handle);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(qmMemoryManagerParts().Committed->BlockSizeCode(mapped), int(qmbs16k));
    std::memset(mapped, 1, 16384);
    EXPECT_FALSE(table.MapableBlockUnmap(handle, static_cast<char*>(mapped) + 1));
    EXPECT_TRUE(table.MapableBlockUnmap(handle, mapped));
    // Handles that name no allocated block find nothing.
    EXPECT_EQ(table.MapableBlockMap(handle + 1), nullptr) << "inside the block";
    EXPECT_EQ(table.MapableBlockMap(0xFFFFFFFFu), nullptr) << "beyond the arena";
    EXPECT_TRUE(table.MapableBlockFree(handle));
    EXPECT_FALSE(table.MapableBlockFree(handle)) << "freed twice";
    EXPECT_EQ(table.MapableBlockMap(handle), nullptr) << "freed";
    EXPECT_EQ(table.MapableBlockAlloc(TqmBlockSizeAll(6)), 0u) << "no such size code";

    for (int code = 0; code < 6; ++code)
    {
        void* block = table.CommittedBlockPoolAlloc(table.CommittedBlockPools[code]);
        ASSERT_NE(block, nullptr) << code;
        EXPECT_FALSE(table.CommittedBlockPoolDispose(table.CommittedBlockPools[(code + 1) % 6], block))
            << "a block goes back only to its own pool";
        EXPECT_TRUE(table.CommittedBlockPoolDispose(table.CommittedBlockPools[code], block));
        EXPECT_FALSE(table.CommittedBlockPoolDispose(table.CommittedBlockPools[code], block));
        EXPECT_EQ(table.PhysicalBlockPoolAlloc(table.PhysicalBlockPools[code]), nullptr);
    }
}

TEST(MemoryManager, HeapStatusFollowsAllocations)
{
    const TqmMemoryManagerTable& table = Table();
    table.FreeMem(table.GetMem(200000)); // builds the lookup path once
    table.CleanupRequest();              // and gives the region back
    TqmHeapStatus before{}, during{}, after{};
    table.GetHeapStatus(before);
    void* p = table.GetMem(200000);
    table.GetHeapStatus(during);
    EXPECT_EQ(during.TotalAllocated, before.TotalAllocated + 200000);
    EXPECT_GE(during.TotalCommitted, before.TotalCommitted + 200000);
    EXPECT_GE(during.TotalAddrSpace, during.TotalCommitted - before.TotalCommitted);
    EXPECT_GT(during.Overhead, 0u);
    EXPECT_EQ(during.HeapErrorCode, 0u);
    EXPECT_EQ(during.TotalFree, 0u);
    table.FreeMem(p);
    table.GetHeapStatus(after);
    EXPECT_EQ(after.TotalAllocated, before.TotalAllocated);
    table.CleanupRequest();
    table.GetHeapStatus(after);
    EXPECT_EQ(after.TotalCommitted, before.TotalCommitted);
}

// Freed items wait in a cache of the freeing thread; they are still caught when freed twice, from
// any thread, and go back to their pools when the thread ends.
TEST(MemoryManager, ThreadCachesStillCatchDoubleFreesAndEmptyOnThreadEnd)
{
    const TqmMemoryManagerTable& table = Table();
    void* item = table.GetMem(40);
    EXPECT_EQ(table.FreeMem(item), 0);
    EXPECT_THROW(table.FreeMem(item), EInvalidPointer);
    std::thread([&] { EXPECT_THROW(table.FreeMem(item), EInvalidPointer); }).join();
    EXPECT_THROW(table.ReallocMem(item, 80), EInvalidPointer);

    // Allocated in one thread, freed in another and handed out there again. The other thread allocates
    // first, so that its cache is set up and takes the freed item: a thread's first free goes straight
    // back to the pool, whose next item may be a rest an earlier thread left.
    void* crossing = table.GetMem(40);
    std::thread(
        [&]
        {
            void* own = table.GetMem(40);
            EXPECT_EQ(table.FreeMem(crossing), 0);
            void* again = table.GetMem(40);
            EXPECT_EQ(again, crossing);
            EXPECT_EQ(table.FreeMem(again), 0);
            EXPECT_EQ(table.FreeMem(own), 0);
        })
        .join();

    mm::TqmItemManager& manager = *qmMemoryManagerParts().Items;
    void* first = nullptr;
    std::thread(
        [&]
        {
            std::vector<void*> items;
            for (int i = 0; i < 2000; ++i)
                items.push_back(table.GetMem(5000));
            first = items.front();
            // Checked while the items are in use: once they are freed the periodic sweep may
            // release the block at any moment.
            EXPECT_NE(manager.PoolOfAddress(first), nullptr);
            for (void* p : items)
                EXPECT_EQ(table.FreeMem(p), 0);
        })
        .join();
    table.CleanupRequest();
    EXPECT_EQ(manager.PoolOfAddress(first), nullptr) << "the ended thread's cache went back to the pool";
}

// A thread that takes a block no item of which is in use hands its items out in address order
// without linking them; what it has not handed out when it ends goes back, so the block can go once
// the items in use are freed (from another thread here).
TEST(MemoryManager, ThreadTakingAWholeBlockGivesItsUntouchedRestBack)
{
    const TqmMemoryManagerTable& table = Table();
    mm::TqmItemManager& manager = *qmMemoryManagerParts().Items;
    table.CleanupRequest(); // blocks an earlier test in this process freed go back first
    std::vector<void*> items;
    std::thread(
        [&]
        {
            // A size no other test uses, so the pool's blocks are fresh.
            for (int i = 0; i < 3; ++i)
                items.push_back(table.GetMem(1700));
        })
        .join();
    ASSERT_NE(manager.PoolOfAddress(items[0]), nullptr);
    const uint32_t size = manager.PoolOfAddress(items[0])->ItemSize();
    EXPECT_EQ(static_cast<char*>(items[1]) - static_cast<char*>(items[0]), ptrdiff_t(size));
    EXPECT_EQ(static_cast<char*>(items[2]) - static_cast<char*>(items[1]), ptrdiff_t(size));
    table.CleanupRequest();
    EXPECT_NE(manager.PoolOfAddress(items[0]), nullptr) << "items of the block are in use";
    std::thread(
        [&]
        {
            for (void* item : items)
                EXPECT_EQ(table.FreeMem(item), 0);
        })
        .join();
    EXPECT_THROW(table.FreeMem(items[1]), EInvalidPointer);
    table.CleanupRequest();
    EXPECT_EQ(manager.PoolOfAddress(items[0]), nullptr) << "every item of the block went back";
}

// The untouched rest of a block taken whole waits, when its thread ends, for the next thread that
// needs a block of the pool: that thread hands out exactly the items after the ended thread's ones,
// in address order, before it takes another block. Items of a waiting rest are no allocations, the
// counters see them as free, and a block that only a rest kept goes at the next cleanup.
TEST(MemoryManager, EndedThreadsUntouchedRestGoesToTheNextThread)
{
    const TqmMemoryManagerTable& table = Table();
    mm::TqmItemManager& manager = *qmMemoryManagerParts().Items;
    const size_t request = 4500; // a pool no other test uses: its blocks are fresh
    table.CleanupRequest();
    TqmHeapStatus before{}, status{};
    table.GetHeapStatus(before);

    std::vector<char*> first;
    std::thread(
        [&]
        {
            for (int i = 0; i < 3; ++i)
                first.push_back(static_cast<char*>(table.GetMem(request)));
        })
        .join();
    mm::TqmMemoryPool* pool = manager.PoolOfAddress(first[0]);
    ASSERT_NE(pool, nullptr);
    const size_t size = pool->ItemSize();
    const int perBlock = int(pool->ItemsPerBlock());
    ASSERT_GT(perBlock, 4);
    for (int i = 1; i < 3; ++i)
        ASSERT_EQ(first[i], first[0] + i * size);
    table.GetHeapStatus(status);
    EXPECT_EQ(status.TotalAllocated, before.TotalAllocated + 3 * size) << "the rest counts as free";
    EXPECT_THROW(table.FreeMem(first[2] + size), EInvalidPointer)
        << "an item of the rest was never handed out";

    std::vector<char*> second;
    char* beyond = nullptr;
    std::thread(
        [&]
        {
            for (int i = 3; i < perBlock; ++i)
                second.push_back(static_cast<char*>(table.GetMem(request)));
            beyond = static_cast<char*>(table.GetMem(request));
        })
        .join();
    ASSERT_EQ(second.size(), size_t(perBlock - 3));
    for (size_t i = 0; i < second.size(); ++i)
        ASSERT_EQ(second[i], first[2] + (i + 1) * size) << i;
    EXPECT_NE(reinterpret_cast<uintptr_t>(beyond) & ~(mm::qmPoolBlockSize - 1),
              reinterpret_cast<uintptr_t>(first[0]) & ~(mm::qmPoolBlockSize - 1))
        << "the first block is full";
    table.GetHeapStatus(status);
    EXPECT_EQ(status.TotalAllocated, before.TotalAllocated + (perBlock + 1) * size);

    for (std::vector<char*>* items : {&first, &second})
        for (char* item : *items)
            EXPECT_EQ(table.FreeMem(item), 0);
    EXPECT_EQ(table.FreeMem(beyond), 0);
    table.CleanupRequest();
    EXPECT_EQ(manager.PoolOfAddress(first[0]), nullptr) << "every item of the first block went back";
    EXPECT_EQ(manager.PoolOfAddress(beyond), nullptr) << "the second block's rest went back at the cleanup";
    table.GetHeapStatus(status);
    EXPECT_EQ(status.TotalAllocated, before.TotalAllocated);
}

// A thread's cache holds at most about a block of items per pool and gives older ones back as it
// fills: after several blocks' worth of frees every item is free exactly once, is caught when freed
// again, and is handed out once when allocated again.
TEST(MemoryManager, ThreadCacheOverflowKeepsEveryItemOnce)
{
    const TqmMemoryManagerTable& table = Table();
    std::thread(
        [&]
        {
            const int count = 3 * int(65536 / 2560) + 7;
            std::vector<void*> items;
            for (int i = 0; i < count; ++i)
                items.push_back(table.GetMem(2500));
            for (void* item : items)
                ASSERT_EQ(table.FreeMem(item), 0);
            for (size_t i : {size_t(0), items.size() / 2, items.size() - 1})
                EXPECT_THROW(table.FreeMem(items[i]), EInvalidPointer) << i;
            std::set<void*> again;
            for (int i = 0; i < count; ++i)
                ASSERT_TRUE(again.insert(table.GetMem(2500)).second) << "an item handed out twice";
            for (void* item : again)
                ASSERT_EQ(table.FreeMem(item), 0);
        })
        .join();
}

TEST(MemoryManager, CleanupRequestGivesAWhollyFreeChunkBack)
{
    const TqmMemoryManagerTable& table = Table();
    mm::TqmBlockManager& committed = *qmMemoryManagerParts().Committed;
    table.CleanupRequest(); // settle what earlier work left behind
    const size_t before = qmMemoryCommitted();
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i)
        blocks.push_back(table.CommittedBlockPoolAlloc(table.CommittedBlockPools[1]));
    EXPECT_EQ(committed.OwnedChunks(1), 1);
    EXPECT_EQ(qmMemoryCommitted(), before + mm::qmChunkSize);
    for (void* block : blocks)
        EXPECT_TRUE(table.CommittedBlockPoolDispose(table.CommittedBlockPools[1], block));
    table.CleanupRequest();
    EXPECT_EQ(committed.OwnedChunks(1), 0);
    EXPECT_EQ(qmMemoryCommitted(), before);

    // Items: a pool block whose items are all freed goes too.
    std::vector<void*> items;
    for (int i = 0; i < 100; ++i)
        items.push_back(table.GetMem(3000));
    mm::TqmItemManager& manager = *qmMemoryManagerParts().Items;
    EXPECT_NE(manager.PoolOfAddress(items[0]), nullptr);
    for (void* item : items)
        EXPECT_EQ(table.FreeMem(item), 0);
    table.CleanupRequest();
    EXPECT_EQ(manager.PoolOfAddress(items[0]), nullptr);
}

// The cap makes commits fail: large blocks at once, pool items after the emergency reserve has been
// used, and the pressure word shows the reserve in use until freed chunks refill it.
TEST(MemoryManager, CommitCapLeadsToOutOfMemoryAndPressure)
{
    const TqmMemoryManagerTable& table = Table();
    struct CapRemover
    {
        ~CapRemover() { qmMemorySetCommitLimit(0); }
    } remover; // also when an assertion ends the test early
    qmMemorySetCommitLimit(qmMemoryCommitted() + 2 * mm::qmChunkSize);
    EXPECT_EQ(table.GetMem(3 * mm::qmChunkSize), nullptr);

    std::vector<void*> items;
    bool sawPressure = false;
    while (void* item = table.GetMem(20000))
    {
        items.push_back(item);
        sawPressure = sawPressure || qmMemoryUnderPressure();
        ASSERT_LT(items.size(), 5000u);
    }
    EXPECT_TRUE(sawPressure);
    EXPECT_EQ(table.PressureWord1->load(), mm::qmReserveChunks);
    EXPECT_EQ(table.MapableBlockAlloc(qmbs64k), 0u);
    EXPECT_THROW(qmGetMem(20000), EOutOfMemory);

    for (void* item : items)
        EXPECT_EQ(table.FreeMem(item), 0);
    table.CleanupRequest();
    EXPECT_EQ(table.PressureWord1->load(), 0) << "freed chunks refill the reserve";
    EXPECT_FALSE(qmMemoryUnderPressure());
    qmMemorySetCommitLimit(0);
    void* again = table.GetMem(3 * mm::qmChunkSize);
    EXPECT_NE(again, nullptr);
    table.FreeMem(again);
}

TEST(MemoryManager, SecondModuleSharesTheProcessTable)
{
    Table();
    const int32_t attached = qmMemoryManagerAttachments();
    TqmMemoryManagerModule second;
    second.Start();
    EXPECT_EQ(qmMemoryManagerAttachments(), attached + 1);
    EXPECT_EQ(second.Table.GetMem, Table().GetMem);
    EXPECT_EQ(second.Table.CommittedBlockPools[3], Table().CommittedBlockPools[3]);

    void* fromFirst = qmGetMem(500);
    void* fromSecond = second.Table.GetMem(70000);
    EXPECT_EQ(second.Table.FreeMem(fromFirst), 0);
    qmFreeMem(fromSecond);

    second.Stop();
    EXPECT_EQ(qmMemoryManagerAttachments(), attached);
    EXPECT_EQ(second.Table.GetMem, nullptr);
    second.Start();
    EXPECT_EQ(qmMemoryManagerAttachments(), attached + 1);
    second.Stop();
}

TEST(MemoryManager, ModuleDetachLeavesTheManagerToTheOtherAttachments)
{
    Table();
    TqmMemoryManagerModule module;
    module.Start();
    void* kept = module.Table.GetMem(64);
    module.Stop();
    EXPECT_GE(qmMemoryManagerAttachments(), 1);
    EXPECT_NE(qmMemoryManagerParts().Items, nullptr) << "still attached by the allocation interface";
    EXPECT_EQ(Table().FreeMem(kept), 0);
}

// Stopping the whole manager would pull memory away from everything else in this process, so it
// runs in a process of its own.
TEST(MemoryManagerDeathTest, LastDetachStopsTheManagerAndTheNextStartBuildsItAgain)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Table();
            int starts = 0;
            while (qmMemoryManagerAttachments() > 0 && starts < 1000)
            {
                qmStopMemoryManager();
                ++starts;
            }
            int failed = 0;
            if (qmMemoryManagerAttachments() != 0 || qmMemoryManagerParts().Items != nullptr)
                failed = 1;
            else if (qmMemoryManagerProvider().GetMem(64) != nullptr || qmMemoryManagerProvider().ZeroBlock)
                failed = 2; // a stopped manager has no memory
            for (int i = 0; i < starts; ++i)
                qmStartMemoryManager();
            if (!failed && qmMemoryManagerAttachments() != 1) failed = 3;
            if (!failed) qmFreeMem(qmGetMem(64));
            // The memory of the first manager is gone, and with it whatever units kept in it
            // (the event pool, the manual-event cache): their exit handlers must not run here.
            std::_Exit(failed);
        },
        ::testing::ExitedWithCode(0), "");
}

#if defined(__SANITIZE_ADDRESS__)
// Through the allocation interface, with items waiting in the thread's cache.
TEST(MemoryManager, SanitizerSeesFreedAndOverrunMemoryThroughTheInterface)
{
    auto* p = static_cast<char*>(qmGetMem(50));
    EXPECT_FALSE(__asan_address_is_poisoned(p + 49));
    EXPECT_TRUE(__asan_address_is_poisoned(p + 50));
    qmFreeMem(p);
    EXPECT_TRUE(__asan_address_is_poisoned(p));
    auto* again = static_cast<char*>(qmGetMem(50));
    EXPECT_EQ(again, p) << "the cached item is handed out again";
    EXPECT_FALSE(__asan_address_is_poisoned(again));
    qmFreeMem(again);

    TqmMapableBlockHandle handle = qmAllocMapableBlock(qmbs8k);
    auto* block = static_cast<char*>(qmMapMapableBlock(handle));
    EXPECT_FALSE(__asan_address_is_poisoned(block + 8191));
    qmFreeMapableBlock(handle);
    EXPECT_TRUE(__asan_address_is_poisoned(block));
}
#endif

// ---------------------------------------------------------------------------------------------
// Hook library

struct HookLog
{
    int getMem = 0, afterGetMem = 0, freeMem = 0, realloc = 0, afterRealloc = 0, allocSize = 0, getPool = 0,
        poolAlloc = 0, poolDispose = 0, blockAlloc = 0, blockDispose = 0;
};
HookLog gLog;

extern "C"
{
    void TestBeforeGetMem(size_t* size)
    {
        ++gLog.getMem;
        *size += 8; // hooks may change the request
    }
    void TestAfterGetMem(size_t size, void** result)
    {
        ++gLog.afterGetMem;
        EXPECT_EQ(size, 108u);
        EXPECT_NE(*result, nullptr);
    }
    void TestBeforeFreeMem(void**)
    {
        ++gLog.freeMem;
    }
    void TestBeforeReallocMem(void**, size_t*)
    {
        ++gLog.realloc;
    }
    void TestAfterReallocMem(size_t, void**)
    {
        ++gLog.afterRealloc;
    }
    void TestBeforeGetAllocSize(void**)
    {
        ++gLog.allocSize;
    }
    void TestAfterGetAllocSize(void*, size_t* result)
    {
        *result = 42;
    }
    void TestAfterBlockAlloc(void*)
    {
        ++gLog.blockAlloc;
    }
    void TestBeforeBlockDispose(void*)
    {
        ++gLog.blockDispose;
    }
    void TestBeforeGetPool(size_t*)
    {
        ++gLog.getPool;
    }
    void TestAfterMemoryPoolAlloc(uintptr_t, void**)
    {
        ++gLog.poolAlloc;
    }
    void TestBeforeMemoryPoolDispose(void**)
    {
        ++gLog.poolDispose;
    }
}

const std::map<std::string, void*> kExports = {
    {"BeforeGetMem", reinterpret_cast<void*>(TestBeforeGetMem)},
    {"AfterGetMem", reinterpret_cast<void*>(TestAfterGetMem)},
    {"BeforeFreeMem", reinterpret_cast<void*>(TestBeforeFreeMem)},
    {"BeforeReallocMem", reinterpret_cast<void*>(TestBeforeReallocMem)},
    {"AfterReallocMem", reinterpret_cast<void*>(TestAfterReallocMem)},
    {"BeforeGetAllocSize", reinterpret_cast<void*>(TestBeforeGetAllocSize)},
    {"AfterGetAllocSize", reinterpret_cast<void*>(TestAfterGetAllocSize)},
    {"AfterBlockPoolCommittedAlloc", reinterpret_cast<void*>(TestAfterBlockAlloc)},
    {"BeforeBlockPoolCommittedDispose", reinterpret_cast<void*>(TestBeforeBlockDispose)},
    {"AfterBlockPoolCommittedLargeAlloc", reinterpret_cast<void*>(TestAfterBlockAlloc)},
    {"BeforeBlockPoolCommittedLargeDispose", reinterpret_cast<void*>(TestBeforeBlockDispose)},
    {"AfterBlockPoolPhysicalAlloc", reinterpret_cast<void*>(TestAfterBlockAlloc)},
    {"BeforeBlockPoolPhysicalDispose", reinterpret_cast<void*>(TestBeforeBlockDispose)},
    {"BeforeGetPool", reinterpret_cast<void*>(TestBeforeGetPool)},
    {"AfterMemoryPoolAlloc", reinterpret_cast<void*>(TestAfterMemoryPoolAlloc)},
    {"BeforeMemoryPoolDispose", reinterpret_cast<void*>(TestBeforeMemoryPoolDispose)},
};

struct Exports
{
    std::string missing;
};

void* Resolve(void* context, const char* name)
{
    if (static_cast<Exports*>(context)->missing == name) return nullptr;
    auto found = kExports.find(name);
    return found == kExports.end() ? nullptr : found->second;
}

TEST(MemoryManagerHooks, AllSixteenExportsAreNeeded)
{
    TqmMemoryHooks hooks{};
    Exports all;
    EXPECT_TRUE(qmResolveMemoryHooks(hooks, Resolve, &all));
    EXPECT_EQ(hooks.BeforeGetMem, TestBeforeGetMem);
    EXPECT_EQ(hooks.BeforeMemoryPoolDispose, TestBeforeMemoryPoolDispose);
    for (const auto& [name, address] : kExports)
    {
        TqmMemoryHooks partial{};
        Exports lacking{name};
        EXPECT_FALSE(qmResolveMemoryHooks(partial, Resolve, &lacking)) << "without " << name;
        EXPECT_EQ(partial.BeforeGetMem, nullptr);
    }
}

TEST(MemoryManagerHooks, HookedEntriesCallTheHooksAroundThePlainOnes)
{
    Table();
    TqmMemoryHooks hooks{};
    Exports all;
    ASSERT_TRUE(qmResolveMemoryHooks(hooks, Resolve, &all));
    TqmMemoryManagerTable hooked{};
    qmFillMemoryManagerEntries(hooked, &hooks);
    hooked.CommittedBlockPools[0] = Table().CommittedBlockPools[0];
    gLog = HookLog{};

    void* p = hooked.GetMem(100);
    EXPECT_EQ(qmMemoryManagerParts().Items->PoolOfAddress(p)->ItemSize(), 128u) << "the hook's size was used";
    EXPECT_EQ(hooked.GetAllocSize(p), 42u);
    p = hooked.ReallocMem(p, 500);
    EXPECT_EQ(hooked.FreeMem(p), 0);
    uintptr_t pool = hooked.GetPool(40);
    void* item = hooked.MemoryPoolAlloc(pool);
    EXPECT_EQ(hooked.MemoryPoolDispose(pool, item), 0);
    EXPECT_EQ(hooked.MemoryPoolDispose(pool, nullptr), 1) << "nil is no item";
    void* block = hooked.CommittedBlockPoolAlloc(hooked.CommittedBlockPools[0]);
    EXPECT_TRUE(hooked.CommittedBlockPoolDispose(hooked.CommittedBlockPools[0], block));
    EXPECT_FALSE(hooked.CommittedBlockPoolDispose(hooked.CommittedBlockPools[0], nullptr));

    EXPECT_EQ(gLog.getMem, 1);
    EXPECT_EQ(gLog.afterGetMem, 1);
    EXPECT_EQ(gLog.allocSize, 1);
    EXPECT_EQ(gLog.realloc, 1);
    EXPECT_EQ(gLog.afterRealloc, 1);
    EXPECT_EQ(gLog.freeMem, 1);
    EXPECT_EQ(gLog.getPool, 1);
    EXPECT_EQ(gLog.poolAlloc, 1);
    EXPECT_EQ(gLog.poolDispose, 1) << "not called for nil";
    EXPECT_EQ(gLog.blockAlloc, 1);
    EXPECT_EQ(gLog.blockDispose, 1) << "not called for nil";
}

TEST(MemoryManagerHooks, LibraryIsLookedForBesideProgramModuleAndInTheEnvironment)
{
    struct Case
    {
        std::string program, module;
        const char* environment;
        std::vector<std::string> expected;
    };
    const std::string tooLong(5000, 'x');
    const Case cases[] = {
        {"/opt/app/tesmarin", "/opt/app/tesmarin", nullptr, {"/opt/app/tesmarin_QumraMM5Hook.so"}},
        {"/opt/app/run.bin",
         "/opt/lib/libqumradb.so",
         "/tmp/hook.so",
         {"/opt/app/run_QumraMM5Hook.so", "/opt/lib/libqumradb_QumraMM5Hook.so", "/tmp/hook.so"}},
        {"/opt/v1.2/prog", "", nullptr, {"/opt/v1.2/prog_QumraMM5Hook.so"}},
        {"", "", "", {}},
        {"/" + tooLong, "", nullptr, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qmMemoryHookCandidates(c.program, c.module, c.environment), c.expected) << c.program;
}

// ---------------------------------------------------------------------------------------------
// Many threads allocate, grow, hand blocks to each other and free them, and sweep the pools between.

void Stamp(void* block, size_t size)
{
    std::memcpy(block, &size, sizeof size);
    std::memset(static_cast<char*>(block) + sizeof size, int(size & 0xFF) ^ 0x5A, size - sizeof size);
}

bool Intact(const void* block, size_t size)
{
    size_t stored;
    std::memcpy(&stored, block, sizeof stored);
    if (stored != size) return false;
    auto* bytes = static_cast<const unsigned char*>(block);
    const unsigned char expected = static_cast<unsigned char>((size & 0xFF) ^ 0x5A);
    for (size_t i = sizeof size; i < size; i += 61)
        if (bytes[i] != expected) return false;
    return bytes[size - 1] == expected || size == sizeof size;
}

TEST(MemoryManagerStress, ThreadsAllocateGrowExchangeAndFree)
{
    const TqmMemoryManagerTable& table = Table();
    constexpr int kThreads = 6, kRounds = 6000, kSlots = 48, kMailboxes = 64;
    // A block carries its own size in its first bytes, so a mailbox needs only the address.
    std::vector<std::atomic<void*>> mailboxes(kMailboxes);
    auto storedSize = [](const void* block)
    {
        size_t size;
        std::memcpy(&size, block, sizeof size);
        return size;
    };
    std::atomic<int> failures{0};
    auto pickSize = [](std::mt19937& rng) -> size_t
    {
        unsigned r = rng() % 100;
        if (r < 70) return 8 + rng() % 256; // typical engine objects
        if (r < 95) return 256 + rng() % 4096;
        if (r < 99) return 4096 + rng() % 40000;
        return 40000 + rng() % 200000;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                std::mt19937 rng(t * 7919 + 1);
                std::vector<std::pair<void*, size_t>> slots(kSlots, {nullptr, 0});
                for (int round = 0; round < kRounds; ++round)
                {
                    // Each thread sweeps the pools now and then, while the others allocate and free.
                    if (round % 50 == t) table.CleanupRequest();
                    auto& [block, size] = slots[rng() % kSlots];
                    unsigned action = rng() % 10;
                    if (!block)
                    {
                        size = pickSize(rng);
                        block = table.GetMem(size);
                        if (!block)
                        {
                            ++failures;
                            continue;
                        }
                        Stamp(block, size);
                    }
                    else if (!Intact(block, size))
                    {
                        ++failures;
                        block = nullptr;
                    }
                    else if (action < 3)
                    {
                        size_t grown = rng() % 2 ? size + rng() % 3000 : std::max<size_t>(16, size / 2);
                        void* moved = table.ReallocMem(block, grown);
                        if (!moved)
                            ++failures;
                        else
                        {
                            block = moved;
                            size = grown;
                            Stamp(block, size);
                        }
                    }
                    else if (action < 6)
                    {
                        // Hand the block to whichever thread comes by next; free what was there.
                        void* old = mailboxes[rng() % kMailboxes].exchange(block);
                        if (old && (!Intact(old, storedSize(old)) || table.FreeMem(old) != 0)) ++failures;
                        block = nullptr;
                    }
                    else
                    {
                        if (table.FreeMem(block) != 0) ++failures;
                        block = nullptr;
                    }
                }
                for (auto& [block, size] : slots)
                    if (block && (!Intact(block, size) || table.FreeMem(block) != 0)) ++failures;
            });
    for (auto& thread : threads)
        thread.join();
    for (auto& mail : mailboxes)
        if (void* block = mail.load())
            if (!Intact(block, storedSize(block)) || table.FreeMem(block) != 0) ++failures;
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
