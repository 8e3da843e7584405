/*
 * Places heap segments in data blocks of a file and remembers which blocks have room, in a chain
 * of management blocks mirrored in memory. LoadCache reads that chain into a vector plus two
 * indexes, one by block number and one by free space. The allocation methods take the listed block
 * with the most space, or make a new one through the file's header access. BlockHeapChanged
 * carries a block's new free space into both the memory copy and the chain. It receives no
 * transaction, so heCurrentTrans must be set beforehand by an allocation or a dirty read. A
 * rollback of that transaction or a changed take-back count drops the memory copy, to be loaded
 * again on next use.
 */
#include "storage/qmseCachedHeap.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace qm
{

QM_CLASS_INFO_AS(TqmCachedHeapEngine, TqmBaseHeapEngine::StaticClass(), TqmBaseHeapEngine::TClassInfo,
                 &TqmCachedHeapEngine::Make)

namespace
{

constexpr uint32_t cErrBadBlockNumber = 15409;
// Also raised for a management chain that loops, an entry count beyond the block's capacity, and a
// block that refuses a segment although its listed free space promised room.
constexpr uint32_t cErrNotAHeapBlock = 15416;

// Management block layout.
constexpr size_t cNextOffset = 16;
constexpr size_t cCountOffset = 20;
constexpr size_t cEntriesOffset = 22;
// An entry is a 32-bit block number followed directly by a 16-bit free space, without padding, so
// the fields are read at offsets 0 and 4 rather than through a struct.
constexpr size_t cEntrySize = 6;

} // namespace

// The entry capacity follows from the block size: with 4096 bytes, (4096 - 22) / 6 gives 679
// entries. Blocks on disk are checked against this number when they are loaded.
TqmCachedHeapEngine::TqmCachedHeapEngine(int32_t aID, std::u16string_view aBlockHeapEngine,
                                         int32_t aBlockHeapID, TqmHeapHeaderHandler* aHeaderHandler,
                                         TqmBlockAccess* aDataFile)
    : TqmBaseHeapEngine(aID, aBlockHeapEngine, aBlockHeapID, aHeaderHandler, aDataFile),
      heMaxEntries(static_cast<uint16_t>((aDataFile->fiBlockSizeBytes() - cEntriesOffset) / cEntrySize))
{
}

// The class info above holds a pointer to this function, so its parameter list must stay in step
// with the type expected there.
TqmBaseHeapEngine* TqmCachedHeapEngine::Make(int32_t aID, std::u16string_view aBlockHeapEngine,
                                             int32_t aBlockHeapID, TqmHeapHeaderHandler* aHeaderHandler,
                                             TqmBlockAccess* aDataFile)
{
    return qmNew<TqmCachedHeapEngine>(aID, aBlockHeapEngine, aBlockHeapID, aHeaderHandler, aDataFile);
}

// Each block the engine reads passes through here. The expected signature tells data blocks from
// management blocks, and the number stored in the block must match the one asked for, so a wrong
// reference fails before anything is changed.
PqmBlock TqmCachedHeapEngine::ReadHeapBlock(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber,
                                            bool aMarkDirty, TqmBlockSignature aSignature,
                                            TqmReleaseMethod& aReleaseMethod)
{
    // The range check and the fetch under one lock of the cache.
    PqmBlock block = bheDataFile->GetBlockInFile(aTrans, aBlockNumber, bseID, aMarkDirty, aReleaseMethod);
    if (!block)
        throw EqmCachedHeapEngineException(
            cErrBadBlockNumber, u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
            {bheDataFile->fiName(), int64_t(aBlockNumber)});
    if (qmBlockSignature(block) != aSignature || qmBlockNumberOf(block) != aBlockNumber)
    {
        // The caller gets its block pointer from the return value, which an exception prevents, so
        // the block has to be released here.
        aReleaseMethod.Release(block);
        throw EqmCachedHeapEngineException(
            cErrNotAHeapBlock, u"Block just read from file is not a valid heap block [%s, block %d]",
            {bheDataFile->fiName(), int64_t(aBlockNumber)});
    }
    // Remembered for BlockHeapChanged and its helpers, which work under this transaction when the
    // block is altered afterwards.
    if (aMarkDirty) heCurrentTrans = aTrans;
    return block;
}

PqmBlock TqmCachedHeapEngine::ReadBlockHeap(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber,
                                            bool aMarkDirty, TqmReleaseMethod& aReleaseMethod)
{
    return ReadHeapBlock(aTrans, aBlockNumber, aMarkDirty, qmSigHeapDataBlock, aReleaseMethod);
}

// On success the caller owns the block and its release, and the returned pointer lies inside that
// block, so it is usable only while the block is held.
uint8_t* TqmCachedHeapEngine::GetSegment(TqmBaseTransaction* aTrans, TqmHeapRef aHeapRef, bool aMarkDirty,
                                         uint16_t& aSegmentSize, PqmBlock& aBlock,
                                         TqmReleaseMethod& aReleaseMethod)
{
    aBlock = ReadBlockHeap(aTrans, qmHeapRefBlock(aHeapRef), aMarkDirty, aReleaseMethod);
    try
    {
        return bheBlockHeapEngine->GetSegment(aBlock, qmHeapRefSegment(aHeapRef), aSegmentSize);
    }
    catch (...)
    {
        // A bad segment number must not leave the block held. The outputs are cleared as well, so
        // the caller cannot release it a second time.
        aReleaseMethod.Release(aBlock);
        aBlock = nullptr;
        aSegmentSize = 0;
        throw;
    }
}

// The cached lists may hold changes of the transaction being undone. Another transaction's
// rollback leaves them alone here; LoadCache notices take-backs by their count.
void TqmCachedHeapEngine::Rollback(TqmBaseTransaction* aTrans)
{
    if (aTrans == heCurrentTrans) ForgetCache();
}

void TqmCachedHeapEngine::ForgetCache()
{
    heManagmentBlocks.clear();
    heByBlockNumber.clear();
    heByFreeSpace.clear();
    heManagmentBlocksLoaded = false;
    // 0xFFFF stands for "no management block has room" and makes BlockHeapChanged create one when
    // it needs a new entry.
    heFirstNonFullIndex = 0xFFFF;
}

// Finds the lowest management block with a free slot, so new entries fill gaps near the head of
// the chain and blocks at the tail get a chance to run empty and be trimmed.
void TqmCachedHeapEngine::ComputeFirstNonFull()
{
    heFirstNonFullIndex = 0xFFFF;
    for (size_t m = 0; m < heManagmentBlocks.size(); ++m)
        if (heManagmentBlocks[m].Entries.size() < heMaxEntries)
        {
            heFirstNonFullIndex = static_cast<uint16_t>(m);
            return;
        }
}

// Must run before the indexes are used, and after heCurrentTrans is set, since the chain is read
// under that transaction. It returns at once when the copy is loaded and the take-back count is
// unchanged.
void TqmCachedHeapEngine::LoadCache()
{
    // Changes taken back since the load may have taken back blocks the cache lists.
    const uint64_t takeBacks = bheDataFile->_File()->TakeBacks();
    if (heManagmentBlocksLoaded && takeBacks == heTakeBacksSeen) return;
    ForgetCache();
    heTakeBacksSeen = takeBacks;
    try
    {
        TqmHeaderAccessHolder header(bheDataFile->HeaderAccess(heCurrentTrans, false));
        TqmBlockNumber next = GetFirstManagementBlock(header.Access);
        std::set<TqmBlockNumber> seen;
        // The size limit also keeps the indexes at 0xFFFE or below, so none can be mistaken for
        // the 0xFFFF marker.
        while (next != 0)
        {
            // A chain that loops back is damage, not an endless walk.
            if (!seen.insert(next).second || heManagmentBlocks.size() >= 0xFFFF)
                throw EqmCachedHeapEngineException(
                    cErrNotAHeapBlock, u"Block just read from file is not a valid heap block [%s, block %d]",
                    {bheDataFile->fiName(), int64_t(next)});
            TqmBlockHolder b;
            b.Block = ReadHeapBlock(heCurrentTrans, next, false, qmSigHeapManagementBlock, b.Release);
            uint16_t count = qmGetWord(b.Block, cCountOffset);
            // Checked before the entries are read, since a larger count would lead past the end of
            // the block.
            if (count > heMaxEntries)
                throw EqmCachedHeapEngineException(
                    cErrNotAHeapBlock, u"Block just read from file is not a valid heap block [%s, block %d]",
                    {bheDataFile->fiName(), int64_t(next)});
            TManagementInfo info{next, {}};
            uint16_t m = static_cast<uint16_t>(heManagmentBlocks.size());
            for (uint16_t e = 0; e < count; ++e)
            {
                TEntry entry{qmGetCardinal(b.Block, cEntriesOffset + cEntrySize * e),
                             qmGetWord(b.Block, cEntriesOffset + cEntrySize * e + 4)};
                info.Entries.push_back(entry);
                // The indexes are kept together: one finds the slot (m, e) of a block number, the
                // other orders pairs by free space and then by number, so its last element is the
                // block with the most room.
                heByBlockNumber[entry.Block] = {m, e};
                heByFreeSpace.insert({entry.FreeSpace, entry.Block});
            }
            heManagmentBlocks.push_back(std::move(info));
            next = qmGetCardinal(b.Block, cNextOffset);
        }
    }
    catch (...)
    {
        // A half-read chain would look like a complete list with blocks missing, so everything
        // gathered so far is dropped before the error goes on.
        ForgetCache();
        throw;
    }
    ComputeFirstNonFull();
    heManagmentBlocksLoaded = true;
}

// Returns a block ready for AllocSegment, held by the caller. It is not listed in a management
// block here; that is done when BlockHeapChanged reports its free space.
PqmBlock TqmCachedHeapEngine::NewDataBlock(TqmReleaseMethod& aReleaseMethod)
{
    TqmHeaderAccessHolder header(bheDataFile->HeaderAccess(heCurrentTrans, true));
    PqmBlock block = header->GetNewBlock(heCurrentTrans, bseID, aReleaseMethod);
    try
    {
        qmPutCardinal(block, 0, qmSigHeapDataBlock);
        bheBlockHeapEngine->InitBlock(block);
        DataBlockAdded(heCurrentTrans, header.Access, block);
    }
    catch (...)
    {
        // The block is given back so that a failed setup does not leak it. An error while doing so
        // is swallowed, so that the rethrow below passes on the first error.
        try
        {
            header->DeleteBlock(heCurrentTrans, block);
        }
        catch (...)
        {
        }
        aReleaseMethod.Release(block);
        throw;
    }
    return block;
}

// Appends an empty management block to the chain and returns its index. The disk link is written
// first and the memory copy extended last, so a failure on the way leaves the cached list as it
// was.
uint16_t TqmCachedHeapEngine::NewManagementBlock()
{
    TqmHeaderAccessHolder header(bheDataFile->HeaderAccess(heCurrentTrans, true));
    TqmBlockHolder b;
    b.Block = header->GetNewBlock(heCurrentTrans, bseID, b.Release);
    TqmBlockNumber number = qmBlockNumberOf(b.Block);
    try
    {
        qmPutCardinal(b.Block, 0, qmSigHeapManagementBlock);
        // Clears the next link, the count and the entry slots in one go. With 4096-byte blocks
        // this is 6 + 6 * 679 = 4080 bytes from offset 16, ending exactly at 4096.
        std::memset(b.Block + cNextOffset, 0, cEntriesOffset - cNextOffset + cEntrySize * heMaxEntries);
        // The block is reached from the previous tail, or from the header when it is the first of
        // the chain.
        if (!heManagmentBlocks.empty())
        {
            TqmBlockHolder last;
            last.Block = ReadHeapBlock(heCurrentTrans, heManagmentBlocks.back().Block, true,
                                       qmSigHeapManagementBlock, last.Release);
            qmPutCardinal(last.Block, cNextOffset, number);
        }
        else
            SetFirstManagementBlock(header.Access, number);
    }
    catch (...)
    {
        try
        {
            header->DeleteBlock(heCurrentTrans, b.Block);
        }
        catch (...)
        {
        }
        throw;
    }
    heManagmentBlocks.push_back({number, {}});
    uint16_t m = static_cast<uint16_t>(heManagmentBlocks.size() - 1);
    // The marker 0xFFFF is larger than the index of any block LoadCache accepts, so one comparison
    // covers both "none had room" and "a later one had room".
    if (m < heFirstNonFullIndex) heFirstNonFullIndex = m;
    return m;
}

// Copies one cached entry to disk, so the cache must be changed first. The count is written too,
// which lets the same method serve an updated entry and an appended one.
void TqmCachedHeapEngine::WriteEntry(uint16_t aM, uint16_t aE)
{
    TqmBlockHolder b;
    b.Block =
        ReadHeapBlock(heCurrentTrans, heManagmentBlocks[aM].Block, true, qmSigHeapManagementBlock, b.Release);
    const TEntry& entry = heManagmentBlocks[aM].Entries[aE];
    qmPutCardinal(b.Block, cEntriesOffset + cEntrySize * aE, entry.Block);
    qmPutWord(b.Block, cEntriesOffset + cEntrySize * aE + 4, entry.FreeSpace);
    qmPutWord(b.Block, cCountOffset, static_cast<uint16_t>(heManagmentBlocks[aM].Entries.size()));
}

// Closes the gap with the last entry instead of shifting the rest. Removing slot 1 of A, B, C, D
// moves D to slot 1, points D's index there, zeroes slot 3 and sets the count to 3. The caller
// still has to adjust heFirstNonFullIndex and trim empty blocks.
void TqmCachedHeapEngine::RemoveEntry(uint16_t aM, uint16_t aE)
{
    TManagementInfo& info = heManagmentBlocks[aM];
    TEntry gone = info.Entries[aE];
    heByBlockNumber.erase(gone.Block);
    heByFreeSpace.erase({gone.FreeSpace, gone.Block});
    TqmBlockHolder b;
    b.Block = ReadHeapBlock(heCurrentTrans, info.Block, true, qmSigHeapManagementBlock, b.Release);
    uint16_t last = static_cast<uint16_t>(info.Entries.size() - 1);
    if (aE != last)
    {
        info.Entries[aE] = info.Entries[last];
        heByBlockNumber[info.Entries[aE].Block] = {aM, aE};
        qmPutCardinal(b.Block, cEntriesOffset + cEntrySize * aE, info.Entries[aE].Block);
        qmPutWord(b.Block, cEntriesOffset + cEntrySize * aE + 4, info.Entries[aE].FreeSpace);
    }
    std::memset(b.Block + cEntriesOffset + cEntrySize * last, 0, cEntrySize);
    info.Entries.pop_back();
    qmPutWord(b.Block, cCountOffset, static_cast<uint16_t>(info.Entries.size()));
}

void TqmCachedHeapEngine::FreeDataBlock(PqmBlock aBlock)
{
    TqmHeaderAccessHolder header(bheDataFile->HeaderAccess(heCurrentTrans, true));
    // The removal is reported while the block is intact, because DeleteBlock overwrites its
    // signature and part of its contents.
    DataBlockRemoved(heCurrentTrans, header.Access, aBlock);
    header->DeleteBlock(heCurrentTrans, aBlock);
}

// Removes empty management blocks from the tail of the chain only. Taking one from the middle
// would shift the indexes stored in heByBlockNumber. With entry counts 3, 0, 0 the last two blocks
// go and the first becomes the tail.
void TqmCachedHeapEngine::TrimManagementBlocks()
{
    bool trimmed = false;
    while (!heManagmentBlocks.empty() && heManagmentBlocks.back().Entries.empty())
    {
        TqmHeaderAccessHolder header(bheDataFile->HeaderAccess(heCurrentTrans, true));
        TqmBlockHolder b;
        b.Block = ReadHeapBlock(heCurrentTrans, heManagmentBlocks.back().Block, true,
                                qmSigHeapManagementBlock, b.Release);
        header->DeleteBlock(heCurrentTrans, b.Block);
        heManagmentBlocks.pop_back();
        trimmed = true;
    }
    if (!trimmed) return;
    // The link is cut once, in the block that survives as the tail, or in the header when the
    // chain is gone; otherwise it would still lead to a freed block.
    if (!heManagmentBlocks.empty())
    {
        TqmBlockHolder last;
        last.Block = ReadHeapBlock(heCurrentTrans, heManagmentBlocks.back().Block, true,
                                   qmSigHeapManagementBlock, last.Release);
        qmPutCardinal(last.Block, cNextOffset, 0);
    }
    else
    {
        TqmHeaderAccessHolder header(bheDataFile->HeaderAccess(heCurrentTrans, true));
        SetFirstManagementBlock(header.Access, 0);
    }
    // The index names the first block with room, so if that block was removed, the ones remaining
    // are full.
    if (heFirstNonFullIndex != 0xFFFF && heFirstNonFullIndex >= heManagmentBlocks.size())
        heFirstNonFullIndex = 0xFFFF;
}

// Takes a block's new segment count and space and brings list and disk into line: an entry is
// updated, removed or added, and a block without segments is given back to the file.
void TqmCachedHeapEngine::BlockHeapChanged(PqmBlock aBlock, uint16_t aSegmentCount, uint16_t aFreeSpaceSize,
                                           uint16_t aRecoverableSpace)
{
    LoadCache();
    const TqmBlockNumber number = qmBlockNumberOf(aBlock);
    const uint16_t free = static_cast<uint16_t>(aFreeSpaceSize + aRecoverableSpace);
    auto listed = heByBlockNumber.find(number);
    if (listed != heByBlockNumber.end())
    {
        // These are copies on purpose: RemoveEntry erases the map element that listed points to,
        // while m is needed afterwards.
        auto [m, e] = listed->second;
        TEntry& entry = heManagmentBlocks[m].Entries[e];
        if (entry.FreeSpace == free) return;
        if (aSegmentCount > 0 && free >= CutoffSize)
        {
            // Free space is part of the set's key, so the pair is erased under its old value and
            // inserted again under the new one.
            heByFreeSpace.erase({entry.FreeSpace, number});
            entry.FreeSpace = free;
            heByFreeSpace.insert({free, number});
            WriteEntry(m, e);
            return;
        }
        // With too little room left, the block leaves the list but stays in the file if it still
        // holds segments. It is listed again once a later change brings it back to CutoffSize or
        // more.
        RemoveEntry(m, e);
        if (aSegmentCount == 0) FreeDataBlock(aBlock);
        // An empty block in the middle of the chain stays for reuse and counts as having room; an
        // empty one at the tail is trimmed.
        if (!heManagmentBlocks[m].Entries.empty())
            heFirstNonFullIndex = std::min(heFirstNonFullIndex, m);
        else if (m == heManagmentBlocks.size() - 1)
            TrimManagementBlocks();
        else
            heFirstNonFullIndex = std::min(heFirstNonFullIndex, m);
        return;
    }
    if (aSegmentCount == 0)
    {
        FreeDataBlock(aBlock);
        return;
    }
    if (free < CutoffSize) return;
    uint16_t m = heFirstNonFullIndex == 0xFFFF ? NewManagementBlock() : heFirstNonFullIndex;
    TManagementInfo& info = heManagmentBlocks[m];
    uint16_t e = static_cast<uint16_t>(info.Entries.size());
    info.Entries.push_back({number, free});
    heByBlockNumber[number] = {m, e};
    heByFreeSpace.insert({free, number});
    WriteEntry(m, e);
    // The first block with room changes only when this entry filled the block, so the search is
    // skipped otherwise.
    if (info.Entries.size() >= heMaxEntries) ComputeFirstNonFull();
}

// Stores the pieces one after another in a single segment and returns its reference, or 0 when
// they are empty or too long for one segment. It does not split; AllocSegmentEx does.
TqmHeapRef TqmCachedHeapEngine::AllocSegment(TqmBaseTransaction* aTrans, const std::vector<TPiece>& aPieces)
{
    // The total is summed wide: a 16-bit sum would wrap and place a short segment for long pieces.
    uint64_t total = 0;
    for (const TPiece& piece : aPieces)
        total += piece.Size;
    if (total == 0 || total > bheBlockHeapEngine->MaxSegmentSize()) return 0;
    heCurrentTrans = aTrans;
    LoadCache();
    TqmBlockHolder b;
    // Looking at the roomiest block is enough: if it cannot take the segment, no listed block can.
    if (!heByFreeSpace.empty() && heByFreeSpace.rbegin()->first >= total)
        b.Block = ReadBlockHeap(aTrans, heByFreeSpace.rbegin()->second, true, b.Release);
    else
        b.Block = NewDataBlock(b.Release);
    uint32_t segment;
    uint8_t* p = bheBlockHeapEngine->AllocSegment(b.Block, static_cast<uint16_t>(total), segment);
    if (!p)
        throw EqmCachedHeapEngineException(
            cErrNotAHeapBlock, u"Block just read from file is not a valid heap block [%s, block %d]",
            {bheDataFile->fiName(), int64_t(qmBlockNumberOf(b.Block))});
    for (const TPiece& piece : aPieces)
    {
        // A piece without data still takes up its size, leaving those bytes as the block heap
        // engine provided them.
        if (piece.Data && piece.Size) std::memcpy(p, piece.Data, piece.Size);
        p += piece.Size;
    }
    return qmMakeHeapRef(qmBlockNumberOf(b.Block), segment);
}

namespace
{

uint64_t PiecesTotal(const std::vector<TqmCachedHeapEngine::TPiece>& aPieces)
{
    uint64_t total = 0;
    for (const auto& piece : aPieces)
        total += piece.Size;
    return total;
}

// Guards the size formula of both Ex methods: aItemSize is a divisor, and a length of at least
// aMinSize keeps length - aHeaderSize from going below zero and leaves room for one item. The sum
// is 32-bit, so it cannot wrap.
void CheckItemLayout(uint16_t aMinSize, uint16_t aHeaderSize, uint16_t aItemSize)
{
    if (aItemSize == 0 || aMinSize < uint32_t(aHeaderSize) + aItemSize)
        throw EAssertionFailed(u"A heap segment needs room for its header and one item");
}

} // namespace

// Stores as much of the pieces as one segment takes and reports the stored size in aSize; when
// that is less than the total, the caller has to place the rest. A result of 0 means nothing was
// stored.
TqmHeapRef TqmCachedHeapEngine::AllocSegmentEx(TqmBaseTransaction* aTrans, const std::vector<TPiece>& aPieces,
                                               uint16_t aMinSize, uint16_t& aSize, uint16_t aHeaderSize,
                                               uint16_t aItemSize, bool aNoSplit)
{
    aSize = 0;
    uint64_t length = std::max<uint64_t>(PiecesTotal(aPieces), aMinSize);
    if (length == 0) return 0;
    CheckItemLayout(aMinSize, aHeaderSize, aItemSize);
    heCurrentTrans = aTrans;
    LoadCache();
    const uint16_t max = bheBlockHeapEngine->MaxSegmentSize();
    TqmBlockHolder b;
    if (!heByFreeSpace.empty() && length <= max)
    {
        uint16_t most = heByFreeSpace.rbegin()->first;
        // With 500 bytes wanted, a minimum of 100 and 300 free at most, the block is used for a
        // first part of 300 bytes, unless aNoSplit is set, which asks for a new block instead.
        if (most >= aMinSize && (most >= length || !aNoSplit))
        {
            b.Block = ReadBlockHeap(aTrans, heByFreeSpace.rbegin()->second, true, b.Release);
            length = std::min<uint64_t>(length, most);
        }
    }
    if (!b.Block)
    {
        // Even an empty block could not hold the minimum, so none is created.
        if (aMinSize > max) return 0;
        b.Block = NewDataBlock(b.Release);
        length = std::min<uint64_t>(length, max);
    }
    // Rounds down to a header plus whole items, so no item is cut in two. A header of 4, items of
    // 6 and a length of 27 give 4 + 6 * 3 = 22.
    const uint16_t size =
        static_cast<uint16_t>(aHeaderSize + aItemSize * ((length - aHeaderSize) / aItemSize));
    uint32_t segment;
    uint8_t* p = bheBlockHeapEngine->AllocSegment(b.Block, size, segment);
    if (!p)
        throw EqmCachedHeapEngineException(
            cErrNotAHeapBlock, u"Block just read from file is not a valid heap block [%s, block %d]",
            {bheDataFile->fiName(), int64_t(qmBlockNumberOf(b.Block))});
    uint32_t done = 0;
    for (const TPiece& piece : aPieces)
    {
        // done does not pass size, so the subtraction cannot wrap. If aMinSize exceeds the pieces'
        // total, the bytes after the last piece are not written here.
        uint32_t part = std::min<uint32_t>(piece.Size, size - done);
        if (piece.Data && part) std::memcpy(p + done, piece.Data, part);
        done += part;
        if (done >= size) break;
    }
    aSize = size;
    return qmMakeHeapRef(qmBlockNumberOf(b.Block), segment);
}

// Resizes a segment of a block the caller already holds, moving it when it cannot stay in place. A
// piece without data means "keep the old bytes at this position". The result may name another
// block or segment and must replace the old reference.
TqmHeapRef TqmCachedHeapEngine::ReAllocSegmentEx(TqmBaseTransaction* aTrans, PqmBlock aBlock,
                                                 uint32_t aSegment, const std::vector<TPiece>& aPieces,
                                                 uint16_t aMinSize, uint16_t& aSize, uint16_t aHeaderSize,
                                                 uint16_t aItemSize, bool aNoSplit)
{
    aSize = 0;
    uint64_t length = std::max<uint64_t>(PiecesTotal(aPieces), aMinSize);
    if (length == 0) return 0;
    CheckItemLayout(aMinSize, aHeaderSize, aItemSize);
    heCurrentTrans = aTrans;
    LoadCache();
    const uint16_t max = bheBlockHeapEngine->MaxSegmentSize();
    const TqmBlockNumber oldBlock = qmBlockNumberOf(aBlock);

    // In place first.
    TqmBlockHolder other;
    PqmBlock target = nullptr;
    uint8_t* p = bheBlockHeapEngine->ReAllocSegment(
        aBlock, static_cast<uint16_t>(std::min<uint64_t>(length, max)), aSegment);
    uint32_t segment = aSegment;
    std::vector<uint8_t> old;
    const bool moved = !p;
    if (p)
    {
        target = aBlock;
        length = std::min<uint64_t>(length, max);
    }
    else
    {
        // The old bytes stay at hand: allocating in the same block may compact it.
        uint16_t oldSize;
        uint8_t* oldBytes = bheBlockHeapEngine->GetSegment(aBlock, aSegment, oldSize);
        old.assign(oldBytes, oldBytes + oldSize);
        if (length <= max && !heByFreeSpace.empty())
        {
            uint16_t most = heByFreeSpace.rbegin()->first;
            if (most >= length || (most >= aMinSize && !aNoSplit))
            {
                TqmBlockNumber number = heByFreeSpace.rbegin()->second;
                // When the old block itself has the most room, it is used through the caller's
                // pointer instead of being fetched a second time.
                target = number == oldBlock
                             ? aBlock
                             : (other.Block = ReadBlockHeap(aTrans, number, true, other.Release));
                length = std::min<uint64_t>(length, most);
            }
        }
        if (!target && aMinSize <= max)
        {
            other.Block = NewDataBlock(other.Release);
            target = other.Block;
            length = std::min<uint64_t>(length, max);
        }
        // Neither a listed block nor a new one can take the minimum. This method has not freed the
        // old segment at this point.
        if (!target) return 0;
    }
    const uint16_t size =
        static_cast<uint16_t>(aHeaderSize + aItemSize * ((length - aHeaderSize) / aItemSize));
    if (!p)
    {
        p = bheBlockHeapEngine->AllocSegment(target, size, segment);
        if (!p)
            throw EqmCachedHeapEngineException(
                cErrNotAHeapBlock, u"Block just read from file is not a valid heap block [%s, block %d]",
                {bheDataFile->fiName(), int64_t(qmBlockNumberOf(target))});
    }
    uint32_t done = 0;
    for (const TPiece& piece : aPieces)
    {
        uint32_t part = std::min<uint32_t>(piece.Size, size - done);
        // Kept bytes are already there after an in-place change and need copying only after a
        // move. With an old segment of 100 bytes and pieces of 100 without data and 20 with data,
        // a move copies old bytes 0 to 99 and then the 20 new ones. The inner minimum stops at the
        // end of the old segment.
        if (piece.Data && part)
            std::memcpy(p + done, piece.Data, part);
        else if (!piece.Data && moved && done < old.size())
            std::memcpy(p + done, old.data() + done, std::min<size_t>(part, old.size() - done));
        done += part;
        if (done >= size) break;
    }
    TqmHeapRef result = qmMakeHeapRef(qmBlockNumberOf(target), segment);
    // Freed last, when the new segment is complete, so an error in the allocation above leaves the
    // old one in place.
    if (moved) bheBlockHeapEngine->FreeSegment(aBlock, aSegment);
    aSize = size;
    return result;
}

// Registration ties the class to a fixed name, while the counterpart below removes it by class
// alone.
void qmRegisterCachedHeap()
{
    TqmBaseSubEngine::RegisterEngine(TqmCachedHeapEngine::StaticClass(), u"sy3fPpxucqv");
}

void qmUnregisterCachedHeap()
{
    TqmBaseSubEngine::UnregisterEngine(TqmCachedHeapEngine::StaticClass());
}

} // namespace qm
