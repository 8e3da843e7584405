// Block allocation of both header formats and the child header directory of the current format.

#include "storage/qmseBlockAllocation.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace qm
{

namespace
{

// A block fetched for the length of an operation; released at the end unless handed on.
class TqmHeldBlock
{
  public:
    TqmHeldBlock() = default;
    TqmHeldBlock(const TqmHeldBlock&) = delete;
    TqmHeldBlock& operator=(const TqmHeldBlock&) = delete;
    ~TqmHeldBlock() { Release(); }

    void Release() { hbRelease.Release(hbBlock); }
    // Gives the block and its release to the caller.
    PqmBlock HandOn(TqmReleaseMethod& aReleaseMethod)
    {
        aReleaseMethod = hbRelease;
        hbRelease.Clear();
        return std::exchange(hbBlock, nullptr);
    }

    PqmBlock hbBlock = nullptr;
    TqmReleaseMethod hbRelease;
};

// A number that may stand for a block of the file other than block 0.
bool InFile(TqmBlockNumber aNumber, uint32_t aUsedBlocks)
{
    return aNumber >= 1 && aNumber < aUsedBlocks;
}

void SetTransUsedBlocks(TqmBaseFile* aFile, uint32_t aUsed)
{
    TqmBufferManagerLock lock(aFile->fiBufMgr);
    aFile->fiTransUsedBlocks = aUsed;
}

// ---- damaged structures

template <class E> [[noreturn]] void FreeListDamaged(TqmBaseFile* aFile)
{
    throw E(8961, u"The free-block list in block 0 of file \"%s\" is damaged", {aFile->fiName});
}

[[noreturn]] void MapBlockDamaged(TqmBaseFile* aFile, TqmBlockNumber aBlock)
{
    throw Eqm2xFileHeaderAccessException(8962, u"Free-block map block %d of file \"%s\" is damaged",
                                         {int64_t(aBlock), aFile->fiName});
}

[[noreturn]] void DirectoryDamaged(TqmBaseFile* aFile)
{
    throw Eqm2xFileHeaderAccessException(
        8961, u"The child header directory in block 0 of file \"%s\" is damaged", {aFile->fiName});
}

[[noreturn]] void OverflowBlockDamaged(TqmBaseFile* aFile, TqmBlockNumber aBlock)
{
    throw Eqm2xFileHeaderAccessException(8962, u"Child header overflow block %d of file \"%s\" is damaged",
                                         {int64_t(aBlock), aFile->fiName});
}

template <class E> [[noreturn]] void NotAFileBlock(TqmBaseFile* aFile, TqmBlockNumber aBlock)
{
    throw E(8962, u"Block %d of file \"%s\" cannot be given back: it is not a block of the file",
            {int64_t(aBlock), aFile->fiName});
}

// A block the current format freed: "DEAD" with owner 0.
bool FreedBlock(const uint8_t* aBlock, uint32_t aUsable)
{
    return qmBlockSignature(aBlock) == qmSignatureDead && qmGetInteger(aBlock, aUsable) == 0;
}

// A new block's body (after its header) reads as zeros, whichever way it came: appended and reused
// blocks come fresh from AddBlock; a map or chain block handed out is cleared here.
void ClearBody(const TqmBaseFile* aFile, PqmBlock aBlock)
{
    std::memset(aBlock + qmBlockHeaderSize, 0, aFile->fiBlockSizeBytes - qmBlockHeaderSize);
}

// A new block at the end of the file: the used-block count of block 0 grows by one.
template <class E>
PqmBlock AppendBlock(TqmBaseFileHeaderAccess* aMain, TqmBaseTransaction* aTrans,
                     TqmReleaseMethod& aReleaseMethod)
{
    TqmBaseFile* file = aMain->HeaderFile();
    uint32_t used = qmGetCardinal(aMain->Header, qmhoUsedBlocks);
    if (used >= file->fiMaxBlocks) throw E(9479);
    PqmBlock block = file->fiBufMgr->AddBlock(file, aTrans, used, aReleaseMethod);
    qmPutCardinal(aMain->Header, qmhoUsedBlocks, used + 1);
    SetTransUsedBlocks(file, used + 1);
    qmPutCardinal(block, 4, used);
    return block;
}

// ---- directory entries {ID i32, block u32}

int32_t EntryID(const uint8_t* aEntries, uint32_t aIndex)
{
    return qmGetInteger(aEntries, aIndex * qmDirectoryEntrySize);
}

TqmBlockNumber EntryBlock(const uint8_t* aEntries, uint32_t aIndex)
{
    return qmGetCardinal(aEntries, aIndex * qmDirectoryEntrySize + 4);
}

struct TqmDirectoryPair
{
    int32_t ID;
    TqmBlockNumber Block;
};

// Binary search over aCount ascending IDs: true when found; aPosition is the entry or the place where
// aID belongs.
bool FindID(const uint8_t* aEntries, uint32_t aCount, int32_t aID, uint32_t& aPosition)
{
    uint32_t low = 0, high = aCount;
    while (low < high)
    {
        uint32_t middle = low + (high - low) / 2;
        int32_t id = EntryID(aEntries, middle);
        if (id == aID)
        {
            aPosition = middle;
            return true;
        }
        if (id < aID)
            low = middle + 1;
        else
            high = middle;
    }
    aPosition = low;
    return false;
}

// IDs strictly ascending, all above aAbove (nullopt: no lower bound).
bool Ascending(const uint8_t* aEntries, uint32_t aCount, std::optional<int32_t> aAbove)
{
    std::optional<int32_t> previous = aAbove;
    for (uint32_t i = 0; i < aCount; ++i)
    {
        int32_t id = EntryID(aEntries, i);
        if (previous && id <= *previous) return false;
        previous = id;
    }
    return true;
}

// Inserts a pair at its sorted place among aCount entries (room for one more is there).
void InsertPair(uint8_t* aEntries, uint32_t aCount, TqmDirectoryPair aPair)
{
    uint32_t position;
    bool present = FindID(aEntries, aCount, aPair.ID, position);
    qmStorageAssert(!present, u"The child header directory holds this ID already");
    std::memmove(aEntries + (position + 1) * qmDirectoryEntrySize, aEntries + position * qmDirectoryEntrySize,
                 (aCount - position) * qmDirectoryEntrySize);
    qmPutInteger(aEntries, position * qmDirectoryEntrySize, aPair.ID);
    qmPutCardinal(aEntries, position * qmDirectoryEntrySize + 4, aPair.Block);
}

TqmDirectoryPair TakeLast(uint8_t* aEntries, uint32_t aCount)
{
    return {EntryID(aEntries, aCount - 1), EntryBlock(aEntries, aCount - 1)};
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Old format: the chain of "DEAD" blocks

PqmBlock Tqm1xFileHeaderAccess::GetNewBlock(TqmBaseTransaction* aTrans, int32_t aID,
                                            TqmReleaseMethod& aReleaseMethod)
{
    if (!bfhaIsDirty) throw Eqm1xFileHeaderAccessException(9218);
    if (bfhaMainHeader) return bfhaMainHeader->GetNewBlock(aTrans, aID, aReleaseMethod);
    uint32_t count = qmGetCardinal(Header, qmhoFreeCount);
    if (count == 0) return AppendBlock<Eqm1xFileHeaderAccessException>(this, aTrans, aReleaseMethod);
    uint32_t used = qmGetCardinal(Header, qmhoUsedBlocks);
    TqmBlockNumber head = qmGetCardinal(Header, qmhoFreeChain);
    if (!InFile(head, used) || count >= used) FreeListDamaged<Eqm1xFileHeaderAccessException>(bfhaHeaderFile);
    TqmHeldBlock block;
    block.hbBlock = bfhaBlockAccess->GetBlock(aTrans, head, 0, true, block.hbRelease);
    TqmBlockNumber next = qmGetCardinal(block.hbBlock, qmdeadNext);
    // Only a freed block may be handed out again; the chain must go on while the count says so.
    if (qmBlockSignature(block.hbBlock) != qmSignatureDead || (count > 1 && !InFile(next, used)))
        throw Eqm1xFileHeaderAccessException(8962, u"Free block %d of file \"%s\" is damaged",
                                             {int64_t(head), bfhaHeaderFile->fiName});
    qmPutCardinal(Header, qmhoFreeChain, next);
    qmPutCardinal(Header, qmhoFreeCount, count - 1);
    ClearBody(bfhaHeaderFile, block.hbBlock);
    qmPutCardinal(block.hbBlock, 4, head);
    return block.HandOn(aReleaseMethod);
}

void Tqm1xFileHeaderAccess::DeleteBlock(TqmBaseTransaction* aTrans, PqmBlock aBlock)
{
    if (!bfhaIsDirty) throw Eqm1xFileHeaderAccessException(9218);
    if (bfhaMainHeader) return bfhaMainHeader->DeleteBlock(aTrans, aBlock);
    TqmBlockNumber number = qmBlockNumberOf(aBlock);
    if (!InFile(number, qmGetCardinal(Header, qmhoUsedBlocks)))
        NotAFileBlock<Eqm1xFileHeaderAccessException>(bfhaHeaderFile, number);
    qmPutCardinal(aBlock, 0, qmSignatureDead);
    qmPutCardinal(aBlock, qmdeadNext, qmGetCardinal(Header, qmhoFreeChain));
    qmPutCardinal(Header, qmhoFreeChain, number);
    qmPutCardinal(Header, qmhoFreeCount, qmGetCardinal(Header, qmhoFreeCount) + 1);
}

// ---------------------------------------------------------------------------------------------------
// Current format: the free-block array and the free-block map

namespace
{

// The map block at the head of the chain, read modifiable and checked.
void ReadHeadMapBlock(TqmBaseFileHeaderAccess* aMain, TqmBaseTransaction* aTrans, TqmHeldBlock& aBlock)
{
    TqmBaseFile* file = aMain->HeaderFile();
    uint32_t used = qmGetCardinal(aMain->Header, qmhoUsedBlocks);
    TqmBlockNumber head = qmGetCardinal(aMain->Header, qmhoFreeChain);
    if (!InFile(head, used)) FreeListDamaged<Eqm2xFileHeaderAccessException>(file);
    aBlock.hbBlock =
        aMain->BlockAccess()->GetBlock(aTrans, head, qmOwnerFreeBlockMap, true, aBlock.hbRelease);
    PqmBlock map = aBlock.hbBlock;
    uint32_t capacity = qmGetCardinal(map, qmfbmCapacity);
    uint32_t count = qmGetCardinal(map, qmfbmCount);
    TqmBlockNumber next = qmGetCardinal(map, qmfbmNext);
    if (qmBlockSignature(map) != qmSignatureFreeBlockMap ||
        capacity != qmFreeBlockMapCapacity(file->fiBlockSizeBytes) || count > capacity || next == head ||
        (next != qmNoBlock && !InFile(next, used)))
        MapBlockDamaged(file, head);
}

// Refills an empty array from the map. Returns the head map block when the refill emptied it (with
// its release in aReleaseMethod), else nil.
PqmBlock Refill(TqmBaseFileHeaderAccess* aMain, TqmBaseTransaction* aTrans, TqmReleaseMethod& aReleaseMethod)
{
    PqmBlock header = aMain->Header;
    TqmBaseFile* file = aMain->HeaderFile();
    uint32_t used = qmGetCardinal(header, qmhoUsedBlocks);
    uint32_t count = qmGetCardinal(header, qmhoFreeCount);
    while (count < qmFreeArrayRefill && qmGetCardinal(header, qmhoFreeChain) != qmNoBlock)
    {
        TqmHeldBlock map;
        ReadHeadMapBlock(aMain, aTrans, map);
        TqmBlockNumber mapNumber = qmGetCardinal(header, qmhoFreeChain);
        uint32_t mapCount = qmGetCardinal(map.hbBlock, qmfbmCount);
        uint32_t take = std::min(qmFreeArrayRefill - count, mapCount);
        uint32_t from = mapCount - take;
        for (uint32_t i = 0; i < take; ++i)
            if (!InFile(qmGetCardinal(map.hbBlock, qmfbmEntries + 4 * (from + i)), used))
                MapBlockDamaged(file, mapNumber);
        std::memcpy(header + qmhoFreeArray + 4 * count, map.hbBlock + qmfbmEntries + 4 * from, 4 * take);
        count += take;
        qmPutCardinal(header, qmhoFreeCount, count);
        qmPutCardinal(map.hbBlock, qmfbmCount, from);
        if (from == 0)
        {
            qmPutCardinal(header, qmhoFreeChain, qmGetCardinal(map.hbBlock, qmfbmNext));
            return map.HandOn(aReleaseMethod);
        }
    }
    return nullptr;
}

// Moves array entries into the map until 5 are left. True when the block being freed had to become
// the new head map block (it is then no free block of the array).
bool Spill(TqmBaseFileHeaderAccess* aMain, TqmBaseTransaction* aTrans, PqmBlock aDeleted)
{
    PqmBlock header = aMain->Header;
    TqmBaseFile* file = aMain->HeaderFile();
    const uint32_t usable = file->fiBlockSizeBytes;
    uint32_t count = qmGetCardinal(header, qmhoFreeCount);
    for (int pass = 0; count > qmFreeArrayKeep; ++pass)
    {
        TqmHeldBlock head;
        PqmBlock map;
        bool usesDeleted = pass > 0 || qmGetCardinal(header, qmhoFreeChain) == qmNoBlock;
        if (!usesDeleted)
        {
            ReadHeadMapBlock(aMain, aTrans, head);
            map = head.hbBlock;
        }
        else
        {
            map = aDeleted;
            TqmBlockNumber number = qmBlockNumberOf(aDeleted);
            qmPutCardinal(map, 0, qmSignatureFreeBlockMap);
            qmPutCardinal(map, qmfbmNext, qmGetCardinal(header, qmhoFreeChain));
            qmPutCardinal(header, qmhoFreeChain, number);
            qmPutCardinal(map, qmfbmCapacity, qmFreeBlockMapCapacity(usable));
            qmPutCardinal(map, qmfbmCount, 0);
        }
        qmPutInteger(map, usable, qmOwnerFreeBlockMap);
        uint32_t mapCount = qmGetCardinal(map, qmfbmCount);
        uint32_t take = std::min(count - qmFreeArrayKeep, qmGetCardinal(map, qmfbmCapacity) - mapCount);
        std::memcpy(map + qmfbmEntries + 4 * mapCount, header + qmhoFreeArray + 4 * (count - take), 4 * take);
        qmPutCardinal(map, qmfbmCount, mapCount + take);
        count -= take;
        qmPutCardinal(header, qmhoFreeCount, count);
        if (usesDeleted)
        {
            // A map block takes far more than 15 numbers.
            qmStorageAssert(count <= qmFreeArrayKeep, u"A new free-block map block must take the spill");
            return true;
        }
    }
    return false;
}

} // namespace

PqmBlock Tqm2xFileHeaderAccess::GetNewBlock(TqmBaseTransaction* aTrans, int32_t aID,
                                            TqmReleaseMethod& aReleaseMethod)
{
    if (!bfhaIsDirty) throw Eqm2xFileHeaderAccessException(9218);
    if (bfhaMainHeader) return bfhaMainHeader->GetNewBlock(aTrans, aID, aReleaseMethod);
    const uint32_t usable = bfhaHeaderFile->fiBlockSizeBytes;
    uint32_t count = qmGetCardinal(Header, qmhoFreeCount);
    if (count > qmFreeArrayCapacity) FreeListDamaged<Eqm2xFileHeaderAccessException>(bfhaHeaderFile);
    if (count == 0)
    {
        if (PqmBlock emptied = Refill(this, aTrans, aReleaseMethod))
        {
            ClearBody(bfhaHeaderFile, emptied);
            qmPutInteger(emptied, usable, aID);
            return emptied;
        }
        count = qmGetCardinal(Header, qmhoFreeCount);
    }
    if (count == 0)
    {
        PqmBlock block = AppendBlock<Eqm2xFileHeaderAccessException>(this, aTrans, aReleaseMethod);
        qmPutInteger(block, usable, aID);
        return block;
    }
    TqmBlockNumber number = qmGetCardinal(Header, qmhoFreeArray + 4 * (count - 1));
    if (!InFile(number, qmGetCardinal(Header, qmhoUsedBlocks)))
        FreeListDamaged<Eqm2xFileHeaderAccessException>(bfhaHeaderFile);
    // A damaged free list may name a block in use: handed out, it would be overwritten. Its owner and
    // signature are read (from the cache when held there), not made dirty or journalled.
    if (!bfhaHeaderFile->fiBufMgr->BlockContentIs(bfhaHeaderFile, aTrans, number, FreedBlock))
        throw Eqm2xFileHeaderAccessException(8962, u"Free block %d of file \"%s\" is still in use",
                                             {int64_t(number), bfhaHeaderFile->fiName});
    // A fresh image: what the freed block held is not read.
    PqmBlock block = bfhaHeaderFile->fiBufMgr->AddBlock(bfhaHeaderFile, aTrans, number, aReleaseMethod);
    qmPutCardinal(Header, qmhoFreeCount, count - 1);
    qmPutInteger(block, usable, aID);
    qmPutCardinal(block, 4, number);
    return block;
}

void Tqm2xFileHeaderAccess::DeleteBlock(TqmBaseTransaction* aTrans, PqmBlock aBlock)
{
    if (!bfhaIsDirty) throw Eqm2xFileHeaderAccessException(9218);
    if (bfhaMainHeader) return bfhaMainHeader->DeleteBlock(aTrans, aBlock);
    TqmBlockNumber number = qmBlockNumberOf(aBlock);
    if (!InFile(number, qmGetCardinal(Header, qmhoUsedBlocks)))
        NotAFileBlock<Eqm2xFileHeaderAccessException>(bfhaHeaderFile, number);
    uint32_t count = qmGetCardinal(Header, qmhoFreeCount);
    if (count > qmFreeArrayCapacity) FreeListDamaged<Eqm2xFileHeaderAccessException>(bfhaHeaderFile);
    qmPutInteger(aBlock, bfhaHeaderFile->fiBlockSizeBytes, 0);
    if (count >= qmFreeArrayCapacity)
    {
        if (Spill(this, aTrans, aBlock)) return;
        count = qmGetCardinal(Header, qmhoFreeCount);
    }
    qmPutCardinal(aBlock, 0, qmSignatureDead);
    qmPutCardinal(Header, qmhoFreeArray + 4 * count, number);
    bfhaHeaderFile->fiBufMgr->DiscardBlock(bfhaHeaderFile, number, aTrans);
    qmPutCardinal(Header, qmhoFreeCount, count + 1);
}

// ---------------------------------------------------------------------------------------------------
// Current format: the child header directory

namespace
{

// An overflow block read and checked: signature, capacity, count, IDs ascending above aAbove, next.
void ReadOverflowBlock(TqmBaseFileHeaderAccess* aMain, TqmBaseTransaction* aTrans, TqmBlockNumber aNumber,
                       int32_t aAbove, bool aModifiable, TqmHeldBlock& aBlock)
{
    TqmBaseFile* file = aMain->HeaderFile();
    uint32_t used = qmGetCardinal(aMain->Header, qmhoUsedBlocks);
    if (!InFile(aNumber, used)) OverflowBlockDamaged(file, aNumber);
    aBlock.hbBlock =
        aMain->BlockAccess()->GetBlock(aTrans, aNumber, qmOwnerChildOverflow, aModifiable, aBlock.hbRelease);
    PqmBlock b = aBlock.hbBlock;
    uint32_t capacity = qmGetWord(b, qmchoCapacity);
    uint32_t count = qmGetWord(b, qmchoCount);
    TqmBlockNumber next = qmGetCardinal(b, qmchoNext);
    // Ascending IDs above everything before also rule out a chain that runs in a circle.
    if (qmBlockSignature(b) != qmSignatureChildOverflow ||
        capacity != qmChildOverflowCapacity(file->fiBlockSizeBytes) || count == 0 || count > capacity ||
        !Ascending(b + qmchoEntries, count, aAbove) || (next != 0 && !InFile(next, used)))
        OverflowBlockDamaged(file, aNumber);
}

TqmBlockNumber CheckedHeaderBlock(TqmBaseFileHeaderAccess* aMain, TqmBlockNumber aBlock)
{
    if (!InFile(aBlock, qmGetCardinal(aMain->Header, qmhoUsedBlocks))) DirectoryDamaged(aMain->HeaderFile());
    return aBlock;
}

// A new overflow block holding one pair.
TqmBlockNumber NewOverflowBlock(Tqm2xFileHeaderAccess* aMain, TqmBaseTransaction* aTrans,
                                TqmDirectoryPair aPair)
{
    const uint32_t usable = aMain->HeaderFile()->fiBlockSizeBytes;
    TqmHeldBlock block;
    block.hbBlock = aMain->GetNewBlock(aTrans, qmOwnerChildOverflow, block.hbRelease);
    PqmBlock b = block.hbBlock;
    std::memset(b + qmBlockHeaderSize, 0, usable - qmBlockHeaderSize);
    qmPutCardinal(b, 0, qmSignatureChildOverflow);
    qmPutCardinal(b, qmchoNext, 0);
    qmPutWord(b, qmchoCapacity, uint16_t(qmChildOverflowCapacity(usable)));
    qmPutWord(b, qmchoCount, 1);
    qmPutInteger(b, qmchoEntries, aPair.ID);
    qmPutCardinal(b, qmchoEntries + 4, aPair.Block);
    return qmBlockNumberOf(b);
}

} // namespace

TqmBlockNumber Tqm2xFileHeaderAccess::GetHeaderBlockForID(TqmBaseTransaction* aTrans, int32_t aID)
{
    // The directory lives in block 0.
    if (bfhaMainHeader)
        return static_cast<Tqm2xFileHeaderAccess*>(bfhaMainHeader)->GetHeaderBlockForID(aTrans, aID);
    if (aTrans) MarkDirty(aTrans);
    uint16_t section = RegisterHeaderSection(qmSubHeadersSection, qmSubHeadersSize, aTrans != nullptr, true);
    uint8_t* entries = Header + section;
    uint32_t count = qmGetByte(Header, section + qmshCount);
    TqmBlockNumber overflow = qmGetCardinal(Header, section + qmshOverflow);
    // The chain begins only once the section is full.
    if (count > qmshCapacity || !Ascending(entries, count, std::nullopt) ||
        (overflow != 0 && count < qmshCapacity))
        DirectoryDamaged(bfhaHeaderFile);
    if (overflow != 0) CheckedHeaderBlock(this, overflow);

    // Search: the section, then the chain as far as its IDs do not pass aID.
    uint32_t position;
    if (count > 0 && aID <= EntryID(entries, count - 1))
    {
        if (FindID(entries, count, aID, position))
            return CheckedHeaderBlock(this, EntryBlock(entries, position));
    }
    else if (count > 0)
    {
        int32_t highest = EntryID(entries, count - 1);
        for (TqmBlockNumber next = overflow; next != 0 && highest <= aID;)
        {
            TqmHeldBlock block;
            ReadOverflowBlock(this, aTrans, next, highest, false, block);
            const uint8_t* chained = block.hbBlock + qmchoEntries;
            uint32_t chainedCount = qmGetWord(block.hbBlock, qmchoCount);
            int32_t last = EntryID(chained, chainedCount - 1);
            if (aID > highest && aID <= last && FindID(chained, chainedCount, aID, position))
                return CheckedHeaderBlock(this, EntryBlock(chained, position));
            highest = last;
            next = qmGetCardinal(block.hbBlock, qmchoNext);
        }
    }
    if (!aTrans) throw Eqm2xFileHeaderAccessException(8961);

    // The child header block: an empty header with its own section directory.
    const uint32_t usable = bfhaHeaderFile->fiBlockSizeBytes;
    TqmBlockNumber number;
    {
        TqmHeldBlock child;
        child.hbBlock = GetNewBlock(aTrans, aID, child.hbRelease);
        PqmBlock b = child.hbBlock;
        number = qmBlockNumberOf(b);
        std::memset(b + qmBlockHeaderSize, 0, usable - qmBlockHeaderSize);
        qmPutCardinal(b, 0, qmSignatureV2);
        qmPutWord(b, qmhoSectionLimit, uint16_t(usable - 1));
    }

    // Into the directory; a pair pushed out of a full place moves on along the chain.
    TqmDirectoryPair pair{aID, number};
    std::optional<TqmDirectoryPair> remaining;
    if (count == 0)
    {
        InsertPair(entries, 0, pair);
        qmPutByte(Header, section + qmshCount, 1);
        return number;
    }
    if (aID < EntryID(entries, count - 1) || count < qmshCapacity)
    {
        if (count == qmshCapacity) remaining = TakeLast(entries, count--);
        InsertPair(entries, count++, pair);
        qmPutByte(Header, section + qmshCount, uint8_t(count));
    }
    else
        remaining = pair;
    if (!remaining) return number;
    if (overflow == 0)
    {
        qmPutCardinal(Header, section + qmshOverflow, NewOverflowBlock(this, aTrans, *remaining));
        return number;
    }
    int32_t highest = EntryID(entries, count - 1);
    for (TqmBlockNumber next = overflow; remaining;)
    {
        TqmHeldBlock block;
        ReadOverflowBlock(this, aTrans, next, highest, true, block);
        PqmBlock b = block.hbBlock;
        uint8_t* chained = b + qmchoEntries;
        uint32_t chainedCount = qmGetWord(b, qmchoCount);
        uint32_t capacity = qmGetWord(b, qmchoCapacity);
        qmStorageAssert(remaining->ID > highest,
                        u"A pushed-out directory entry must lie above the entries before it");
        if (remaining->ID <= EntryID(chained, chainedCount - 1) || chainedCount < capacity)
        {
            std::optional<TqmDirectoryPair> pushed;
            if (chainedCount == capacity) pushed = TakeLast(chained, chainedCount--);
            InsertPair(chained, chainedCount++, *remaining);
            qmPutWord(b, qmchoCount, uint16_t(chainedCount));
            remaining = pushed;
        }
        highest = EntryID(chained, chainedCount - 1);
        next = qmGetCardinal(b, qmchoNext);
        if (remaining && next == 0)
        {
            qmPutCardinal(b, qmchoNext, NewOverflowBlock(this, aTrans, *remaining));
            remaining.reset();
        }
    }
    return number;
}

} // namespace qm
