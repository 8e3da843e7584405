// Stand-in for the engine's own memory manager, on the C allocator. The engine's manager replaces this
// unit by defining qmMemoryManagerProvider itself.
//
// Pool items and pool blocks are never given back to the C allocator: lock-free lists link entries
// that live in pool memory, and such memory must stay readable while a pop may still read it.
// Debug builds (no NDEBUG) keep a record of every live block, so that freeing an unknown or an already
// freed block is refused as the engine's manager refuses it; release builds leave that check to the
// engine's manager.

#include "foundation/qmllHandleTable.h"
#include "foundation/qmllMemoryManager.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qm {

namespace {

#ifndef NDEBUG
constexpr bool cTrackBlocks = true;
#else
constexpr bool cTrackBlocks = false;
#endif

// Live blocks with their owner (nil for GetMem blocks, else the pool), sharded to keep contention low.
class TqmLiveBlocks
{
public:
    void Add(void* aBlock, const void* aOwner)
    {
        Shard& s = ShardOf(aBlock);
        std::lock_guard lock(s.Lock);
        s.Blocks[aBlock] = aOwner;
    }
    // False when the block is not live or belongs to another owner.
    bool Remove(void* aBlock, const void* aOwner)
    {
        Shard& s = ShardOf(aBlock);
        std::lock_guard lock(s.Lock);
        auto it = s.Blocks.find(aBlock);
        if (it == s.Blocks.end() || it->second != aOwner)
            return false;
        s.Blocks.erase(it);
        return true;
    }

private:
    struct Shard
    {
        std::mutex Lock;
        std::unordered_map<void*, const void*> Blocks;
    };
    Shard& ShardOf(void* aBlock) { return fShards[(reinterpret_cast<uintptr_t>(aBlock) >> 4) % 64]; }
    Shard fShards[64];
};

// Process-lifetime state, never destroyed: blocks may be freed by static destructors of other units.
struct TqmCAllocState
{
    TqmLiveBlocks Live;
};

TqmCAllocState& State()
{
    static TqmCAllocState* state = new TqmCAllocState;
    return *state;
}

// Fixed-size items (pools) or fixed-size aligned blocks (block pools), cached after their first use.
struct TqmCachePool
{
    size_t Size = 0;
    size_t Alignment = 0; // 0: the C allocator's own
    std::mutex Lock;
    std::vector<void*> Free;

