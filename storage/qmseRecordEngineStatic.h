#pragma once
// The static record engine ("sy3fPpxucqv", "Static"), the default record engine: fixed-length record
// images in slots of "QMDH" data blocks of the table's record file. Little-endian throughout; U is the
// file's usable block size, L the record image length.
//
// Header section (20 bytes, named by the record descriptor):
//   0 u32 records in the table    4 u32 first data block (0 = none)    8 u32 last data block (0 = none)
//   12 u32 free slots in all data blocks    16 u32 head of the chain of blocks with a free slot (0 = none)
//   Invariants: free slots = 0 exactly when the free-block chain is empty; no data block, no record.
// Data block "QMDH":
//   0 signature, 4 block number, 8 LSN, 16 u32 next data block (0 = last), 20 u32 previous (0 = first),
//   24 u32 next block of the free-block chain (0 = end; 0 while the block has no free slot),
//   28 u16 first free slot (1-based; 0 = full), 30 u16 slots in use,
//   32 in-use bitmap (slot n in use: bit (n-1) mod 8 of byte (n-1) div 8), then the slots from
//   FirstRecordOffset to the end of the usable area. A free slot holds, in its first 4 bytes, the next
//   free slot of its block (u32, 0 = end).
// Geometry: R = ((U - 32) * 8) div (L * 8 + 1) slots, a bitmap of (R + 7) div 8 bytes, the slot size S
// the largest (U - 32 - bitmap) div R with low bits cleared while it still holds L, and slot 1 at
// U - S * R, so that the slots end at the end of the usable area. All in 32 bits.
// A record reference number is (data block number shl 32) or slot number.
//
// The data blocks form a doubly linked list in allocation order; scans, record numbers and next/prior
// follow it, slots in ascending order. An insert takes the most recently freed slot of the block at the
// head of the free-block chain; a block joins the chain's head when it gets its first free slot and
// stays in both lists when it becomes empty. What is read from a block is checked before it is used:
// a damaged block or chain gives 8962 (a header whose counts disagree 8961), never a crash or a walk
// without end. No locks: the caller's transaction and table locks serialise the access.

#include "storage/qmseRecordEngineBase.h"
#include "storage/qmsrBlockRepinSet.h"
#include "storage/qmsrKeptBlock.h"

namespace qm
{

QM_DECLARE_EXCEPTION(EqmStaticRecordEngineException, EqmBaseRecordEngineException)

inline constexpr TqmBlockSignature qmSigDataBlock = qmMakeSignature("QMDH");

// Header section layout.
inline constexpr uint8_t qmStaticRecordHeaderSectionSize = 20;
inline constexpr size_t qmsrhRecordCount = 0;
inline constexpr size_t qmsrhFirstBlock = 4;
inline constexpr size_t qmsrhLastBlock = 8;
inline constexpr size_t qmsrhFreeSlots = 12;
inline constexpr size_t qmsrhFreeHead = 16;

// Data block layout.
inline constexpr size_t qmdbNext = 16;
inline constexpr size_t qmdbPrev = 20;
inline constexpr size_t qmdbFreeLink = 24;
inline constexpr size_t qmdbFirstFree = 28;
inline constexpr size_t qmdbInUse = 30;
inline constexpr size_t qmdbBitmap = 32;

inline constexpr int64_t qmMakeRefNr(TqmBlockNumber aBlock, uint32_t aSlot)
{
    return int64_t(uint64_t(aBlock) << 32 | aSlot);
}
inline constexpr TqmBlockNumber qmRefNrBlock(int64_t aRefNr)
{
    return TqmBlockNumber(uint64_t(aRefNr) >> 32);
}
inline constexpr uint32_t qmRefNrSlot(int64_t aRefNr)
{
    return uint32_t(uint64_t(aRefNr));
}

// The slot geometry of a data block.
struct TqmStaticRecordGeometry
{
    uint32_t RecsPerBlock = 0;
    uint32_t InUseArraySize = 0;
    uint32_t RecordLength = 0;
    uint32_t FirstRecordOffset = 0;
};
// For usable block size aUsable and record length aRecordLength; no slot fits: RecsPerBlock 0.
TqmStaticRecordGeometry qmStaticRecordGeometry(uint32_t aUsable, uint32_t aRecordLength);

class TqmStaticRecordEngine : public TqmBaseRecordEngine
{
    QM_CLASS(TqmStaticRecordEngine)

