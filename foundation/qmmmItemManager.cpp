#include "foundation/qmmmItemManager.h"

#include "foundation/qmllMemoryManager.h"
#include "foundation/qmmmSanitizer.h"
#include "platform/Exceptions.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#if QM_MM_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace qm::mm
{

namespace
{

const uint32_t kPoolSizes[qmPoolCount] = {
    4,    8,    16,   32,   48,   64,   96,   128,  160,  192,   224,   256,   288,   320,   352,  384,
    416,  448,  480,  512,  544,  576,  608,  640,  672,  704,   736,   768,   800,   832,   864,  896,
    928,  960,  992,  1024, 1280, 1536, 1792, 2048, 2304, 2560,  2816,  3072,  3328,  3584,  3840, 4064,
    4352, 4672, 5024, 5440, 5952, 6528, 7264, 8160, 9344, 10912, 13088, 16352, 21824, 32736,
};

constexpr size_t kUnpagedRegionSize = 65536;
constexpr size_t kUnitShift = 16;
constexpr size_t kUnitSize = size_t(1) << kUnitShift;
constexpr uint32_t kMaxReservedUnits = 32767;
constexpr size_t kTreeNodeBytes = 256 * sizeof(void*);
// Beyond this a request cannot be a real allocation; refusing it keeps the unit arithmetic exact.
constexpr size_t kLargestRequest = size_t(1) << 46;

inline void AddSize(size_t& counter, size_t bytes)
{
    __atomic_add_fetch(&counter, bytes, __ATOMIC_RELAXED);
}
inline void SubSize(size_t& counter, size_t bytes)
{
    __atomic_sub_fetch(&counter, bytes, __ATOMIC_RELAXED);
}

inline TqmListEntry* FirstEntry(const TqmListHead& head)
{
    return __atomic_load_n(&head.lhFirst, __ATOMIC_ACQUIRE);
}

inline uint32_t UnitsFor(size_t size)
{
    return uint32_t((size + kUnitSize - 1 + qmLargeTrailerSize) >> kUnitShift);
}
inline uint32_t PagesFor(size_t size)
{
    return uint32_t((size + qmPageSize - 1 + qmLargeTrailerSize) >> 12);
}

// Maps `size` bytes starting on a 64 KB boundary, as pool items never do.
char* MapAligned(size_t size, int protection)
{
    size_t extra = kUnitSize - qmPageSize;
    void* mapping =
        mmap(nullptr, size + extra, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
    uintptr_t aligned = (start + kUnitSize - 1) & ~(kUnitSize - 1);
    if (aligned > start) munmap(mapping, aligned - start);
    if (size_t tail = start + size + extra - (aligned + size))
        munmap(reinterpret_cast<void*>(aligned + size), tail);
    return reinterpret_cast<char*>(aligned);
}

// Links `count` adjacent items of `size` bytes from `first` in address order; returns the last.
TqmListEntry* LinkItems(char* first, uint32_t count, uint32_t size)
{
    for (uint32_t i = 0; i + 1 < count; ++i)
        qmWriteListLink(reinterpret_cast<TqmListEntry*>(first + size_t(i) * size),
                        reinterpret_cast<TqmListEntry*>(first + size_t(i + 1) * size));
    auto* last = reinterpret_cast<TqmListEntry*>(first + size_t(count - 1) * size);
    qmWriteListLink(last, nullptr);
    return last;
}

// Sanitizer view of a large block: data and trailer addressable, the gap between them not.
void ShowLargeBlock(const TqmLargeTrailer* trailer)
{
    char* gapStart = trailer->Base + trailer->Size;
    QM_MM_UNPOISON(trailer->Base,
                   size_t(reinterpret_cast<const char*>(trailer) - trailer->Base) + qmLargeTrailerSize);
    QM_MM_POISON(gapStart, size_t(reinterpret_cast<const char*>(trailer) - gapStart));
    (void)gapStart;
}

// Large blocks hold pointers to C-library blocks too; the leak checker scans them as roots.
void WatchRoots(const TqmLargeTrailer* trailer, bool watch)
{
#if QM_MM_ASAN
    size_t bytes = size_t(trailer->PagesCommitted) * qmPageSize;
    if (watch)
        __lsan_register_root_region(trailer->Base, bytes);
    else
        __lsan_unregister_root_region(trailer->Base, bytes);
#else
    (void)trailer;
    (void)watch;
#endif
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Unpaged region

bool TqmUnpagedRegion::Start()
{
    void* mapping =
        mmap(nullptr, kUnpagedRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return false;
    mlock(mapping, kUnpagedRegionSize); // best effort: the lock limit may be too small
    Base = static_cast<char*>(mapping);
    Fill = 0;
    return true;
}

void TqmUnpagedRegion::Stop()
{
    if (!Base) return;
    munlock(Base, kUnpagedRegionSize);
    munmap(Base, kUnpagedRegionSize);
    Base = nullptr;
}

void* TqmUnpagedRegion::Take(size_t size)
{
    size_t rounded = (size + 15) & ~size_t(15);
    size_t at = __atomic_fetch_add(&Fill, rounded, __ATOMIC_RELAXED);
    if (at + rounded > kUnpagedRegionSize) qmRaiseOutOfMemory();
    return Base + at;
}

// ---------------------------------------------------------------------------------------------
// Pools

TqmMemoryPool::TqmMemoryPool(TqmItemManager& manager, uint32_t itemSize, int index)
    : fManager(&manager), fIndex(index)
{
    // An item must hold a list link while it is free, so no item is smaller than a pointer.
    uint32_t size = itemSize == 4 ? 4 : ((itemSize - 1) & ~7u) + 8;
    mpItemSize = std::max<uint32_t>(size, sizeof(TqmListEntry));
    uint32_t estimate = uint32_t((qmPoolBlockSize - 1 - qmPoolBlockFixedHeader) / mpItemSize);
    mpBlockHeaderSize = (uint32_t(qmPoolBlockFixedHeader) + (estimate + 7) / 8 + 15) & ~15u;
    mpItemsPerBlock = (uint32_t(qmPoolBlockSize - 1) - mpBlockHeaderSize) / mpItemSize;
    if (mpItemsPerBlock == 0) throw EInvalidOperation(u"Assertion failed: item pool without items");
    // Exact for every offset below 2^16: the rounding error stays under 1 / item size.
    fReciprocal = ((uint64_t(1) << 40) + mpItemSize - 1) / mpItemSize;
    for (TqmPartialLists& lists : mpPartialFreeBlockHeads)
    {
        qmInitListHead(lists.Head1);
        qmInitListHead(lists.Head2);
    }
    qmInitListHead(mpFreeBlockHead);
    qmInitListHead(mpFreshRests);
}

namespace
{

// The calling thread's shard, handed out in turn.
thread_local uint32_t tShard = ~0u;
uint32_t gNextShard = 0;

inline int ThreadShard()
{
    if (tShard == ~0u) tShard = __atomic_fetch_add(&gNextShard, 1u, __ATOMIC_RELAXED) % TqmMemoryPool::Shards;
    return int(tShard);
}

} // namespace

TqmListHead& TqmMemoryPool::CurrentList(int shard)
{
    TqmPartialLists& lists = mpPartialFreeBlockHeads[shard];
    return __atomic_load_n(&mpPartialFreeBlockBool, __ATOMIC_ACQUIRE) == 0 ? lists.Head1 : lists.Head2;
}

TqmListHead& TqmMemoryPool::OtherList(int shard)
{
    TqmPartialLists& lists = mpPartialFreeBlockHeads[shard];
    return __atomic_load_n(&mpPartialFreeBlockBool, __ATOMIC_ACQUIRE) == 0 ? lists.Head2 : lists.Head1;
}

TqmListHead& TqmMemoryPool::CurrentList()
{
    return CurrentList(ThreadShard());
}

QM_MM_NO_ASAN TqmPoolBlock* TqmMemoryPool::NewBlock(bool aLinked)
{
    auto* memory = static_cast<char*>(fManager->fBlocks->AllocateBlock(qmBlockClass64K));
    if (!memory) return nullptr;
    auto* block = reinterpret_cast<TqmPoolBlock*>(memory);
    std::memset(memory, 0, mpBlockHeaderSize);
    block->Owner = this;
    char* first = memory + mpBlockHeaderSize;
    if (aLinked)
    {
        LinkItems(first, mpItemsPerBlock, mpItemSize);
        // A counted list: a thread that takes every free item of the block learns their number at once.
        block->FreeItems.lhFirst = reinterpret_cast<TqmListEntry*>(first);
        block->FreeItems.lhReserved = mpItemsPerBlock;
    }
    QM_MM_POISON(first, qmPoolBlockSize - mpBlockHeaderSize);
    AddSize(fManager->fCounters.Header, mpBlockHeaderSize);
    fManager->SetBlockOwner(block, this);
    return block;
}

void TqmMemoryPool::ReleaseBlock(TqmPoolBlock* block)
{
    fManager->SetBlockOwner(block, nullptr);
    block->Owner = nullptr;
    SubSize(fManager->fCounters.Header, mpBlockHeaderSize);
    fManager->fBlocks->FreeBlock(block);
}

// The block is full and on no list. A free that put an item back meanwhile may already have
// found the flag; whichever of the two turns it back pushes the block.
void TqmMemoryPool::TakeOffList(TqmPoolBlock* block)
{
    uint32_t expected = 0;
    if (!__atomic_compare_exchange_n(&block->OffList, &expected, 1u, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        qmRaiseInvalidPointer();
    expected = 1;
    if (FirstEntry(block->FreeItems) && __atomic_compare_exchange_n(&block->OffList, &expected, 0u, false,
                                                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        qmInterlockedPushEntry(CurrentList(), &block->Link);
}

// A block with items in use from the partial lists (the thread's own shard first), else an empty
// one, else a new one.
TqmPoolBlock* TqmMemoryPool::TakeBlock(bool aLinked)
{
    const int own = ThreadShard();
    for (int i = 0; i < Shards;)
    {
        const int shard = (own + i) % Shards;
        auto* block = reinterpret_cast<TqmPoolBlock*>(qmInterlockedPopEntry(CurrentList(shard)));
        if (!block) // a cleanup may have left blocks on the other list
            block = reinterpret_cast<TqmPoolBlock*>(qmInterlockedPopEntry(OtherList(shard)));
        if (!block)
        {
            ++i;
            continue;
        }
        if (__atomic_load_n(&block->InUse, __ATOMIC_ACQUIRE) != 0) return block;
        qmInterlockedPushEntry(mpFreeBlockHead, &block->Link);
    }
    if (auto* block = reinterpret_cast<TqmPoolBlock*>(qmInterlockedPopEntry(mpFreeBlockHead))) return block;
    return NewBlock(aLinked);
}

uint32_t TqmMemoryPool::TakeItems(uint32_t count, TqmListEntry*& first, TqmListEntry*& last)
{
    for (;;)
    {
        TqmPoolBlock* block = TakeBlock();
        if (!block) return 0;
        uint32_t taken = 0;
        first = last = nullptr;
        while (taken < count)
        {
            TqmListEntry* entry = qmInterlockedPopEntryCounted(block->FreeItems);
            if (!entry) break;
            if (last)
                qmWriteListLink(last, entry);
            else
                first = entry;
            last = entry;
            ++taken;
        }
        if (taken == 0)
        {
            TakeOffList(block); // a full block reached the list
            continue;
        }
        qmWriteListLink(last, nullptr);
        __atomic_add_fetch(&block->InUse, taken, __ATOMIC_ACQ_REL);
        AddSize(fManager->fCounters.Allocated, size_t(taken) * mpItemSize);
        if (FirstEntry(block->FreeItems))
            qmInterlockedPushEntry(CurrentList(), &block->Link);
        else
            TakeOffList(block);
        return taken;
    }
}

uint32_t TqmMemoryPool::FreshCount(const char* fresh) const
{
    const char* end = reinterpret_cast<const char*>(BlockOf(fresh)) + mpBlockHeaderSize +
                      size_t(mpItemsPerBlock) * mpItemSize;
    return uint32_t(size_t(end - fresh) / mpItemSize);
}

void TqmMemoryPool::StashFreshItems(char* fresh)
{
    // Free for the counters while they wait, as items given back are; the block keeps them in use.
    SubSize(fManager->fCounters.Allocated, size_t(FreshCount(fresh)) * mpItemSize);
    qmInterlockedPushEntry(mpFreshRests, reinterpret_cast<TqmListEntry*>(fresh));
}

void TqmMemoryPool::ReturnFreshRests()
{
    TqmListEntry* rest = qmInterlockedFlushList(mpFreshRests);
    while (rest)
    {
        TqmListEntry* next = qmReadListLink(rest);
        auto* fresh = reinterpret_cast<char*>(rest);
        const uint32_t count = FreshCount(fresh);
        // ReturnItems counts them free once more.
        AddSize(fManager->fCounters.Allocated, size_t(count) * mpItemSize);
        ReturnItems(rest, LinkItems(fresh, count, mpItemSize), count);
        rest = next;
    }
}

uint32_t TqmMemoryPool::TakeBlockItems(TqmListEntry*& first, char*& fresh)
{
    fresh = nullptr;
    // A rest that an ended thread left comes first: its items need no link read.
    if (TqmListEntry* rest = qmInterlockedPopEntry(mpFreshRests))
    {
        first = nullptr;
        fresh = reinterpret_cast<char*>(rest);
        const uint32_t count = FreshCount(fresh);
        AddSize(fManager->fCounters.Allocated, size_t(count) * mpItemSize);
        return count;
    }
    for (;;)
    {
        TqmPoolBlock* block = TakeBlock(false);
        if (!block) return 0;
        uint32_t taken;
        first = qmInterlockedFlushListCounted(block->FreeItems, taken);
        if (__atomic_load_n(&block->InUse, __ATOMIC_ACQUIRE) == 0)
        {
            // No item of the block is in use or cached, and the block is on no list: nobody else can
            // reach it. Its free list (every item, or none for a new block) is dropped for the area,
            // flushed again first: a free that pushed its items after the flush above and then dropped
            // the count to 0 left them there, and they would be handed out twice.
            uint32_t late;
            qmInterlockedFlushListCounted(block->FreeItems, late);
            first = nullptr;
            fresh = reinterpret_cast<char*>(block) + mpBlockHeaderSize;
            taken = mpItemsPerBlock;
        }
        if (taken > 0)
        {
            __atomic_add_fetch(&block->InUse, taken, __ATOMIC_ACQ_REL);
            AddSize(fManager->fCounters.Allocated, size_t(taken) * mpItemSize);
        }
        TakeOffList(block);
        if (taken > 0) return taken;
    }
}

void TqmMemoryPool::ReturnItems(TqmListEntry* first, TqmListEntry* last, uint32_t count)
{
    TqmPoolBlock* block = BlockOf(first);
    SubSize(fManager->fCounters.Allocated, size_t(count) * mpItemSize);
    qmInterlockedPushEntriesCounted(block->FreeItems, first, last, count);
    uint32_t expected = 1;
    if (__atomic_load_n(&block->OffList, __ATOMIC_ACQUIRE) == 1 &&
        __atomic_compare_exchange_n(&block->OffList, &expected, 0u, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        qmInterlockedPushEntry(CurrentList(), &block->Link);
    // Last touch of the block: once its count is 0 a cleanup may release it.
    if (__atomic_sub_fetch(&block->InUse, count, __ATOMIC_ACQ_REL) == 0)
        __atomic_store_n(&mpNeedCleanup, 1u, __ATOMIC_RELEASE);
}

int64_t TqmMemoryPool::ItemIndex(const TqmPoolBlock* block, const char* address) const
{
    size_t offset = size_t(address - reinterpret_cast<const char*>(block));
    if (offset < mpBlockHeaderSize) return -1;
    offset -= mpBlockHeaderSize;
    uint64_t index = (uint64_t(offset) * fReciprocal) >> 40;
    if (index * mpItemSize != offset || index >= mpItemsPerBlock) return -1;
    return int64_t(index);
}

void TqmMemoryPool::MarkAllocated(void* item)
{
    TqmPoolBlock* block = BlockOf(item);
    int64_t index = ItemIndex(block, static_cast<const char*>(item));
    if (index < 0) qmRaiseInvalidPointer();
    uint32_t mask = 1u << (index & 31);
    if (__atomic_fetch_or(&Bitmap(block)[index >> 5], mask, __ATOMIC_ACQ_REL) & mask) qmRaiseInvalidPointer();
}

void TqmMemoryPool::MarkFree(void* item, bool ownerChecked)
{
    TqmPoolBlock* block = BlockOf(item);
    int64_t index = ownerChecked || fManager->PoolOfAddress(item) == this
                        ? ItemIndex(block, static_cast<const char*>(item))
                        : -1;
    if (index < 0) qmRaiseInvalidPointer();
    uint32_t mask = 1u << (index & 31);
    if (!(__atomic_fetch_and(&Bitmap(block)[index >> 5], ~mask, __ATOMIC_ACQ_REL) & mask))
        qmRaiseInvalidPointer(); // freed twice
    QM_MM_POISON(item, mpItemSize);
}

void* TqmMemoryPool::Alloc(size_t requested)
{
    TqmListEntry *first, *last;
    if (TakeItems(1, first, last) == 0) return nullptr;
    MarkAllocated(first);
    QM_MM_UNPOISON(first, std::min<size_t>(requested, mpItemSize));
    return first;
}

void TqmMemoryPool::DisposeDirect(void* item)
{
    MarkFree(item);
    auto* entry = static_cast<TqmListEntry*>(item);
    ReturnItems(entry, entry, 1);
}

bool TqmMemoryPool::IsAllocated(const void* item) const
{
    TqmPoolBlock* block = BlockOf(item);
    int64_t index =
        fManager->PoolOfAddress(item) == this ? ItemIndex(block, static_cast<const char*>(item)) : -1;
    return index >= 0 &&
           ((__atomic_load_n(&Bitmap(block)[index >> 5], __ATOMIC_ACQUIRE) >> (index & 31)) & 1);
}

void TqmMemoryPool::Dispose(void*& item)
{
    if (void* old = __atomic_exchange_n(&item, nullptr, __ATOMIC_ACQ_REL)) DisposeDirect(old);
}

void TqmMemoryPool::Cleanup()
{
    // Waiting rests go back first, so that a block they alone kept can go in this same sweep.
    ReturnFreshRests();
    if (__atomic_exchange_n(&mpNeedCleanup, 0u, __ATOMIC_ACQ_REL))
    {
        for (int shard = 0; shard < Shards; ++shard)
        {
            TqmListHead& other = OtherList(shard);
            // Take the whole list at once: the blocks are ours to sort then.
            TqmListEntry* entry = qmInterlockedFlushList(CurrentList(shard));
            while (entry)
            {
                auto* block = reinterpret_cast<TqmPoolBlock*>(entry);
                entry = entry->leNext;
                if (__atomic_load_n(&block->InUse, __ATOMIC_ACQUIRE) > 0)
                    qmInterlockedPushEntry(other, &block->Link);
                else
                    ReleaseBlock(block);
            }
        }
        __atomic_xor_fetch(&mpPartialFreeBlockBool, 1u, __ATOMIC_ACQ_REL);
    }
    while (auto* block = reinterpret_cast<TqmPoolBlock*>(qmInterlockedPopEntry(mpFreeBlockHead)))
    {
        if (__atomic_load_n(&block->InUse, __ATOMIC_ACQUIRE) == 0)
            ReleaseBlock(block);
        else
            qmInterlockedPushEntry(CurrentList(), &block->Link); // never release a block in use
    }
}

// ---------------------------------------------------------------------------------------------
// Thread caches: freed items wait in a per-thread list of their pool and are handed out again
// without a locked list operation. A cached item is free (its allocation bit is clear, so a
// second free is still caught) but its block still counts it as in use.

namespace
{

struct TqmThreadBin
{
    // Items freed lately, handed out first. When the list reaches Limit it becomes the colder list,
    // and the colder list before it goes back to the blocks: no list is ever walked to be cut.
    TqmListEntry* First;
    uint32_t Count; // of the list from First
    uint32_t Limit;
    TqmListEntry* Colder;
    uint32_t ColderCount;
    // Items never handed out of a block taken whole, from Fresh up to FreshEnd.
    char* Fresh;
    char* FreshEnd;
};

struct TqmThreadCache
{
    uint64_t Generation; // of the manager the cached items belong to; 0: none
    TqmThreadBin Bins[qmPoolCount];
};

thread_local TqmThreadCache tCache;

TqmItemManager* gCachingManager = nullptr;
uint64_t gCachingGeneration = 0;
uint64_t gLastGeneration = 0;

// Gives the cached items back when the thread ends.
struct TqmThreadCacheReaper
{
    bool Armed = false;
    ~TqmThreadCacheReaper()
    {
        TqmItemManager* manager = __atomic_load_n(&gCachingManager, __ATOMIC_ACQUIRE);
        if (manager && tCache.Generation == __atomic_load_n(&gCachingGeneration, __ATOMIC_ACQUIRE))
            manager->FlushThreadCache();
    }
};
thread_local TqmThreadCacheReaper tReaper;

// Gives back the chain of items from `first`, a run of one block at a time.
void ReturnChain(TqmMemoryPool* pool, TqmListEntry* first)
{
    while (first)
    {
        const uintptr_t block = reinterpret_cast<uintptr_t>(first) & ~(qmPoolBlockSize - 1);
        TqmListEntry* last = first;
        uint32_t run = 1;
        TqmListEntry* next;
        while ((next = qmReadListLink(last)) &&
               (reinterpret_cast<uintptr_t>(next) & ~(qmPoolBlockSize - 1)) == block)
        {
            last = next;
            ++run;
        }
        pool->ReturnItems(first, last, run);
        first = next;
    }
}

} // namespace

void TqmItemManager::EnableThreadCaches()
{
    fThreadCaches = true;
    __atomic_store_n(&gCachingGeneration, __atomic_add_fetch(&gLastGeneration, 1, __ATOMIC_ACQ_REL),
                     __ATOMIC_RELEASE);
    __atomic_store_n(&gCachingManager, this, __ATOMIC_RELEASE);
}

void TqmItemManager::FlushThreadCache()
{
    if (!fThreadCaches || tCache.Generation != __atomic_load_n(&gCachingGeneration, __ATOMIC_ACQUIRE)) return;
    for (int i = 0; i < qmPoolCount; ++i)
    {
        TqmThreadBin& bin = tCache.Bins[i];
        TqmListEntry* first = bin.First;
        TqmListEntry* colder = bin.Colder;
        bin.First = bin.Colder = nullptr;
        bin.Count = bin.ColderCount = 0;
        ReturnChain(fPools[i], first);
        ReturnChain(fPools[i], colder);
        // The untouched rest of a block waits whole for the next thread: linking its items here
        // would touch every one of them, and their pages, on the ending thread's way out.
        if (bin.Fresh != bin.FreshEnd) fPools[i]->StashFreshItems(bin.Fresh);
        bin.Fresh = bin.FreshEnd = nullptr;
    }
}

void* TqmItemManager::AllocItem(TqmMemoryPool* pool, size_t requested)
{
    if (!fThreadCaches) return pool->Alloc(requested);
    TqmThreadCache& cache = tCache;
    const uint64_t generation = __atomic_load_n(&gCachingGeneration, __ATOMIC_ACQUIRE);
    if (cache.Generation != generation)
    {
        // First use on this thread, or items of a manager that has stopped since: start afresh.
        tReaper.Armed = true;
        for (int i = 0; i < qmPoolCount; ++i)
            cache.Bins[i] =
                TqmThreadBin{nullptr, 0, fPools[i]->ItemsPerBlock() / 2 + 1, nullptr, 0, nullptr, nullptr};
        cache.Generation = generation;
    }
    TqmThreadBin& bin = cache.Bins[pool->Index()];
    // Items freed lately first: they are likely still in the processor's cache.
    TqmListEntry* item = bin.First;
    if (!item && bin.Colder)
    {
        item = bin.Colder;
        bin.Count = bin.ColderCount;
        bin.Colder = nullptr;
        bin.ColderCount = 0;
    }
    if (item)
    {
        bin.First = qmReadListLink(item);
        --bin.Count;
    }
    else
    {
        if (bin.Fresh == bin.FreshEnd)
        {
            char* fresh;
            const uint32_t count = pool->TakeBlockItems(item, fresh);
            if (count == 0) return nullptr;
            if (item)
            {
                bin.First = qmReadListLink(item);
                bin.Count = count - 1;
            }
            else
            {
                bin.Fresh = fresh;
                bin.FreshEnd = fresh + size_t(count) * pool->ItemSize();
            }
        }
        if (!item)
        {
            item = reinterpret_cast<TqmListEntry*>(bin.Fresh);
            bin.Fresh += pool->ItemSize();
        }
    }
    pool->MarkAllocated(item);
    QM_MM_UNPOISON(item, std::min<size_t>(requested, pool->ItemSize()));
    return item;
}

void TqmItemManager::FreeItem(TqmMemoryPool* pool, void* item)
{
    TqmThreadCache& cache = tCache;
    if (!fThreadCaches || cache.Generation != __atomic_load_n(&gCachingGeneration, __ATOMIC_ACQUIRE))
    {
        pool->DisposeDirect(item);
        return;
    }
    pool->MarkFree(item, true); // the pool was found from the address
    TqmThreadBin& bin = cache.Bins[pool->Index()];
    auto* entry = static_cast<TqmListEntry*>(item);
    qmWriteListLink(entry, bin.First);
    bin.First = entry;
    if (++bin.Count < bin.Limit) return;
    TqmListEntry* colder = bin.Colder;
    bin.Colder = bin.First;
    bin.ColderCount = bin.Count;
    bin.First = nullptr;
    bin.Count = 0;
    ReturnChain(pool, colder);
}

// ---------------------------------------------------------------------------------------------
// Item manager

bool TqmItemManager::Start(TqmBlockManager& blocks)
{
    fBlocks = &blocks;
    fArena = blocks.Chunks().Base();
    fCounters = TqmItemCounters{};
    if (!fRegion.Start()) return false;
    size_t ownerBytes = (size_t(qmChunkCount) << qmChunkShift) / qmPoolBlockSize * sizeof(TqmMemoryPool*);
    void* owners = mmap(nullptr, ownerBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (owners == MAP_FAILED)
    {
        fRegion.Stop();
        return false;
    }
    fBlockOwners = static_cast<TqmMemoryPool**>(owners);
    for (int i = 0; i < qmPoolCount; ++i)
        fPools[i] = new (fRegion) TqmMemoryPool(*this, kPoolSizes[i], i);
    // Smallest pool for 4i + 4 bytes, and for 32 (i + 1) bytes.
    auto smallest = [](size_t bytes)
    {
        int i = 0;
        while (kPoolSizes[i] < bytes)
            ++i;
        return i;
    };
    for (int i = 0; i < 17; ++i)
        fSmallLookup[i] = fPools[smallest(size_t(4) * i + 4)];
    for (int i = 0; i < 1023; ++i)
        fLargeLookup[i] = fPools[smallest(size_t(32) * (i + 1))];

    // Depth of the lookup tree: one level per significant byte of the highest user address shr 16,
    // probed with a mapping the system places at the top.
    void* probe = mmap(nullptr, qmPageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uintptr_t top = probe == MAP_FAILED ? (uintptr_t(1) << 47) - 1 : reinterpret_cast<uintptr_t>(probe);
    if (probe != MAP_FAILED) munmap(probe, qmPageSize);
    fTreeLevels = 0;
    for (uintptr_t key = top >> kUnitShift; key; key >>= 8)
        ++fTreeLevels;
    fTreeLevels = std::max(fTreeLevels, 1);
    fNodePool = PoolFor(kTreeNodeBytes);
    fTreeRoot = static_cast<void**>(fNodePool->Alloc(kTreeNodeBytes));
    if (!fTreeRoot)
    {
        Stop();
        return false;
    }
    std::memset(fTreeRoot, 0, kTreeNodeBytes);
    return true;
}

void TqmItemManager::Stop()
{
    if (__atomic_load_n(&gCachingManager, __ATOMIC_ACQUIRE) == this)
    {
        // Items still cached by threads belong to memory about to go: never give them back.
        __atomic_store_n(&gCachingGeneration, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&gCachingManager, nullptr, __ATOMIC_RELEASE);
    }
    fThreadCaches = false;
    ReleaseCachedLarge();
    if (fTreeRoot)
    {
        FreeTree(fTreeRoot, 0);
        fTreeRoot = nullptr;
    }
    for (TqmMemoryPool*& pool : fPools)
    {
        delete pool; // gives no memory back; the blocks go with the arena
        pool = nullptr;
    }
    if (fBlockOwners)
    {
        munmap(fBlockOwners,
               (size_t(qmChunkCount) << qmChunkShift) / qmPoolBlockSize * sizeof(TqmMemoryPool*));
        fBlockOwners = nullptr;
    }
    fRegion.Stop();
}

void TqmItemManager::SetBlockOwner(const void* block, TqmMemoryPool* pool)
{
    size_t slot = size_t(static_cast<const char*>(block) - fArena) / qmPoolBlockSize;
    __atomic_store_n(&fBlockOwners[slot], pool, __ATOMIC_RELEASE);
}

TqmMemoryPool* TqmItemManager::PoolOfAddress(const void* address) const
{
    // Chunk 0 is never used; anything outside the arena is no item.
    uintptr_t offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(fArena);
    if (offset - qmChunkSize >= (size_t(qmChunkCount - 1) << qmChunkShift)) return nullptr;
    return __atomic_load_n(&fBlockOwners[offset / qmPoolBlockSize], __ATOMIC_ACQUIRE);
}

void* TqmItemManager::GetMem(size_t size)
{
    if (size > qmItemMaxSize) return AllocLarge(size, 0);
    return AllocItem(PoolFor(size), size);
}

int TqmItemManager::FreeMem(void* address)
{
    if (reinterpret_cast<uintptr_t>(address) & (qmPoolBlockSize - 1))
    {
        TqmMemoryPool* pool = PoolOfAddress(address);
        if (!pool) return 1;
        FreeItem(pool, address);
        return 0;
    }
    return FreeLarge(address);
}

void* TqmItemManager::ReallocMem(void* address, size_t size)
{
    if (reinterpret_cast<uintptr_t>(address) & (qmPoolBlockSize - 1))
    {
        TqmMemoryPool* pool = PoolOfAddress(address);
        if (!pool || !pool->IsAllocated(address)) qmRaiseInvalidPointer();
        return ReallocItem(pool, address, size);
    }
    auto* trailer = const_cast<TqmLargeTrailer*>(LargeTrailer(address));
    if (!trailer) qmRaiseInvalidPointer();
    return ReallocLarge(trailer, size);
}

void* TqmItemManager::ReallocItem(TqmMemoryPool* pool, void* address, size_t size)
{
    const size_t itemSize = pool->ItemSize();
    size_t request = size;
    size_t keep = size;
    if (size <= itemSize)
    {
        // Shrinking leaves the item in place until it would waste 31/32 of it.
        if (size == itemSize || size * 32 > itemSize)
        {
            QM_MM_UNPOISON(address, size);
            QM_MM_POISON(static_cast<char*>(address) + size, itemSize - size);
            return address;
        }
    }
    else
    {
        // Growing over-allocates small items so that step-by-step growth moves rarely.
        request = size <= 64 ? size * 8 : size <= 1024 ? size * 4 : size <= 8192 ? size * 2 : size;
        keep = itemSize;
    }
    char* moved = static_cast<char*>(GetMem(request));
    if (!moved) return nullptr;
    QM_MM_UNPOISON(address, itemSize);
    std::memcpy(moved, address, keep);
    // Only the asked size is the caller's, however much was taken.
    QM_MM_POISON(moved + size, request - size);
    FreeItem(pool, address);
    return moved;
}

void* TqmItemManager::PoolAlloc(uintptr_t pool)
{
    return pool > qmItemMaxSize ? AllocLarge(pool, 0)
                                : AllocItem(PoolFor(std::max<uintptr_t>(pool, 1)), pool);
}

int TqmItemManager::PoolDispose(uintptr_t pool, void* item)
{
    if (pool > qmItemMaxSize) return FreeLarge(item);
    TqmMemoryPool* expected = PoolFor(std::max<uintptr_t>(pool, 1));
    if (PoolOfAddress(item) != expected) return 1;
    FreeItem(expected, item);
    return 0;
}

void TqmItemManager::CleanupPools()
{
    for (TqmMemoryPool* pool : fPools)
        pool->Cleanup();
}

// ---------------------------------------------------------------------------------------------
// Large allocations

TqmLargeTrailer* TqmItemManager::WriteTrailer(char* base, size_t size, uint32_t growable, uint32_t mapped,
                                              uint32_t reserved, uint32_t pagesCommitted,
                                              uint32_t growthCount)
{
    auto* trailer =
        reinterpret_cast<TqmLargeTrailer*>(base + size_t(pagesCommitted) * qmPageSize - qmLargeTrailerSize);
    QM_MM_UNPOISON(trailer, qmLargeTrailerSize);
    *trailer = TqmLargeTrailer{size,           growable,       base,        mapped, reserved,
                               PagesFor(size), pagesCommitted, growthCount, 0};
    return trailer;
}

void* TqmItemManager::AllocLarge(size_t size, uint32_t growthCount)
{
    if (size > kLargestRequest) return nullptr;
    const uint32_t pages = PagesFor(size);
    const uint32_t needed = UnitsFor(size);
    uint32_t mapped = needed, reserved = needed, committed = pages;
    if (growthCount > 0)
    {
        // A reservation with room to grow in place, wider the more often the block has grown.
        uint32_t factor = growthCount <= 4 ? 2 : growthCount <= 16 ? 4 : 8;
        reserved = std::max<uint32_t>(
            needed, uint32_t(std::min<uint64_t>(uint64_t(factor) * needed, kMaxReservedUnits)));
        if (growthCount > 16)
        {
            mapped = std::min<uint32_t>(needed + needed / 2, reserved);
            committed = uint32_t(std::min<uint64_t>(uint64_t(pages) + pages / 2, uint64_t(mapped) * 16));
        }
    }
    uint32_t regionPages, regionUnits;
    if (char* base = TakeCachedRegion(growthCount > 0 ? 0 : pages, growthCount > 0 ? reserved : 0,
                                      regionPages, regionUnits))
    {
        if (growthCount == 0)
            return PlaceLarge(base, size, 0, needed, needed, regionPages, size_t(regionPages) * qmPageSize);
        // A growable region keeps what it had committed and commits what is missing.
        if (regionPages < committed)
        {
            size_t extra = size_t(committed - regionPages) * qmPageSize;
            bool charged = Account().Charge(extra);
            if (!charged || !qmOsCommit(base + size_t(regionPages) * qmPageSize, extra))
            {
                if (charged) Account().Uncharge(extra);
                UnmapRegion(base, size_t(regionPages) * qmPageSize, size_t(regionUnits) << kUnitShift);
                return nullptr;
            }
            regionPages = committed;
        }
        mapped = std::min(regionUnits, std::max(mapped, (regionPages + 15) / 16));
        return PlaceLarge(base, size, growthCount, mapped, regionUnits, regionPages,
                          size_t(regionUnits) << kUnitShift);
    }
    const size_t reservation = growthCount > 0 ? size_t(reserved) << kUnitShift : size_t(pages) * qmPageSize;
    const size_t committedBytes = size_t(committed) * qmPageSize;
    // Cached regions count as committed: give them back before failing.
    if (!Account().Charge(committedBytes) && (ReleaseCachedLarge() == 0 || !Account().Charge(committedBytes)))
        return nullptr;
    char* base = MapAligned(reservation, growthCount > 0 ? PROT_NONE : PROT_READ | PROT_WRITE);
    if (base && growthCount > 0 && !qmOsCommit(base, committedBytes))
    {
        munmap(base, reservation);
        base = nullptr;
    }
    if (!base)
    {
        Account().Uncharge(committedBytes);
        return nullptr;
    }
    AddSize(fCounters.Reserved, reservation);
    return PlaceLarge(base, size, growthCount, mapped, reserved, committed, reservation);
}

void* TqmItemManager::PlaceLarge(char* base, size_t size, uint32_t growthCount, uint32_t mapped,
                                 uint32_t reserved, uint32_t committed, size_t reservation)
{
    TqmLargeTrailer* trailer =
        WriteTrailer(base, size, growthCount > 0, mapped, reserved, committed, growthCount);
    if (growthCount == 0) trailer->ReservedUnits = uint32_t((reservation + kUnitSize - 1) >> kUnitShift);
    if (!Register(trailer))
    {
        UnmapRegion(base, size_t(committed) * qmPageSize, reservation);
        return nullptr;
    }
    AddSize(fCounters.Allocated, size);
    ShowLargeBlock(trailer);
    WatchRoots(trailer, true);
    return base;
}

void TqmItemManager::UnmapRegion(char* base, size_t committedBytes, size_t reservation)
{
    SubSize(fCounters.Reserved, reservation);
    Account().Uncharge(committedBytes);
    QM_MM_UNPOISON(base, committedBytes);
    munmap(base, reservation);
}

void TqmItemManager::UnmapLarge(TqmLargeTrailer* trailer)
{
    size_t committedBytes = size_t(trailer->PagesCommitted) * qmPageSize;
    size_t reservation = trailer->Growable ? size_t(trailer->ReservedUnits) << kUnitShift : committedBytes;
    WatchRoots(trailer, false);
    SubSize(fCounters.Allocated, trailer->Size);
    UnmapRegion(trailer->Base, committedBytes, reservation);
}

int TqmItemManager::FreeLarge(void* address)
{
    auto* trailer = const_cast<TqmLargeTrailer*>(LargeTrailer(address));
    if (!trailer) return 1;
    Unregister(trailer->Base);
    char* base = trailer->Base;
    const uint32_t pages = trailer->PagesCommitted;
    const uint32_t units = trailer->Growable ? trailer->ReservedUnits : 0;
    WatchRoots(trailer, false);
    SubSize(fCounters.Allocated, trailer->Size);
    if (!CacheRegion(base, pages, units))
        UnmapRegion(base, size_t(pages) * qmPageSize,
                    units ? size_t(units) << kUnitShift : size_t(pages) * qmPageSize);
    return 0;
}

char* TqmItemManager::TakeCachedRegion(uint32_t pages, uint32_t reservedUnits, uint32_t& regionPages,
                                       uint32_t& regionUnits)
{
    TqmLargeCache& cache = fLargeCache;
    std::lock_guard<std::mutex> guard(cache.Lock);
    // Best fit within a quarter more than asked for.
    auto fits = [&](const TqmLargeCache::Region& region)
    {
        if (reservedUnits == 0)
            return region.ReservedUnits == 0 && region.Pages >= pages && region.Pages <= pages + pages / 4;
        return region.ReservedUnits >= reservedUnits &&
               region.ReservedUnits <= reservedUnits + reservedUnits / 4;
    };
    int best = -1;
    for (int i = 0; i < cache.Count; ++i)
        if (fits(cache.Regions[i]) &&
            (best < 0 || cache.Regions[i].ReservedUnits + cache.Regions[i].Pages <
                             cache.Regions[best].ReservedUnits + cache.Regions[best].Pages))
            best = i;
    if (best < 0) return nullptr;
    TqmLargeCache::Region region = cache.Regions[best];
    cache.Bytes -= size_t(region.Pages) * qmPageSize;
    cache.Regions[best] = cache.Regions[--cache.Count];
    regionPages = region.Pages;
    regionUnits = region.ReservedUnits;
    return region.Base;
}

bool TqmItemManager::CacheRegion(char* base, uint32_t pages, uint32_t reservedUnits)
{
    const size_t bytes = size_t(pages) * qmPageSize;
    if (bytes > TqmLargeCache::MaxRegion) return false;
    TqmLargeCache& cache = fLargeCache;
    std::lock_guard<std::mutex> guard(cache.Lock);
    if (cache.Count == TqmLargeCache::Slots || cache.Bytes + bytes > TqmLargeCache::MaxBytes) return false;
    QM_MM_POISON(base, bytes);
    cache.Regions[cache.Count++] = {base, pages, reservedUnits};
    cache.Bytes += bytes;
    return true;
}

int TqmItemManager::ReleaseCachedLarge()
{
    TqmLargeCache::Region regions[TqmLargeCache::Slots];
    int count;
    {
        TqmLargeCache& cache = fLargeCache;
        std::lock_guard<std::mutex> guard(cache.Lock);
        count = cache.Count;
        std::copy(cache.Regions, cache.Regions + count, regions);
        cache.Count = 0;
        cache.Bytes = 0;
    }
    for (int i = 0; i < count; ++i)
    {
        size_t bytes = size_t(regions[i].Pages) * qmPageSize;
        UnmapRegion(regions[i].Base, bytes,
                    regions[i].ReservedUnits ? size_t(regions[i].ReservedUnits) << kUnitShift : bytes);
    }
    return count;
}

void* TqmItemManager::ReallocLarge(TqmLargeTrailer* trailer, size_t size)
{
    // The trailer may lie in pages that a shrink gives back: work from a copy.
    const TqmLargeTrailer old = *trailer;
    char* base = old.Base;
    const uint32_t pages = PagesFor(size);
    auto moveTo = [&](void* target) -> void*
    {
        if (!target) return nullptr;
        std::memcpy(target, base, std::min(old.Size, size));
        FreeLarge(base);
        return target;
    };
    auto resize = [&](uint32_t mapped, uint32_t committed, uint32_t growthCount)
    {
        WatchRoots(&old, false);
        SubSize(fCounters.Allocated, old.Size);
        AddSize(fCounters.Allocated, size);
        TqmLargeTrailer* moved =
            WriteTrailer(base, size, old.Growable, mapped, old.ReservedUnits, committed, growthCount);
        __atomic_store_n(TreeSlot(reinterpret_cast<uintptr_t>(base) >> kUnitShift, false), moved,
                         __ATOMIC_RELEASE);
        ShowLargeBlock(moved);
        WatchRoots(moved, true);
        return static_cast<void*>(base);
    };

    if (!old.Growable)
    {
        if (pages == old.PagesInUse) return resize(old.MappedUnits, old.PagesCommitted, old.GrowthCount);
        return moveTo(size <= qmItemMaxSize ? GetMem(size) : AllocLarge(size, old.GrowthCount + 1));
    }

    const uint32_t needed = UnitsFor(size);
    const uint32_t committed = old.PagesCommitted;
    if (pages > committed)
    {
        if (size > kLargestRequest || needed > old.ReservedUnits)
            return moveTo(AllocLarge(size, old.GrowthCount + 1));
        // Grow in place within the reservation.
        uint32_t growthCount = old.GrowthCount + 1;
        uint32_t mapped = std::max(needed, old.MappedUnits), newCommitted = pages;
        if (growthCount > 16)
        {
            mapped = std::max(mapped, std::min<uint32_t>(needed + needed / 2, old.ReservedUnits));
            newCommitted = uint32_t(std::min<uint64_t>(uint64_t(pages) + pages / 2, uint64_t(mapped) * 16));
        }
        size_t extra = size_t(newCommitted - committed) * qmPageSize;
        if (!Account().Charge(extra)) return nullptr;
        if (!qmOsCommit(base + size_t(committed) * qmPageSize, extra))
        {
            Account().Uncharge(extra);
            return nullptr;
        }
        return resize(mapped, newCommitted, growthCount);
    }
    if (pages < committed / 8) return moveTo(GetMem(size));
    // Keep the memory: pages past the new end are reset, and when fewer units are needed the
    // pages beyond them are given back.
    uint32_t mapped = old.MappedUnits, newCommitted = committed;
    if (needed < mapped)
    {
        mapped = needed;
        newCommitted = std::min(committed, mapped * 16);
    }
    if (newCommitted < committed)
    {
        char* cut = base + size_t(newCommitted) * qmPageSize;
        size_t bytes = size_t(committed - newCommitted) * qmPageSize;
        QM_MM_UNPOISON(cut, bytes);
        madvise(cut, bytes, MADV_DONTNEED);
        mprotect(cut, bytes, PROT_NONE);
        Account().Uncharge(bytes);
    }
    if (newCommitted > pages + 1)
        qmOsReset(base + size_t(pages) * qmPageSize, size_t(newCommitted - 1 - pages) * qmPageSize);
    return resize(mapped, newCommitted, old.GrowthCount);
}

const TqmLargeTrailer* TqmItemManager::LargeTrailer(const void* address) const
{
    uintptr_t value = reinterpret_cast<uintptr_t>(address);
    if (value & (qmPoolBlockSize - 1)) return nullptr;
    void** slot = const_cast<TqmItemManager*>(this)->TreeSlot(value >> kUnitShift, false);
    auto* trailer =
        slot ? static_cast<const TqmLargeTrailer*>(__atomic_load_n(slot, __ATOMIC_ACQUIRE)) : nullptr;
    return trailer && trailer->Base == address ? trailer : nullptr;
}

void** TqmItemManager::TreeSlot(uintptr_t key, bool create)
{
    if (fTreeLevels < 8 && (key >> (8 * fTreeLevels)) != 0) return nullptr;
    void** node = fTreeRoot;
    for (int level = fTreeLevels - 1; level > 0; --level)
    {
        void** slot = &node[(key >> (8 * level)) & 0xFF];
        auto* child = static_cast<void**>(__atomic_load_n(slot, __ATOMIC_ACQUIRE));
        if (!child)
        {
            if (!create) return nullptr;
            auto* fresh = static_cast<void**>(fNodePool->Alloc(kTreeNodeBytes));
            if (!fresh) return nullptr;
            std::memset(fresh, 0, kTreeNodeBytes);
            void* expected = nullptr;
            if (__atomic_compare_exchange_n(slot, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE))
                child = fresh;
            else
            {
                fNodePool->DisposeDirect(fresh); // another thread installed one first
                child = static_cast<void**>(expected);
            }
        }
        node = child;
    }
    return &node[key & 0xFF];
}

bool TqmItemManager::Register(TqmLargeTrailer* trailer)
{
    void** slot = TreeSlot(reinterpret_cast<uintptr_t>(trailer->Base) >> kUnitShift, true);
    if (!slot) return false;
    __atomic_store_n(slot, trailer, __ATOMIC_RELEASE);
    return true;
}

void TqmItemManager::Unregister(const char* base)
{
    if (void** slot = TreeSlot(reinterpret_cast<uintptr_t>(base) >> kUnitShift, false))
        __atomic_store_n(slot, nullptr, __ATOMIC_RELEASE);
}

void TqmItemManager::FreeTree(void** node, int level)
{
    for (int i = 0; i < 256; ++i)
    {
        if (!node[i]) continue;
        if (level + 1 < fTreeLevels)
            FreeTree(static_cast<void**>(node[i]), level + 1);
        else
            UnmapLarge(static_cast<TqmLargeTrailer*>(node[i])); // still allocated when the manager stops
    }
    fNodePool->DisposeDirect(node);
}

} // namespace qm::mm
