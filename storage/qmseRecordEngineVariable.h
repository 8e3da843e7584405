#pragma once
// The record engine "Variable": every record one segment of the table's heap, passed through the
// table's record compression. The reference number of a record is the heap reference of its segment
// (high 32 bits block, low 32 bits segment) and never changes: a record that outgrows its block moves
// its data to a new segment and leaves a forward behind in its own.
//
// Header section (named by the record descriptor; 24 bytes):
//   0 u32 record count, 4 u32 first heap data block, 8 u32 last heap data block (0 = none),
//   12 u32 the heap's first management block, 16 8 bytes not used
// Heap data blocks: the common block header, 16 u32 next data block, 20 u32 previous data block (0 at
// the ends), the block heap from 24; the blocks are listed in the order the heap added them.
//
// Record segment: a flags field (1 byte here), then the data:
//   bit 0 Referenced  the moved data of a record whose own segment forwards here; scans skip it
//   bit 1 Raw         the data is the record image itself
//   bit 2 Reference   a forward: the 8-byte heap reference of the data follows
//   bit 3 Padded      the data was padded to the minimum; for compressed data the last byte holds
//                     the number of padding bytes
// Compressed data and raw images are padded to at least 9 bytes (zero filler), so that every record
// segment can shrink in place into a forward. A forward's target is always a Referenced data segment.
//
// What is read from a segment is checked before it is used: a size, flag or forward that does not add
// up gives 8962 ("Corrupt file - other than header."), never a read outside the segment.

#include "storage/qmseBaseHeap.h"
#include "storage/qmseRecordEngineBase.h"

#include <array>
#include <functional>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmVariableRecordEngineException, EqmBaseRecordEngineException)

class TqmBaseRecordCompressionEngine;
class TqmHeapRecordDescriptor;

// Record segment flags.
enum TqmRecordSegmentFlag : uint16_t
{
    rsfReferenced = 1,
    rsfRaw = 2,
    rsfReference = 4,
    rsfPadded = 8,
};

inline constexpr uint32_t qmInvalidRefNrErrorCode = 15412;
inline constexpr uint32_t qmMaxRecordSizeErrorCode = 15495;

// Keeps the engine's data blocks in a doubly linked list and the heap's first management block in the
// engine's header section.
class TqmVariableRecordHeapHeaderHandler : public TqmHeapHeaderHandler
{
  public:
    explicit TqmVariableRecordHeapHeaderHandler(uint16_t aHeaderSection) : rhhhHeaderSection(aHeaderSection)
    {
    }

    void DataBlockAdded(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeaderAccess,
                        PqmBlock aBlock) override;
    void DataBlockRemoved(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeaderAccess,
                          PqmBlock aBlock) override;
    uint16_t DataBlockHeaderSize() override { return 24; }
    uint32_t GetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeaderAccess) override;
    void SetFirstManagementBlock(TqmBaseFileHeaderAccess* aHeaderAccess, uint32_t aValue) override;

  private:
    // A neighbour in the list, read modifiable through the heap.
    void Relink(TqmBaseTransaction* aTrans, TqmBlockNumber aBlock, size_t aLinkOffset,
                TqmBlockNumber aExpected, TqmBlockNumber aValue);

    uint16_t rhhhHeaderSection;
};

class TqmVariableRecordEngine : public TqmBaseRecordEngine
{
    QM_CLASS(TqmVariableRecordEngine)

  public:
    TqmVariableRecordEngine(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                            const TqmBlockAccessList& aFiles);
    ~TqmVariableRecordEngine() override;
    static TqmBaseRecordEngine* Make(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                     const TqmBlockAccessList& aFiles);
    // A heap record descriptor with a heap; raises the data file's block size until one record fits.
    static void ValidateDescriptor(TqmBaseTableDescriptor* aTableDescriptor);

    void AddRecord(TqmBaseTransaction* aTrans, int64_t& aRefNr, PqmByteArray aRecData) override;
    void DeleteRecord(TqmBaseTransaction* aTrans, int64_t aRefNr) override;
    void ReadNextRecord(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                        PqmByteArray aRecData) override;
    void ReadPrevRecord(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                        PqmByteArray aRecData) override;
    void ReadRecord(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aRecData) override;
    void UpdateRecord(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aNewRecord,
                      PqmByteArray aOldRecord) override;
    void GetRecordCount(TqmBaseTransaction* aTrans, uint32_t& aCount) override;
    void Iterate(TqmBaseTransaction* aTrans, int64_t& aRefNr, PPqmByteArray aData,
                 const TqmRecordIterator& aIterator, void* aCookie, TqmBaseFilterEngine* aFilter) override;
    void IterateBackward(TqmBaseTransaction* aTrans, int64_t& aRefNr, PPqmByteArray aData,
                         const TqmRecordIterator& aIterator, void* aCookie,
                         TqmBaseFilterEngine* aFilter) override;
    uint32_t RecNoGet(TqmBaseTransaction* aTrans, int64_t aRefNr, TqmBaseFilterEngine* aFilter,
                      uint32_t& aRecNo, bool aFlipOrder) override;
    uint32_t RecNoSet(TqmBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                      TqmBaseFilterEngine* aFilter, bool aFlipOrder) override;
    int32_t GetRecoverID() override;
    TqmRecordIteratorResult RecoverIterate(PqmBlock aBlock, TqmBlockNumber aBlockNumber, PPqmByteArray aData,
                                           const TqmRecordIterator& aIterator, void* aCookie) override;
    TqmRecordIteratorResult ReadRecordForIterate(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                                 PPqmByteArray aData, const TqmRecordIterator& aIterator,
                                                 void* aCookie, TqmBaseFilterEngine* aFilter) override;
    // Not supported: raises 12289.
    void ReplaceAllRecords(TqmBaseTransaction* aTrans, const TqmGetRecordCallback& aCallback) override;
    void Rollback(TqmBaseTransaction* aTrans) override;