  public:
    // With a transaction (the table is created) the header section is created and zeroed; without one
    // it is looked up. A block too small for one record raises 15495.
    TqmStaticRecordEngine(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                          const TqmBlockAccessList& aFiles);
    static TqmBaseRecordEngine* Make(TqmBaseRecordDescriptor* aDescriptor, TqmBaseTransaction* aTrans,
                                     const TqmBlockAccessList& aFiles);
    // The record file's block size: the first code whose usable size holds one record, its bitmap byte
    // and the block header; raised to it, never lowered. None: 15495.
    static void ValidateDescriptor(TqmBaseTableDescriptor* aTableDescriptor);

    void AddRecord(TqmBaseTransaction* aTrans, int64_t& aRefNr, PqmByteArray aRecData) override;
    void AddRecords(TqmBaseTransaction* aTrans, const PqmByteArray* aRecData, int64_t* aRefNrs,
                    size_t aCount) override;
    void DeleteRecord(TqmBaseTransaction* aTrans, int64_t aRefNr) override;
    void ReadNextRecord(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                        PqmByteArray aRecData) override;
    void ReadPrevRecord(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                        PqmByteArray aRecData) override;
    // aRecData nil only checks that the record exists.
    void ReadRecord(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aRecData) override;
    void ReadRecordRemembered(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aRecData,
                              TqmBlockMemo& aMemo) override;
    bool ReadRecordFromMemo(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aRecData,
                            const TqmBlockMemo& aMemo) override;
    void ReadAdjacentRemembered(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                                PqmByteArray aRecData, bool aForward, TqmBlockMemoSet& aMemos) override;
    bool SoleRecordRemembered(TqmBaseTransaction* aTrans, int64_t aRefNr,
                              const TqmBlockMemoSet& aMemos) const override;
    void UpdateRecord(TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aNewRecord,
                      PqmByteArray aOldRecord) override;
    // UpdateRecord outside any transaction, into the committed image of the record's block (see the
    // buffer manager's PrivateImage): for a table of a temporary file only the caller reaches. False,
    // nothing written, when the block cannot be had so or the slot holds no record.
    // aMemo, when given, remembers the block for a reader outside any transaction.
    bool UpdatePrivateRecord(int64_t aRefNr, PqmByteArray aNewRecord, TqmBlockMemo* aMemo = nullptr);
    void GetRecordCount(TqmBaseTransaction* aTrans, uint32_t& aCount) override;
    // aData pointing to a buffer: each record is copied there; pointing to nil: it is set to the slot,
    // valid during the callback only. aRefNr: the record a callback stopped at, else 0.
    void Iterate(TqmBaseTransaction* aTrans, int64_t& aRefNr, PPqmByteArray aData,
                 const TqmRecordIterator& aIterator, void* aCookie, TqmBaseFilterEngine* aFilter) override;
    void IterateBackward(TqmBaseTransaction* aTrans, int64_t& aRefNr, PPqmByteArray aData,
                         const TqmRecordIterator& aIterator, void* aCookie,
                         TqmBaseFilterEngine* aFilter) override;
    // Record numbers are 1-based positions in scan order among the records that pass the filter.
    uint32_t RecNoGet(TqmBaseTransaction* aTrans, int64_t aRefNr, TqmBaseFilterEngine* aFilter,
                      uint32_t& aRecNo, bool aFlipOrder) override;
    uint32_t RecNoSet(TqmBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                      TqmBaseFilterEngine* aFilter, bool aFlipOrder) override;
    uint32_t RecNoGetBackward(TqmBaseTransaction* aTrans, int64_t aRefNr, TqmBaseFilterEngine* aFilter,
                              uint32_t& aRecNo);
    uint32_t RecNoSetBackward(TqmBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                              TqmBaseFilterEngine* aFilter);
    // 0 for a first-generation file, else the owner ID of the engine's blocks.
    int32_t GetRecoverID() override;
    // The records a raw block of a damaged file still holds, each with reference number 0.
    TqmRecordIteratorResult RecoverIterate(PqmBlock aBlock, TqmBlockNumber aBlockNumber, PPqmByteArray aData,
                                           const TqmRecordIterator& aIterator, void* aCookie) override;
    TqmRecordIteratorResult ReadRecordForIterate(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                                 PPqmByteArray aData, const TqmRecordIterator& aIterator,
                                                 void* aCookie, TqmBaseFilterEngine* aFilter) override;
    // Calls aCallback for every record in scan order with the slot, which it rewrites in place; a
    // non-zero answer is raised with that code.
    void ReplaceAllRecords(TqmBaseTransaction* aTrans, const TqmGetRecordCallback& aCallback) override;
    // Every record gone at once, the data blocks kept: each block's slots free and chained in order, the
    // free-block chain in list order, so that the records added next fill the blocks in scan order.
    // Nothing is told about the records: for a table no index, BLOB or other cursor refers to.
    void RemoveAllRecords(TqmBaseTransaction* aTrans);

