#include "foundation/qmmmChunkManager.h"

#include "foundation/qmmmSanitizer.h"

#include <sys/mman.h>

#if QM_MM_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace qm::mm
{

namespace
{

constexpr size_t kArenaSize = size_t(qmChunkCount) << qmChunkShift;

inline void AddSize(size_t& counter, size_t bytes)
{
    __atomic_add_fetch(&counter, bytes, __ATOMIC_RELAXED);
}
inline void SubSize(size_t& counter, size_t bytes)
{
    __atomic_sub_fetch(&counter, bytes, __ATOMIC_RELAXED);
}

} // namespace

bool TqmCommitAccount::Charge(size_t bytes)
{
    size_t now = __atomic_add_fetch(&fCommitted, bytes, __ATOMIC_RELAXED);
    size_t limit = Limit();
    if (limit != 0 && now > limit)
    {
        Uncharge(bytes);
        return false;
    }
    return true;
}

void TqmCommitAccount::Uncharge(size_t bytes)
{
    __atomic_sub_fetch(&fCommitted, bytes, __ATOMIC_RELAXED);
}

void* qmOsReserve(size_t size)
{
    void* mapping = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return mapping == MAP_FAILED ? nullptr : mapping;
}

void qmOsRelease(void* address, size_t size)
{
    if (address) munmap(address, size);
}

bool qmOsCommit(void* address, size_t size)
{
    return mprotect(address, size, PROT_READ | PROT_WRITE) == 0;
}

// The pages go back to the system but stay readable (as zeros).
void qmOsDecommit(void* address, size_t size)
{
    madvise(address, size, MADV_DONTNEED);
    mprotect(address, size, PROT_READ);
}

// The system takes the pages only when it needs memory; until then a reuse finds them in place
// instead of faulting in fresh zeroed pages. Kernels without lazy freeing drop them at once.
void qmOsReset(void* address, size_t size)
{
    if (madvise(address, size, MADV_FREE) != 0) madvise(address, size, MADV_DONTNEED);
}

void qmOsAdviseLargePages(void* address, size_t size, bool large)
{
    madvise(address, size, large ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

bool TqmChunkManager::Start()
{
    // Reserve one chunk more than needed so that the arena can start on a chunk boundary.
    fMappingSize = kArenaSize + qmChunkSize;
    void* mapping =
        mmap(nullptr, fMappingSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return false;
    fMapping = static_cast<char*>(mapping);
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(fMapping) + qmChunkSize - 1) & ~(qmChunkSize - 1);
    fBase = reinterpret_cast<char*>(aligned);
#if QM_MM_ASAN
    // Engine objects hold pointers to C-library blocks; the leak checker must see them.
    __lsan_register_root_region(fBase, kArenaSize);
#endif

    // Every chunk of the arena can be reserved; chunk 0 stays unused.
    for (int w = 0; w < 32; ++w)
        fFree.Data[w] = ~0u;
    fFree.Data[0] &= ~1u;
    qmBitmapComputeSummaries(fFree);

    qmInitListHead(fSpareCommitted);
    qmInitListHead(fSparePhysical);
    qmInitListHead(fReserveCommitted);
    qmInitListHead(fReservePhysical);
    for (int i = 0; i < qmReserveChunks; ++i)
    {
        TqmReserveEntry& entry = fEntries[i];
        entry.Chunk = NewCommittedChunk();
        if (!entry.Chunk)
        {
            qmInterlockedPushEntry(fSpareCommitted, &entry.Link);
            continue;
        }
        qmOsDecommit(entry.Chunk, qmChunkSize);
        qmInterlockedPushEntry(fReserveCommitted, &entry.Link);
    }
    for (int i = qmReserveChunks; i < 2 * qmReserveChunks; ++i)
        qmInterlockedPushEntry(fSparePhysical, &fEntries[i].Link);
    return true;
}

void TqmChunkManager::Stop()
{
    if (!fBase) return;
    ReleaseCachedChunks();
    while (TqmListEntry* link = qmInterlockedPopEntry(fReserveCommitted))
    {
        auto* entry = reinterpret_cast<TqmReserveEntry*>(link);
        fAccount.Uncharge(qmChunkSize);
        SubSize(fReserved, qmChunkSize);
        entry->Chunk = nullptr;
    }
    qmInitListHead(fSpareCommitted);
    qmInitListHead(fSparePhysical);
#if QM_MM_ASAN
    __lsan_unregister_root_region(fBase, kArenaSize);
    // Leave no poison behind for whatever the system maps here next; clearing the whole arena's
    // shadow would take seconds, so only chunks that were ever committed are cleared.
    for (int index; (index = qmBitmapTakeHighest(fEverCommitted)) >= 0;)
        QM_MM_UNPOISON(ChunkAddress(index), qmChunkSize);
#endif
    munmap(fMapping, fMappingSize);
    fBase = fMapping = nullptr;
}

char* TqmChunkManager::NewCommittedChunk()
{
    for (;;)
    {
        int index = qmBitmapTakeHighest(fFree);
        if (index < 0) return nullptr;
        char* chunk = ChunkAddress(index);
        if (fAccount.Charge(qmChunkSize))
        {
            if (qmOsCommit(chunk, qmChunkSize))
            {
#if QM_MM_ASAN
                qmBitmapSet(fEverCommitted, index);
#endif
                AddSize(fReserved, qmChunkSize);
                return chunk;
            }
            fAccount.Uncharge(qmChunkSize);
        }
        qmBitmapSet(fFailed, index);
    }
}

char* TqmChunkManager::TakeFromReserve()
{
    while (TqmListEntry* link = qmInterlockedPopEntry(fReserveCommitted))
    {
        auto* entry = reinterpret_cast<TqmReserveEntry*>(link);
        char* chunk = entry->Chunk;
        entry->Chunk = nullptr;
        fPressure[0].fetch_add(1, std::memory_order_acq_rel);
        qmInterlockedPushEntry(fSpareCommitted, &entry->Link);
        // The reserve keeps the commit charge of its chunks, so recommitting charges nothing.
        if (qmOsCommit(chunk, qmChunkSize)) return chunk;
        fAccount.Uncharge(qmChunkSize);
        SubSize(fReserved, qmChunkSize);
        qmBitmapSet(fFailed, IndexOf(chunk));
    }
    return nullptr;
}

char* TqmChunkManager::AllocateCommittedChunk()
{
    int index = qmBitmapTakeHighest(fCommittedFree);
    if (index >= 0) return ChunkAddress(index);
    if (char* chunk = NewCommittedChunk()) return chunk;
    // Chunks that failed before may succeed now.
    qmBitmapMoveAll(fFailed, fFree);
    if (char* chunk = NewCommittedChunk()) return chunk;
    if (auto request = __atomic_load_n(&fCleanupRequest, __ATOMIC_ACQUIRE))
    {
        request(fCleanupContext);
        index = qmBitmapTakeHighest(fCommittedFree);
        if (index >= 0) return ChunkAddress(index);
        qmBitmapMoveAll(fFailed, fFree);
        if (char* chunk = NewCommittedChunk()) return chunk;
    }
    return TakeFromReserve();
}

bool TqmChunkManager::ReleaseCommittedChunk(void* address)
{
    int index = IndexOf(address);
    if (index <= 0 || address != ChunkAddress(index)) return false;
    char* chunk = ChunkAddress(index);
    if (TqmListEntry* link = qmInterlockedPopEntry(fSpareCommitted))
    {
        auto* entry = reinterpret_cast<TqmReserveEntry*>(link);
        QM_MM_POISON(chunk, qmChunkSize);
        qmOsDecommit(chunk, qmChunkSize);
        entry->Chunk = chunk;
        qmInterlockedPushEntry(fReserveCommitted, &entry->Link);
        fPressure[0].fetch_sub(1, std::memory_order_acq_rel);
        return true;
    }
    qmBitmapSet(fCommittedFree, index);
    return true;
}

void TqmChunkManager::ReleaseToOs(int index)
{
    qmOsDecommit(ChunkAddress(index), qmChunkSize);
    fAccount.Uncharge(qmChunkSize);
    SubSize(fReserved, qmChunkSize);
    qmBitmapSet(fFree, index);
}

void TqmChunkManager::ReleaseCachedChunks()
{
    int index;
    while ((index = qmBitmapTakeHighest(fCommittedFree)) >= 0)
        ReleaseToOs(index);
}

int TqmChunkManager::ReserveDepth() const
{
    return qmReserveChunks - fPressure[0].load(std::memory_order_acquire);
}

} // namespace qm::mm
