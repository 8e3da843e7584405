#include "foundation/qmmmBlockManagerBase.h"

#include "foundation/qmmmSanitizer.h"

namespace qm::mm
{

namespace
{

const int32_t kShifts[qmBlockClassCount] = {12, 13, 14, 15, 16, 22};

// With 4 KB pages the processor's translation cache reaches about 8 MB; beyond that, blocks read at
// random (block images, large work areas) cost a page walk each, and 2 MB pages avoid it. A large
// page is resident in one step, though, so a class's first two chunks (8 MB) stay on small pages, as
// do the item pools' 64 KB blocks: each pool fills its own only as far as it needs.
constexpr uint32_t kSmallPageChunks = 2;

void AdviseChunk(TqmBlockClass& cls, char* chunk)
{
    const uint32_t held = __atomic_fetch_add(&cls.ChunksHeld, 1, __ATOMIC_RELAXED);
    qmOsAdviseLargePages(chunk, qmChunkSize, held >= kSmallPageChunks && cls.SizeCode != qmBlockClass64K);
}

} // namespace

void TqmBlockManager::Start(TqmChunkManager& chunks, TqmBlockManagerAreas& areas, Kind kind)
{
    fChunks = &chunks;
    fAreas = &areas;
    fKind = kind;
    for (int code = 0; code < qmBlockClassCount; ++code)
    {
        TqmBlockClass& cls = fClasses[code];
        cls = TqmBlockClass{};
        cls.Shift = kShifts[code];
        cls.Size = size_t(1) << cls.Shift;
        cls.OffsetMask = cls.Size - 1;
        cls.BaseMask = ~cls.OffsetMask;
        cls.WordsPerChunk = uint32_t((qmChunkSize >> cls.Shift) >> 5);
        cls.FullWordMask = cls.WordsPerChunk >= 32 ? ~0u : (1u << cls.WordsPerChunk) - 1;
        cls.SizeCode = code;
        cls.Manager = this;
    }
}

void TqmBlockManager::RemoveChunkFromClass(TqmBlockClass& cls, int index)
{
    qmBitmapClear(cls.Chunks, index);
    // A free may have put a block back meanwhile; the chunk must stay findable then.
    if (OwnerOf(index) == &cls && !qmBitmapIsEmpty(Record(index).Blocks)) qmBitmapSet(cls.Chunks, index);
}

void* TqmBlockManager::AllocateBlock(int sizeCode)
{
    if (fKind == Kind::Physical || sizeCode < 0 || sizeCode >= qmBlockClassCount) return nullptr;
    TqmBlockClass& cls = fClasses[sizeCode];
    if (sizeCode == qmBlockClass4M)
    {
        char* chunk = fChunks->AllocateCommittedChunk();
        if (!chunk) return nullptr;
        AdviseChunk(cls, chunk);
        int index = fChunks->IndexOf(chunk);
        Record(index).ChunkIndex = uint32_t(index);
        __atomic_store_n(&Record(index).Owner, &cls, __ATOMIC_RELEASE);
        QM_MM_UNPOISON(chunk, qmChunkSize);
        return chunk;
    }
    for (;;)
    {
        int index = qmBitmapFindHighest(cls.Chunks);
        if (index < 0)
        {
            char* chunk = fChunks->AllocateCommittedChunk();
            if (!chunk) return nullptr;
            AdviseChunk(cls, chunk);
            index = fChunks->IndexOf(chunk);
            TqmChunkRecord& record = Record(index);
            QM_MM_POISON(chunk, qmChunkSize);
            record.ChunkIndex = uint32_t(index);
            // Every change goes through the bitmap's own operations so that its summaries stay
            // right even if a thread with a stale view of this chunk touches it meanwhile.
            for (uint32_t w = 0; w < cls.WordsPerChunk; ++w)
                qmBitmapPutWord(record.Blocks, int(w), ~0u);
            __atomic_store_n(&record.Owner, &cls, __ATOMIC_RELEASE);
            qmBitmapSet(cls.Chunks, index);
        }
        TqmChunkRecord& record = Record(index);
        bool becameEmpty = false;
        int block = qmBitmapTakeHighest(record.Blocks, &becameEmpty);
        if (block < 0)
        {
            RemoveChunkFromClass(cls, index);
            continue;
        }
        if (becameEmpty) RemoveChunkFromClass(cls, index);
        if (OwnerOf(index) == &cls && uint32_t(block) < cls.WordsPerChunk * 32)
        {
            char* address = fChunks->ChunkAddress(index) + (size_t(block) << cls.Shift);
            QM_MM_UNPOISON(address, cls.Size);
            return address;
        }
        // The chunk was released and given to another class meanwhile: put the block back.
        bool wasEmpty = false;
        qmBitmapSet(record.Blocks, block, &wasEmpty);
        if (TqmBlockClass* owner = OwnerOf(index); owner && wasEmpty) qmBitmapSet(owner->Chunks, index);
        RemoveChunkFromClass(cls, index);
    }
}

bool TqmBlockManager::FreeBlock(void* address)
{
    int index = fChunks->IndexOf(address);
    if (index <= 0 || (reinterpret_cast<uintptr_t>(address) & (qmPageSize - 1)) != 0) return false;
    TqmBlockClass* cls = OwnerOf(index);
    if (!cls || cls->Manager != this) return false;
    char* chunk = fChunks->ChunkAddress(index);
    size_t offset = size_t(static_cast<char*>(address) - chunk);
    if (offset & cls->OffsetMask) return false;
    if (cls->SizeCode == qmBlockClass4M)
    {
        TqmBlockClass* expected = cls;
        if (!__atomic_compare_exchange_n(&Record(index).Owner, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            return false;
        QM_MM_POISON(chunk, qmChunkSize);
        __atomic_fetch_sub(&cls->ChunksHeld, 1, __ATOMIC_RELAXED);
        fChunks->ReleaseCommittedChunk(chunk);
        return true;
    }
    TqmChunkRecord& record = Record(index);
    int block = int(offset >> cls->Shift);
    if (qmBitmapTest(record.Blocks, block)) return false; // freed twice
    QM_MM_POISON(address, cls->Size);
    bool wasEmpty = false;
    if (!qmBitmapSet(record.Blocks, block, &wasEmpty)) return false;
    if (wasEmpty) qmBitmapSet(cls->Chunks, index);
    return true;
}

int TqmBlockManager::BlockSizeCode(const void* address) const
{
    int index = fChunks->IndexOf(address);
    if (index <= 0) return -1;
    TqmBlockClass* cls = OwnerOf(index);
    if (!cls || cls->Manager != this) return -1;
    size_t offset = size_t(static_cast<const char*>(address) - fChunks->ChunkAddress(index));
    if (offset & cls->OffsetMask) return -1;
    if (cls->SizeCode != qmBlockClass4M && qmBitmapTest(Record(index).Blocks, int(offset >> cls->Shift)))
        return -1;
    return cls->SizeCode;
}

bool TqmBlockManager::TakeWholeChunk(TqmBlockClass& cls, int index)
{
    TqmBitmap& blocks = Record(index).Blocks;
    for (uint32_t w = 0; w < cls.WordsPerChunk; ++w)
    {
        if (!qmBitmapTakeWord(blocks, int(w), ~0u))
        {
            // A block was allocated meanwhile: put back what was taken and keep the chunk.
            while (w-- > 0)
                qmBitmapPutWord(blocks, int(w), ~0u);
            return false;
        }
    }
    return true;
}

void TqmBlockManager::Cleanup()
{
    // 4 MB blocks are whole chunks, given back the moment they are freed.
    for (int code = qmBlockClass4M - 1; code >= 0; --code)
    {
        TqmBlockClass& cls = fClasses[code];
        for (int index = 1; index < qmChunkCount; ++index)
        {
            if (OwnerOf(index) != &cls) continue;
            TqmChunkRecord& record = Record(index);
            if (__atomic_load_n(&record.Blocks.Full, __ATOMIC_ACQUIRE) != cls.FullWordMask ||
                !TakeWholeChunk(cls, index))
                continue;
            // No block of the chunk can be handed out any more: every bit is taken.
            __atomic_store_n(&record.Owner, nullptr, __ATOMIC_RELEASE);
            qmBitmapClear(cls.Chunks, index);
            char* chunk = fChunks->ChunkAddress(index);
            qmOsReset(chunk, qmChunkSize);
            __atomic_fetch_sub(&cls.ChunksHeld, 1, __ATOMIC_RELAXED);
            fChunks->ReleaseCommittedChunk(chunk);
        }
    }
}

int TqmBlockManager::OwnedChunks(int sizeCode) const
{
    int count = 0;
    for (int index = 1; index < qmChunkCount; ++index)
        if (OwnerOf(index) == &fClasses[sizeCode]) ++count;
    return count;
}

} // namespace qm::mm