    uint16_t HeaderSection() const { return reHeaderSection; }
    uint32_t RecsPerBlock() const { return reRecsPerBlock; }
    uint32_t InUseArraySize() const { return reInUseArraySize; }
    uint32_t SlotLength() const { return reRecordLength; }
    uint32_t FirstRecordOffset() const { return reFirstRecordOffset; }
    bool FileIsV1() const { return reFileIsV1; }

    // Every count and chain of the table, checked against each other (tests): free-block chain and
    // free-slot chains, bitmaps and in-use counts, header counts, list links. A description of the
    // first fault, empty when none.
    std::u16string CheckStructure(TqmBaseTransaction* aTrans);

  private:
    // Visits data blocks in list order (or backward) from aStart (0: the first, or the last); aVisit
    // answers False to stop. Links are checked and the walk is bounded by the file's blocks.
    template <class F>
    void WalkBlocks(TqmBaseTransaction* aTrans, bool aForward, TqmBlockNumber aStart, bool aMarkDirty,
                    F aVisit)
    {
        WalkBlocks(aTrans, aForward, aStart, aMarkDirty, aVisit, [](TqmBlockNumber) { return true; });
    }
    // aAtEnd(block) is told the end block a whole walk starts at (0: none) and answers False to stop
    // before its fetch.
    template <class F, class G>
    void WalkBlocks(TqmBaseTransaction* aTrans, bool aForward, TqmBlockNumber aStart, bool aMarkDirty,
                    F aVisit, G aAtEnd);
    // aSlot, when nonzero, is the slot the caller reads next (the slot itself is not checked here).
    PqmBlock GetDataBlock(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber,
                          TqmReleaseMethod& aReleaseMethod, bool aMarkDirty, uint32_t aSlot = 0);
    // GetDataBlock for a block number already checked.
    PqmBlock FetchDataBlock(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber,
                            TqmReleaseMethod& aReleaseMethod, bool aMarkDirty);
    // A fetched block checked to be a sound data block (released when it is not).
    PqmBlock CheckedDataBlock(PqmBlock aBlock, TqmBlockNumber aBlockNumber, TqmReleaseMethod& aReleaseMethod);
    PqmBlock NewDataBlock(TqmBaseTransaction* aTrans, TqmBaseFileHeaderAccess* aHeaderAccess,
                          TqmReleaseMethod& aReleaseMethod);
    // 15409 for a block number outside the file as aTrans sees it.
    void CheckBlockNumber(TqmBaseTransaction* aTrans, TqmBlockNumber aBlockNumber);
    [[noreturn]] void RaiseBadBlockNumber(TqmBlockNumber aBlockNumber);
    void CheckRefNr(TqmBaseTransaction* aTrans, int64_t aRefNr);
    // The block of a valid reference number, its slot checked to be in use (8708).
    PqmBlock GetRecordBlock(TqmBaseTransaction* aTrans, int64_t aRefNr, TqmReleaseMethod& aReleaseMethod,
                            bool aMarkDirty);
    // ReadRecordFromMemo without the lock's check.
    bool ReadFromMemo(TqmBaseFile* aFile, TqmBaseTransaction* aTrans, int64_t aRefNr, PqmByteArray aRecData,
                      const TqmBlockMemo& aMemo);
    // ReadRecordRemembered's read through a fetch, which aMemo then remembers: out of line, so the read
    // from the remembered block pays none of its frame.
    [[gnu::noinline]] void ReadRecordFetched(TqmBaseTransaction* aTrans, int64_t aRefNr,
                                             PqmByteArray aRecData, TqmBlockMemo& aMemo);
    void CheckHeader(const uint8_t* aSection);
    [[noreturn]] void RaiseDamaged(TqmBlockNumber aBlockNumber, const char16_t* aWhat);
    [[noreturn]] void RaiseDeleted(int64_t aRefNr);
    uint32_t RecNoGetWalk(TqmBaseTransaction* aTrans, int64_t aRefNr, TqmBaseFilterEngine* aFilter,
                          uint32_t& aRecNo, bool aForward);
    uint32_t RecNoSetWalk(TqmBaseTransaction* aTrans, uint32_t aRecNo, int64_t& aRefNr,
                          TqmBaseFilterEngine* aFilter, bool aForward);
    void IterateWalk(TqmBaseTransaction* aTrans, int64_t& aRefNr, PPqmByteArray aData,
                     const TqmRecordIterator& aIterator, void* aCookie, TqmBaseFilterEngine* aFilter,
                     bool aForward);
    // aMemos, when given, remembers the block the record found lies in.
    void ReadAdjacent(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr, PqmByteArray aRecData,
                      bool aForward, TqmBlockMemoSet* aMemos = nullptr);
    // The step of ReadAdjacentRemembered within the remembered block of aFromRefNr: false when the memo
    // does not answer or the step leaves the block for another one.
    bool StepInRemembered(TqmBaseTransaction* aTrans, int64_t aFromRefNr, int64_t& aRefNr,
                          PqmByteArray aRecData, bool aForward, const TqmBlockMemo& aMemo);
    // The first (and last) record of the table read from the one memo of aMemos when that memo holds the
    // table's only record and nothing changed since: no header read, no walk. False when it does not.
    bool SoleInRemembered(TqmBaseTransaction* aTrans, int64_t& aRefNr, PqmByteArray aRecData,
                          const TqmBlockMemoSet& aMemos);
    // The first (or last) record of the table read from aMemo of the list's end block aNumber: false when
    // the memo does not answer or the record is not in that block, for the walk to find it.
    bool FirstInRemembered(TqmBaseTransaction* aTrans, TqmBlockNumber aNumber, int64_t& aRefNr,
                           PqmByteArray aRecData, bool aForward, const TqmBlockMemo& aMemo);

    uint8_t* Slot(PqmBlock aBlock, uint32_t aSlot) const
    {
        return aBlock + reFirstRecordOffset + (aSlot - 1) * reRecordLength;
    }

    // The file header the last insert held modifiable, for the next one of the same transaction.
    TqmKeptBlock reHeaderKept;
    // The data blocks ReadRecordForIterate fetched lately.
    TqmBlockRepinSet reProbeBlocks;
    uint16_t reHeaderSection = 0;
    uint32_t reRecsPerBlock = 0;
    uint32_t reInUseArraySize = 0;
    uint32_t reRecordLength = 0;
    uint32_t reFirstRecordOffset = 0;
    bool reFileIsV1 = false;
};

// The engine under "sy3fPpxucqv" and "Static" in the record family (storage start and stop).
void qmRegisterStaticRecordEngine();
void qmUnregisterStaticRecordEngine();

} // namespace qm
