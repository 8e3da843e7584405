/*
 * Keeps swapped-out blocks in one temporary file, cut into chunks of 1024 units of 4096 bytes.
 * WriteBlock takes a slot from a partly filled chunk of the block's size, else from an empty
 * chunk, else from a new one, and returns chunk index times 1024 plus unit, which is also the file
 * position in units. ReadBlock, PeekBlock and ReleaseBlock split that number again and check it
 * against the chunk's bitmap. A chunk with free slots is in the partial list of its size, one
 * without blocks in the empty list, and a full one in no list.
 */
#include "storage/qmsrChunkedTempStorage.h"

#include <cstring>

namespace qm
{

namespace
{

constexpr char16_t cAction[] = u"Temporary Storage Manager";

// A block size of 16 units gives 1024 / 16 = 64 blocks per chunk.
uint32_t BlocksPerChunk(TqmBlockSizeAll aSize)
{
    return qmTempChunkUnits / qmBlockSizeUnits(aSize);
}

// Unit 70 is bit 6 of word 1.
bool TestBit(const TqmChunkInfo& aChunk, uint32_t aUnit)
{
    return (aChunk.ciBitmap[aUnit / 64] >> (aUnit % 64)) & 1;
}

void SetBit(TqmChunkInfo& aChunk, uint32_t aUnit, bool aValue)
{
    uint64_t mask = uint64_t(1) << (aUnit % 64);
    if (aValue)
        aChunk.ciBitmap[aUnit / 64] |= mask;
    else
        aChunk.ciBitmap[aUnit / 64] &= ~mask;
}

TqmBlockPool InfoPool()
{
    return qmCommittedBlockPool(qmbs64k);
}

} // namespace

// A caller holding just this record can create a store from a directory, or get captions and zero
// values without any store.
const TqmTempStorageClassInfo TqmChunkedTempStorage::Class = {
    "TqmChunkedTempStorage",
    [](const std::u16string& aDir) -> TqmBaseTempStorage* { return qmNew<TqmChunkedTempStorage>(aDir); },
    &TqmChunkedTempStorage::StatsCaptions,
    &TqmChunkedTempStorage::StatsValuesStatic,
};

void TqmChunkedTempStorage::RaiseOS(const EOSError& aError)
{
    throw EqmBaseException(TqmOSErrorInit{0, cAction, int(aError.ErrorCode())});
}

TqmChunkedTempStorage::TqmChunkedTempStorage(const std::u16string& aDir)
{
    // 0 is a valid chunk index, so an empty list needs -1.
    for (TqmChunkIndex& head : tsPartialChunkHeads)
        head = -1;
    try
    {
        // Anonymous where the file system allows it, else under an unpredictable name removed at once:
        // no other process can open the store by name.
        tsFile = DefaultFileSystem().CreateTempFile(aDir, u"QumraDB_TemporaryStorage_");
    }
    catch (const EOSError& e)
    {
        RaiseOS(e);
    }
    // Whether holes can be punched shows only when one is; a refusal is ignored.
    tsSparse = true;
}

TqmChunkedTempStorage::~TqmChunkedTempStorage()
{
    if (tsFile)
    {
        // An exception leaving a destructor would end the program, so a failed close is dropped
        // and the info blocks are still given back.
        try
        {
            tsFile->Close();
        }
        catch (...)
        {
        }
    }
    for (TqmChunkInfoBlock*& block : tsChunkBlocks)
        qmBlockPoolDispose(InfoPool(), block);
}

int32_t TqmChunkedTempStorage::ChunkCount() const
{
    if (tsChunkBlocks.empty()) return 0;
    // All info blocks before the last are full: two blocks with 3 records in the last make 29 + 3
    // = 32 chunks. The count may be 0 while the kept first block is still there.
    return int32_t(tsChunkBlocks.size() - 1) * qmChunksPerInfoBlock + tsChunkBlocks.back()->cibCount;
}

int64_t TqmChunkedTempStorage::Size()
{
    // Widened before multiplying, as 1024 chunks already make 4 GB.
    return int64_t(ChunkCount()) * qmTempChunkBytes;
}

// The reference stays valid when tsChunkBlocks grows, since only the pointers move, but not after
// the info block is disposed of. aIndex must be below ChunkCount().
TqmChunkInfo& TqmChunkedTempStorage::Chunk(TqmChunkIndex aIndex)
{
    return tsChunkBlocks[aIndex / qmChunksPerInfoBlock]->cibChunks[aIndex % qmChunksPerInfoBlock];
}

// The chunk must be in the list of aHead. For a chunk in no list both links are -1, and the call
// would set aHead to -1 and lose the whole list.
void TqmChunkedTempStorage::Unlink(TqmChunkIndex aIndex, TqmChunkIndex& aHead)
{
    TqmChunkInfo& c = Chunk(aIndex);
    if (c.ciPrev >= 0)
        Chunk(c.ciPrev).ciNext = c.ciNext;
    else
        aHead = c.ciNext;
    if (c.ciNext >= 0) Chunk(c.ciNext).ciPrev = c.ciPrev;
    c.ciPrev = c.ciNext = -1;
}

void TqmChunkedTempStorage::PushFront(TqmChunkIndex aIndex, TqmChunkIndex& aHead)
{
    TqmChunkInfo& c = Chunk(aIndex);
    c.ciPrev = -1;
    c.ciNext = aHead;
    if (aHead >= 0) Chunk(aHead).ciPrev = aIndex;
    aHead = aIndex;
}

// The size comes from ChunkCount(), so the count must be changed before the call.
void TqmChunkedTempStorage::SetFileSize()
{
    try
    {
        tsFile->SetSize(uint64_t(ChunkCount()) * qmTempChunkBytes);
    }
    catch (const EOSError& e)
    {
        RaiseOS(e);
    }
}

// Returns a chunk that is in no list yet; the caller must fill in its record and link it. If the
// file cannot grow, the count and a then empty info block are taken back before the exception goes
// on.
TqmChunkIndex TqmChunkedTempStorage::NewChunk()
{
    bool newInfo = tsChunkBlocks.empty() || tsChunkBlocks.back()->cibCount >= qmChunksPerInfoBlock;
    if (newInfo)
    {
        auto* info = static_cast<TqmChunkInfoBlock*>(qmBlockPoolAlloc(InfoPool()));
        std::memset(info, 0, sizeof(TqmChunkInfoBlock));
        // Until the vector holds the pointer, nothing else would free the block.
        try
        {
            tsChunkBlocks.push_back(info);
        }
        catch (...)
        {
            qmBlockPoolDispose(InfoPool(), info);
            throw;
        }
    }
    TqmChunkInfoBlock* last = tsChunkBlocks.back();
    last->cibCount++;
    TqmChunkIndex index = ChunkCount() - 1;
    TqmChunkInfo& c = Chunk(index);
    c.ciPrev = c.ciNext = -1;
    try
    {
        SetFileSize();
    }
    catch (...)
    {
        std::memset(&c, 0, sizeof c);
        if (--last->cibCount == 0)
        {
            tsChunkBlocks.pop_back();
            qmBlockPoolDispose(InfoPool(), last);
        }
        throw;
    }
    return index;
}

// The last chunk must be in the empty list. Its record is zeroed, links included, which is why
// NewChunk sets them to -1 again.
void TqmChunkedTempStorage::RemoveLastChunk()
{
    TqmChunkIndex index = ChunkCount() - 1;
    Unlink(index, tsEmptyChunkHead);
    TqmChunkInfo& c = Chunk(index);
    std::memset(&c, 0, sizeof c);
    TqmChunkInfoBlock* last = tsChunkBlocks.back();
    // The first info block stays, zeroed, while the store lives: a store that empties and fills again
    // (a result table per query) does not allocate and clear 64 KB each time.
    if (--last->cibCount == 0 && tsChunkBlocks.size() > 1)
    {
        tsChunkBlocks.pop_back();
        qmBlockPoolDispose(InfoPool(), last);
    }
}

TqmBlockTmpNum TqmChunkedTempStorage::WriteBlock(const void* aBlock, TqmBlockSizeAll aBlockSize)
{
    uint32_t units = qmBlockSizeUnits(aBlockSize);
    uint32_t perChunk = BlocksPerChunk(aBlockSize);
    TqmChunkIndex& partial = tsPartialChunkHeads[aBlockSize];
    TqmChunkIndex index = partial;
    if (index < 0)
    {
        if (tsEmptyChunkHead >= 0)
        {
            index = tsEmptyChunkHead;
            Unlink(index, tsEmptyChunkHead);
        }
        else
            index = NewChunk();
        // An empty chunk may have served another block size, so its slot table is built anew. With
        // 4 units per block it holds 0, 4, 8 up to 1020.
        TqmChunkInfo& c = Chunk(index);
        c.ciSizeCode = aBlockSize;
        c.ciUsed = 0;
        for (uint32_t i = 0; i < perChunk; ++i)
            c.ciFreeSlots[i] = uint16_t(i * units);
        std::memset(c.ciBitmap, 0, sizeof c.ciBitmap);
        PushFront(index, partial);
    }
    TqmChunkInfo& c = Chunk(index);
    // A chunk in a partial list has ciUsed below perChunk, so this entry is a free slot. Chunk 2
    // with unit 16 gives number 2 * 1024 + 16 = 2064.
    uint32_t unit = c.ciFreeSlots[c.ciUsed];
    TqmBlockTmpNum number = TqmBlockTmpNum(index) * qmTempChunkUnits + unit;
    // The slot is marked used only after the write, so a failed write leaves it free and the
    // totals unchanged.
    try
    {
        tsFile->WriteAt(uint64_t(number) * 4096, aBlock, qmBlockSizeBytes(aBlockSize));
    }
    catch (const EOSError& e)
    {
        // A chunk stays in the empty list exactly while it holds nothing.
        if (c.ciUsed == 0)
        {
            Unlink(index, partial);
            PushFront(index, tsEmptyChunkHead);
        }
        RaiseOS(e);
    }
    SetBit(c, unit, true);
    if (++c.ciUsed == perChunk) Unlink(index, partial);
    tsInUse += qmBlockSizeBytes(aBlockSize);
    tsTotalWrite += qmBlockSizeBytes(aBlockSize);
    return number;
}

TqmChunkInfo& TqmChunkedTempStorage::Validate(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize)
{
    TqmChunkIndex index = TqmChunkIndex(aBlockNum >> 10);
    uint32_t unit = aBlockNum & 1023;
    if (aBlockNum == qmNoTmpNum || index >= ChunkCount()) throw EqmChunkedTempStorageException(15496);
    TqmChunkInfo& c = Chunk(index);
    // The bitmap marks just the first unit of a block, so a number pointing inside a block is
    // refused, as is one already released.
    if (c.ciSizeCode != aBlockSize || c.ciUsed == 0 || !TestBit(c, unit))
        throw EqmChunkedTempStorageException(15496);
    return c;
}

void TqmChunkedTempStorage::ReadPrim(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize, void* aBlock)
{
    Validate(aBlockNum, aBlockSize);
    try
    {
        tsFile->ReadExactAt(uint64_t(aBlockNum) * 4096, aBlock, qmBlockSizeBytes(aBlockSize));
    }
    catch (const EOSError& e)
    {
        RaiseOS(e);
    }
    tsTotalRead += qmBlockSizeBytes(aBlockSize);
}

void TqmChunkedTempStorage::ReadBlock(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize, void* aBlock)
{
    // If the read throws, the block stays stored. After the release the number is void, and a
    // later write may get it again.
    ReadPrim(aBlockNum, aBlockSize, aBlock);
    ReleaseBlock(aBlockNum, aBlockSize);
}

void TqmChunkedTempStorage::PeekBlock(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize, void* aBlock)
{
    ReadPrim(aBlockNum, aBlockSize, aBlock);
}

void TqmChunkedTempStorage::ReleaseBlock(TqmBlockTmpNum aBlockNum, TqmBlockSizeAll aBlockSize)
{
    TqmChunkInfo& c = Validate(aBlockNum, aBlockSize);
    TqmChunkIndex index = TqmChunkIndex(aBlockNum >> 10);
    uint32_t unit = aBlockNum & 1023;
    uint32_t perChunk = BlocksPerChunk(aBlockSize);
    TqmChunkIndex& partial = tsPartialChunkHeads[aBlockSize];
    // Must be taken before ciUsed drops: it tells whether the chunk is in the partial list now.
    bool wasPartial = c.ciUsed < perChunk;
    tsInUse -= qmBlockSizeBytes(aBlockSize);
    SetBit(c, unit, false);
    c.ciUsed--;
    if (c.ciUsed > 0)
    {
        // The freed unit becomes the next one handed out by this chunk: with 3 blocks used,
        // releasing unit 8 leaves ciUsed 2 and puts 8 in entry 2.
        c.ciFreeSlots[c.ciUsed] = uint16_t(unit);
        if (!wasPartial) PushFront(index, partial);
        return;
    }
    c.ciFreeSlots[0] = uint16_t(unit);
    // A chunk that holds a single block per chunk was full, thus in no list to leave.
    if (wasPartial) Unlink(index, partial);
    PushFront(index, tsEmptyChunkHead);
    bool removed = false;
    // The chunk must be in the empty list by now, as RemoveLastChunk unlinks it from there. If
    // chunk 4 is already empty, releasing the last block of chunk 5 cuts off both. The loop may
    // dispose of the info block behind c, so c must not be used after it.
    while (ChunkCount() > 0)
    {
        if (Chunk(ChunkCount() - 1).ciUsed != 0) break;
        RemoveLastChunk();
        removed = true;
    }
    if (removed)
    {
        // Cutting the file is best effort: the block is released either way, and a file longer than
        // its chunks is set right by the next new chunk.
        try
        {
            tsFile->SetSize(uint64_t(ChunkCount()) * qmTempChunkBytes);
        }
        catch (const EOSError&)
        {
        }
    }
    // A chunk just cut off has no range left to discard.
    if (tsSparse && index < ChunkCount())
    {
        try
        {
            tsFile->DiscardRange(uint64_t(index) * qmTempChunkBytes, qmTempChunkBytes);
        }
        catch (const EOSError&)
        {
            // Giving the space back is best effort.
        }
    }
}

void TqmChunkedTempStorage::StatsCaptions(TStrings& aList)
{
    // The two own captions follow the inherited ones, in the order in which GetStatsValues adds
    // its totals: written, then read.
    TqmNullTempStorage::StatsCaptions(aList);
    aList.Add(u"Temporary Storage Total Written");
    aList.Add(u"Temporary Storage Total Read");
}

void TqmChunkedTempStorage::StatsValuesStatic(TStrings& aList)
{
    for (int i = 0; i < 4; ++i)
        aList.Add(u"0 kbyte");
}

void TqmChunkedTempStorage::GetStatsCaptions(TStrings& aList)
{
    StatsCaptions(aList);
}

void TqmChunkedTempStorage::GetStatsValues(TStrings& aList)
{
    TqmBaseTempStorage::GetStatsValues(aList);
    aList.Add(qmFormatKBytes(tsTotalWrite));
    aList.Add(qmFormatKBytes(tsTotalRead));
}

} // namespace qm
