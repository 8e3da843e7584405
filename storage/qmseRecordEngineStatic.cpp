/*
 * Stores record images of one length in equal slots of data blocks and addresses each by block and
 * slot number. The data blocks form a doubly linked list that walks follow; those with a free slot
 * also form a chain that inserts draw on, and a bitmap in each block tells which slots are used. A
 * section of the file header holds the list's ends, the chain's head and the counts, so a change
 * must keep header, chain and bitmap in step. Reads use a walk, a fetch by reference number, or a
 * remembered block image while its stamps still match.
 */
#include "storage/qmseRecordEngineStatic.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdFilterEngine.h"
#include "dictionary/qmsdIndexDescriptor.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "storage/qmsrBlockMemoSet.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

namespace qm
{

QM_CLASS_INFO_AS(TqmStaticRecordEngine, TqmBaseRecordEngine::StaticClass(), TqmBaseRecordEngine::TClassInfo,
                 &TqmStaticRecordEngine::Make, &TqmStaticRecordEngine::ValidateDescriptor)

namespace
{

constexpr uint32_t cErrDeleted = 8708;
// This code and the next are returned as results by the record number walks; the other codes here
// are raised as exceptions.
constexpr uint32_t cErrNoCurrentRecord = 8709;
constexpr uint32_t cErrEndOfTable = 8706;
constexpr uint32_t cErrCorruptHeader = 8961;
constexpr uint32_t cErrCorruptFile = 8962;
constexpr uint32_t cErrBadBlockNumber = 15409;
constexpr uint32_t cErrBadRefNr = 15412;
constexpr uint32_t cErrNotADataBlock = 15413;
constexpr uint32_t cErrRecordTooLarge = 15495;

// The data block header before the bitmap, and one bitmap byte: the least a block needs for a record.
constexpr uint32_t cBlockOverhead = qmdbBitmap;
// A free slot keeps the number of the next free slot in its first 4 bytes.
constexpr uint32_t cMinSlotLength = 4;

// Slots are numbered from 1 and bitmap bits from 0: slot 10 is bit 9, which is byte 1 under mask
// 2. The caller must have checked the range, as slot 0 would wrap to a huge byte offset.
bool SlotInUse(const uint8_t* aBlock, uint32_t aSlot)
{
    const uint32_t bit = aSlot - 1;
    return (aBlock[qmdbBitmap + bit / 8] >> (bit % 8)) & 1u;
}

// Changes the slot's bit and nothing else; the in-use count and the free-slot chain are the
// caller's to update along with it.
void SetSlotInUse(uint8_t* aBlock, uint32_t aSlot, bool aInUse)
{
    const uint32_t bit = aSlot - 1;
    uint8_t& byte = aBlock[qmdbBitmap + bit / 8];
    byte = aInUse ? uint8_t(byte | 1u << (bit % 8)) : uint8_t(byte & ~(1u << (bit % 8)));
}

// aSlot when it holds the file's only record (the one record of a block linked to no other), else 0.
uint32_t SoleSlot(const uint8_t* aBlock, uint32_t aSlot)
{
    return qmGetWord(aBlock, qmdbInUse) == 1 && qmGetCardinal(aBlock, qmdbNext) == 0 &&
                   qmGetCardinal(aBlock, qmdbPrev) == 0 && SlotInUse(aBlock, aSlot)
               ? aSlot
               : 0;
}

// A null filter and an inactive one count alike. The walks set an inactive filter to null once at
// the start, so that one null test per record is enough.
bool FilterActive(TqmBaseFilterEngine* aFilter)
{
    return aFilter && aFilter->GetActive();
}

// Up to 8 bitmap bytes from aBytes on as one word, the first byte in its low bits.
uint64_t BitmapWord(const uint8_t* aBytes, uint32_t aCount)
{
    // The caller limits aCount to the bitmap bytes there are, so the load does not run past the
    // bitmap. The two bytes 01 02 give the word 0x0201.
    uint64_t word = 0;
    if (aCount == 8)
    {
        std::memcpy(&word, aBytes, 8);
        // Keeps bit n of the word equal to bit n of the bitmap piece on either byte order; the
        // zero counts in NextUsedSlot rest on that.
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        return word;
    }
    for (uint32_t i = 0; i < aCount; ++i)
        word |= uint64_t(aBytes[i]) << (8 * i);
    return word;
}

// The first slot in use from aSlot on in the walk's direction (aSlot included), 0 when none is left.
// Free slots are passed up to 64 at a time: the next record after a block's only one was otherwise a
// test per bitmap byte to the block's end. aSlotCounter counts the slots passed, whole bitmap bytes
// when nothing is found, as a slot-by-slot scan counts them. With aDue the deadline is not checked
// here but marked due there, for a caller that must not check it under the buffer manager's lock.
uint32_t NextUsedSlot(const uint8_t* aBlock, uint32_t aRecsPerBlock, bool aForward, uint32_t aSlot,
                      uint32_t& aSlotCounter, bool* aDue = nullptr)
{
    const uint8_t* bitmap = aBlock + qmdbBitmap;
    const uint32_t bitmapBytes = (aRecsPerBlock + 7) / 8;
    // A start of 0 or past the last slot finds nothing, so the loop in ForEachUsedSlot can pass
    // slot + 1 or slot - 1 without a range test of its own.
    while (aSlot >= 1 && aSlot <= aRecsPerBlock)
    {
        const uint32_t bit = aSlot - 1;
        const uint32_t byte = bit / 8;
        uint32_t slot = 0;
        uint32_t passed;
        if (aForward)
        {
            // The bytes from aSlot's on, aSlot's bit shifted to bit 0.
            const uint32_t count = std::min(8u, bitmapBytes - byte);
            const uint64_t bits = BitmapWord(bitmap + byte, count) >> (bit % 8);
            // From slot 10 the load starts at byte 1 and is shifted by 1. If slot 13 is the next
            // in use, bit 3 is the lowest one set, which gives 10 + 3 = 13 and 4 slots passed.
            // When a full load of 8 bytes is empty, 64 - 1 = 63 slots are passed and the search
            // goes on at slot 73, the first of byte 9.
            if (bits != 0) slot = aSlot + uint32_t(std::countr_zero(bits));
            passed = slot != 0 ? slot - aSlot + 1 : count * 8 - bit % 8;
        }
        else
        {
            // The bytes up to aSlot's, the bits above aSlot's cleared.
            const uint32_t first = byte >= 7 ? byte - 7 : 0;
            const uint32_t top = (byte - first) * 8 + bit % 8;
            uint64_t bits = BitmapWord(bitmap + first, byte - first + 1);
            // From slot 10, first is 0 and top is 9, so the mask 1023 keeps slots 1 to 10. If slot
            // 4 is the nearest in use, 60 leading zeros give 64 - 60 = 4 and 7 slots passed. With
            // none in use, 10 slots are passed and the search ends at slot 0. A top of 63 uses the
            // whole word and needs no mask.
            if (top < 63) bits &= (uint64_t(2) << top) - 1;
            if (bits != 0) slot = first * 8 + 64 - uint32_t(std::countl_zero(bits));
            passed = slot != 0 ? aSlot - slot + 1 : top + 1;
        }
        // The deadline at the second slot tested and every 1000th after it.
        if (((aSlotCounter += passed) + 998) % 1000 < passed)
        {
            // Reached when a count of the form 1000k + 2 lies among the slots just passed. A first
            // load of 64 empty slots gives (64 + 998) % 1000 = 62, which is below 64, so the check
            // is made; a first slot found at once gives 999, which is not below 1.
            if (aDue)
                *aDue = true;
            else
                qmCheckTimeout();
        }
        // Bits past the last slot mean nothing.
        if (slot != 0) return slot <= aRecsPerBlock ? slot : 0;
        // After an empty load the next start is the first slot of a byte going forward and the
        // last slot of a byte going backward, so no slot is skipped or tested twice.
        aSlot = aForward ? aSlot + passed : aSlot - passed;
    }
    return 0;
}

// Calls aVisit(slot) for the slots in use of a data block, in the walk's direction from aFrom (0: from
// the block's first or last slot; the scan then ends once the block's in-use count is reached). False
// when aVisit stopped the scan. aSlotCounter as for NextUsedSlot, over a whole walk.
template <class F>
bool ForEachUsedSlot(const uint8_t* aBlock, uint32_t aRecsPerBlock, bool aForward, uint32_t aFrom,
                     uint32_t& aSlotCounter, F aVisit)
{
    const uint32_t inUse = qmGetWord(aBlock, qmdbInUse);
    if (inUse == 0) return true;
    // The in-use count can end the scan only when the scan covers the whole block. From a slot in
    // the middle, the used slots behind the start are in the count but are not visited, so that
    // scan runs to the block's edge.
    const bool whole = aFrom == 0;
    uint32_t seen = 0;
    for (uint32_t slot = NextUsedSlot(aBlock, aRecsPerBlock, aForward,
                                      whole ? (aForward ? 1 : aRecsPerBlock) : aFrom, aSlotCounter);
         slot != 0;
         slot = NextUsedSlot(aBlock, aRecsPerBlock, aForward, aForward ? slot + 1 : slot - 1, aSlotCounter))
    {
        if (!aVisit(slot)) return false;
        if (whole && ++seen == inUse) break;
    }
    return true;
}

} // namespace

// Fits as many slots as the space allows, then widens and aligns them. With 4000 bytes after the
// overhead and 100-byte records, 32000 / 801 gives 39 slots, 5 bitmap bytes and (4000 - 5) / 39 =
// 102 bytes a slot. Clearing bit 1 gives 100; clearing bit 2 would give 96, too short, so 100
// stays. The slots end flush with the usable size and here begin 100 bytes after the overhead,
// past the bitmap.
TqmStaticRecordGeometry qmStaticRecordGeometry(uint32_t aUsable, uint32_t aRecordLength)
{
    TqmStaticRecordGeometry g;
    // A slot must at least hold the link of the free-slot chain, so a 1-byte record still takes 4
    // bytes.
    const uint32_t length = std::max(aRecordLength, cMinSlotLength);
    if (aUsable <= cBlockOverhead) return g;
    // Every slot costs its bytes and one bitmap bit.
    g.RecsPerBlock = uint32_t((uint64_t(aUsable - cBlockOverhead) * 8) / (uint64_t(length) * 8 + 1));
    // Not one record fits. The constructor raises 15495 on this, and the divisions by RecsPerBlock
    // below must not be reached with 0.
    if (g.RecsPerBlock == 0) return g;
    g.InUseArraySize = (g.RecsPerBlock + 7) / 8;
    uint32_t slot = (aUsable - (g.InUseArraySize + cBlockOverhead)) / g.RecsPerBlock;
    // Clear low bits while the slot still holds a record: aligned slots.
    for (uint32_t bit = 0; bit < 32; ++bit)
    {
        const uint32_t cleared = slot & ~(1u << bit);
        // Higher bits are not tried once a bit cannot be spared, since the aim is a slot length
        // with as many zero low bits as possible. Clearing the top bit leaves 0, which is always
        // too short, so the loop ends here.
        if (cleared < length) break;
        slot = cleared;
    }
    g.RecordLength = slot;
    g.FirstRecordOffset = aUsable - slot * g.RecsPerBlock;
    return g;
}

TqmStaticRecordEngine::TqmStaticRecordEngine(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                             const TqmBlockAccessList& aFiles)
    : TqmBaseRecordEngine(aDescriptor, aTrans, aFiles)
{
    const TqmStaticRecordGeometry g =
        qmStaticRecordGeometry(breDataFile->fiBlockSizeBytes(), breRecordLength);
    if (g.RecsPerBlock == 0) throw EqmStaticRecordEngineException(cErrRecordTooLarge);
    // reRecordLength is the distance from slot to slot, breRecordLength the length of the image
    // copied in and out. The first can be larger, and the copies use the second, so a caller's
    // buffer needs room for breRecordLength bytes only.
    reRecsPerBlock = g.RecsPerBlock;
    reInUseArraySize = g.InUseArraySize;
    reRecordLength = g.RecordLength;
    reFirstRecordOffset = g.FirstRecordOffset;
    qmStorageAssert(reFirstRecordOffset >= cBlockOverhead + reInUseArraySize,
                    u"The slots of a data block overlap its bitmap");

    const std::string& section = aDescriptor->HeaderSection();
    // With a transaction the header section is registered through a writable header and zeroed,
    // which makes an empty table: no blocks, no records. Without one the section is looked up and
    // its contents stay. Passing a transaction for a table that already holds records would cut
    // the header's links to them.
    if (aTrans)
    {
        TqmHeaderAccessHolder header(breDataFile->HeaderAccess(aTrans, true));
        reHeaderSection =
            header->RegisterHeaderSection(section, qmStaticRecordHeaderSectionSize, true, false);
        std::memset(header->Header + reHeaderSection, 0, qmStaticRecordHeaderSectionSize);
    }
    else
    {
        TqmHeaderAccessHolder header(breDataFile->HeaderAccess(nullptr, false));
        reHeaderSection =
            header->RegisterHeaderSection(section, qmStaticRecordHeaderSectionSize, false, false);
    }
    TqmDataDictionary* dictionary = qmSubEngineDataDictionary(aDescriptor);
    // Decides what GetRecoverID answers. Without a dictionary the file counts as not V1.
    reFileIsV1 = dictionary && dictionary->HeaderSignature == qmDictionarySignatureV1;
}

TqmBaseRecordEngine* TqmStaticRecordEngine::Make(TqmBaseRecordDescriptor* aDescriptor,
                                                 TqmBaseTransaction* aTrans, const TqmBlockAccessList& aFiles)
{
    return qmNew<TqmStaticRecordEngine>(aDescriptor, aTrans, aFiles);
}

void TqmStaticRecordEngine::ValidateDescriptor(TqmBaseTableDescriptor* aTableDescriptor)
{
    TqmBaseRecordEngine::ValidateDescriptor(aTableDescriptor);
    TqmBaseRecordDescriptor* record = aTableDescriptor ? aTableDescriptor->RecordDescriptor() : nullptr;
    TqmDataDictionary* dictionary = qmSubEngineDataDictionary(aTableDescriptor);
    if (!record || !dictionary || !dictionary->FilesDescriptor() || !aTableDescriptor->FieldsDescriptor())
        return;
    // A block must hold the bytes before the bitmap, one bitmap byte and one record. For a
    // 100-byte record that is 101 bytes past the overhead, from which the geometry gets 808 / 801
    // = 1 slot. The sum is made in 64 bits so that it cannot overflow.
    const int64_t need = int64_t(aTableDescriptor->FieldsDescriptor()->RecordLength()) + cBlockOverhead + 1;
    if (!qmRaiseBlockSizeFor(dictionary, dictionary->FilesDescriptor()->FileDescriptor(record->FileNumber()),
                             need))
        throw EqmStaticRecordEngineException(cErrRecordTooLarge);
}

// ---------------------------------------------------------------------------------------------------
// Blocks, reference numbers and the header

void TqmStaticRecordEngine::RaiseDamaged(TqmBlockNumber aBlockNumber, const char16_t* aWhat)
{
    throw EqmStaticRecordEngineException(
        cErrCorruptFile, u"Data block %d of file \"%s\" is damaged: %s",
        {int64_t(aBlockNumber), breDataFile->fiName(), std::u16string(aWhat)});
}

void TqmStaticRecordEngine::RaiseDeleted(int64_t aRefNr)
{
    throw EqmStaticRecordEngineException(
        cErrDeleted, u"Record has been deleted, cannot read/delete/update it [%s, ref %d]",
        {breDataFile->fiName(), aRefNr});
}

// Holds the header to its rules: free slots are counted exactly when the free-block chain has a
// head, the list has both ends or neither, and a table without blocks has no records and no free
// blocks. A zeroed section passes as an empty table. Inserts and deletes call this before they
// change anything and again at the end.
void TqmStaticRecordEngine::CheckHeader(const uint8_t* aSection)
{
    const bool noFreeSlots = qmGetCardinal(aSection, qmsrhFreeSlots) == 0;
    const bool noFreeBlocks = qmGetCardinal(aSection, qmsrhFreeHead) == 0;
    const bool noFirst = qmGetCardinal(aSection, qmsrhFirstBlock) == 0;
    const bool noLast = qmGetCardinal(aSection, qmsrhLastBlock) == 0;
    if (noFreeSlots != noFreeBlocks || noFirst != noLast ||
        (noFirst && (qmGetCardinal(aSection, qmsrhRecordCount) != 0 || !noFreeBlocks)))
        throw EqmStaticRecordEngineException(cErrCorruptHeader);
}

void TqmStaticRecordEngine::CheckBlockNumber(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber)
{
    if (!breDataFile->ValidBlock(aBlockNumber, aTrans)) RaiseBadBlockNumber(aBlockNumber);
}

void TqmStaticRecordEngine::RaiseBadBlockNumber(TqmBlockNumber aBlockNumber)
{
    throw EqmStaticRecordEngineException(
        cErrBadBlockNumber, u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        {breDataFile->fiName(), int64_t(aBlockNumber)});
}

// Needs no ValidBlock call before it: a number outside the file comes back as no block and raises
// 15409. aSlot must be 0 or a slot already checked against reRecsPerBlock, because it goes into an
// address as it is.
PqmBlock TqmStaticRecordEngine::GetDataBlock(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber,
                                             TqmReleaseMethod& aReleaseMethod, bool aMarkDirty,
                                             uint32_t aSlot)
{
    // The check and the fetch under one lock of the cache, then the owner check TqmBlockAccess makes.
    // That check waits for the block's header; in a large table read by reference the header and the
    // slot are both far from the processor, so the slot's bytes are asked for first (by the cache, with
    // the header, when it knows where the image lies) and the two loads overlap.
    TqmBaseFile* file = breDataFile->_File();
    // The slot's byte offset in the block: with 100-byte slots, slot 3 lies 200 bytes after the
    // first. An offset of 0 stands for no slot.
    const uint32_t touch = aSlot != 0 ? reFirstRecordOffset + (aSlot - 1) * reRecordLength : 0;
    PqmBlock block =
        file->fiBufMgr->GetBlockInFile(file, aTrans, aBlockNumber, aMarkDirty, aReleaseMethod, touch);
    if (!block) RaiseBadBlockNumber(aBlockNumber);
    if (aSlot != 0) __builtin_prefetch(Slot(block, aSlot));
    try
    {
        file->fiHeaderAccessFactory->VerifyID(block, aBlockNumber, bseID);
    }
    catch (...)
    {
        // The caller's holder receives the block only through the return value, so a block that
        // fails a check has to be released here or it would stay held.
        aReleaseMethod.Release(block);
        throw;
    }
    return CheckedDataBlock(block, aBlockNumber, aReleaseMethod);
}

// For callers that have already tested the number with ValidBlock, as the walk, the inserts and
// the deletes do. It names no slot, so nothing is loaded ahead.
PqmBlock TqmStaticRecordEngine::FetchDataBlock(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber,
                                               TqmReleaseMethod& aReleaseMethod, bool aMarkDirty)
{
    return CheckedDataBlock(breDataFile->GetBlock(aTrans, aBlockNumber, bseID, aMarkDirty, aReleaseMethod),
                            aBlockNumber, aReleaseMethod);
}

// What passes here is what later code builds on: the block has a data block's signature and its
// own number, and its first free slot and in-use count lie between 0 and reRecsPerBlock.
// AddRecords reads the bitmap and a slot through the first of these without another range test.
PqmBlock TqmStaticRecordEngine::CheckedDataBlock(PqmBlock aBlock, TqmBlockNumber aBlockNumber,
                                                 TqmReleaseMethod& aReleaseMethod)
{
    if (qmBlockSignature(aBlock) != qmSigDataBlock || qmBlockNumberOf(aBlock) != aBlockNumber)
    {
        aReleaseMethod.Release(aBlock);
        throw EqmStaticRecordEngineException(
            cErrNotADataBlock, u"Block just read from file is not a valid data block [%s, block %d]",
            {breDataFile->fiName(), int64_t(aBlockNumber)});
    }
    if (qmGetWord(aBlock, qmdbFirstFree) > reRecsPerBlock || qmGetWord(aBlock, qmdbInUse) > reRecsPerBlock)
    {
        aReleaseMethod.Release(aBlock);
        RaiseDamaged(aBlockNumber, u"slot number out of range");
    }
    return aBlock;
}

// The block number is tested before the slot, so a reference wrong in both raises 15409 and not
// 15412. Whether the slot is in use is left to the caller.
void TqmStaticRecordEngine::CheckRefNr(TqmBaseTransaction* aTrans, int64_t aRefNr)
{
    CheckBlockNumber(aTrans, qmRefNrBlock(aRefNr));
    const uint32_t slot = qmRefNrSlot(aRefNr);
    if (slot < 1 || slot > reRecsPerBlock)
        throw EqmStaticRecordEngineException(
            cErrBadRefNr, u"Number is not a valid QumraDB record reference number [%s, ref %d]",
            {breDataFile->fiName(), aRefNr});
}

PqmBlock TqmStaticRecordEngine::GetRecordBlock(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                               TqmReleaseMethod& aReleaseMethod, bool aMarkDirty)
{
    // A bad slot raises here, after the block number's own check (whose error comes first).
    const uint32_t slot = qmRefNrSlot(aRefNr);
    if (slot < 1 || slot > reRecsPerBlock) CheckRefNr(aTrans, aRefNr);
    PqmBlock block = GetDataBlock(aTrans, qmRefNrBlock(aRefNr), aReleaseMethod, aMarkDirty, slot);
    // A well-formed reference to a slot that was freed raises 8708, which is how a reader learns
    // that a record is gone. The message needs no block, so the block is released first.
    if (!SlotInUse(block, slot))
    {
        aReleaseMethod.Release(block);
        RaiseDeleted(aRefNr);
    }
    return block;
}

// Appends an empty block to the data block list and makes it the head of the free-block chain. The
// caller must hold the header for writing, and the chain must be empty, because its head is
// overwritten and the new block's link is set to 0.
PqmBlock TqmStaticRecordEngine::NewDataBlock(TqmBaseTransaction* aTrans,
                                             TqmBaseFileHeaderAccess* aHeaderAccess,
                                             TqmReleaseMethod& aReleaseMethod)
{
    uint8_t* section = aHeaderAccess->Header + reHeaderSection;
    qmStorageAssert(qmGetCardinal(section, qmsrhFreeHead) == 0,
                    u"A new data block while blocks have free slots");
    PqmBlock block = aHeaderAccess->GetNewBlock(aTrans, bseID, aReleaseMethod);
    try
    {
        const TqmBlockNumber number = qmBlockNumberOf(block);
        // A new block's body comes zeroed within a transaction.
        if (!aTrans)
            std::memset(block + qmBlockHeaderSize, 0, breDataFile->fiBlockSizeBytes() - qmBlockHeaderSize);
        qmPutCardinal(block, 0, qmSigDataBlock);
        // Appended to the list of data blocks.
        const TqmBlockNumber previous = qmGetCardinal(section, qmsrhLastBlock);
        qmPutCardinal(block, qmdbNext, 0);
        qmPutCardinal(block, qmdbPrev, previous);
        if (previous != 0)
        {
            // The old last block is checked before it is linked on. A header that points outside
            // the file raises, and so does a last block that already has a next, since setting
            // that link would cut off whatever follows.
            if (!breDataFile->ValidBlock(previous, aHeaderAccess))
                throw EqmStaticRecordEngineException(cErrCorruptHeader);
            TqmBlockHolder prev;
            prev.Block = FetchDataBlock(aTrans, previous, prev.Release, true);
            if (qmGetCardinal(prev.Block, qmdbNext) != 0)
                RaiseDamaged(previous, u"the last data block has a next");
            qmPutCardinal(prev.Block, qmdbNext, number);
        }
        else
        {
            // No last block must mean no first one either; otherwise the new block would replace
            // the start of an existing list.
            if (qmGetCardinal(section, qmsrhFirstBlock) != 0)
                throw EqmStaticRecordEngineException(cErrCorruptHeader);
            qmPutCardinal(section, qmsrhFirstBlock, number);
        }
        qmPutCardinal(section, qmsrhLastBlock, number);
        // Every slot free, chained in order; the block heads the free-block chain.
        qmPutCardinal(section, qmsrhFreeHead, number);
        qmPutCardinal(block, qmdbFreeLink, 0);
        qmPutWord(block, qmdbFirstFree, 1);
        qmPutWord(block, qmdbInUse, 0);
        // Each free slot holds the number of the next one: with 39 slots, slot 1 holds 2, slot 38
        // holds 39, and slot 39 holds 0, which ends the chain.
        for (uint32_t slot = 1; slot <= reRecsPerBlock; ++slot)
            qmPutCardinal(Slot(block, slot), 0, slot < reRecsPerBlock ? slot + 1 : 0);
        // All the new slots count as free here; AddRecords takes one off for each record it
        // stores.
        qmPutCardinal(section, qmsrhFreeSlots, qmGetCardinal(section, qmsrhFreeSlots) + reRecsPerBlock);
    }
    catch (...)
    {
        aReleaseMethod.Release(block);
        throw;
    }
    return block;
}

// Visits the data blocks along the list, from an end named by the header when aStart is 0, else
// from aStart, until aVisit returns false or the list ends. A block is held only during its own
// step, so a pointer into it must not be used after that. On a whole walk aAtEnd first gets the
// number of the end block (0 for an empty table), and false from it skips the walk.
template <class F, class G>
void TqmStaticRecordEngine::WalkBlocks(TqmBaseTransaction* aTrans, bool aForward, TqmBlockNumber aStart,
                                       bool aMarkDirty, F aVisit, G aAtEnd)
{
    TqmBlockNumber current = aStart;
    uint32_t limit;
    if (current == 0)
    {
        {
            TqmHeaderAccessHolder header(breDataFile->HeaderAccess(aTrans, false));
            limit = header->UsedBlocks();
            current =
                qmGetCardinal(header->Header + reHeaderSection, aForward ? qmsrhFirstBlock : qmsrhLastBlock);
        }
        // The header access has ended with the scope above, so aAtEnd and the visits run without
        // it.
        if (!aAtEnd(current)) return;
    }
    else
        // A walk from a known block (the next record of a scan) needs no header: the guard against an
        // endless list is the file's block count, which ValidBlock checks against too.
        limit = breDataFile->UsedBlocks(aTrans);
    // A whole walk starts at an end of the list, whose outer link is 0.
    TqmBlockNumber previous = 0;
    // From a known block the block behind it is unknown, so the first link back goes unchecked.
    // From then on each block must point back to the one just left.
    bool checkLink = aStart == 0;
    for (uint32_t steps = 0; current != 0; ++steps)
    {
        // A sound list meets a block only once, so more steps than the file has blocks mean a
        // loop: with 10 used blocks the 11th step raises.
        if (steps >= limit) RaiseDamaged(current, u"the list of data blocks does not end");
        if (steps > 0) qmCheckTimeout();
        // A link read from a block (or the header) that leads outside the file is damage, not a bad
        // number handed in.
        if (!breDataFile->ValidBlock(current, aTrans))
        {
            // No block has been visited yet, so the number did not come from a block's link and no
            // block can be named as the damaged one.
            if (previous == 0) throw EqmStaticRecordEngineException(cErrCorruptHeader);
            RaiseDamaged(previous, u"the list of data blocks leads outside the file");
        }
        TqmBlockHolder b;
        b.Block = FetchDataBlock(aTrans, current, b.Release, aMarkDirty);
        if (checkLink && qmGetCardinal(b.Block, aForward ? qmdbPrev : qmdbNext) != previous)
            RaiseDamaged(current, u"its link back does not match the list");
        checkLink = true;
        if (!aVisit(b.Block, current)) return;
        previous = current;
        // Read after the visit, so a visitor may rewrite the block's records and free chain but
        // must leave its list links alone, as RemoveAllRecords does.
        current = qmGetCardinal(b.Block, aForward ? qmdbNext : qmdbPrev);
    }
}

// ---------------------------------------------------------------------------------------------------
// Changes

void TqmStaticRecordEngine::AddRecord(TqmBaseTransaction* aTrans, int64_t& aRefNr, PqmByteArray aRecData)
{
    AddRecords(aTrans, &aRecData, &aRefNr, 1);
}

// Fills the block at the head of the free-block chain until it is full or the batch ends, then
// takes the next one, and makes a new block only when the chain is empty. The header stays held
// for the whole batch and a block for all the records it takes. In an empty table without blocks,
// 100 records with 39 slots a block end up in three new blocks of 39, 39 and 22.
void TqmStaticRecordEngine::AddRecords(TqmBaseTransaction* aTrans, const PqmByteArray* aRecData,
                                       int64_t* aRefNrs, size_t aCount)
{
    // An empty batch returns before the header is fetched for writing.
    if (aCount == 0) return;
    // The header of a main file is written by every insert: the one this transaction's last insert held
    // is pinned again while it can be, else fetched and remembered. A header access is made only for a
    // new data block (or for a child file's header).
    const bool keep = aTrans && !breDataFile->Main();
    const TqmBlockNumber headerNr = breDataFile->HeaderBlock();
    TqmBlockHolder kept;
    if (keep)
    {
        kept.Block = reHeaderKept.Repin(breDataFile, aTrans, headerNr, kept.Release);
        if (!kept.Block)
        {
            kept.Block = breDataFile->GetBlock(aTrans, headerNr, breDataFile->ID(), true, kept.Release);
            reHeaderKept.Remember(breDataFile, aTrans, headerNr, kept.Block, kept.Release);
        }
    }
    TqmHeaderAccessHolder header(keep ? nullptr : breDataFile->HeaderAccess(aTrans, true));
    // Points at the header section in whichever image is held: the kept block's, or the one of the
    // header access.
    uint8_t* section = (keep ? kept.Block : header->Header) + reHeaderSection;
    CheckHeader(section);
    // Each block of the free-block chain takes records until it is full.
    for (size_t i = 0; i < aCount;)
    {
        TqmBlockHolder b;
        TqmBlockNumber number = qmGetCardinal(section, qmsrhFreeHead);
        if (number == 0)
        {
            // The same image as the one held: the transaction's version of the header.
            if (!header.Access) header.Access = breDataFile->HeaderAccess(aTrans, true);
            section = header->Header + reHeaderSection;
            b.Block = NewDataBlock(aTrans, header.Access, b.Release);
            number = qmBlockNumberOf(b.Block);
        }
        else
        {
            // With no header access at hand, the used block count is read from the kept header
            // image; a number is then valid from 1 to one below that count.
            const bool valid =
                header.Access
                    ? breDataFile->ValidBlock(number, header.Access)
                    : number != 0 &&
                          number < breDataFile->_File()->fiHeaderAccessFactory->GetUsedBlocks(kept.Block);
            if (!valid) throw EqmStaticRecordEngineException(cErrCorruptHeader);
            b.Block = FetchDataBlock(aTrans, number, b.Release, true);
        }
        uint32_t next;
        do
        {
            const uint32_t slot = qmGetWord(b.Block, qmdbFirstFree);
            if (slot == 0) RaiseDamaged(number, u"a block of the free-block chain has no free slot");
            // The chain and the bitmap must agree. Storing into a chained slot that is marked in
            // use would overwrite a live record.
            if (SlotInUse(b.Block, slot)) RaiseDamaged(number, u"a free slot is in use");
            // Only the low 16 bits are taken, as the first-free field this value goes into is a
            // word.
            next = qmGetCardinal(Slot(b.Block, slot), 0) & 0xFFFFu;
            if (next > reRecsPerBlock || (next != 0 && SlotInUse(b.Block, next)))
                RaiseDamaged(number, u"the free-slot chain leads to a slot in use");
            const uint32_t inUse = qmGetWord(b.Block, qmdbInUse);
            if (inUse >= reRecsPerBlock) RaiseDamaged(number, u"a full block has a free slot");

            // The checks of this slot come before the first write for it. The link had to be read
            // before the copy below, because the record covers the first bytes of the slot, where
            // the link is kept.
            qmPutWord(b.Block, qmdbFirstFree, uint16_t(next));
            // The block's last free slot is being taken, so the block leaves the chain and its
            // successor becomes the head. The link is cleared because a full block must not have
            // one; DeleteRecord and CheckStructure treat such a link as damage.
            if (next == 0)
            {
                qmPutCardinal(section, qmsrhFreeHead, qmGetCardinal(b.Block, qmdbFreeLink));
                qmPutCardinal(b.Block, qmdbFreeLink, 0);
            }
            std::memcpy(Slot(b.Block, slot), aRecData[i], breRecordLength);
            // Bitmap, in-use count, record count and free-slot count change together for each
            // record, so the header and the block agree after every turn of the loop and not just
            // at the end of the batch.
            SetSlotInUse(b.Block, slot, true);
            qmPutWord(b.Block, qmdbInUse, uint16_t(inUse + 1));
            qmPutCardinal(section, qmsrhRecordCount, qmGetCardinal(section, qmsrhRecordCount) + 1);
            qmPutCardinal(section, qmsrhFreeSlots, qmGetCardinal(section, qmsrhFreeSlots) - 1);
            aRefNrs[i++] = qmMakeRefNr(number, slot);
        } while (next != 0 && i < aCount);
    }
    CheckHeader(section);
}

// Frees the slot by putting it at the front of its block's free-slot chain, so the next insert
// into the block takes it first. If the first free slot was 5 and slot 12 is deleted, slot 12 now
// holds 5 and the block's first free slot is 12. The block stays in the data block list even when
// its last record goes.
void TqmStaticRecordEngine::DeleteRecord(TqmBaseTransaction* aTrans, int64_t aRefNr)
{
    CheckRefNr(aTrans, aRefNr);
    TqmHeaderAccessHolder header(breDataFile->HeaderAccess(aTrans, true));
    uint8_t* section = header->Header + reHeaderSection;
    CheckHeader(section);
    const TqmBlockNumber number = qmRefNrBlock(aRefNr);
    const uint32_t slot = qmRefNrSlot(aRefNr);
    TqmBlockHolder b;
    b.Block = FetchDataBlock(aTrans, number, b.Release, true);
    if (!SlotInUse(b.Block, slot)) RaiseDeleted(aRefNr);
    const uint32_t firstFree = qmGetWord(b.Block, qmdbFirstFree);
    const uint32_t inUse = qmGetWord(b.Block, qmdbInUse);
    if (inUse == 0) RaiseDamaged(number, u"a slot is in use in an empty block");
    // A full block belongs to no chain. If it has a link all the same, putting it at the head
    // below would overwrite that link and lose the blocks behind it.
    if (firstFree == 0 && qmGetCardinal(b.Block, qmdbFreeLink) != 0)
        RaiseDamaged(number, u"a full block is in the free-block chain");
    // Guards the subtraction below, which would turn a count of 0 into 4294967295.
    if (qmGetCardinal(section, qmsrhRecordCount) == 0)
        throw EqmStaticRecordEngineException(cErrCorruptHeader);

    // This delete gives a full block its first free slot, so the block becomes the head of the
    // free-block chain and the old head follows it. A block that had a free slot before is in the
    // chain already and keeps its place.
    if (firstFree == 0)
    {
        qmPutCardinal(b.Block, qmdbFreeLink, qmGetCardinal(section, qmsrhFreeHead));
        qmPutCardinal(section, qmsrhFreeHead, number);
    }
    // A firstFree of 0 is stored as it is and marks the end of the chain.
    qmPutCardinal(Slot(b.Block, slot), 0, firstFree);
    qmPutWord(b.Block, qmdbFirstFree, uint16_t(slot));
    qmPutWord(b.Block, qmdbInUse, uint16_t(inUse - 1));
    SetSlotInUse(b.Block, slot, false);
    qmPutCardinal(section, qmsrhFreeSlots, qmGetCardinal(section, qmsrhFreeSlots) + 1);
    qmPutCardinal(section, qmsrhRecordCount, qmGetCardinal(section, qmsrhRecordCount) - 1);
    CheckHeader(section);
}

// Overwrites the image in place, so the reference number, the bitmap and the header stay as they
// are. The old image is copied out before the new one goes in; a null aOldRecord skips that copy.
// A deleted record raises 8708.
void TqmStaticRecordEngine::UpdateRecord(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aNewRecord,
                                         PqmByteArray aOldRecord)
{
    TqmBlockHolder b;
    b.Block = GetRecordBlock(aTrans, aRefNr, b.Release, true);
    uint8_t* slot = Slot(b.Block, qmRefNrSlot(aRefNr));
    if (aOldRecord) std::memcpy(aOldRecord, slot, breRecordLength);
    std::memcpy(slot, aNewRecord, breRecordLength);
}

// Writes the record straight into an image that the buffer manager gives as private, with no
// fetch. False means that nothing was written and the caller has to take another way: the slot is
// out of range or free, there is no such image, or the image is not this data block. A failed
// owner check in VerifyID raises instead.
bool TqmStaticRecordEngine::UpdatePrivateRecord(int64_t aRefNr, PqmByteArray aNewRecord, TqmBlockMemo* aMemo)
{
    const uint32_t slot = qmRefNrSlot(aRefNr);
    const TqmBlockNumber number = qmRefNrBlock(aRefNr);
    if (slot < 1 || slot > reRecsPerBlock) return false;
    TqmBaseFile* file = breDataFile->_File();
    // The padlock, held to the end, stands in for a pin: one record's write needs no more.
    TqmBufferManagerLock lock(file->fiBufMgr);
    PqmBlock block = file->fiBufMgr->PrivateImage(file, number);
    if (!block) return false;
    file->fiHeaderAccessFactory->VerifyID(block, number, bseID);
    if (qmBlockSignature(block) != qmSigDataBlock || qmBlockNumberOf(block) != number ||
        !SlotInUse(block, slot))
        return false;
    std::memcpy(Slot(block, slot), aNewRecord, breRecordLength);
    if (aMemo)
    {
        // Stamped after the write, which counted as a change: the padlock is held until then, so
        // nothing can move the image unseen.
        file->fiBufMgr->StampMemo(*aMemo, file, nullptr);
        aMemo->Fill(number, block);
        // Nonzero only when this is the table's one record, which later spares a reader of a
        // one-row result the search for neighbours.
        aMemo->SoleRecord = SoleSlot(block, slot);
    }
    return true;
}

// Overwrites the records in list and slot order and leaves the bitmaps, chains and header alone,
// so the count and the reference numbers stay. The callback writes straight into each used slot,
// once per record: a table of 60 records asks for exactly 60. A nonzero code is raised, so a
// callback that runs out with 8706 before the last record ends in an exception, with the slots
// before it already rewritten.
void TqmStaticRecordEngine::ReplaceAllRecords(TqmBaseTransaction* aTrans,
                                              const TqmGetRecordCallback& aCallback)
{
    uint32_t counter = 0;
    WalkBlocks(aTrans, true, 0, true,
               [&](PqmBlock aBlock, TqmBlockNumber)
               {
                   ForEachUsedSlot(aBlock, reRecsPerBlock, true, 0, counter,
                                   [&](uint32_t aSlot)
                                   {
                                       if (uint32_t code = aCallback(Slot(aBlock, aSlot)))
                                           throw EqmStaticRecordEngineException(code);
                                       return true;
                                   });
                   return true;
               });
}

// Empties the table but keeps its blocks. They stay in the data block list and all join the
// free-block chain in the same order, so later inserts fill them again from the first block on.
void TqmStaticRecordEngine::RemoveAllRecords(TqmBaseTransaction* aTrans)
{
    TqmHeaderAccessHolder header(breDataFile->HeaderAccess(aTrans, true));
    uint8_t* section = header->Header + reHeaderSection;
    CheckHeader(section);
    const TqmBlockNumber first = qmGetCardinal(section, qmsrhFirstBlock);
    uint32_t blocks = 0;
    if (first != 0)
    {
        if (!breDataFile->ValidBlock(first, header.Access))
            throw EqmStaticRecordEngineException(cErrCorruptHeader);
        TqmBlockNumber last = 0;
        // Started from the first block's number and not from 0, so the walk does not open the
        // header that is already held here for writing. A walk started this way leaves the first
        // link back unchecked, hence the test in the visitor.
        WalkBlocks(aTrans, true, first, true,
                   [&](PqmBlock aBlock, TqmBlockNumber aNumber)
                   {
                       if (blocks == 0 && qmGetCardinal(aBlock, qmdbPrev) != 0)
                           RaiseDamaged(aNumber, u"its link back does not match the list");
                       ++blocks;
                       last = aNumber;
                       // Each block hands its free slots out before the next one in the list.
                       qmPutCardinal(aBlock, qmdbFreeLink, qmGetCardinal(aBlock, qmdbNext));
                       qmPutWord(aBlock, qmdbFirstFree, 1);
                       qmPutWord(aBlock, qmdbInUse, 0);
                       std::memset(aBlock + qmdbBitmap, 0, reInUseArraySize);
                       for (uint32_t slot = 1; slot <= reRecsPerBlock; ++slot)
                           qmPutCardinal(Slot(aBlock, slot), 0, slot < reRecsPerBlock ? slot + 1 : 0);
                       return true;
                   });
        // The walk must end at the block the header names as last; if it does not, the block count
        // gathered here cannot be relied on for the new header values.
        if (last != qmGetCardinal(section, qmsrhLastBlock))
            throw EqmStaticRecordEngineException(cErrCorruptHeader);
    }
    qmPutCardinal(section, qmsrhRecordCount, 0);
    // Every slot of every block is free now: 3 blocks of 39 slots give 117. Without blocks these
    // three values are all 0, which CheckHeader accepts as an empty table.
    qmPutCardinal(section, qmsrhFreeSlots, blocks * reRecsPerBlock);
    qmPutCardinal(section, qmsrhFreeHead, first);
    CheckHeader(section);
}

// ---------------------------------------------------------------------------------------------------
// Reading

void TqmStaticRecordEngine::ReadRecord(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aRecData)
{
    TqmBlockHolder b;
    b.Block = GetRecordBlock(aTrans, aRefNr, b.Release, false);
    // With a null aRecData the call only tests that the record exists, and raises if it does not.
    if (aRecData) std::memcpy(aRecData, Slot(b.Block, qmRefNrSlot(aRefNr)), breRecordLength);
}

// The caller must hold the buffer manager's lock until this returns, because the image is not
// pinned and is copied from directly. False means that the memo cannot answer, not that the record
// is missing.
inline bool TqmStaticRecordEngine::ReadFromMemo(TqmBaseFile* aFile, TqmBaseTransaction* aTrans,
                                                int64_t aRefNr, PqmByteArray aRecData,
                                                const TqmBlockMemo& aMemo)
{
    const TqmBlockNumber number = qmRefNrBlock(aRefNr);
    const uint32_t slot = qmRefNrSlot(aRefNr);
    if (!aMemo.Image || aMemo.Number != number || slot < 1 || slot > reRecsPerBlock) return false;
    // The memo came from a block CheckedDataBlock passed; its stamps tell that it did not change since.
    // A slot freed meanwhile takes the fetch, which raises as ReadRecord does.
    const uint8_t* block = aFile->fiBufMgr->RememberedImage(aMemo, aFile, aTrans, number);
    if (!block || !SlotInUse(block, slot)) return false;
    if (aRecData) std::memcpy(aRecData, Slot(const_cast<PqmBlock>(block), slot), breRecordLength);
    return true;
}

void TqmStaticRecordEngine::ReadRecordRemembered(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                                 PqmByteArray aRecData, TqmBlockMemo& aMemo)
{
    // The block number is compared before the lock is taken, so a memo of another block costs no
    // locking.
    if (aMemo.Image && aMemo.Number == qmRefNrBlock(aRefNr))
    {
        TqmBaseFile* file = breDataFile->_File();
        TqmBufferManagerLock lock(file->fiBufMgr);
        if (ReadFromMemo(file, aTrans, aRefNr, aRecData, aMemo)) return;
    }
    // The lock ended with the block above, so the fetch starts without it.
    ReadRecordFetched(aTrans, aRefNr, aRecData, aMemo);
}

bool TqmStaticRecordEngine::ReadRecordFromMemo(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                               PqmByteArray aRecData, const TqmBlockMemo& aMemo)
{
    TqmBaseFile* file = breDataFile->_File();
    // Another buffer manager's lock would not keep this file's images.
    if (!file->fiBufMgr->HeldByCurrentThread()) return false;
    return ReadFromMemo(file, aTrans, aRefNr, aRecData, aMemo);
}

void TqmStaticRecordEngine::ReadRecordFetched(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                              PqmByteArray aRecData, TqmBlockMemo& aMemo)
{
    TqmBaseFile* file = breDataFile->_File();
    // Stamped before the fetch, so that a change made in between shows later as a mismatch.
    // Stamped afterwards, the memo could vouch for an image that was already out of date.
    file->fiBufMgr->StampMemo(aMemo, file, aTrans);
    TqmBlockHolder b;
    b.Block = GetRecordBlock(aTrans, aRefNr, b.Release, false);
    aMemo.Fill(qmRefNrBlock(aRefNr), b.Block);
    if (aRecData) std::memcpy(aRecData, Slot(b.Block, qmRefNrSlot(aRefNr)), breRecordLength);
}

// Reads the count that inserts and deletes keep in the header, so it needs no walk.
void TqmStaticRecordEngine::GetRecordCount(TqmBaseTransaction* aTrans, uint32_t& aCount)
{
    TqmHeaderAccessHolder header(breDataFile->HeaderAccess(aTrans, false));
    aCount = qmGetCardinal(header->Header + reHeaderSection, qmsrhRecordCount);
}

// Finds the nearest used slot after or before aFromRefNr, or the table's first or last record when
// that is 0; aRefNr stays 0 when there is none. The record stepped from need not exist any more:
// only its block and slot numbers are checked, so a scan can go on from a record that has been
// deleted.
void TqmStaticRecordEngine::ReadAdjacent(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                         PqmByteArray aRecData, bool aForward, TqmBlockMemoSet* aMemos)
{
    aRefNr = 0;
    // Stamped before any fetch of the walk: a change from here on leaves the memo unanswered.
    TqmBlockMemo stamp;
    if (aMemos) breDataFile->_File()->fiBufMgr->StampMemo(stamp, breDataFile->_File(), aTrans);
    TqmBlockNumber start = 0;
    uint32_t from = 0;
    if (aFromRefNr != 0)
    {
        CheckRefNr(aTrans, aFromRefNr);
        start = qmRefNrBlock(aFromRefNr);
        // With 39 slots, forward from slot 39 gives 40 and backward from slot 1 gives 0.
        // ForEachUsedSlot would take 0 as an order to scan the whole block again, so both cases
        // become a mark that makes the visitor skip the block.
        from = aForward ? qmRefNrSlot(aFromRefNr) + 1 : qmRefNrSlot(aFromRefNr) - 1;
        // Past the end of its block: the scan goes on with the next block.
        if (from == 0 || from > reRecsPerBlock) from = uint32_t(-1);
    }
    uint32_t counter = 0;
    auto visit = [&](PqmBlock aBlock, TqmBlockNumber aNumber)
    {
        // The start slot holds for the first block visited only; the exchange leaves 0, so the
        // blocks after it are scanned from their edge.
        const uint32_t first = std::exchange(from, 0);
        if (first == uint32_t(-1)) return true;
        return ForEachUsedSlot(aBlock, reRecsPerBlock, aForward, first, counter,
                               [&](uint32_t aSlot)
                               {
                                   aRefNr = qmMakeRefNr(aNumber, aSlot);
                                   if (aRecData) std::memcpy(aRecData, Slot(aBlock, aSlot), breRecordLength);
                                   if (aMemos)
                                   {
                                       TqmBlockMemo& memo = aMemos->For(aNumber);
                                       memo = stamp;
                                       memo.Fill(aNumber, aBlock);
                                       memo.SoleRecord = SoleSlot(aBlock, aSlot);
                                   }
                                   // One record is enough: false ends the slot scan and, passed on
                                   // by the visitor, the block walk too.
                                   return false;
                               });
    };
    // The first record of a table the reader remembers the end block of (a kept result read again)
    // comes from the memo, the walk's fetch of that block spared.
    if (start == 0 && aMemos && aMemos->Any())
        return WalkBlocks(aTrans, aForward, start, false, visit,
                          [&](TqmBlockNumber aEnd)
                          {
                              // False stops the walk before its first fetch, with aRefNr and the
                              // record already set from the memo. An empty table, a block without
                              // a memo or a memo that cannot answer lets the walk go on.
                              const TqmBlockMemo* memo = aEnd != 0 ? aMemos->Find(aEnd) : nullptr;
                              return !memo ||
                                     !FirstInRemembered(aTrans, aEnd, aRefNr, aRecData, aForward, *memo);
                          });
    WalkBlocks(aTrans, aForward, start, false, visit);
}

// Answers a read of the table's first or last record from its remembered end block. aNumber must
// be the end the header names, which the walk has just read. False leaves the search to the walk,
// which also covers an end block that is empty and passes on to the next one.
bool TqmStaticRecordEngine::FirstInRemembered(TqmBaseTransaction* aTrans, TqmBlockNumber aNumber,
                                              int64_t& aRefNr, PqmByteArray aRecData, bool aForward,
                                              const TqmBlockMemo& aMemo)
{
    TqmBaseFile* file = breDataFile->_File();
    TqmBufferManagerLock lock(file->fiBufMgr);
    // The memo came from a block that passed the checks of a fetch, and nothing changed since.
    const uint8_t* block = file->fiBufMgr->RememberedImage(aMemo, file, aTrans, aNumber);
    // An end block must have no outer link: else the walk raises.
    if (!block || qmGetCardinal(block, aForward ? qmdbPrev : qmdbNext) != 0 ||
        qmGetWord(block, qmdbInUse) == 0)
        return false;
    uint32_t counter = 0;
    bool due = false;
    const uint32_t found =
        NextUsedSlot(block, reRecsPerBlock, aForward, aForward ? 1 : reRecsPerBlock, counter, &due);
    // A deadline due is checked by the walk, outside the lock.
    if (found == 0 || due) return false;
    aRefNr = qmMakeRefNr(aNumber, found);
    if (aRecData) std::memcpy(aRecData, Slot(const_cast<PqmBlock>(block), found), breRecordLength);
    return true;
}

// Steps from a record inside its remembered block. True means answered: aRefNr is the neighbour,
// or 0 at the end of the table. False means that the walk must make the step, and aRefNr is then
// left as it was.
bool TqmStaticRecordEngine::StepInRemembered(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                             PqmByteArray aRecData, bool aForward, const TqmBlockMemo& aMemo)
{
    const TqmBlockNumber number = qmRefNrBlock(aFromRefNr);
    const uint32_t slot = qmRefNrSlot(aFromRefNr);
    // A bad reference takes the walk, which raises.
    if (!aMemo.Image || aMemo.Number != number || slot < 1 || slot > reRecsPerBlock) return false;
    // May lie outside the block: 0 going back from slot 1, or one past the last slot going
    // forward. The range test before NextUsedSlot catches both and leaves found at 0.
    const uint32_t from = aForward ? slot + 1 : slot - 1;
    TqmBaseFile* file = breDataFile->_File();
    uint32_t found = 0;
    bool due = false;
    {
        TqmBufferManagerLock lock(file->fiBufMgr);
        // The memo came from a block CheckedDataBlock passed, and its stamps tell that nothing changed
        // since: the block is the one a fetch would give.
        const uint8_t* block = file->fiBufMgr->RememberedImage(aMemo, file, aTrans, number);
        if (!block) return false;
        uint32_t counter = 0;
        const uint32_t inUse = qmGetWord(block, qmdbInUse);
        // A block whose one record is the one stepped from (a one-row result read to its end) has no
        // other slot to look for.
        if (from >= 1 && from <= reRecsPerBlock && inUse != 0 && !(inUse == 1 && SlotInUse(block, slot)))
            found = NextUsedSlot(block, reRecsPerBlock, aForward, from, counter, &due);
        // Leaving the block for another one is the walk's, with its checks of the list.
        if (found == 0 && qmGetCardinal(block, aForward ? qmdbNext : qmdbPrev) != 0) return false;
        // Without a deadline due, the record is copied while the lock still keeps the image in
        // place.
        if (found != 0 && !due)
        {
            aRefNr = qmMakeRefNr(number, found);
            if (aRecData) std::memcpy(aRecData, Slot(const_cast<PqmBlock>(block), found), breRecordLength);
            return true;
        }
    }
    // The deadline is checked where the walk checks it, outside the lock.
    if (due) qmCheckTimeout();
    // No further slot in this block and no further block behind it, so the step ends the table.
    if (found == 0)
    {
        aRefNr = 0;
        return true;
    }
    // The record is read under the lock again, while the memo still answers.
    const int64_t refNr = qmMakeRefNr(number, found);
    TqmBufferManagerLock lock(file->fiBufMgr);
    // The lock was given up for the deadline check, so the stamps and the slot are tested again;
    // after a change in between, the step goes to the walk.
    if (!ReadFromMemo(file, aTrans, refNr, aRecData, aMemo)) return false;
    aRefNr = refNr;
    return true;
}

// Tries the answer from memory first and falls back on the walk, which then remembers the block it
// ends in. A start from 0 can be answered without a direction only when the table has a single
// record, since that is both its first and its last.
void TqmStaticRecordEngine::ReadAdjacentRemembered(TqmBaseTransaction* aTrans, int64_t aFromRefNr,
                                                   int64_t& aRefNr, PqmByteArray aRecData, bool aForward,
                                                   TqmBlockMemoSet& aMemos)
{
    if (aFromRefNr == 0 ? SoleInRemembered(aTrans, aRefNr, aRecData, aMemos)
                        : StepInRemembered(aTrans, aFromRefNr, aRefNr, aRecData, aForward,
                                           aMemos.For(qmRefNrBlock(aFromRefNr))))
        return;
    ReadAdjacent(aTrans, aFromRefNr, aRefNr, aRecData, aForward, &aMemos);
}

bool TqmStaticRecordEngine::SoleInRemembered(TqmBaseTransaction* aTrans, int64_t& aRefNr,
                                             PqmByteArray aRecData, const TqmBlockMemoSet& aMemos)
{
    const TqmBlockMemo* memo = aMemos.Single();
    // A SoleRecord of 0 means that the remembered block was not known to hold the table's only
    // record, so the first and last record may differ and the direction would matter.
    if (!memo || memo->SoleRecord == 0) return false;
    TqmBaseFile* file = breDataFile->_File();
    TqmBufferManagerLock lock(file->fiBufMgr);
    // Nothing changed since the memo: its record is still the table's only one, first and last.
    const uint8_t* block = file->fiBufMgr->RememberedImage(*memo, file, aTrans, memo->Number);
    if (!block || !SlotInUse(block, memo->SoleRecord)) return false;
    aRefNr = qmMakeRefNr(memo->Number, memo->SoleRecord);
    if (aRecData) std::memcpy(aRecData, Slot(const_cast<PqmBlock>(block), memo->SoleRecord), breRecordLength);
    return true;
}

bool TqmStaticRecordEngine::SoleRecordRemembered(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                                 const TqmBlockMemoSet& aMemos) const
{
    const TqmBlockMemo* memo = aMemos.Find(qmRefNrBlock(aRefNr));
    // The slot is compared as well as the block, since a step from any other reference in the
    // block could still meet the sole record.
    if (!memo || memo->SoleRecord == 0 || memo->SoleRecord != qmRefNrSlot(aRefNr)) return false;
    // The stamps of the memo, as RememberedImage checks them, less the image's: none is read.
    const TqmBaseFile* file = breDataFile->_File();
    // Same file, same transaction at the same LSN, and no change counted in the file: if one of
    // these differs, the record may have gained a neighbour. Working without a transaction is
    // compared as LSN 0.
    return memo->File == file && memo->Trans == aTrans && memo->TransLSN == (aTrans ? aTrans->LSN() : 0) &&
           file->Changes() == memo->FileChanges;
}

void TqmStaticRecordEngine::ReadNextRecord(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                           PqmByteArray aRecData)
{
    ReadAdjacent(aTrans, aFromRefNr, aRefNr, aRecData, true);
}

void TqmStaticRecordEngine::ReadPrevRecord(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                           PqmByteArray aRecData)
{
    ReadAdjacent(aTrans, aFromRefNr, aRefNr, aRecData, false);
}

// Serves both directions. The iterator gets a pointer into the block being held. If aData points
// to a buffer, each matching record is also copied there; if it points to a null pointer, that
// pointer is set to the slot instead; if aData itself is null, neither is done. The scan goes on
// until the iterator returns rirStop.
void TqmStaticRecordEngine::IterateWalk(TqmBaseTransaction* aTrans, int64_t& aRefNr, PPqmByteArray aData,
                                        const TqmRecordIterator& aIterator, void* aCookie,
                                        TqmBaseFilterEngine* aFilter, bool aForward)
{
    if (!FilterActive(aFilter)) aFilter = nullptr;
    aRefNr = 0;
    // Decided once: after the first record a nil pointer points into a block, which must never be
    // taken for the caller's buffer.
    PqmByteArray buffer = aData ? *aData : nullptr;
    bool stopped = false;
    uint32_t counter = 0;
    WalkBlocks(aTrans, aForward, 0, false,
               [&](PqmBlock aBlock, TqmBlockNumber aNumber)
               {
                   return ForEachUsedSlot(aBlock, reRecsPerBlock, aForward, 0, counter,
                                          [&](uint32_t aSlot)
                                          {
                                              uint8_t* slot = Slot(aBlock, aSlot);
                                              aRefNr = qmMakeRefNr(aNumber, aSlot);
                                              if (aFilter && !aFilter->MatchesBuffer(slot)) return true;
                                              if (buffer)
                                                  std::memcpy(buffer, slot, breRecordLength);
                                              else if (aData)
                                                  *aData = slot;
                                              stopped = aIterator(aCookie, aRefNr, slot) == rirStop;
                                              return !stopped;
                                          });
               });
    // aRefNr was set for every slot visited, even those the filter refused, so it is cleared
    // unless the iterator stopped at it.
    if (!stopped) aRefNr = 0;
}

void TqmStaticRecordEngine::Iterate(TqmBaseTransaction* aTrans, int64_t& aRefNr, PPqmByteArray aData,
                                    const TqmRecordIterator& aIterator, void* aCookie,
                                    TqmBaseFilterEngine* aFilter)
{
    IterateWalk(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, true);
}

void TqmStaticRecordEngine::IterateBackward(TqmBaseTransaction* aTrans, int64_t& aRefNr, PPqmByteArray aData,
                                            const TqmRecordIterator& aIterator, void* aCookie,
                                            TqmBaseFilterEngine* aFilter)
{
    IterateWalk(aTrans, aRefNr, aData, aIterator, aCookie, aFilter, false);
}

// Unlike IterateWalk this makes no copy: a non-null aData is pointed at the slot even if it held a
// buffer before. The block stays held until the iterator returns, and the pointer must not be used
// after that. A record the filter refuses gives rirContinue without a call of the iterator.
TqmRecordIteratorResult TqmStaticRecordEngine::ReadRecordForIterate(TqmBaseTransaction* aTrans,
                                                                    int64_t aRefNr, PPqmByteArray aData,
                                                                    const TqmRecordIterator& aIterator,
                                                                    void* aCookie,
                                                                    TqmBaseFilterEngine* aFilter)
{
    // The filter is applied below without a test of its state, so a caller with an inactive filter
    // has to pass null.
    qmStorageAssert(!aFilter || aFilter->GetActive(), u"ReadRecordForIterate with an inactive filter");
    const TqmBlockNumber number = qmRefNrBlock(aRefNr);
    const uint32_t slotNr = qmRefNrSlot(aRefNr);
    TqmBaseFile* file = breDataFile->_File();
    TqmBlockHolder b;
    if (reProbeBlocks.Warm(aTrans))
    {
        // The padlock guards the set; the iterator runs without it.
        TqmBufferManagerLock lock(file->fiBufMgr);
        // A slot out of range must not be looked up in a bitmap; it goes on to GetRecordBlock,
        // which raises for it.
        if (slotNr >= 1 && slotNr <= reRecsPerBlock)
        {
            b.Block = reProbeBlocks.Repin(file, aTrans, number, b.Release);
            // A slot freed since: the fetch raises as for any deleted record.
            if (b.Block && !SlotInUse(b.Block, slotNr)) b.Release.Release(b.Block);
        }
        if (!b.Block)
        {
            // Stamped before the fetch for the same reason as in ReadRecordFetched: the entry must
            // not seem newer than the image it stands for.
            TqmBlockMemo stamp;
            file->fiBufMgr->StampMemo(stamp, file, aTrans);
            b.Block = GetRecordBlock(aTrans, aRefNr, b.Release, false);
            reProbeBlocks.Remember(stamp, number, b.Block, b.Release,
                                   file->fiBufMgr->UsedBlocksSeenBy(file, aTrans));
        }
    }
    else
        b.Block = GetRecordBlock(aTrans, aRefNr, b.Release, false);
    uint8_t* slot = Slot(b.Block, slotNr);
    if (aFilter && !aFilter->MatchesBuffer(slot)) return rirContinue;
    if (aData) *aData = slot;
    return aIterator(aCookie, aRefNr, slot);
}

// Works on a block the caller hands in and reads neither the header nor the list, as either may be
// damaged. A block without the data block signature or with another number is passed over with
// rirContinue and no error. The iterator gets 0 as the reference number, and the result tells
// whether it stopped the scan.
TqmRecordIteratorResult TqmStaticRecordEngine::RecoverIterate(PqmBlock aBlock, TqmBlockNumber aBlockNumber,
                                                              PPqmByteArray aData,
                                                              const TqmRecordIterator& aIterator,
                                                              void* aCookie)
{
    TqmRecordIteratorResult result = rirContinue;
    PqmByteArray buffer = aData ? *aData : nullptr;
    if (!aBlock || qmBlockSignature(aBlock) != qmSigDataBlock || qmBlockNumberOf(aBlock) != aBlockNumber)
        return result;
    // The in-use count has not been range checked here. One that is too high only lets the scan
    // run on to the last slot, because NextUsedSlot is bounded by reRecsPerBlock.
    uint32_t counter = 0;
    ForEachUsedSlot(aBlock, reRecsPerBlock, true, 0, counter,
                    [&](uint32_t aSlot)
                    {
                        uint8_t* slot = Slot(aBlock, aSlot);
                        if (buffer)
                            std::memcpy(buffer, slot, breRecordLength);
                        else if (aData)
                            *aData = slot;
                        result = aIterator(aCookie, 0, slot);
                        return result != rirStop;
                    });
    return result;
}

int32_t TqmStaticRecordEngine::GetRecoverID()
{
    return reFileIsV1 ? 0 : bseID;
}

// ---------------------------------------------------------------------------------------------------
// Record numbers

uint32_t TqmStaticRecordEngine::RecNoGetWalk(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                             TqmBaseFilterEngine* aFilter, uint32_t& aRecNo, bool aForward)
{
    // Counts records in walk order up to and including aRefNr. Without a filter a block before the
    // target adds its in-use count at once: 39 records in the first block and the target in the
    // third used slot of the second give 42. With a filter, every record on the way has to be
    // tested.
    if (!FilterActive(aFilter)) aFilter = nullptr;
    aRecNo = 0;
    // Stands when the walk never meets the target's block, or when a backward walk passes that
    // block and its slot is not in use.
    uint32_t result = cErrEndOfTable;
    const TqmBlockNumber target = qmRefNrBlock(aRefNr);
    const uint32_t targetSlot = qmRefNrSlot(aRefNr);
    uint32_t counter = 0;
    WalkBlocks(aTrans, aForward, 0, false,
               [&](PqmBlock aBlock, TqmBlockNumber aNumber)
               {
                   if (aNumber != target && !aFilter)
                   {
                       aRecNo += qmGetWord(aBlock, qmdbInUse);
                       return true;
                   }
                   const bool completed =
                       ForEachUsedSlot(aBlock, reRecsPerBlock, aForward, 0, counter,
                                       [&](uint32_t aSlot)
                                       {
                                           const bool passes =
                                               !aFilter || aFilter->MatchesBuffer(Slot(aBlock, aSlot));
                                           // Counted before the comparison, so the target is
                                           // included and numbers start at 1. A target that the
                                           // filter refuses gives 8709, and aRecNo is then the
                                           // number of matching records before it.
                                           if (passes) ++aRecNo;
                                           if (aNumber != target || aSlot != targetSlot) return true;
                                           result = passes ? 0 : cErrNoCurrentRecord;
                                           return false;
                                       });
                   if (!completed) return false;
                   // The target's slot is not in use: forward that ends the walk, backward it goes on.
                   if (aNumber == target && aForward)
                   {
                       result = cErrNoCurrentRecord;
                       return false;
                   }
                   return true;
               });
    return result;
}

uint32_t TqmStaticRecordEngine::RecNoSetWalk(TqmBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                                             TqmBaseFilterEngine* aFilter, bool aForward)
{
    if (!FilterActive(aFilter)) aFilter = nullptr;
    aRefNr = 0;
    // Record numbers start at 1, so 0 names no record. Let through, it would also make the
    // countdown below wrap around.
    if (aRecNo == 0) return cErrEndOfTable;
    uint32_t remaining = aRecNo;
    uint32_t counter = 0;
    WalkBlocks(aTrans, aForward, 0, false,
               [&](PqmBlock aBlock, TqmBlockNumber aNumber)
               {
                   const uint32_t inUse = qmGetWord(aBlock, qmdbInUse);
                   // Strictly less, because with 39 in use and 39 remaining the record sought is
                   // this block's last. For record 42 a first block of 39 leaves 3, and the third
                   // used slot of the next block is the answer. With a filter the in-use count
                   // says nothing about matches, so no block is skipped.
                   if (!aFilter && inUse < remaining)
                   {
                       remaining -= inUse;
                       return true;
                   }
                   return ForEachUsedSlot(aBlock, reRecsPerBlock, aForward, 0, counter,
                                          [&](uint32_t aSlot)
                                          {
                                              if (aFilter && !aFilter->MatchesBuffer(Slot(aBlock, aSlot)))
                                                  return true;
                                              if (--remaining > 0) return true;
                                              aRefNr = qmMakeRefNr(aNumber, aSlot);
                                              return false;
                                          });
               });
    // aRefNr is still 0 when the table has fewer matching records than the number asked for.
    return aRefNr != 0 ? 0 : cErrEndOfTable;
}

uint32_t TqmStaticRecordEngine::RecNoGet(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                         TqmBaseFilterEngine* aFilter, uint32_t& aRecNo, bool aFlipOrder)
{
    // Flipped order counts from the table's end: among 59 records the last is number 1 and the
    // first is number 59.
    return aFlipOrder ? RecNoGetBackward(aTrans, aRefNr, aFilter, aRecNo)
                      : RecNoGetWalk(aTrans, aRefNr, aFilter, aRecNo, true);
}

uint32_t TqmStaticRecordEngine::RecNoGetBackward(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                                 TqmBaseFilterEngine* aFilter, uint32_t& aRecNo)
{
    return RecNoGetWalk(aTrans, aRefNr, aFilter, aRecNo, false);
}

uint32_t TqmStaticRecordEngine::RecNoSet(TqmBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                                         TqmBaseFilterEngine* aFilter, bool aFlipOrder)
{
    // The inverse of RecNoGet while the records, the filter and the order stay the same: a number
    // found there leads back to its record here.
    return aFlipOrder ? RecNoSetBackward(aTrans, aRecNo, aRefNr, aFilter)
                      : RecNoSetWalk(aTrans, aRecNo, aRefNr, aFilter, true);
}

uint32_t TqmStaticRecordEngine::RecNoSetBackward(TqmBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                                                 TqmBaseFilterEngine* aFilter)
{
    return RecNoSetWalk(aTrans, aRecNo, aRefNr, aFilter, false);
}

// ---------------------------------------------------------------------------------------------------
// Structure check

std::u16string TqmStaticRecordEngine::CheckStructure(TqmBaseTransaction* aTrans)
{
    // The result is the text of the first fault found, or an empty string; the table is not
    // changed. The header values are copied out so that this header access ends before the walk
    // opens its own.
    uint32_t count, first, last, freeSlots, freeHead;
    {
        TqmHeaderAccessHolder header(breDataFile->HeaderAccess(aTrans, false));
        const uint8_t* section = header->Header + reHeaderSection;
        count = qmGetCardinal(section, qmsrhRecordCount);
        first = qmGetCardinal(section, qmsrhFirstBlock);
        last = qmGetCardinal(section, qmsrhLastBlock);
        freeSlots = qmGetCardinal(section, qmsrhFreeSlots);
        freeHead = qmGetCardinal(section, qmsrhFreeHead);
    }
    std::u16string fault;
    auto fail = [&](std::u16string_view aWhat, TqmBlockNumber aBlock)
    {
        // Only the first fault is kept, since a single broken link can make the later counts
        // differ as well.
        if (fault.empty()) fault = Format(u"%s (block %d)", {std::u16string(aWhat), int64_t(aBlock)});
    };
    std::set<TqmBlockNumber> listed, withFreeSlots;
    uint64_t inUseSum = 0, freeSum = 0;
    TqmBlockNumber lastSeen = 0;
    try
    {
        WalkBlocks(aTrans, true, 0, false,
                   [&](PqmBlock aBlock, TqmBlockNumber aNumber)
                   {
                       listed.insert(aNumber);
                       lastSeen = aNumber;
                       uint32_t bits = 0;
                       // Counted slot by slot from the bitmap and not through ForEachUsedSlot,
                       // which ends at the very in-use count that is being tested here.
                       for (uint32_t slot = 1; slot <= reRecsPerBlock; ++slot)
                           bits += SlotInUse(aBlock, slot);
                       const uint32_t inUse = qmGetWord(aBlock, qmdbInUse);
                       if (bits != inUse) fail(u"in-use count differs from the bitmap", aNumber);
                       std::set<uint32_t> chain;
                       for (uint32_t slot = qmGetWord(aBlock, qmdbFirstFree); slot != 0;
                            slot = qmGetCardinal(Slot(aBlock, slot), 0))
                       {
                           // The order of the tests matters: the range comes first because the
                           // bitmap and the next link are read through the slot number. The set
                           // catches a slot met twice, which would otherwise keep the loop going
                           // for ever.
                           if (slot > reRecsPerBlock || SlotInUse(aBlock, slot) || !chain.insert(slot).second)
                           {
                               fail(u"free-slot chain damaged", aNumber);
                               break;
                           }
                       }
                       // Every free slot must be on the chain: 39 slots with 30 in use need a
                       // chain of 9. A slot left out would never be given to an insert.
                       if (chain.size() != reRecsPerBlock - inUse)
                           fail(u"free-slot chain misses slots", aNumber);
                       if (!chain.empty()) withFreeSlots.insert(aNumber);
                       if (chain.empty() && qmGetCardinal(aBlock, qmdbFreeLink) != 0)
                           fail(u"a full block links the free-block chain", aNumber);
                       inUseSum += inUse;
                       freeSum += chain.size();
                       return true;
                   });
        std::set<TqmBlockNumber> chained;
        for (TqmBlockNumber b = freeHead; b != 0;)
        {
            // A number the walk has listed is known to be one of the table's data blocks, so it
            // can be fetched. Meeting it a second time means that the chain loops.
            if (!listed.count(b) || !chained.insert(b).second)
            {
                fail(u"free-block chain damaged", b);
                break;
            }
            TqmBlockHolder h;
            h.Block = GetDataBlock(aTrans, b, h.Release, false);
            b = qmGetCardinal(h.Block, qmdbFreeLink);
        }
        // The chain must hold exactly the blocks with a free slot: a missing one would not be
        // filled again, and a full one would make an insert raise.
        if (chained != withFreeSlots)
            fail(u"free-block chain differs from the blocks with free slots", freeHead);
    }
    catch (const EqmBaseException& e)
    {
        // Damage that the walk raises becomes the result instead of an error for the caller,
        // unless a fault was noted before it.
        if (fault.empty()) fault = e.Message();
    }
    // lastSeen is 0 for an empty list and must then match a last of 0. When the walk was cut short
    // these comparisons can fail too, but the fault noted before them stays.
    if (lastSeen != last || (first == 0) != listed.empty()) fail(u"header list ends differ", last);
    if (inUseSum != count) fail(u"header record count differs", 0);
    if (freeSum != freeSlots) fail(u"header free-slot count differs", 0);
    return fault;
}

void qmRegisterStaticRecordEngine()
{
    // Two names lead to the same class, the default one and Static, so a record descriptor may use
    // either.
    TqmBaseSubEngine::RegisterEngine(TqmStaticRecordEngine::StaticClass(), qmDefaultEngineName);
    TqmBaseSubEngine::RegisterEngine(TqmStaticRecordEngine::StaticClass(), u"Static");
}

void qmUnregisterStaticRecordEngine()
{
    TqmBaseSubEngine::UnregisterEngine(TqmStaticRecordEngine::StaticClass());
}

} // namespace qm
