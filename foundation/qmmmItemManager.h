#pragma once
// The general-purpose allocator of the memory manager: 62 pools of fixed-size items living in
// 64 KB blocks of the block manager for requests up to 32,735 bytes, and page-granular large
// allocations with a trailer for anything bigger.

#include "foundation/qmllLockedFuncs.h"
#include "foundation/qmmmBlockManagerBase.h"

#include <cstddef>
#include <cstdint>

namespace qm::mm {

constexpr size_t qmItemMaxSize = 32735;
constexpr int qmPoolCount = 62;
constexpr size_t qmPoolBlockSize = 65536;
constexpr size_t qmPoolBlockFixedHeader = 40; // link, owner, free items, use count, off-list flag

[[noreturn]] void qmRaiseInvalidPointer();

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
    TqmListHead FreeItems;
    uint32_t InUse;
    uint32_t OffList;
};
static_assert(offsetof(TqmPoolBlock, OffList) + 4 == qmPoolBlockFixedHeader);

class TqmMemoryPool : public TqmUnpagedObject
{
public:
    TqmMemoryPool(TqmItemManager& manager, uint32_t itemSize);

    // One item, nil when memory is exhausted. Only `requested` bytes become addressable in
    // sanitizer builds.
    void* Alloc(size_t requested);
    // Raises the invalid-pointer error for an address that is not an allocated item of this pool.
    void DisposeDirect(void* item);
    void Dispose(void*& item);
    void Cleanup();
    // True when the address is the start of an item of this pool that is in use.
    bool IsAllocated(const void* item) const;

    uint32_t ItemSize() const { return mpItemSize; }
    uint32_t ItemsPerBlock() const { return mpItemsPerBlock; }
    uint32_t BlockHeaderSize() const { return mpBlockHeaderSize; }

    uint32_t mpPartialFreeBlockBool = 0;
    TqmListHead mpPartialFreeBlockHead1{};
    TqmListHead mpPartialFreeBlockHead2{};
    TqmListHead mpFreeBlockHead{};
    uint32_t mpNeedCleanup = 0;
    uint32_t mpBlockHeaderSize = 0;
    uint32_t mpItemSize = 0;
    uint32_t mpItemsPerBlock = 0;

private:
    TqmListHead& CurrentList();
    TqmListHead& OtherList();
    TqmPoolBlock* NewBlock();
    void ReleaseBlock(TqmPoolBlock* block);
    void TakeOffList(TqmPoolBlock* block);
    uint32_t* Bitmap(TqmPoolBlock* block) const
    {
        return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(block) + qmPoolBlockFixedHeader);
    }

    TqmItemManager* fManager;
};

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

    TqmBlockManager& Blocks() { return *fBlocks; }
    TqmCommitAccount& Account() { return fBlocks->Chunks().Account(); }
    TqmItemCounters& Counters() { return fCounters; }

private:
    friend class TqmMemoryPool;

    void SetBlockOwner(const void* block, TqmMemoryPool* pool);
    void* AllocLarge(size_t size, uint32_t growthCount);
    int FreeLarge(void* address);
    void* ReallocItem(TqmMemoryPool* pool, void* address, size_t size);
    void* ReallocLarge(TqmLargeTrailer* trailer, size_t size);
    TqmLargeTrailer* WriteTrailer(char* base, size_t size, uint32_t growable, uint32_t mapped, uint32_t reserved,
                                  uint32_t pagesCommitted, uint32_t growthCount);
    void UnmapLarge(TqmLargeTrailer* trailer);

    // Lookup tree from address shr 16 to the trailer of a large allocation.
    void** TreeSlot(uintptr_t key, bool create);
    bool Register(TqmLargeTrailer* trailer);
    void Unregister(const char* base);
    void FreeTree(void** node, int level);

    TqmBlockManager* fBlocks = nullptr;
    TqmUnpagedRegion fRegion;
    TqmMemoryPool* fPools[qmPoolCount] = {};
    TqmMemoryPool* fSmallLookup[17] = {};
    TqmMemoryPool* fLargeLookup[1023] = {};
    TqmMemoryPool** fBlockOwners = nullptr; // one slot per 64 KB block of the arena
    TqmMemoryPool* fNodePool = nullptr;
    void** fTreeRoot = nullptr;
    int fTreeLevels = 0;
    TqmItemCounters fCounters{};
};

} // namespace qm::mm