    void* Alloc()
    {
        void* p = nullptr;
        {
            std::lock_guard lock(Lock);
            if (!Free.empty())
            {
                p = Free.back();
                Free.pop_back();
            }
        }
        if (!p)
            p = Alignment ? std::aligned_alloc(Alignment, Size) : std::malloc(Size);
        if (p && cTrackBlocks)
            State().Live.Add(p, this);
        return p;
    }
    bool Dispose(void* aItem)
    {
        if (cTrackBlocks && !State().Live.Remove(aItem, this))
            return false;
        std::lock_guard lock(Lock);
        Free.push_back(aItem);
        return true;
    }
};

// ---- memory blocks

void* CGetMem(size_t aSize)
{
    void* p = std::malloc(aSize);
    if (p && cTrackBlocks)
        State().Live.Add(p, nullptr);
    return p;
}

int32_t CFreeMem(void* aPointer)
{
    if (cTrackBlocks && !State().Live.Remove(aPointer, nullptr))
        return 1;
    std::free(aPointer);
    return 0;
}

void* CReallocMem(void* aPointer, size_t aSize)
{
    // Out of the record before realloc: once moved, the old address may go to another thread at once.
    if (cTrackBlocks && !State().Live.Remove(aPointer, nullptr))
        return nullptr;
    void* p = std::realloc(aPointer, aSize);
    if (cTrackBlocks)
        State().Live.Add(p ? p : aPointer, nullptr);
    return p;
}

size_t CGetAllocSize(void*)
{
    return 0;
}

void CGetHeapStatus(TqmHeapStatus& aStatus)
{
    aStatus = TqmHeapStatus{};
}

// ---- item pools: one per item size rounded up to 8

std::mutex gPoolsLock;
std::map<size_t, TqmCachePool*>& Pools()
{
    static auto* pools = new std::map<size_t, TqmCachePool*>;
    return *pools;
}

uintptr_t CGetPool(size_t aItemSize)
{
    size_t size = aItemSize == 0 ? 8 : (aItemSize + 7) & ~size_t(7);
    std::lock_guard lock(gPoolsLock);
    TqmCachePool*& pool = Pools()[size];
    if (!pool)
    {
        pool = new TqmCachePool;
        pool->Size = size;
    }
    return reinterpret_cast<uintptr_t>(pool);
}

void* CMemoryPoolAlloc(uintptr_t aPool)
{
    return aPool ? reinterpret_cast<TqmCachePool*>(aPool)->Alloc() : nullptr;
}

int32_t CMemoryPoolDispose(uintptr_t aPool, void* aItem)
{
    return aPool && reinterpret_cast<TqmCachePool*>(aPool)->Dispose(aItem) ? 0 : 1;
}

// ---- block pools: one per block size, blocks aligned to their size

TqmCachePool* BlockPools()
{
    static TqmCachePool* pools = [] {
        auto* p = new TqmCachePool[qmBlockSizeAllCount];
        for (int i = 0; i < qmBlockSizeAllCount; ++i)
        {
            p[i].Size = qmBlockSizeBytes(TqmBlockSizeAll(i));
            p[i].Alignment = p[i].Size;
        }
        return p;
    }();
    return pools;
}

void* CBlockPoolAlloc(uintptr_t aPool)
{
    return reinterpret_cast<TqmCachePool*>(aPool)->Alloc();
}

bool CBlockPoolDispose(uintptr_t aPool, void* aBlock)
{
    return reinterpret_cast<TqmCachePool*>(aPool)->Dispose(aBlock);
}

alignas(4096) const uint8_t cZeroBlock[65536] = {};

// ---- mapable blocks: a committed block behind a 32-bit handle

struct TqmMapableBlock
{
    void* Block;
    TqmBlockSizeAll Size;
};

TqmHandleTableOf<TqmMapableBlock>& MapableBlocks()
{
    static auto* table = new TqmHandleTableOf<TqmMapableBlock>;
    return *table;
}

TqmMapableBlockHandle CMapableBlockAlloc(TqmBlockSizeAll aSize)
{
    if (aSize >= qmBlockSizeAllCount)
        return 0;
    void* block = BlockPools()[aSize].Alloc();
    if (!block)
        return 0;
    try
    {
        return MapableBlocks().Add(new TqmMapableBlock{block, aSize});
    }
    catch (...)
    {
        BlockPools()[aSize].Dispose(block);
        return 0;
    }
}

bool CMapableBlockFree(TqmMapableBlockHandle aHandle)
{
    TqmMapableBlock* entry = MapableBlocks().Remove(aHandle);
    if (!entry)
        return false;
    BlockPools()[entry->Size].Dispose(entry->Block);
    delete entry;
    return true;
}

void* CMapableBlockMap(TqmMapableBlockHandle aHandle)
{
    TqmMapableBlock* entry = MapableBlocks().Lookup(aHandle);
    return entry ? entry->Block : nullptr;
}

bool CMapableBlockUnmap(TqmMapableBlockHandle aHandle, void* aAddress)
{
    TqmMapableBlock* entry = MapableBlocks().Lookup(aHandle);
    return entry && aAddress && entry->Block == aAddress;
}

TqmMemoryManagerTable MakeTable()
{
    TqmMemoryManagerTable t{};
    t.GetMem = CGetMem;
    t.FreeMem = CFreeMem;
    t.ReallocMem = CReallocMem;
    t.GetPool = CGetPool;
    t.GetAllocSize = CGetAllocSize;
    t.GetHeapStatus = CGetHeapStatus;
    for (int i = 0; i < qmBlockSizeAllCount; ++i)
        t.CommittedBlockPools[i] = reinterpret_cast<uintptr_t>(&BlockPools()[i]);
    t.ZeroBlock = cZeroBlock;
    t.CommittedBlockPoolAlloc = CBlockPoolAlloc;
    t.CommittedBlockPoolDispose = CBlockPoolDispose;
    t.MemoryPoolAlloc = CMemoryPoolAlloc;
    t.MemoryPoolDispose = CMemoryPoolDispose;
    t.PhysicalMemoryAvailable = false;
    t.PhysicalMemoryActive = false;
    t.MapableBlockAlloc = CMapableBlockAlloc;
    t.MapableBlockFree = CMapableBlockFree;
    t.MapableBlockMap = CMapableBlockMap;
    t.MapableBlockUnmap = CMapableBlockUnmap;
    return t;
}

} // namespace

const TqmMemoryManagerTable& qmMemoryManagerProvider()
{
    static const TqmMemoryManagerTable table = MakeTable();
    return table;
}

} // namespace qm
