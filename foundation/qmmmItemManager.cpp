#include "foundation/qmmmItemManager.h"

#include "foundation/qmmmSanitizer.h"
#include "platform/Exceptions.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#if QM_MM_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace qm::mm {

namespace {

const uint32_t kPoolSizes[qmPoolCount] = {
    4, 8, 16, 32, 48, 64,
    96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 480, 512, 544, 576, 608, 640, 672, 704, 736, 768,
    800, 832, 864, 896, 928, 960, 992, 1024,
    1280, 1536, 1792, 2048, 2304, 2560, 2816, 3072, 3328, 3584, 3840,
    4064, 4352, 4672, 5024, 5440, 5952, 6528, 7264, 8160, 9344, 10912, 13088, 16352, 21824, 32736,
};

constexpr size_t kUnpagedRegionSize = 65536;
constexpr size_t kUnitShift = 16;
constexpr size_t kUnitSize = size_t(1) << kUnitShift;
constexpr uint32_t kMaxReservedUnits = 32767;
constexpr size_t kTreeNodeBytes = 256 * sizeof(void*);
// Beyond this a request cannot be a real allocation; refusing it keeps the unit arithmetic exact.
constexpr size_t kLargestRequest = size_t(1) << 46;

inline void AddSize(size_t& counter, size_t bytes) { __atomic_add_fetch(&counter, bytes, __ATOMIC_RELAXED); }
inline void SubSize(size_t& counter, size_t bytes) { __atomic_sub_fetch(&counter, bytes, __ATOMIC_RELAXED); }

inline TqmListEntry* FirstEntry(const TqmListHead& head)
{
    return __atomic_load_n(&head.lhFirst, __ATOMIC_ACQUIRE);
}

inline uint32_t UnitsFor(size_t size) { return uint32_t((size + kUnitSize - 1 + qmLargeTrailerSize) >> kUnitShift); }
inline uint32_t PagesFor(size_t size) { return uint32_t((size + qmPageSize - 1 + qmLargeTrailerSize) >> 12); }

// Maps `size` bytes starting on a 64 KB boundary, as pool items never do.
char* MapAligned(size_t size, int protection)
{
    size_t extra = kUnitSize - qmPageSize;
    void* mapping = mmap(nullptr, size + extra, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
    uintptr_t aligned = (start + kUnitSize - 1) & ~(kUnitSize - 1);
    if (aligned > start)
        munmap(mapping, aligned - start);
    if (size_t tail = start + size + extra - (aligned + size))
        munmap(reinterpret_cast<void*>(aligned + size), tail);
    return reinterpret_cast<char*>(aligned);
}

// Sanitizer view of a large block: data and trailer addressable, the gap between them not.
void ShowLargeBlock(const TqmLargeTrailer* trailer)
{
    char* gapStart = trailer->Base + trailer->Size;
    QM_MM_UNPOISON(trailer->Base, size_t(reinterpret_cast<const char*>(trailer) - trailer->Base) + qmLargeTrailerSize);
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

void qmRaiseInvalidPointer() { throw EInvalidPointer(u"Invalid pointer operation"); }

// ---------------------------------------------------------------------------------------------
// Unpaged region

bool TqmUnpagedRegion::Start()
{
    void* mapping = mmap(nullptr, kUnpagedRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    mlock(mapping, kUnpagedRegionSize); // best effort: the lock limit may be too small
    Base = static_cast<char*>(mapping);
    Fill = 0;
    return true;
}

void TqmUnpagedRegion::Stop()
{
    if (!Base)
        return;
    munlock(Base, kUnpagedRegionSize);
    munmap(Base, kUnpagedRegionSize);
    Base = nullptr;
}

void* TqmUnpagedRegion::Take(size_t size)
{
    size_t rounded = (size + 15) & ~size_t(15);
    size_t at = __atomic_fetch_add(&Fill, rounded, __ATOMIC_RELAXED);
    if (at + rounded > kUnpagedRegionSize)
        throw EOutOfMemory(u"Out of memory");
    return Base + at;
}

// ---------------------------------------------------------------------------------------------
// Pools

TqmMemoryPool::TqmMemoryPool(TqmItemManager& manager, uint32_t itemSize) : fManager(&manager)
{
    // An item must hold a list link while it is free, so no item is smaller than a pointer.
    uint32_t size = itemSize == 4 ? 4 : ((itemSize - 1) & ~7u) + 8;
    mpItemSize = std::max<uint32_t>(size, sizeof(TqmListEntry));
    uint32_t estimate = uint32_t((qmPoolBlockSize - 1 - qmPoolBlockFixedHeader) / mpItemSize);
    mpBlockHeaderSize = (uint32_t(qmPoolBlockFixedHeader) + (estimate + 7) / 8 + 15) & ~15u;
    mpItemsPerBlock = (uint32_t(qmPoolBlockSize - 1) - mpBlockHeaderSize) / mpItemSize;
    if (mpItemsPerBlock == 0)
        throw EInvalidOperation(u"Assertion failed: item pool without items");
    qmInitListHead(mpPartialFreeBlockHead1);
    qmInitListHead(mpPartialFreeBlockHead2);
    qmInitListHead(mpFreeBlockHead);
}

TqmListHead& TqmMemoryPool::CurrentList()
{
    return __atomic_load_n(&mpPartialFreeBlockBool, __ATOMIC_ACQUIRE) == 0 ? mpPartialFreeBlockHead1
                                                                            : mpPartialFreeBlockHead2;
}

TqmListHead& TqmMemoryPool::OtherList()
{
    return __atomic_load_n(&mpPartialFreeBlockBool, __ATOMIC_ACQUIRE) == 0 ? mpPartialFreeBlockHead2
                                                                            : mpPartialFreeBlockHead1;
}

QM_MM_NO_ASAN TqmPoolBlock* TqmMemoryPool::NewBlock()
{
    auto* memory = static_cast<char*>(fManager->fBlocks->AllocateBlock(qmBlockClass64K));
    if (!memory)
        return nullptr;
    auto* block = reinterpret_cast<TqmPoolBlock*>(memory);
    std::memset(memory, 0, mpBlockHeaderSize);
    block->Owner = this;
    // Link every item, the first item first.
    char* first = memory + mpBlockHeaderSize;
    for (uint32_t i = 0; i + 1 < mpItemsPerBlock; ++i)
        reinterpret_cast<TqmListEntry*>(first + size_t(i) * mpItemSize)->leNext =
            reinterpret_cast<TqmListEntry*>(first + size_t(i + 1) * mpItemSize);
    reinterpret_cast<TqmListEntry*>(first + size_t(mpItemsPerBlock - 1) * mpItemSize)->leNext = nullptr;
    block->FreeItems.lhFirst = reinterpret_cast<TqmListEntry*>(first);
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
    if (!__atomic_compare_exchange_n(&block->OffList, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        qmRaiseInvalidPointer();
    expected = 1;
    if (FirstEntry(block->FreeItems) &&
        __atomic_compare_exchange_n(&block->OffList, &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        qmInterlockedPushEntry(CurrentList(), &block->Link);
}

void* TqmMemoryPool::Alloc(size_t requested)
{
    for (;;)
    {
        auto* block = reinterpret_cast<TqmPoolBlock*>(qmInterlockedPopEntry(CurrentList()));
        if (!block) // a cleanup may have left blocks on the other list
            block = reinterpret_cast<TqmPoolBlock*>(qmInterlockedPopEntry(OtherList()));
        if (block && __atomic_load_n(&block->InUse, __ATOMIC_ACQUIRE) == 0)
        {
            qmInterlockedPushEntry(mpFreeBlockHead, &block->Link);
            continue;
        }
        if (!block)
        {
            block = reinterpret_cast<TqmPoolBlock*>(qmInterlockedPopEntry(mpFreeBlockHead));
            if (!block)
                block = NewBlock();
            if (!block)
                return nullptr;
        }
        TqmListEntry* entry = qmInterlockedPopEntry(block->FreeItems);
        if (!entry)
        {
            TakeOffList(block);
            continue;
        }
        __atomic_add_fetch(&block->InUse, 1u, __ATOMIC_ACQ_REL);
        if (FirstEntry(block->FreeItems))
            qmInterlockedPushEntry(CurrentList(), &block->Link);
        else
            TakeOffList(block);

        auto* item = reinterpret_cast<char*>(entry);
        size_t offset = size_t(item - reinterpret_cast<char*>(block)) - mpBlockHeaderSize;
        size_t index = offset / mpItemSize;
        if (item < reinterpret_cast<char*>(block) + mpBlockHeaderSize || offset % mpItemSize != 0 ||
            index >= mpItemsPerBlock)
            qmRaiseInvalidPointer();
        uint32_t mask = 1u << (index & 31);
        if (__atomic_fetch_or(&Bitmap(block)[index >> 5], mask, __ATOMIC_ACQ_REL) & mask)
            qmRaiseInvalidPointer();
        AddSize(fManager->fCounters.Allocated, mpItemSize);
        QM_MM_UNPOISON(item, std::min<size_t>(requested, mpItemSize));
        return item;
    }
}

void TqmMemoryPool::DisposeDirect(void* item)
{
    auto* address = static_cast<char*>(item);
    auto* block = reinterpret_cast<TqmPoolBlock*>(reinterpret_cast<uintptr_t>(address) & ~(qmPoolBlockSize - 1));
    if (fManager->PoolOfAddress(address) != this)
        qmRaiseInvalidPointer();
    size_t offset = size_t(address - reinterpret_cast<char*>(block)) - mpBlockHeaderSize;
    size_t index = offset / mpItemSize;
    if (address < reinterpret_cast<char*>(block) + mpBlockHeaderSize || offset % mpItemSize != 0 ||
        index >= mpItemsPerBlock)
        qmRaiseInvalidPointer();
    uint32_t mask = 1u << (index & 31);
    if (!(__atomic_fetch_and(&Bitmap(block)[index >> 5], ~mask, __ATOMIC_ACQ_REL) & mask))
        qmRaiseInvalidPointer(); // freed twice
    SubSize(fManager->fCounters.Allocated, mpItemSize);
    QM_MM_POISON(address, mpItemSize);
    qmInterlockedPushEntry(block->FreeItems, reinterpret_cast<TqmListEntry*>(address));
    uint32_t expected = 1;
    if (__atomic_load_n(&block->OffList, __ATOMIC_ACQUIRE) == 1 &&
        __atomic_compare_exchange_n(&block->OffList, &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        qmInterlockedPushEntry(CurrentList(), &block->Link);
    // Last touch of the block: once its count is 0 a cleanup may release it.
    if (__atomic_sub_fetch(&block->InUse, 1u, __ATOMIC_ACQ_REL) == 0)
        __atomic_store_n(&mpNeedCleanup, 1u, __ATOMIC_RELEASE);
}

bool TqmMemoryPool::IsAllocated(const void* item) const
{
    auto* address = static_cast<const char*>(item);
    auto* block = reinterpret_cast<TqmPoolBlock*>(reinterpret_cast<uintptr_t>(address) & ~(qmPoolBlockSize - 1));
    size_t offset = size_t(address - reinterpret_cast<const char*>(block)) - mpBlockHeaderSize;
    size_t index = offset / mpItemSize;
    if (fManager->PoolOfAddress(address) != this || address < reinterpret_cast<const char*>(block) + mpBlockHeaderSize ||
        offset % mpItemSize != 0 || index >= mpItemsPerBlock)
        return false;
    return (__atomic_load_n(&Bitmap(block)[index >> 5], __ATOMIC_ACQUIRE) >> (index & 31)) & 1;
}

void TqmMemoryPool::Dispose(void*& item)
{
    if (void* old = __atomic_exchange_n(&item, nullptr, __ATOMIC_ACQ_REL))
        DisposeDirect(old);
}

void TqmMemoryPool::Cleanup()
{
    if (__atomic_exchange_n(&mpNeedCleanup, 0u, __ATOMIC_ACQ_REL))
    {
        TqmListHead& current = CurrentList();
        TqmListHead& other = OtherList();
        // Take the whole list at once: the blocks are ours to sort then.
        TqmListEntry* entry = qmInterlockedFlushList(current);
        while (entry)
        {
            auto* block = reinterpret_cast<TqmPoolBlock*>(entry);
            entry = entry->leNext;
            if (__atomic_load_n(&block->InUse, __ATOMIC_ACQUIRE) > 0)
                qmInterlockedPushEntry(other, &block->Link);
            else
                ReleaseBlock(block);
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
// Item manager

bool TqmItemManager::Start(TqmBlockManager& blocks)
{
    fBlocks = &blocks;
    fCounters = TqmItemCounters{};
    if (!fRegion.Start())
        return false;
    size_t ownerBytes = (size_t(qmChunkCount) << qmChunkShift) / qmPoolBlockSize * sizeof(TqmMemoryPool*);
    void* owners = mmap(nullptr, ownerBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (owners == MAP_FAILED)
    {
        fRegion.Stop();
        return false;
    }
    fBlockOwners = static_cast<TqmMemoryPool**>(owners);
    for (int i = 0; i < qmPoolCount; ++i)
        fPools[i] = new (fRegion) TqmMemoryPool(*this, kPoolSizes[i]);
    // Smallest pool for 4i + 4 bytes, and for 32 (i + 1) bytes.
    auto smallest = [](size_t bytes) {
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
    if (probe != MAP_FAILED)
        munmap(probe, qmPageSize);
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
        munmap(fBlockOwners, (size_t(qmChunkCount) << qmChunkShift) / qmPoolBlockSize * sizeof(TqmMemoryPool*));
        fBlockOwners = nullptr;
    }
    fRegion.Stop();
}

void TqmItemManager::SetBlockOwner(const void* block, TqmMemoryPool* pool)
{
    size_t slot = size_t(static_cast<const char*>(block) - fBlocks->Chunks().Base()) / qmPoolBlockSize;
    __atomic_store_n(&fBlockOwners[slot], pool, __ATOMIC_RELEASE);
}

TqmMemoryPool* TqmItemManager::PoolOfAddress(const void* address) const
{
    if (fBlocks->Chunks().IndexOf(address) <= 0)
        return nullptr;
    size_t slot = size_t(static_cast<const char*>(address) - fBlocks->Chunks().Base()) / qmPoolBlockSize;
    return __atomic_load_n(&fBlockOwners[slot], __ATOMIC_ACQUIRE);
}

void* TqmItemManager::GetMem(size_t size)
{
    if (size > qmItemMaxSize)
        return AllocLarge(size, 0);
    return PoolFor(size)->Alloc(size);
}

int TqmItemManager::FreeMem(void* address)
{
    if (reinterpret_cast<uintptr_t>(address) & (qmPoolBlockSize - 1))
    {
        TqmMemoryPool* pool = PoolOfAddress(address);
        if (!pool)
            return 1;
        pool->DisposeDirect(address);
        return 0;
    }
    return FreeLarge(address);
}

void* TqmItemManager::ReallocMem(void* address, size_t size)
{
    if (reinterpret_cast<uintptr_t>(address) & (qmPoolBlockSize - 1))
    {
        TqmMemoryPool* pool = PoolOfAddress(address);
        if (!pool || !pool->IsAllocated(address))
            qmRaiseInvalidPointer();
        return ReallocItem(pool, address, size);
    }
    auto* trailer = const_cast<TqmLargeTrailer*>(LargeTrailer(address));
    if (!trailer)
        qmRaiseInvalidPointer();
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
    if (!moved)
        return nullptr;
    QM_MM_UNPOISON(address, itemSize);
    std::memcpy(moved, address, keep);
    // Only the asked size is the caller's, however much was taken.
    QM_MM_POISON(moved + size, request - size);
    pool->DisposeDirect(address);
    return moved;
}

void* TqmItemManager::PoolAlloc(uintptr_t pool)
{
    return pool > qmItemMaxSize ? AllocLarge(pool, 0) : PoolFor(std::max<uintptr_t>(pool, 1))->Alloc(pool);
}

int TqmItemManager::PoolDispose(uintptr_t pool, void* item)
{
    if (pool > qmItemMaxSize)
        return FreeLarge(item);
    TqmMemoryPool* expected = PoolFor(std::max<uintptr_t>(pool, 1));
    if (PoolOfAddress(item) != expected)
        return 1;
    expected->DisposeDirect(item);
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
                                              uint32_t reserved, uint32_t pagesCommitted, uint32_t growthCount)
{
    auto* trailer =
        reinterpret_cast<TqmLargeTrailer*>(base + size_t(pagesCommitted) * qmPageSize - qmLargeTrailerSize);
    QM_MM_UNPOISON(trailer, qmLargeTrailerSize);
    *trailer = TqmLargeTrailer{size, growable, base, mapped, reserved, PagesFor(size), pagesCommitted, growthCount, 0};
    return trailer;
}

void* TqmItemManager::AllocLarge(size_t size, uint32_t growthCount)
{
    if (size > kLargestRequest)
        return nullptr;
    const uint32_t pages = PagesFor(size);
    const uint32_t needed = UnitsFor(size);
    uint32_t mapped = needed, reserved = needed, committed = pages;
    size_t reservation = size_t(pages) * qmPageSize;
    if (growthCount > 0)
    {
        // A reservation with room to grow in place, wider the more often the block has grown.
        uint32_t factor = growthCount <= 4 ? 2 : growthCount <= 16 ? 4 : 8;
        reserved = std::max<uint32_t>(needed, uint32_t(std::min<uint64_t>(uint64_t(factor) * needed, kMaxReservedUnits)));
        if (growthCount > 16)
        {
            mapped = std::min<uint32_t>(needed + needed / 2, reserved);
            committed = uint32_t(std::min<uint64_t>(uint64_t(pages) + pages / 2, uint64_t(mapped) * 16));
        }
        reservation = size_t(reserved) << kUnitShift;
    }
    const size_t committedBytes = size_t(committed) * qmPageSize;
    if (!Account().Charge(committedBytes))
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
    TqmLargeTrailer* trailer = WriteTrailer(base, size, growthCount > 0, mapped, reserved, committed, growthCount);
    if (growthCount == 0)
        trailer->ReservedUnits = uint32_t((reservation + kUnitSize - 1) >> kUnitShift);
    if (!Register(trailer))
    {
        munmap(base, reservation);
        Account().Uncharge(committedBytes);
        return nullptr;
    }
    AddSize(fCounters.Reserved, reservation);
    AddSize(fCounters.Allocated, size);
    ShowLargeBlock(trailer);
    WatchRoots(trailer, true);
    return base;
}

void TqmItemManager::UnmapLarge(TqmLargeTrailer* trailer)
{
    char* base = trailer->Base;
    size_t committedBytes = size_t(trailer->PagesCommitted) * qmPageSize;
    size_t reservation = trailer->Growable ? size_t(trailer->ReservedUnits) << kUnitShift : committedBytes;
    WatchRoots(trailer, false);
    SubSize(fCounters.Reserved, reservation);
    SubSize(fCounters.Allocated, trailer->Size);
    Account().Uncharge(committedBytes);
    QM_MM_UNPOISON(base, committedBytes);
    munmap(base, reservation);
}

int TqmItemManager::FreeLarge(void* address)
{
    auto* trailer = const_cast<TqmLargeTrailer*>(LargeTrailer(address));
    if (!trailer)
        return 1;
    Unregister(trailer->Base);
    UnmapLarge(trailer);
    return 0;
}

void* TqmItemManager::ReallocLarge(TqmLargeTrailer* trailer, size_t size)
{
    // The trailer may lie in pages that a shrink gives back: work from a copy.
    const TqmLargeTrailer old = *trailer;
    char* base = old.Base;
    const uint32_t pages = PagesFor(size);
    auto moveTo = [&](void* target) -> void* {
        if (!target)
            return nullptr;
        std::memcpy(target, base, std::min(old.Size, size));
        FreeLarge(base);
        return target;
    };
    auto resize = [&](uint32_t mapped, uint32_t committed, uint32_t growthCount) {
        WatchRoots(&old, false);
        SubSize(fCounters.Allocated, old.Size);
        AddSize(fCounters.Allocated, size);
        TqmLargeTrailer* moved = WriteTrailer(base, size, old.Growable, mapped, old.ReservedUnits, committed, growthCount);
        __atomic_store_n(TreeSlot(reinterpret_cast<uintptr_t>(base) >> kUnitShift, false), moved, __ATOMIC_RELEASE);
        ShowLargeBlock(moved);
        WatchRoots(moved, true);
        return static_cast<void*>(base);
    };

    if (!old.Growable)
    {
        if (pages == old.PagesInUse)
            return resize(old.MappedUnits, old.PagesCommitted, old.GrowthCount);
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
        if (!Account().Charge(extra))
            return nullptr;
        if (!qmOsCommit(base + size_t(committed) * qmPageSize, extra))
        {
            Account().Uncharge(extra);
            return nullptr;
        }
        return resize(mapped, newCommitted, growthCount);
    }
    if (pages < committed / 8)
        return moveTo(GetMem(size));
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
    if (value & (qmPoolBlockSize - 1))
        return nullptr;
    void** slot = const_cast<TqmItemManager*>(this)->TreeSlot(value >> kUnitShift, false);
    auto* trailer = slot ? static_cast<const TqmLargeTrailer*>(__atomic_load_n(slot, __ATOMIC_ACQUIRE)) : nullptr;
    return trailer && trailer->Base == address ? trailer : nullptr;
}

void** TqmItemManager::TreeSlot(uintptr_t key, bool create)
{
    if (fTreeLevels < 8 && (key >> (8 * fTreeLevels)) != 0)
        return nullptr;
    void** node = fTreeRoot;
    for (int level = fTreeLevels - 1; level > 0; --level)
    {
        void** slot = &node[(key >> (8 * level)) & 0xFF];
        auto* child = static_cast<void**>(__atomic_load_n(slot, __ATOMIC_ACQUIRE));
        if (!child)
        {
            if (!create)
                return nullptr;
            auto* fresh = static_cast<void**>(fNodePool->Alloc(kTreeNodeBytes));
            if (!fresh)
                return nullptr;
            std::memset(fresh, 0, kTreeNodeBytes);
            void* expected = nullptr;
            if (__atomic_compare_exchange_n(slot, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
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
    if (!slot)
        return false;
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
        if (!node[i])
            continue;
        if (level + 1 < fTreeLevels)
            FreeTree(static_cast<void**>(node[i]), level + 1);
        else
            UnmapLarge(static_cast<TqmLargeTrailer*>(node[i])); // still allocated when the manager stops
    }
    fNodePool->DisposeDirect(node);
}

} // namespace qm::mm
