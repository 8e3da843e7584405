#pragma once
// The general-purpose allocator of the memory manager: 62 pools of fixed-size items living in
// 64 KB blocks of the block manager for requests up to 32,735 bytes, and page-granular large
// allocations with a trailer for anything bigger.

#include "foundation/qmllLockedFuncs.h"
#include "foundation/qmmmBlockManagerBase.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qm::mm
{

constexpr size_t qmItemMaxSize = 32735;
constexpr int qmPoolCount = 62;
constexpr size_t qmPoolBlockSize = 65536;
constexpr size_t qmPoolBlockFixedHeader = 40; // link, owner, free items, use count, off-list flag

// A 64 KB region that holds objects created once and never freed while the manager runs.
struct TqmUnpagedRegion
{
    char* Base = nullptr;
    size_t Fill = 0;
    bool Start();
    void Stop();
    void* Take(size_t size);
};

class TqmUnpagedObject
{
  public:
    static void* operator new(size_t size, TqmUnpagedRegion& region) { return region.Take(size); }
    // Freeing an instance gives no memory back.
    static void operator delete(void*) {}
    static void operator delete(void*, TqmUnpagedRegion&) {}
};

class TqmMemoryPool;
class TqmItemManager;

// Header at the start of every 64 KB block of a pool; the allocation bitmap follows it.
struct TqmPoolBlock
{
    TqmListEntry Link;
    TqmMemoryPool* Owner;
    TqmListHead FreeItems; // counted
    uint32_t InUse;
    uint32_t OffList;
};
static_assert(offsetof(TqmPoolBlock, OffList) + 4 == qmPoolBlockFixedHeader);

class TqmMemoryPool : public TqmUnpagedObject
{
  public:
    TqmMemoryPool(TqmItemManager& manager, uint32_t itemSize, int index);

    // One item, nil when memory is exhausted. Only `requested` bytes become addressable in
    // sanitizer builds.
    void* Alloc(size_t requested);
    // Raises the invalid-pointer error for an address that is not an allocated item of this pool.
    void DisposeDirect(void* item);
    void Dispose(void*& item);
    void Cleanup();
    // True when the address is the start of an item of this pool that is in use.
    bool IsAllocated(const void* item) const;

    // Takes up to `count` free items out of the pool's blocks, linked from first to last, without
    // marking them allocated; returns how many (0 when memory is exhausted). They stay counted as in
    // use by their blocks until they are given back.
    uint32_t TakeItems(uint32_t count, TqmListEntry*& first, TqmListEntry*& last);
    // As TakeItems, but every free item of one block at once; the block then belongs to nobody's
    // list until an item of it is freed, so a thread that refills this way works on blocks of its
    // own and shares no allocation bitmap with other threads. A block none of whose items is in use
    // comes as its whole item area from `fresh` (first nil), never linked: the items go out in
    // address order without a read of any link.
    uint32_t TakeBlockItems(TqmListEntry*& first, char*& fresh);
    // Keeps the untouched rest of a block taken whole, from `fresh` to the end of its item area,
    // for the next TakeBlockItems: a thread that ends hands it on without linking its items.
    void StashFreshItems(char* fresh);
    // Gives back `count` items of one block, linked from first to last.
    void ReturnItems(TqmListEntry* first, TqmListEntry* last, uint32_t count);
    // Marks a taken item allocated; raises the invalid-pointer error when it is no item start or was
    // allocated already.
    void MarkAllocated(void* item);
    // Marks an item free; raises the invalid-pointer error unless it is an allocated item of this pool
    // (whether the item's block is one of this pool's is known already when ownerChecked).
    void MarkFree(void* item, bool ownerChecked = false);

    uint32_t ItemSize() const { return mpItemSize; }
    uint32_t ItemsPerBlock() const { return mpItemsPerBlock; }
    uint32_t BlockHeaderSize() const { return mpBlockHeaderSize; }
    int Index() const { return fIndex; }

    // The two partial lists come once per shard: a thread gives blocks back to its own shard and
    // takes from it first, so that threads seldom work on the same blocks.
    struct alignas(64) TqmPartialLists
    {
        TqmListHead Head1;
        TqmListHead Head2;
    };
    static constexpr int Shards = 8;

    // Read on every allocation and free.
    uint32_t mpBlockHeaderSize = 0;
    uint32_t mpItemSize = 0;
    uint32_t mpItemsPerBlock = 0;
    // Changed as blocks come and go: kept off the line above.
    alignas(64) uint32_t mpPartialFreeBlockBool = 0;
    uint32_t mpNeedCleanup = 0;
    TqmListHead mpFreeBlockHead{};
    // Untouched rests of blocks taken whole, linked through their first items; their items stay
    // counted as in use by their blocks, so no block goes while its rest waits here.
    TqmListHead mpFreshRests{};
    TqmPartialLists mpPartialFreeBlockHeads[Shards]{};

  private:
    TqmListHead& CurrentList(int shard);
    TqmListHead& OtherList(int shard);
    TqmListHead& CurrentList();
    // aLinked: the free list of the new block holds every item; else it is empty, for a caller that
    // takes the whole block at once.
    TqmPoolBlock* NewBlock(bool aLinked);
    TqmPoolBlock* TakeBlock(bool aLinked = true);
    void ReleaseBlock(TqmPoolBlock* block);
    void TakeOffList(TqmPoolBlock* block);
    // Items of a stashed rest, from `fresh` to the end of its block's item area.
    uint32_t FreshCount(const char* fresh) const;
    // Links every stashed rest and gives its items back to its block.
    void ReturnFreshRests();
    // Index of the item at `address` of `block`, -1 when it is no item start.
    int64_t ItemIndex(const TqmPoolBlock* block, const char* address) const;
    static TqmPoolBlock* BlockOf(const void* item)
    {
        return reinterpret_cast<TqmPoolBlock*>(reinterpret_cast<uintptr_t>(item) & ~(qmPoolBlockSize - 1));
    }
    static uint32_t* Bitmap(const TqmPoolBlock* block)
    {
        return reinterpret_cast<uint32_t*>(reinterpret_cast<uintptr_t>(block) + qmPoolBlockFixedHeader);
    }

    TqmItemManager* fManager;
    uint64_t fReciprocal; // 2^40 / item size, rounded up: item index by multiplication
    int fIndex;
};
static_assert(sizeof(TqmMemoryPool) % 64 == 0);

// Trailer in the last bytes of the committed pages of a large allocation.
struct TqmLargeTrailer
{
    size_t Size;        // requested size
    uintptr_t Growable; // 0 for a plain region, 1 for a reservation that can grow in place
    char* Base;
    uint32_t MappedUnits;   // 64 KB units
    uint32_t ReservedUnits; // 64 KB units
    uint32_t PagesInUse;
    uint32_t PagesCommitted;
    uint32_t GrowthCount;
    uint32_t Spare;
};
constexpr size_t qmLargeTrailerSize = sizeof(TqmLargeTrailer);
static_assert(qmLargeTrailerSize == 48);

// Large regions freed lately, kept mapped for reuse until the cleanup gives them back: unmapping
// costs every thread of the process a translation-buffer flush, and fresh pages fault again.
struct TqmLargeCache
{
    static constexpr int Slots = 64;
    static constexpr size_t MaxRegion = size_t(4) << 20; // committed bytes
    static constexpr size_t MaxBytes = size_t(64) << 20;
    struct Region
    {
        char* Base;
        uint32_t Pages;         // committed
        uint32_t ReservedUnits; // 0 for a plain region
    };
    std::mutex Lock;
    Region Regions[Slots];
    int Count = 0;
    size_t Bytes = 0;
};

struct TqmItemCounters
{
    size_t Reserved;  // large reservations
    size_t Allocated; // item sizes and large requests
    size_t Header;    // pool block headers
};

class TqmItemManager
{
  public:
    bool Start(TqmBlockManager& blocks);
    void Stop();

    void* GetMem(size_t size);
    // 0 on success, non-zero when the address is no allocation of this manager. A damaged item or
    // an item freed twice raises the invalid-pointer error.
    int FreeMem(void* address);
    // The new address, or nil (the old block unchanged) when memory is exhausted.
    void* ReallocMem(void* address, size_t size);

    static uintptr_t GetPool(size_t itemSize) { return (itemSize + 7) & ~uintptr_t(7); }
    void* PoolAlloc(uintptr_t pool);
    int PoolDispose(uintptr_t pool, void* item);

    // The pool that serves a request of `size` bytes (1 to 32,735).
    TqmMemoryPool* PoolFor(size_t size) const
    {
        return size <= 64 ? fSmallLookup[size >> 2] : fLargeLookup[(size - 1) >> 5];
    }
    TqmMemoryPool* Pool(int index) const { return fPools[index]; }
    // The pool whose block holds the address, nil when none does.
    TqmMemoryPool* PoolOfAddress(const void* address) const;
    const TqmLargeTrailer* LargeTrailer(const void* address) const;

    void CleanupPools();
    // Keeps freed items in a small cache of each thread, handed out again without touching the
    // pools' shared lists. Only the process manager does this.
    void EnableThreadCaches();
    // Gives the calling thread's cached items back to their pools.
    void FlushThreadCache();
    // Gives the cached large regions back to the system; returns how many there were.
    int ReleaseCachedLarge();

    TqmBlockManager& Blocks() { return *fBlocks; }
    TqmCommitAccount& Account() { return fBlocks->Chunks().Account(); }
    TqmItemCounters& Counters() { return fCounters; }

  private:
    friend class TqmMemoryPool;

    void SetBlockOwner(const void* block, TqmMemoryPool* pool);
    void* AllocLarge(size_t size, uint32_t growthCount);
    int FreeLarge(void* address);
    void* ReallocItem(TqmMemoryPool* pool, void* address, size_t size);
    void* AllocItem(TqmMemoryPool* pool, size_t requested);
    void FreeItem(TqmMemoryPool* pool, void* item);
    void* ReallocLarge(TqmLargeTrailer* trailer, size_t size);
    TqmLargeTrailer* WriteTrailer(char* base, size_t size, uint32_t growable, uint32_t mapped,
                                  uint32_t reserved, uint32_t pagesCommitted, uint32_t growthCount);
    void* PlaceLarge(char* base, size_t size, uint32_t growthCount, uint32_t mapped, uint32_t reserved,
                     uint32_t committed, size_t reservation);
    void UnmapLarge(TqmLargeTrailer* trailer);
    void UnmapRegion(char* base, size_t committedBytes, size_t reservation);
    // A cached region: plain ones by committed pages, growable ones by reserved units.
    char* TakeCachedRegion(uint32_t pages, uint32_t reservedUnits, uint32_t& regionPages,
                           uint32_t& regionUnits);
    bool CacheRegion(char* base, uint32_t pages, uint32_t reservedUnits);

    // Lookup tree from address shr 16 to the trailer of a large allocation.
    void** TreeSlot(uintptr_t key, bool create);
    bool Register(TqmLargeTrailer* trailer);
    void Unregister(const char* base);
    void FreeTree(void** node, int level);

    // Read on every allocation and free, written only at start and stop.
    TqmBlockManager* fBlocks = nullptr;
    const char* fArena = nullptr;
    TqmMemoryPool** fBlockOwners = nullptr; // one slot per 64 KB block of the arena
    bool fThreadCaches = false;
    TqmMemoryPool* fPools[qmPoolCount] = {};
    TqmMemoryPool* fSmallLookup[17] = {};
    TqmMemoryPool* fLargeLookup[1023] = {};
    TqmMemoryPool* fNodePool = nullptr;
    void** fTreeRoot = nullptr;
    int fTreeLevels = 0;
    TqmUnpagedRegion fRegion;
    // Written by many threads: kept off the cache lines above.
    alignas(64) TqmItemCounters fCounters{};
    alignas(64) TqmLargeCache fLargeCache;
};

} // namespace qm::mm