    uint16_t HeaderSection() const { return reHeaderSection; }
    TqmBaseHeapEngine* HeapEngine() const { return reHeapEngine; }
    TqmBaseRecordCompressionEngine* CompressionEngine() const { return reCompressionEngine; }

  protected:
    // The layout of a record segment: the flags field's size and the least data a segment holds.
    struct TSegmentLayout
    {
        uint8_t FlagsSize;
        uint8_t MinData;
    };
    // For the engines that share this one's work with another segment layout: the layout, and then
    // Open (header section, heap, compression) from their own constructor.
    TqmVariableRecordEngine(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                            const TqmBlockAccessList& aFiles, TSegmentLayout aLayout);
    void Open(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans);

    virtual TqmHeapHeaderHandler* CreateHeaderHandler();
    // The flags every written segment carries besides the storage bits.
    virtual uint16_t WrittenFlags() const { return 0; }
    // The record image decoded from a segment of another layout version is made current; aFlags are
    // the segment's flags. Nothing here.
    virtual void CompleteDecoded(uint16_t, PqmByteArray) {}
    // Whether a raw image may be shorter than the record (older layouts).
    virtual bool RawMayBeShort() const { return false; }
    // The block-size rule shared with the engines of this layout family: the first block size of the
    // table's dictionary whose usable bytes hold a record plus aOverhead; the record file's block size
    // is raised to it.
    static void ChooseBlockSize(TqmBaseTableDescriptor* aTableDescriptor, TqmHeapRecordDescriptor* aRecord,
                                uint32_t aOverhead);

    static uint16_t ReadFlags(const uint8_t* aSegment, uint8_t aFlagsSize);

    uint16_t reHeaderSection = 0;
    TqmMemoryPool reRecordAllocator;
    PqmByteArray reRecordBuffer = nullptr;
    std::array<uint8_t, 16> reRawPadding{};
    uint16_t reRawPaddingSize = 0;
    TqmBaseHeapEngine* reHeapEngine = nullptr;
    TqmBaseRecordCompressionEngine* reCompressionEngine = nullptr;
    TSegmentLayout reLayout;

  private:
    friend class TqmVariableRecordWalk;

    // A segment and its block, held until released.
    struct TSegment
    {
        TqmBlockHolder Holder;
        uint8_t* Bytes = nullptr;
        uint16_t Size = 0;
        uint16_t Flags = 0;
    };
    void Fetch(TqmBaseTransaction* aTrans, int64_t aRefNr, bool aDirty, TSegment& aSegment);
    [[noreturn]] void Damaged(int64_t aRefNr);
    // The heap reference a forward holds (its size checked).
    int64_t ForwardTarget(const uint8_t* aSegment, uint16_t aSize, int64_t aRefNr);
    // Decodes a data segment into aRecord.
    void Decode(const uint8_t* aSegment, uint16_t aSize, uint16_t aFlags, PqmByteArray aRecord,
                int64_t aRefNr);
    // The record of a segment that may be a forward, into aRecord.
    void ReadThrough(TqmBaseTransaction* aTrans, const uint8_t* aSegment, uint16_t aSize, uint16_t aFlags,
                     int64_t aRefNr, PqmByteArray aRecord);
    // Frees a record's segment and what it forwards to.
    void FreeChain(TqmBaseTransaction* aTrans, int64_t aRefNr);
    void AddToCount(TqmBaseTransaction* aTrans, int32_t aDelta);

    // A record as it is stored: flags and the pieces of its data.
    struct TStored
    {
        uint16_t Flags;
        uint32_t Size;
        std::vector<TqmBaseHeapEngine::TPiece> Pieces;
    };
    TStored Encode(PqmByteArray aRecord);
    void PutFlags(uint8_t* aSegment, uint16_t aFlags) const;

    // Every record segment in scan order from aStart (0: the first or last block's ends), calling
    // aVisit(refnr, segment, size, flags) until it answers False; the thread's timeout is checked
    // every 1000 segments and between blocks.
    void Walk(TqmBaseTransaction* aTrans, bool aBackward, int64_t aStart,
              const std::function<bool(int64_t, const uint8_t*, uint16_t, uint16_t)>& aVisit);
    TqmRecordIteratorResult IterateIn(TqmBaseTransaction* aTrans, bool aBackward, int64_t& aRefNr,
                                      PPqmByteArray aData, const TqmRecordIterator& aIterator, void* aCookie,
                                      TqmBaseFilterEngine* aFilter);
    void ReadAdjacent(TqmBaseTransaction* aTrans, bool aBackward, int64_t aFromRefNr, int64_t& aRefNr,
                      PqmByteArray aRecData);
};

void qmRegisterVariableRecordEngine();
void qmUnregisterVariableRecordEngine();

} // namespace qm
