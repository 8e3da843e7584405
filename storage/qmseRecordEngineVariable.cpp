/*
 * Keeps each record as a variable-length heap segment: flags first, then a compressed or raw
 * image. An insert encodes the record and allocates a segment. An update encodes it again and
 * resizes the segment in place or, when it no longer fits, stores the data elsewhere and leaves a
 * forward, so the reference number stays valid. Reads fetch the segment, follow at most one
 * forward and decode. The header handler keeps the data blocks in a doubly linked list, which the
 * scans and record numbers follow through Walk. The file header section holds the record count and
 * the ends of that list.
 */
#include "storage/qmseRecordEngineVariable.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "dictionary/qmsdFilesDescriptor.h"
#include "dictionary/qmsdFilterEngine.h"
#include "dictionary/qmsdStorageDescriptors.h"
#include "dictionary/qmsdTableDescriptor.h"
#include "storage/qmsrRecordCompressionEngineBase.h"
#include "storage/qmsrTimeoutHandling.h"

#include <algorithm>
#include <cstring>

namespace qm
{

QM_CLASS_INFO_AS(TqmVariableRecordEngine, TqmBaseRecordEngine::StaticClass(), TqmBaseRecordEngine::TClassInfo,
                 &TqmVariableRecordEngine::Make, &TqmVariableRecordEngine::ValidateDescriptor)

namespace
{

// Raised for a descriptor of the wrong kind, one without a heap descriptor, or one that names a
// file the table does not have.
constexpr uint32_t cErrInvalidDescriptor = 10004;
constexpr uint32_t cErrNotSupported = 12289;
// What RecNoGet and RecNoSet answer when the walk ends before the wanted record or position is
// reached.
constexpr uint32_t cErrEndOfData = 8706;
// RecNoGet's answer for a record that exists but does not pass the filter.
constexpr uint32_t cErrNoCurrentRecord = 8709;

// Header section layout.
constexpr uint8_t cSectionSize = 24;
// Offsets from the start of the section, 4 bytes each. This one is changed by AddToCount; the
// block numbers below are 0 when there is no such block.
constexpr size_t cCount = 0;
constexpr size_t cFirstBlock = 4;
constexpr size_t cLastBlock = 8;
// Kept on behalf of the heap engine, which gets at it through the header handler.
constexpr size_t cFirstManagement = 12;
// Data block links.
constexpr size_t cNextBlock = 16;
// Both links lie in the block's first 24 bytes, the header that cBlockOverhead counts. A 0 ends
// the list in either direction.
constexpr size_t cPrevBlock = 20;
// Besides the record: its flags, the data block's header and the block heap's own bookkeeping, which
// the non-fragmenting block heap keeps at 16 bytes a block.
constexpr uint32_t cBlockOverhead = 24 + 16;

// Segments a scan passes between two timeout checks within a block.
constexpr uint32_t cTimeoutEvery = 1000;

// A pool buffer returned however the scan ends; when handed out through aData, taken back from there.
struct TPoolBuffer
{
    TqmMemoryPool Pool;
    PqmByteArray Buffer = nullptr;
    // The caller's pointer that Take has set, or null when the caller gave none.
    PPqmByteArray HandedOut = nullptr;
    ~TPoolBuffer()
    {
        if (!Buffer) return;
        // Without this the caller would keep a pointer to memory already back in the pool. A
        // pointer that has been set to something else in the meantime is left alone.
        if (HandedOut && *HandedOut == Buffer) *HandedOut = nullptr;
        Pool.DisposeDirect(Buffer);
    }
    // To be called at most once per object, since a second buffer would replace the first and that
    // one would not be returned.
    PqmByteArray Take(PPqmByteArray aData)
    {
        Buffer = static_cast<PqmByteArray>(Pool.Alloc());
        if (aData)
        {
            *aData = Buffer;
            HandedOut = aData;
        }
        return Buffer;
    }
};

// An inactive filter counts as none, so the callers need to test only for null and decode nothing
// on its account.
TqmBaseFilterEngine* ActiveOrNone(TqmBaseFilterEngine* aFilter)
{
    return aFilter && aFilter->GetActive() ? aFilter : nullptr;
}

[[noreturn]] void BlockListDamaged(TqmHeapHeaderHandler& aHandler)
{
    throw EqmVariableRecordEngineException(qmDamagedRecordErrorCode,
                                           u"The list of record data blocks is damaged [%s]",
                                           {aHandler.Engine()->DataFile()->fiName()});
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Header handler

void TqmVariableRecordHeapHeaderHandler::Relink(TqmBaseTransaction* aTrans, TqmBlockNumber aBlock,
                                                size_t aLinkOffset, TqmBlockNumber aExpected,
                                                TqmBlockNumber aValue)
{
    // The block is read for change and its present link compared before it is overwritten, so a
    // list whose neighbours disagree raises an error instead of being joined up wrongly.
    TqmBlockHolder b;
    b.Block = Engine()->ReadBlockHeap(aTrans, aBlock, true, b.Release);
    if (qmGetCardinal(b.Block, aLinkOffset) != aExpected) BlockListDamaged(*this);
    qmPutCardinal(b.Block, aLinkOffset, aValue);
}

// Appends the block to the list. With blocks 5 and 9 in it, adding 12 gives 12 the links next 0
// and previous 9, turns the next link of 9 from 0 into 12 and makes 12 the last block; the first
// stays 5.
void TqmVariableRecordHeapHeaderHandler::DataBlockAdded(TqmBaseTransaction* aTrans,
                                                        TqmBaseFileHeaderAccess* aHeaderAccess,
                                                        PqmBlock aBlock)
{
    uint8_t* section = aHeaderAccess->Header + rhhhHeaderSection;
    const TqmBlockNumber number = qmBlockNumberOf(aBlock);
    const TqmBlockNumber last = qmGetCardinal(section, cLastBlock);
    qmPutCardinal(aBlock, cNextBlock, 0);
    qmPutCardinal(aBlock, cPrevBlock, last);
    if (last != 0)
        Relink(aTrans, last, cNextBlock, 0, number);
    else
    {
        // No last block means an empty list, so a first block here contradicts the header.
        if (qmGetCardinal(section, cFirstBlock) != 0) BlockListDamaged(*this);
        qmPutCardinal(section, cFirstBlock, number);
    }
    qmPutCardinal(section, cLastBlock, number);
}

// Unlinks the block by joining its neighbours. Taking 9 out of 5, 9, 12 makes 12 the next of 5 and
// 5 the previous of 12, and the header stays as it is. Where a neighbour is missing, the matching
// end in the header moves instead; removing the sole block sets both ends to 0.
void TqmVariableRecordHeapHeaderHandler::DataBlockRemoved(TqmBaseTransaction* aTrans,
                                                          TqmBaseFileHeaderAccess* aHeaderAccess,
                                                          PqmBlock aBlock)
{
    uint8_t* section = aHeaderAccess->Header + rhhhHeaderSection;
    const TqmBlockNumber number = qmBlockNumberOf(aBlock);
    const TqmBlockNumber next = qmGetCardinal(aBlock, cNextBlock);
    const TqmBlockNumber prev = qmGetCardinal(aBlock, cPrevBlock);
    if (prev != 0)
        Relink(aTrans, prev, cNextBlock, number, next);
    else
    {
        // A block without a predecessor has to be the first one in the header, or its links cannot
        // be believed.
        if (qmGetCardinal(section, cFirstBlock) != number) BlockListDamaged(*this);
        qmPutCardinal(section, cFirstBlock, next);
    }
    if (next != 0)
        Relink(aTrans, next, cPrevBlock, number, prev);
    else
    {
        if (qmGetCardinal(section, cLastBlock) != number) BlockListDamaged(*this);
        qmPutCardinal(section, cLastBlock, prev);
    }
}

uint32_t TqmVariableRecordHeapHeaderHandler::GetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeaderAccess)
{
    return qmGetCardinal(aHeaderAccess->Header, rhhhHeaderSection + cFirstManagement);
}

void TqmVariableRecordHeapHeaderHandler::SetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeaderAccess,
                                                                 uint32_t aValue)
{
    qmPutCardinal(aHeaderAccess->Header, rhhhHeaderSection + cFirstManagement, aValue);
}

// ---------------------------------------------------------------------------------------------------
// Life

TqmVariableRecordEngine::TqmVariableRecordEngine(TqmBaseRecordDescriptor* aDescriptor,
                                                 TqmBaseTransaction* aTrans, const TqmBlockAccessList& aFiles,
                                                 TSegmentLayout aLayout)
    : TqmBaseRecordEngine(aDescriptor, aTrans, aFiles), reLayout(aLayout)
{
    // The size is widened before 4 is added. It is at least MinData because Encode pads short
    // compressed images up to that length inside such a buffer.
    reRecordAllocator = qmGetPool(std::max<size_t>(size_t(breRecordLength) + 4, aLayout.MinData));
    // One scratch buffer serves every write of this engine. What Encode returns may point into it,
    // so it has to be stored before the next Encode.
    reRecordBuffer = static_cast<PqmByteArray>(reRecordAllocator.Alloc());
    // The padding of short raw images is written as zeros, never as whatever memory held.
    if (breRecordLength < aLayout.MinData) reRawPaddingSize = uint16_t(aLayout.MinData - breRecordLength);
}

// One flags byte and at least 9 data bytes. A stored record therefore takes at least 10 bytes,
// while a forward takes 1 + 8 = 9, so a record's segment can be cut down to a forward without
// needing more room in its block.
TqmVariableRecordEngine::TqmVariableRecordEngine(TqmBaseRecordDescriptor* aDescriptor,
                                                 TqmBaseTransaction* aTrans, const TqmBlockAccessList& aFiles)
    : TqmVariableRecordEngine(aDescriptor, aTrans, aFiles, TSegmentLayout{1, 9})
{
    Open(aDescriptor, aTrans);
}

// A failure here ends in the destructor, which frees what was made: the object counts as constructed
// once the constructor it delegates to, or its base, has run.
void TqmVariableRecordEngine::Open(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans)
{
    {
        // A descriptor of another class gives null here and is refused below, before anything in
        // the file is touched.
        auto* record = dynamic_cast<TqmHeapRecordDescriptor*>(aDescriptor);
        if (!record)
            throw EqmVariableRecordEngineException(cErrInvalidDescriptor,
                                                   u"TqmHeapRecordDescriptor is required");
        if (!record->HeapDescriptor())
            throw EqmVariableRecordEngineException(cErrInvalidDescriptor, u"A HeapDescriptor is required");
        {
            // The header is asked for as modifiable, and the section as new, only when there is a
            // transaction. This has to come before the heap engine is created, because
            // CreateHeaderHandler passes the section's offset on. The scope ends the header access
            // first.
            TqmHeaderAccessHolder header(breDataFile->HeaderAccess(aTrans, aTrans != nullptr));
            reHeaderSection = header->RegisterHeaderSection(aDescriptor->HeaderSection(), cSectionSize,
                                                            aTrans != nullptr, false);
        }
        reHeapEngine =
            TqmBaseHeapEngine::CreateEngine(record->HeapDescriptor(), breDataFile, CreateHeaderHandler());
        reCompressionEngine = TqmBaseRecordCompressionEngine::CreateEngine(
            record->RecordCompressionDescriptor(), bseTableVersion);
    }
}

// A failure in Open can lead here before one or both of the engines exist.
TqmVariableRecordEngine::~TqmVariableRecordEngine()
{
    reRecordAllocator.Dispose(reRecordBuffer);
    qmFree(reCompressionEngine);
    qmFree(reHeapEngine);
}

TqmBaseRecordEngine* TqmVariableRecordEngine::Make(TqmBaseRecordDescriptor* aDescriptor,
                                                   TqmBaseTransaction* aTrans,
                                                   const TqmBlockAccessList& aFiles)
{
    return qmNew<TqmVariableRecordEngine>(aDescriptor, aTrans, aFiles);
}

// Reads reHeaderSection, so it must not be called before the section is registered.
TqmHeapHeaderHandler* TqmVariableRecordEngine::CreateHeaderHandler()
{
    return qmNew<TqmVariableRecordHeapHeaderHandler>(reHeaderSection);
}

// Takes the first block size code whose usable size holds the record image plus aOverhead, and
// raises the file's block size to it. A 1000-byte record with an overhead of 41 needs 1041 usable
// bytes. When even the 64k code is too small, the record size error is raised.
void TqmVariableRecordEngine::ChooseBlockSize(TqmBaseTableDescriptor* aTableDescriptor,
                                              TqmHeapRecordDescriptor* aRecord, uint32_t aOverhead)
{
    // The table may itself be the dictionary; otherwise its enclosing dictionary is looked up, so
    // the descriptor must already belong to one.
    auto* dictionary = aTableDescriptor->IsDataDictionary()
                           ? static_cast<TqmDataDictionary*>(aTableDescriptor)
                           : static_cast<TqmDataDictionary*>(
                                 aTableDescriptor->GetParentOfType(TqmDataDictionary::StaticClass()));
    // A negative record length counts as 0, and the sum is formed in 64 bits so that it cannot
    // wrap.
    const uint64_t needed =
        uint64_t(std::max(aTableDescriptor->FieldsDescriptor()->RecordLength(), 0)) + aOverhead;
    int code = 0;
    while (code <= int(qmbs64k) && dictionary->UsableBlockSize(TqmBlockSize(code)) < needed)
        ++code;
    if (code > int(qmbs64k)) throw EqmVariableRecordEngineException(qmMaxRecordSizeErrorCode);
    TqmFilesDescriptor* files = dictionary->FilesDescriptor();
    if (!files || aRecord->FileNumber() < 0 || aRecord->FileNumber() >= files->FileCount())
        throw EqmVariableRecordEngineException(cErrInvalidDescriptor, u"The table has no file number %d",
                                               {aRecord->FileNumber()});
    TqmFileDescriptor* file = files->FileDescriptor(aRecord->FileNumber());
    // The size is raised but not lowered, so a larger block size already chosen for the file
    // stands.
    if (int(file->BlockSize()) < code) file->SetBlockSize(TqmBlockSize(code));
}

void TqmVariableRecordEngine::ValidateDescriptor(TqmBaseTableDescriptor* aTableDescriptor)
{
    TqmBaseRecordEngine::ValidateDescriptor(aTableDescriptor);
    auto* record = dynamic_cast<TqmHeapRecordDescriptor*>(aTableDescriptor->RecordDescriptor());
    if (!record)
        throw EqmVariableRecordEngineException(
            cErrInvalidDescriptor, u"Record descriptor must be a TqmHeapRecordDescriptor is required");
    if (!record->HeapDescriptor())
        throw EqmVariableRecordEngineException(cErrInvalidDescriptor, u"A HeapDescriptor is required");
    TqmBaseHeapEngine::CheckValidBaseFromDescriptor(record->HeapDescriptor());
    // The 1 is the flags byte of the layout this class opens with, and has to change along with
    // it. Together with cBlockOverhead it makes 41 bytes on top of the record.
    ChooseBlockSize(aTableDescriptor, record, 1 + cBlockOverhead);
}

void TqmVariableRecordEngine::Rollback(TqmBaseTransaction* aTrans)
{
    TqmBaseRecordEngine::Rollback(aTrans);
    reHeapEngine->Rollback(aTrans);
}

int32_t TqmVariableRecordEngine::GetRecoverID()
{
    // The record blocks belong to the heap engine, so its ID identifies them; RecoverIterate
    // likewise compares against the heap's signature.
    return reHeapEngine->ID();
}

// A stored image may be compressed or moved, so there is no plain record in the block that a
// callback could rewrite in place.
void TqmVariableRecordEngine::ReplaceAllRecords(TqmBaseTransaction*, const TqmGetRecordCallback&)
{
    throw EqmVariableRecordEngineException(cErrNotSupported, u"%s is not supported by %s",
                                           {u"ReplaceAllRecords", ClassType()->ClassName()});
}

// ---------------------------------------------------------------------------------------------------
// Segments

uint16_t TqmVariableRecordEngine::ReadFlags(const uint8_t* aSegment, uint8_t aFlagsSize)
{
    // The caller must have checked that the segment holds at least aFlagsSize bytes.
    return aFlagsSize == 1 ? aSegment[0] : qmGetWord(aSegment, 0);
}

// With a one-byte layout the upper eight bits of aFlags are dropped, so such a layout can carry
// only flags below 256.
void TqmVariableRecordEngine::PutFlags(uint8_t* aSegment, uint16_t aFlags) const
{
    if (reLayout.FlagsSize == 1)
        aSegment[0] = uint8_t(aFlags);
    else
        qmPutWord(aSegment, 0, aFlags);
}

// RecoverIterate recognises this error by its code and passes over the segment, so the code must
// stay the one tested there.
void TqmVariableRecordEngine::Damaged(int64_t aRefNr)
{
    throw EqmVariableRecordEngineException(qmDamagedRecordErrorCode, u"A stored record is damaged [%s, %d]",
                                           {breDataFile->fiName(), aRefNr});
}

// Loads the segment together with its flags. Bytes points into the block and is good only while
// the holder keeps that block. aDirty must be true when the caller is going to change or free the
// segment.
void TqmVariableRecordEngine::Fetch(TqmBaseTransaction* aTrans, int64_t aRefNr, bool aDirty,
                                    TSegment& aSegment)
{
    if (aRefNr <= 0) throw EqmVariableRecordEngineException(qmInvalidRefNrErrorCode);
    // A reused TSegment lets go of its former block before another is fetched.
    aSegment.Holder.Reset();
    aSegment.Bytes = reHeapEngine->GetSegment(aTrans, aRefNr, aDirty, aSegment.Size, aSegment.Holder.Block,
                                              aSegment.Holder.Release);
    // Checked before the flags are read, which would otherwise run past a too short segment.
    if (aSegment.Size < reLayout.FlagsSize) Damaged(aRefNr);
    aSegment.Flags = ReadFlags(aSegment.Bytes, reLayout.FlagsSize);
}

// For a segment with rsfReference set. A forward is exactly the flags and an 8-byte reference, 9
// bytes with one flags byte; another length means damage.
int64_t TqmVariableRecordEngine::ForwardTarget(const uint8_t* aSegment, uint16_t aSize, int64_t aRefNr)
{
    if (aSize != reLayout.FlagsSize + 8) Damaged(aRefNr);
    int64_t target = qmGetInt64(aSegment, reLayout.FlagsSize);
    // A forward to itself would yield the forward again instead of data.
    if (target <= 0 || target == aRefNr) Damaged(aRefNr);
    return target;
}

// Turns a segment that holds data into the full record image in aRecord, which must have room for
// breRecordLength bytes. Forwards have to be resolved first, as ReadThrough does.
void TqmVariableRecordEngine::Decode(const uint8_t* aSegment, uint16_t aSize, uint16_t aFlags,
                                     PqmByteArray aRecord, int64_t aRefNr)
{
    if (aSize < reLayout.FlagsSize || (aFlags & rsfReference)) Damaged(aRefNr);
    const uint32_t data = aSize - uint32_t(reLayout.FlagsSize);
    if (aFlags & rsfRaw)
    {
        // Copying stops at the record length, which drops any padding behind a raw image. That is
        // why raw padding carries no count and rsfPadded is not looked at here. Data shorter than
        // the record is damage unless RawMayBeShort allows it.
        if (data < breRecordLength && !RawMayBeShort()) Damaged(aRefNr);
        std::memcpy(aRecord, aSegment + reLayout.FlagsSize, std::min(data, breRecordLength));
    }
    else
    {
        uint32_t length = data;
        if (aFlags & rsfPadded)
        {
            // The last byte of a padded compressed image tells how many bytes were added, itself
            // included. With 9 data bytes ending in 3, the compressed image is the first 6. A
            // count of 0, or one larger than the data, cannot have come from Encode.
            const uint8_t padding = data ? aSegment[aSize - 1] : 0;
            if (padding == 0 || padding > data) Damaged(aRefNr);
            length -= padding;
        }
        reCompressionEngine->DecompressRecord(aSegment + reLayout.FlagsSize, uint16_t(length), aRecord);
    }
    CompleteDecoded(aFlags, aRecord);
}

// Reads the record whether its data lies here or was moved. The caller must keep the block of
// aSegment held during the call, since the bytes are not copied.
void TqmVariableRecordEngine::ReadThrough(TqmBaseTransaction* aTrans, const uint8_t* aSegment, uint16_t aSize,
                                          uint16_t aFlags, int64_t aRefNr, PqmByteArray aRecord)
{
    if (!(aFlags & rsfReference))
    {
        Decode(aSegment, aSize, aFlags, aRecord, aRefNr);
        return;
    }
    // The target gets a holder of its own, so the caller's block stays held and its segment
    // pointer valid.
    TSegment data;
    Fetch(aTrans, ForwardTarget(aSegment, aSize, aRefNr), false, data);
    // A forward leads to moved data, which never forwards again.
    if (!(data.Flags & rsfReferenced) || (data.Flags & rsfReference)) Damaged(aRefNr);
    Decode(data.Bytes, data.Size, data.Flags, aRecord, aRefNr);
}

// Frees a record's segment and, when that is a forward, the moved data too. The target is read out
// and checked before anything is freed, so a damaged chain raises its error with both segments
// still there.
void TqmVariableRecordEngine::FreeChain(TqmBaseTransaction* aTrans, int64_t aRefNr)
{
    TSegment segment;
    Fetch(aTrans, aRefNr, true, segment);
    if (segment.Flags & rsfReference)
    {
        const int64_t target = ForwardTarget(segment.Bytes, segment.Size, aRefNr);
        TSegment data;
        Fetch(aTrans, target, true, data);
        if (!(data.Flags & rsfReferenced) || (data.Flags & rsfReference)) Damaged(aRefNr);
        reHeapEngine->BlockHeapEngine()->FreeSegment(data.Holder.Block, qmHeapRefSegment(target));
    }
    reHeapEngine->BlockHeapEngine()->FreeSegment(segment.Holder.Block, qmHeapRefSegment(aRefNr));
}

void TqmVariableRecordEngine::AddToCount(TqmBaseTransaction* aTrans, int32_t aDelta)
{
    TqmHeaderAccessHolder header(breDataFile->HeaderAccess(aTrans, true));
    uint8_t* section = header->Header + reHeaderSection;
    // A delta of -1 becomes 0xFFFFFFFF and the addition wraps: 5 + 0xFFFFFFFF gives 4 in 32 bits.
    qmPutCardinal(section, cCount, qmGetCardinal(section, cCount) + uint32_t(aDelta));
}

// Yields the flags and the pieces to write, without the flags bytes, which the callers add. The
// pieces point into reRecordBuffer or into aRecord itself, so neither may change until they are
// stored. Size likewise leaves out the flags.
TqmVariableRecordEngine::TStored TqmVariableRecordEngine::Encode(PqmByteArray aRecord)
{
    const uint32_t minData = reLayout.MinData;
    TStored stored{WrittenFlags(), 0, {}};
    uint32_t n = reCompressionEngine->CompressRecord(aRecord, reRecordBuffer);
    if (n > 0)
    {
        // Short images are filled up so that the segment can later shrink into a forward. With n =
        // 6 and a minimum of 9, bytes 6 and 7 become 0 and byte 8 becomes 3, the count Decode
        // takes off again.
        if (n < minData)
        {
            std::memset(reRecordBuffer + n, 0, minData - n);
            reRecordBuffer[minData - 1] = uint8_t(minData - n);
            stored.Flags |= rsfPadded;
            n = minData;
        }
        stored.Size = n;
        stored.Pieces = {{reRecordBuffer, n}};
        return stored;
    }
    // A compressed size of 0 means there is no compressed form to store, so the record goes in as
    // it is.
    stored.Flags |= rsfRaw;
    stored.Size = breRecordLength;
    stored.Pieces = {{aRecord, breRecordLength}};
    // A 5-byte record gets 4 zero bytes behind it and a size of 9. Decode needs no count here
    // because it knows the record length.
    if (reRawPaddingSize > 0)
    {
        stored.Flags |= rsfPadded;
        stored.Size += reRawPaddingSize;
        stored.Pieces.push_back({reRawPadding.data(), reRawPaddingSize});
    }
    return stored;
}

// ---------------------------------------------------------------------------------------------------
// Changes

void TqmVariableRecordEngine::AddRecord(TqmBaseTransaction* aTrans, int64_t& aRefNr, PqmByteArray aRecData)
{
    TStored stored = Encode(aRecData);
    // The first piece points to this array, so it has to live until AllocSegment has returned.
    uint8_t flags[2];
    PutFlags(flags, stored.Flags);
    stored.Pieces.insert(stored.Pieces.begin(), {flags, reLayout.FlagsSize});
    const TqmHeapRef ref = reHeapEngine->AllocSegment(aTrans, stored.Pieces);
    // The reference number is handed out and the count raised only once the segment exists.
    if (ref == 0) throw EqmVariableRecordEngineException(qmMaxRecordSizeErrorCode);
    aRefNr = ref;
    AddToCount(aTrans, 1);
}

void TqmVariableRecordEngine::DeleteRecord(TqmBaseTransaction* aTrans, int64_t aRefNr)
{
    {
        // A first look without marking the block as changed. The inner scope releases it before
        // FreeChain fetches it again for change.
        TSegment segment;
        Fetch(aTrans, aRefNr, false, segment);
        // The moved data of a record is not a record: freeing it would leave its forward dangling.
        if (segment.Flags & rsfReferenced) throw EqmVariableRecordEngineException(qmInvalidRefNrErrorCode);
    }
    FreeChain(aTrans, aRefNr);
    // Comes after the freeing, so a record that could not be freed is still counted.
    AddToCount(aTrans, -1);
}

// Replaces the record under the same reference number. Moved data is freed first and the new image
// is tried in the record's own segment, so a record that has become small enough moves back home.
// Otherwise it is moved out again, directly from the own segment, which keeps the chain at one
// forward.
void TqmVariableRecordEngine::UpdateRecord(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                           PqmByteArray aNewRecord, PqmByteArray aOldRecord)
{
    TSegment segment;
    Fetch(aTrans, aRefNr, true, segment);
    if (segment.Flags & rsfReferenced) throw EqmVariableRecordEngineException(qmInvalidRefNrErrorCode);
    if (segment.Flags & rsfReference)
    {
        // The old image has to be read before its data is freed below.
        if (aOldRecord) ReadThrough(aTrans, segment.Bytes, segment.Size, segment.Flags, aRefNr, aOldRecord);
        const int64_t target = ForwardTarget(segment.Bytes, segment.Size, aRefNr);
        TSegment data;
        Fetch(aTrans, target, true, data);
        if (!(data.Flags & rsfReferenced) || (data.Flags & rsfReference)) Damaged(aRefNr);
        // Only the moved data goes; the forward's segment stays allocated, because its number is
        // part of the reference number.
        reHeapEngine->BlockHeapEngine()->FreeSegment(data.Holder.Block, qmHeapRefSegment(target));
    }
    else if (aOldRecord)
        Decode(segment.Bytes, segment.Size, segment.Flags, aOldRecord, aRefNr);

    TStored stored = Encode(aNewRecord);
    TqmBaseBlockHeapEngine& blockHeap = *reHeapEngine->BlockHeapEngine();
    const uint32_t number = qmHeapRefSegment(aRefNr);
    const uint32_t size = reLayout.FlagsSize + stored.Size;
    // The limit is tested before the size is cut to 16 bits, where 70000 would turn into 4464 and
    // seem to fit. A null from here on means the image has no room in this block.
    uint8_t* p = size <= blockHeap.MaxSegmentSize()
                     ? blockHeap.ReAllocSegment(segment.Holder.Block, uint16_t(size), number)
                     : nullptr;
    if (p)
    {
        // The flags are written anew for the new image, which also clears the forward mark of a
        // record that has come back. The segment may have moved within the block, so writing goes
        // through p and not through segment.Bytes.
        PutFlags(p, stored.Flags);
        p += reLayout.FlagsSize;
        for (const auto& piece : stored.Pieces)
        {
            std::memcpy(p, piece.Data, piece.Size);
            p += piece.Size;
        }
        return;
    }
    // The data moves out; the record's own segment becomes a forward to it and keeps its number.
    uint8_t flags[2];
    // The mark makes scans pass over the moved data, so the record turns up once, at its forward,
    // and it stops the data from being addressed as a record.
    PutFlags(flags, stored.Flags | rsfReferenced);
    stored.Pieces.insert(stored.Pieces.begin(), {flags, reLayout.FlagsSize});
    const TqmHeapRef moved = reHeapEngine->AllocSegment(aTrans, stored.Pieces);
    if (moved == 0) throw EqmVariableRecordEngineException(qmMaxRecordSizeErrorCode);
    // This counts on the failed resize having left the segment in place. It held either a record
    // of at least 10 bytes or a forward of 9 in the one-byte layout, so 9 bytes need no extra
    // room.
    p = blockHeap.ReAllocSegment(segment.Holder.Block, uint16_t(reLayout.FlagsSize + 8), number);
    if (!p) throw EAssertionFailed(u"A record segment could not shrink into a forward");
    // The raw and padded flags describe the data and went with it; the forward carries only the
    // flags common to written segments and its own mark.
    PutFlags(p, uint16_t(WrittenFlags() | rsfReference));
    qmPutInt64(p, reLayout.FlagsSize, moved);
}

// ---------------------------------------------------------------------------------------------------
// Reading

void TqmVariableRecordEngine::ReadRecord(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aRecData)
{
    TSegment segment;
    Fetch(aTrans, aRefNr, false, segment);
    // The record's number is that of its forward, so the number of the moved data is refused.
    if (segment.Flags & rsfReferenced) throw EqmVariableRecordEngineException(qmInvalidRefNrErrorCode);
    // Without a buffer the call only checks that the record's segment is there; a forward is then
    // not followed.
    if (aRecData) ReadThrough(aTrans, segment.Bytes, segment.Size, segment.Flags, aRefNr, aRecData);
}

void TqmVariableRecordEngine::GetRecordCount(TqmBaseTransaction* aTrans, uint32_t& aCount)
{
    TqmHeaderAccessHolder header(breDataFile->HeaderAccess(aTrans, false));
    aCount = qmGetCardinal(header->Header, reHeaderSection + cCount);
}

// Calls aVisit for the records in list order, or backward, until it answers false. aStart 0 begins
// at the end of the list; otherwise the walk begins with the neighbour of aStart, which is itself
// not visited. A moved record is reported at its forward with the forward's bytes, so visitors
// that want data go through ReadThrough. The bytes are valid only during the visit.
void TqmVariableRecordEngine::Walk(
    TqmBaseTransaction* aTrans, bool aBackward, int64_t aStart,
    const std::function<bool(int64_t, const uint8_t*, uint16_t, uint16_t)>& aVisit)
{
    TqmBlockNumber block;
    uint32_t segment;
    uint32_t blocksLeft;
    {
        TqmHeaderAccessHolder header(breDataFile->HeaderAccess(aTrans, false));
        // Upper bound for the blocks of a sound list, counted down once per block below.
        blocksLeft = header->UsedBlocks();
        if (aStart == 0)
        {
            block = qmGetCardinal(header->Header, reHeaderSection + (aBackward ? cLastBlock : cFirstBlock));
            // The largest number lies behind the last segment of the block, as 0 lies before the
            // first, so the step in either direction starts at the block's end.
            segment = aBackward ? 0xFFFFFFFFu : 0;
        }
        else
        {
            block = qmHeapRefBlock(aStart);
            segment = qmHeapRefSegment(aStart);
        }
    }
    TqmBaseBlockHeapEngine& blockHeap = *reHeapEngine->BlockHeapEngine();
    uint32_t visited = 0;
    while (block != 0)
    {
        TqmBlockHolder b;
        b.Block = reHeapEngine->ReadBlockHeap(aTrans, block, false, b.Release);
        uint16_t size;
        // Each call moves segment on to the one found and sets its size; null means the block has
        // no further segment.
        while (const uint8_t* p = aBackward ? blockHeap.GetPrevSegment(b.Block, segment, size)
                                            : blockHeap.GetNextSegment(b.Block, segment, size))
        {
            // The check falls on segments 2, 1002, 2002 and so on. A read of one neighbouring
            // record, which stops at the first segment, thus goes without it. Moved data counts as
            // well.
            if (++visited % cTimeoutEvery == 2) qmCheckTimeout();
            const int64_t ref = qmMakeHeapRef(block, segment);
            if (size < reLayout.FlagsSize) Damaged(ref);
            const uint16_t flags = ReadFlags(p, reLayout.FlagsSize);
            if (flags & rsfReferenced) continue;
            if (!aVisit(ref, p, size, flags)) return;
        }
        // A list that runs through more blocks than the file has loops; a block that links to itself
        // would also send a step from its last record back to its first.
        const TqmBlockNumber linked = qmGetCardinal(b.Block, aBackward ? cPrevBlock : cNextBlock);
        // With 3 used blocks the counter goes 3, 2, 1, 0, and the error comes at the end of a
        // fourth block.
        if (blocksLeft-- == 0 || linked == block) Damaged(qmMakeHeapRef(block, 0));
        block = linked;
        segment = aBackward ? 0xFFFFFFFFu : 0;
        // The link has been read by now, so the block is released before the timeout check and the
        // next fetch; the walk itself holds one data block at a time.
        b.Reset();
        if (block != 0) qmCheckTimeout();
    }
}

// Steps to the nearest record after or before aFromRefNr, or to the first or last one when that is
// 0. aRefNr stays 0 when there is none. The start is passed by value, so a caller may use one
// variable for both.
void TqmVariableRecordEngine::ReadAdjacent(TqmBaseTransaction* aTrans, bool aBackward, int64_t aFromRefNr,
                                           int64_t& aRefNr, PqmByteArray aRecData)
{
    aRefNr = 0;
    Walk(aTrans, aBackward, aFromRefNr,
         [&](int64_t aRef, const uint8_t* aBytes, uint16_t aSize, uint16_t aFlags)
         {
             aRefNr = aRef;
             if (aRecData) ReadThrough(aTrans, aBytes, aSize, aFlags, aRef, aRecData);
             // Stops the walk at the first record visited.
             return false;
         });
}

void TqmVariableRecordEngine::ReadNextRecord(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                             PqmByteArray aRecData)
{
    ReadAdjacent(aTrans, false, aFromRefNr, aRefNr, aRecData);
}

void TqmVariableRecordEngine::ReadPrevRecord(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                             PqmByteArray aRecData)
{
    ReadAdjacent(aTrans, true, aFromRefNr, aRefNr, aRecData);
}

// Common body of both iterations. It returns the last answer of the callback, or rirContinue when
// the callback was not reached.
TqmRecordIteratorResult TqmVariableRecordEngine::IterateIn(TqmBaseTransaction* aTrans, bool aBackward,
                                                           int64_t& aRefNr, PPqmByteArray aData,
                                                           const TqmRecordIterator& aIterator, void* aCookie,
                                                           TqmBaseFilterEngine* aFilter)
{
    aFilter = ActiveOrNone(aFilter);
    aRefNr = 0;
    TPoolBuffer pooled{reRecordAllocator};
    // The caller's own buffer is used when there is one. Otherwise one comes from the pool if the
    // caller asked for data or the filter has to see it, and is taken back on return. With
    // neither, the records are not decoded and the callback gets null.
    PqmByteArray buffer = aData && *aData ? *aData : (aData || aFilter) ? pooled.Take(aData) : nullptr;
    TqmRecordIteratorResult result = rirContinue;
    Walk(aTrans, aBackward, 0,
         [&](int64_t aRef, const uint8_t* aBytes, uint16_t aSize, uint16_t aFlags)
         {
             aRefNr = aRef;
             if (buffer) ReadThrough(aTrans, aBytes, aSize, aFlags, aRef, buffer);
             // A record the filter rejects does not reach the callback and does not end the walk.
             if (aFilter && !aFilter->MatchesBuffer(buffer)) return true;
             result = aIterator(aCookie, aRef, buffer);
             return result != rirStop;
         });
    // The visitor sets the number for each record it sees, so it is cleared unless the callback
    // stopped there.
    if (result != rirStop) aRefNr = 0;
    return result;
}

void TqmVariableRecordEngine::Iterate(TqmBaseTransaction* aTrans, int64_t& aRefNr, PPqmByteArray aData,
                                      const TqmRecordIterator& aIterator, void* aCookie,
                                      TqmBaseFilterEngine* aFilter)
{
    // The result is not passed on; a caller learns of a stop from aRefNr being other than 0.
    IterateIn(aTrans, false, aRefNr, aData, aIterator, aCookie, aFilter);
}

void TqmVariableRecordEngine::IterateBackward(TqmBaseTransaction* aTrans, int64_t& aRefNr,
                                              PPqmByteArray aData, const TqmRecordIterator& aIterator,
                                              void* aCookie, TqmBaseFilterEngine* aFilter)
{
    IterateIn(aTrans, true, aRefNr, aData, aIterator, aCookie, aFilter);
}

// Counts the records that pass the filter up to and including aRefNr, from the end when aFlipOrder
// is set. Of records A, B and C with B filtered out, C has number 2, and number 1 in flipped
// order.
uint32_t TqmVariableRecordEngine::RecNoGet(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                           TqmBaseFilterEngine* aFilter, uint32_t& aRecNo, bool aFlipOrder)
{
    aFilter = ActiveOrNone(aFilter);
    aRecNo = 0;
    uint32_t result = cErrEndOfData, count = 0;
    TPoolBuffer pooled{reRecordAllocator};
    PqmByteArray buffer = aFilter ? pooled.Take(nullptr) : nullptr;
    Walk(aTrans, aFlipOrder, 0,
         [&](int64_t aRef, const uint8_t* aBytes, uint16_t aSize, uint16_t aFlags)
         {
             bool passes = true;
             if (aFilter)
             {
                 ReadThrough(aTrans, aBytes, aSize, aFlags, aRef, buffer);
                 passes = aFilter->MatchesBuffer(buffer);
             }
             if (passes) ++count;
             if (aRef != aRefNr) return true;
             // A record that fails the filter still gives a count, that of the passing records
             // before it: B in the example above answers 8709 with number 1.
             result = passes ? 0 : cErrNoCurrentRecord;
             return false;
         });
    // When the record is not found, the number stays 0 and the total is not given away as a
    // position.
    if (result != cErrEndOfData) aRecNo = count;
    return result;
}

// The reverse of RecNoGet: walks to the aRecNo-th record that passes the filter. With A and C
// passing, 2 gives C and 3 gives the end of data error with aRefNr 0.
uint32_t TqmVariableRecordEngine::RecNoSet(TqmBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                                           TqmBaseFilterEngine* aFilter, bool aFlipOrder)
{
    aFilter = ActiveOrNone(aFilter);
    aRefNr = 0;
    // Positions start at 1. Without this test the comparison below would accept the first record
    // for 0.
    if (aRecNo == 0) return cErrEndOfData;
    uint32_t count = 0;
    TPoolBuffer pooled{reRecordAllocator};
    PqmByteArray buffer = aFilter ? pooled.Take(nullptr) : nullptr;
    Walk(aTrans, aFlipOrder, 0,
         [&](int64_t aRef, const uint8_t* aBytes, uint16_t aSize, uint16_t aFlags)
         {
             if (aFilter)
             {
                 ReadThrough(aTrans, aBytes, aSize, aFlags, aRef, buffer);
                 if (!aFilter->MatchesBuffer(buffer)) return true;
             }
             if (++count < aRecNo) return true;
             aRefNr = aRef;
             return false;
         });
    return aRefNr != 0 ? 0 : cErrEndOfData;
}

// Hands one record, given by its number, to the callback as an iteration would. A record the
// filter rejects answers rirContinue without a call.
TqmRecordIteratorResult TqmVariableRecordEngine::ReadRecordForIterate(TqmBaseTransaction* aTrans,
                                                                      int64_t aRefNr, PPqmByteArray aData,
                                                                      const TqmRecordIterator& aIterator,
                                                                      void* aCookie,
                                                                      TqmBaseFilterEngine* aFilter)
{
    aFilter = ActiveOrNone(aFilter);
    TPoolBuffer pooled{reRecordAllocator};
    PqmByteArray buffer = aData || aFilter ? pooled.Take(aData) : nullptr;
    TSegment segment;
    Fetch(aTrans, aRefNr, false, segment);
    if (segment.Flags & rsfReferenced) throw EqmVariableRecordEngineException(qmInvalidRefNrErrorCode);
    if (buffer) ReadThrough(aTrans, segment.Bytes, segment.Size, segment.Flags, aRefNr, buffer);
    // The buffer holds a copy, so the block can be released before the filter and the callback
    // run.
    segment.Holder.Reset();
    if (aFilter && !aFilter->MatchesBuffer(buffer)) return rirContinue;
    return aIterator(aCookie, aRefNr, buffer);
}

// Works on a raw block alone and follows neither the block list nor forwards, so it needs no sound
// header. The callback gets reference number 0 for each record.
TqmRecordIteratorResult TqmVariableRecordEngine::RecoverIterate(PqmBlock aBlock, TqmBlockNumber aBlockNumber,
                                                                PPqmByteArray aData,
                                                                const TqmRecordIterator& aIterator,
                                                                void* aCookie)
{
    // A block of another kind, or one whose stored number does not match its place, is passed over
    // without an error.
    if (!aBlock || qmBlockSignature(aBlock) != reHeapEngine->SigDataBlock() ||
        qmBlockNumberOf(aBlock) != aBlockNumber)
        return rirContinue;
    TPoolBuffer pooled{reRecordAllocator};
    // A buffer is needed even when aData is null, because decoding is how unusable segments are
    // recognised.
    PqmByteArray buffer = aData && *aData ? *aData : pooled.Take(aData);
    TqmBaseBlockHeapEngine& blockHeap = *reHeapEngine->BlockHeapEngine();
    TqmRecordIteratorResult result = rirContinue;
    uint32_t segment = 0, visited = 0;
    uint16_t size;
    while (const uint8_t* p = blockHeap.GetNextSegment(aBlock, segment, size))
    {
        // A segment without data behind its flags ends the work on this block; the records
        // delivered so far stand.
        if (size <= reLayout.FlagsSize) break;
        if (++visited % cTimeoutEvery == 0) qmCheckTimeout();
        const uint16_t flags = ReadFlags(p, reLayout.FlagsSize);
        if (flags & rsfReference) continue;
        // Moved data is delivered too: its forward is skipped. What does not decode is lost already.
        try
        {
            Decode(p, size, flags, buffer, 0);
        }
        catch (const EqmBaseException& e)
        {
            // Only damage to this one segment is swallowed; other errors end the recovery and
            // reach the caller.
            if (e.ErrorCode() == qmDamagedRecordErrorCode) continue;
            throw;
        }
        result = aIterator(aCookie, 0, buffer);
        if (result == rirStop) break;
    }
    return result;
}

void qmRegisterVariableRecordEngine()
{
    TqmBaseSubEngine::RegisterEngine(TqmVariableRecordEngine::StaticClass(), u"Variable");
}

void qmUnregisterVariableRecordEngine()
{
    TqmBaseSubEngine::UnregisterEngine(TqmVariableRecordEngine::StaticClass());
}

} // namespace qm
